#pragma once
// Internal: when the models and the job state ask the service again. One query at a time:
// a refresh asked for while one is in flight runs once that one has answered, so the
// rows always end up as the service stood after the last request. With an interval, the
// next query starts that long after the last answer (a timer on the event loop, no loop).
#include <QtCore/QObject>
#include <QtCore/QTimer>
#include <functional>

namespace Srv {
namespace Cli {
namespace Detail {

class Refresher
{
public:
    /// \a query sends one query and calls ended() once it has answered.
    Refresher(QObject* owner, std::function<void()> query) : timer(owner), query(std::move(query))
    {
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, owner, [this] { refresh(); });
    }

    void refresh()
    {
        timer.stop();
        if (inFlight) {
            again = true;
            return;
        }
        inFlight = true;
        query();
    }

    /// The query in flight has answered (or was dropped).
    void ended()
    {
        inFlight = false;
        if (again) {
            again = false;
            refresh();
        } else if (interval > 0) {
            timer.start(interval);
        }
    }

    /// Forgets the query in flight and any repeat asked for (its answer is ignored by the
    /// caller); the interval timer stops.
    void reset()
    {
        inFlight = false;
        again = false;
        timer.stop();
    }

    void setInterval(int milliseconds)
    {
        interval = milliseconds;
        if (interval <= 0)
            timer.stop();
        else if (!inFlight && !timer.isActive())
            timer.start(interval);
    }

    int intervalMs() const { return interval; }
    bool isQuerying() const { return inFlight; }

private:
    QTimer timer;
    std::function<void()> query;
    int interval = 0;
    bool inFlight = false;
    bool again = false;
};

} // namespace Detail
} // namespace Cli
} // namespace Srv

#pragma once

// Internal: the one polling engine behind every wait that repeats a query until an answer
// says "done": the synchronous waits on the service and on the job, the job watcher and
// the wait for a job's end.
//
// One probe at a time: the first right away, then one at each tick of a repeating timer
// while none is in flight (ticks that fall inside a probe are spent there, so after every
// probe the next one starts at the following tick). The deadline is looked at between
// probes only: a probe in flight when it passes still gives its answer. The engine
// watches the client with a QPointer and never starts a probe once it is gone.

#include <client/ClientBase.h>

#include <QtCore/QEventLoop>
#include <QtCore/QPointer>
#include <QtCore/QTimer>

#include <functional>

namespace Srv {
namespace Cli {
namespace Detail {

class Poller
{
public:
    enum class Outcome {
        Polling,        ///< not started, or still going
        Done,           ///< a probe answered "done"
        DeadlinePassed, ///< the deadline passed with no such answer
        Cancelled,      ///< cancelAllRequests() (with CancelStops), or stop()
        ClientGone,     ///< the client was destroyed
    };
    /// What cancelAllRequests() of the client does to the polling.
    enum class OnCancel {
        ProbeAgain, ///< the probe in flight is aborted (it answers as it does); a pause ends at once
        Stops,      ///< the polling ends as Cancelled
        Ignored,    ///< the probe in flight is aborted (it answers as it does); a pause goes on
    };

    /// Starts one probe. The probe answers through answer(), exactly once, before or after
    /// it returns.
    using Probe = std::function<void()>;

    /// Connects \a onCancel, bound to \a context, to the watched object's cancellation.
    using CancelHook = std::function<void(QObject* context, std::function<void()> onCancel)>;

    Poller(ClientBase& client, Probe probe);
    /// Watches \a watched, whose destruction ends the polling as ClientGone and whose
    /// cancellation \a cancelHook connects: the same for any owner of requests.
    Poller(QObject& watched, const CancelHook& cancelHook, Probe probe);
    ~Poller();
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    /// The pause between probes in milliseconds (negative counts as 0). Default 50.
    void setInterval(int milliseconds);
    /// Polling ends as DeadlinePassed once \a milliseconds have passed after start();
    /// negative: no deadline (the default).
    void setDeadline(int milliseconds);
    void setOnCancel(OnCancel policy);
    /// Called once when the polling ends (not for stop()); may destroy the Poller.
    void setOnEnd(std::function<void(Outcome)> onEnd);

    /// (Re)starts the polling; the first probe is started before this returns.
    void start();
    /// Ends the polling as Cancelled without calling the end callable; a probe in flight
    /// may still answer, which is then ignored.
    void stop();
    /// The answer of the probe in flight: \a done ends the polling as Done.
    void answer(bool done);

    Outcome outcome() const { return state; }
    bool probing() const { return probeInFlight; }
    bool isPolling() const { return state == Outcome::Polling && started; }

    /// start(), then waits in a nested event loop that processes \a pauseFlags until the
    /// polling ends. The probes wait as they wait. Returns the outcome; Cancelled when the
    /// loop was ended from outside (the application quits).
    Outcome run(QEventLoop::ProcessEventsFlags pauseFlags);

private:
    void startProbe();
    void end(Outcome outcome);

    QPointer<QObject> client;
    Probe probe;
    std::function<void(Outcome)> onEnd;
    QTimer ticker;
    QTimer deadline;
    int interval = 50;
    int deadlineMs = -1;
    OnCancel onCancel = OnCancel::ProbeAgain;
    Outcome state = Outcome::Polling;
    bool started = false;
    bool probeInFlight = false;
    bool deadlinePassed = false;
    QEventLoop* waitingLoop = nullptr;
};

/// The cancellation of \a client: its cancelAllRequests().
Poller::CancelHook cancelHookOf(ClientBase& client);

/// The polling wait of the synchronous calls: calls \a probe (a synchronous query) at once
/// and then every min(50, \a milliseconds) ms until it returns true or \a milliseconds have
/// passed (a negative time counts as 0), pausing in an event loop that processes
/// \a pauseFlags. cancelAllRequests() cuts a pause short but does not end the wait.
/// Returns the last answer; false, without touching \a client again, once it is destroyed.
bool pollUntil(ClientBase& client, int milliseconds, QEventLoop::ProcessEventsFlags pauseFlags,
               const std::function<bool()>& probe);

} // namespace Detail
} // namespace Cli
} // namespace Srv

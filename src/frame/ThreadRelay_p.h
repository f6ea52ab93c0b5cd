#pragma once

// Internal: a ThreadRelay brings calls from any thread (the disk threads, the transfer
// thread) back to the thread of a receiver and drops them once the receiver is gone.

#include <QtCore/QObject>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace Srv {
namespace Cli {
namespace Detail {

/// Carries calls from any thread to the thread of \a receiver, in order. Calls still on
/// their way when the receiver is destroyed are dropped (Qt removes the connection under
/// its lock, so posting stays safe while the receiver goes).
class ThreadRelay : public QObject
{
    Q_OBJECT

public:
    static std::shared_ptr<ThreadRelay> create(QObject* receiver);
    void post(std::function<void()> call);

Q_SIGNALS:
    void posted();

private:
    ThreadRelay() = default;
    void runPosted();

    std::mutex mutex;
    std::deque<std::function<void()>> calls;
};

} // namespace Detail
} // namespace Cli
} // namespace Srv

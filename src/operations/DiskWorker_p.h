#pragma once

// Internal: blocking local file work off the client's thread. A DiskStrand runs its tasks
// one after another on the library's disk threads; a ThreadRelay brings calls back to the
// thread of a receiver and drops them once the receiver is gone.

#include <QtCore/QObject>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace Srv {
namespace Cli {
namespace Detail {

/// Runs tasks in the order they were posted, never two at once, on a thread of the
/// library's disk pool. Any thread may post.
class DiskStrand : public std::enable_shared_from_this<DiskStrand>
{
public:
    static std::shared_ptr<DiskStrand> create();
    void post(std::function<void()> task);

private:
    DiskStrand() = default;
    void drain();

    std::mutex mutex;
    std::deque<std::function<void()>> tasks;
    bool running = false;
};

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

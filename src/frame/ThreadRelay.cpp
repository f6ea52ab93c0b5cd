/*
 * Queues calls under a mutex and emits one queued signal for each; a delivery takes one call from
 * the front and runs it on the receiver's thread.
 */
#include "frame/ThreadRelay_p.h"

namespace Srv {
namespace Cli {
namespace Detail {

std::shared_ptr<ThreadRelay> ThreadRelay::create(QObject* receiver)
{
    std::shared_ptr<ThreadRelay> relay(new ThreadRelay);
    // Posting happens on other threads: the relay itself handles no events.
    relay->moveToThread(nullptr);
    // A shared pointer in the lambda would let the relay's own connection keep it alive.
    const std::weak_ptr<ThreadRelay> weak = relay;
    QObject::connect(relay.get(), &ThreadRelay::posted, receiver, [weak] {
        if (const auto r = weak.lock())
            r->runPosted();
    }, Qt::QueuedConnection);
    return relay;
}

void ThreadRelay::post(std::function<void()> call)
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(std::move(call));
    }
    Q_EMIT posted();
}

void ThreadRelay::runPosted()
{
    std::function<void()> call;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (calls.empty())
            return;
        call = std::move(calls.front());
        calls.pop_front();
    }
    // Runs unlocked, so that the call may itself post() without deadlocking.
    call();
}

} // namespace Detail
} // namespace Cli
} // namespace Srv

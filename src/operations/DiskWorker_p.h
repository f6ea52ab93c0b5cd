#pragma once

// Internal: blocking local file work off the client's thread. A DiskStrand runs its tasks
// one after another on the library's disk threads; its results come back through a
// ThreadRelay.

#include "frame/ThreadRelay_p.h"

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

} // namespace Detail
} // namespace Cli
} // namespace Srv

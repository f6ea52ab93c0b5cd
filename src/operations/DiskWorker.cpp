#include "operations/DiskWorker_p.h"

#include <QtCore/QThread>
#include <QtCore/QThreadPool>

namespace Srv {
namespace Cli {
namespace Detail {

namespace {

// Disk threads shared by every client of the process: a thread waiting for an fsync
// blocks only the strands that run on it. At exit the pool finishes what was posted, so
// no temporary outlives the process.
QThreadPool& diskPool()
{
    static QThreadPool pool;
    static const bool configured = [] {
        pool.setMaxThreadCount(8);
        return true;
    }();
    (void)configured;
    return pool;
}

// For the tests: SRVCLIENT_DISK_STEP_DELAY_MS pauses before every disk step, so that a
// download can be caught in the middle of its local work.
void pauseForTests()
{
    const int ms = qEnvironmentVariableIntValue("SRVCLIENT_DISK_STEP_DELAY_MS");
    if (ms > 0)
        QThread::msleep(ulong(ms));
}

} // namespace

std::shared_ptr<DiskStrand> DiskStrand::create()
{
    return std::shared_ptr<DiskStrand>(new DiskStrand);
}

void DiskStrand::post(std::function<void()> task)
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        tasks.push_back(std::move(task));
        if (running)
            return;
        running = true;
    }
    const std::shared_ptr<DiskStrand> self = shared_from_this();
    diskPool().start([self] { self->drain(); });
}

void DiskStrand::drain()
{
    while (true) {
        std::function<void()> task;
        {
            const std::lock_guard<std::mutex> lock(mutex);
            if (tasks.empty()) {
                running = false;
                return;
            }
            task = std::move(tasks.front());
            tasks.pop_front();
        }
        pauseForTests();
        task();
    }
}

} // namespace Detail
} // namespace Cli
} // namespace Srv

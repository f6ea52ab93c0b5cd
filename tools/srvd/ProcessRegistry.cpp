/*
 * Keeps the processes and the single process in memory and decides which job starts, uploads and
 * removals may go ahead. One mutex guards the maps, the single process and each process's removed,
 * starting, job and file-use state; slow work such as starting or killing a job happens in the
 * caller, between two short calls here. Removal marks the process first, then the caller ends its
 * job and waits for its file uses. A single condition variable serves both the single-process
 * change and the file-use count.
 */
#include "ProcessRegistry.h"

#include <algorithm>

namespace srvd {

// A key absent from the body becomes an empty string, so an empty object is accepted; a value that
// is not a string makes value() throw.
Process::Process(std::string id, const nlohmann::json& creationBody, std::unique_ptr<FileArea> area,
                 std::int64_t key)
    : key(key)
    , id(std::move(id))
    , name(creationBody.value("name", ""))
    , type(creationBody.value("type", ""))
    , params(creationBody.value("params", ""))
    , baseProgram(creationBody.value("baseProgram", ""))
    , version(creationBody.value("version", ""))
    , area(std::move(area))
{
}

nlohmann::json Process::info() const
{
    return {{"id", id}, {"name", name}, {"type", type}, {"params", params}, {"baseProgram", baseProgram},
            {"version", version}};
}

// Leaves out the id, which the constructor takes separately; the rest reads back through the
// constructor unchanged.
nlohmann::json Process::creationBody() const
{
    return {{"name", name}, {"type", type}, {"params", params}, {"baseProgram", baseProgram}, {"version", version}};
}

// The id must be new: a repeated one would replace the process in the map but be listed twice.
void ProcessRegistry::add(const ProcessPtr& process)
{
    std::lock_guard<std::mutex> lock(mutex_);
    processes_[process->id] = process;
    order_.push_back(process->id);
}

ProcessPtr ProcessRegistry::find(const std::string& id) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = processes_.find(id);
    return found == processes_.end() ? nullptr : found->second;
}

ProcessPtr ProcessRegistry::take(const std::string& id)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = processes_.find(id);
    if (found == processes_.end())
        return nullptr;
    ProcessPtr process = found->second;
    // Set under the same lock as the lookup, so whoever still holds the pointer is refused a job
    // claim or a file use from here on.
    process->removed_ = true;
    processes_.erase(found);
    order_.erase(std::remove(order_.begin(), order_.end(), id), order_.end());
    return process;
}

nlohmann::json ProcessRegistry::names() const
{
    nlohmann::json names = nlohmann::json::array();
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& id : order_) {
        const ProcessPtr& process = processes_.at(id);
        names.push_back({{"id", process->id}, {"name", process->name}});
    }
    return names;
}

// Waits while a SingleChange is alive, so the thread that holds one must use its current() instead
// or it would wait for itself.
ProcessPtr ProcessRegistry::single() const
{
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !singleChanging_; });
    return single_;
}

ProcessRegistry::SingleChange::SingleChange(ProcessRegistry& registry)
    : registry_(registry)
{
    std::unique_lock<std::mutex> lock(registry_.mutex_);
    registry_.changed_.wait(lock, [this] { return !registry_.singleChanging_; });
    registry_.singleChanging_ = true;
    // Stays accurate until this change installs another, since a second SingleChange waits in its
    // constructor.
    current_ = registry_.single_;
}

ProcessRegistry::SingleChange::~SingleChange()
{
    {
        std::lock_guard<std::mutex> lock(registry_.mutex_);
        registry_.singleChanging_ = false;
    }
    registry_.changed_.notify_all();
}

void ProcessRegistry::SingleChange::install(ProcessPtr next)
{
    std::lock_guard<std::mutex> lock(registry_.mutex_);
    registry_.single_ = std::move(next);
}

std::vector<ProcessPtr> ProcessRegistry::all() const
{
    std::vector<ProcessPtr> all;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : processes_)
        all.push_back(entry.second);
    // Does not wait for a change under way: it takes whatever is installed at this moment.
    if (single_)
        all.push_back(single_);
    return all;
}

std::shared_ptr<JobHandle> ProcessRegistry::jobOf(const ProcessPtr& process) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return process->job_;
}

ProcessRegistry::JobClaim ProcessRegistry::claimJobStart(const ProcessPtr& process,
                                                         std::shared_ptr<JobHandle>& previous)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (process->removed_)
        return JobClaim::Removed;
    if (process->jobRunning())
        return JobClaim::Running;
    process->starting_ = true;
    previous = process->job_;
    return JobClaim::Claimed;
}

// False means the process was removed during the start: the new job is not stored, and the caller,
// the only one that knows it, must kill it. A null job ends the claim and leaves the previous job
// in place.
bool ProcessRegistry::finishJobStart(const ProcessPtr& process, const std::shared_ptr<JobHandle>& started)
{
    std::lock_guard<std::mutex> lock(mutex_);
    process->starting_ = false;
    if (process->removed_)
        return false;
    if (started)
        process->job_ = started;
    return true;
}

// Check and mark share one lock, so no job can be claimed between them.
bool ProcessRegistry::retireIdle(const ProcessPtr& process)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (process->jobRunning())
        return false;
    process->removed_ = true;
    return true;
}

void ProcessRegistry::retire(const ProcessPtr& process)
{
    std::lock_guard<std::mutex> lock(mutex_);
    process->removed_ = true;
}

// Call only after the process is marked removed: no new use is granted then, so the count can only
// fall. With two uploads under way it goes 2, 1, 0, and only the last wakes this for good.
void ProcessRegistry::waitForFileUses(const ProcessPtr& process) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return process->fileUses_ == 0; });
}

ProcessRegistry::FileUse::FileUse(ProcessRegistry& registry, ProcessPtr process)
    : registry_(registry)
    , process_(std::move(process))
{
    std::lock_guard<std::mutex> lock(registry_.mutex_);
    // Leaves granted_ unset, so the destructor does not lower a count that was never raised.
    if (process_->removed_)
        return;
    ++process_->fileUses_;
    granted_ = true;
}

ProcessRegistry::FileUse::~FileUse()
{
    if (!granted_)
        return;
    {
        std::lock_guard<std::mutex> lock(registry_.mutex_);
        --process_->fileUses_;
    }
    // Waiters for different conditions share changed_, so all are woken and each checks its own.
    registry_.changed_.notify_all();
}

} // namespace srvd

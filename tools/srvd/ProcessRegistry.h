#pragma once

// The processes the service knows, in both layouts, and the state their requests share.
//
// Its lock is the only one of the service, and it guards bookkeeping alone: it is never
// held across a job's start or stop, a file operation or a scheduler command. Work that
// must not overlap a removal is claimed here first and then done without the lock: a
// job's start (claimJobStart), the creation and storing of uploaded files (FileUse), and
// the replacement of the single process (SingleChange).

#include "FileArea.h"
#include "JobRunner.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace srvd {

class Process
{
public:
    /// The fields of a checked creation body ("name", "type", "params", "baseProgram",
    /// "version"; missing ones empty), the area the process owns and its row in the
    /// Store.
    Process(std::string id, const nlohmann::json& creationBody, std::unique_ptr<FileArea> area,
            std::int64_t key = 0);

    const std::int64_t key;
    const std::string id;
    const std::string name;
    const std::string type;
    const std::string params;
    const std::string baseProgram;
    const std::string version;
    const std::unique_ptr<FileArea> area;

    /// The process-information reply.
    nlohmann::json info() const;
    /// The fields of the creation body, as the Store keeps them.
    nlohmann::json creationBody() const;

    /// Set once the process is removed or replaced; read without the lock by uploads in
    /// flight, which then give up.
    bool removed() const { return removed_; }

private:
    friend class ProcessRegistry;

    bool jobRunning() const { return starting_ || (job_ && job_->running()); }

    std::shared_ptr<JobHandle> job_;
    bool starting_ = false; ///< a job is being started
    int fileUses_ = 0;      ///< FileUse objects alive
    std::atomic<bool> removed_{false};
};

using ProcessPtr = std::shared_ptr<Process>;

class ProcessRegistry
{
public:
    ProcessRegistry() = default;
    ProcessRegistry(const ProcessRegistry&) = delete;
    ProcessRegistry& operator=(const ProcessRegistry&) = delete;

    // The process-oriented layout.

    /// Adds \a process after the others.
    void add(const ProcessPtr& process);
    /// The process with \a id, or null.
    ProcessPtr find(const std::string& id) const;
    /// Takes the process with \a id out and marks it removed; null if there is none.
    ProcessPtr take(const std::string& id);
    /// The "processNames" array: {"id", "name"} per process, oldest first.
    nlohmann::json names() const;

    // The single-process layout.

    /// The single process, or null; while a SingleChange is under way, waits for its end.
    ProcessPtr single() const;

    /// The single process is being replaced or removed. Requests for it wait until the
    /// change ends, so that they see what it leaves, as do other changes; everything
    /// else goes on.
    class SingleChange
    {
    public:
        /// Waits for a change under way to end first.
        explicit SingleChange(ProcessRegistry& registry);
        /// Ends the change; the single process stays as it was unless install() was called.
        ~SingleChange();
        SingleChange(const SingleChange&) = delete;
        SingleChange& operator=(const SingleChange&) = delete;

        /// The single process when the change began.
        const ProcessPtr& current() const { return current_; }
        /// Makes \a next (or none) the single process.
        void install(ProcessPtr next);

    private:
        ProcessRegistry& registry_;
        ProcessPtr current_;
    };

    /// Every process of both layouts.
    std::vector<ProcessPtr> all() const;

    // Jobs and removal.

    /// The process's job, or null if it has not run one.
    std::shared_ptr<JobHandle> jobOf(const ProcessPtr& process) const;

    enum class JobClaim { Claimed, Removed, Running };
    /// Reserves the start of a job for \a process, whose previous job goes to \a previous:
    /// Removed or Running when it cannot start. A claim ends with finishJobStart().
    JobClaim claimJobStart(const ProcessPtr& process, std::shared_ptr<JobHandle>& previous);
    /// Ends a claim: \a started (may be null) becomes the process's job unless the process
    /// was removed meanwhile; then returns false.
    bool finishJobStart(const ProcessPtr& process, const std::shared_ptr<JobHandle>& started);

    /// Marks \a process removed, unless its job runs or is being started: false then.
    bool retireIdle(const ProcessPtr& process);
    /// Marks \a process removed.
    void retire(const ProcessPtr& process);
    /// Waits until no FileUse of \a process, which is marked removed, is alive.
    void waitForFileUses(const ProcessPtr& process) const;

    /// Holds off the removal of a process's area while a file is created or stored in it.
    /// Keep it only across the file operations themselves, never while waiting for a
    /// client.
    class FileUse
    {
    public:
        FileUse(ProcessRegistry& registry, ProcessPtr process);
        ~FileUse();
        FileUse(const FileUse&) = delete;
        FileUse& operator=(const FileUse&) = delete;

        /// False when the process was already removed: then leave its area alone.
        bool granted() const { return granted_; }

    private:
        ProcessRegistry& registry_;
        ProcessPtr process_;
        bool granted_ = false;
    };

private:
    mutable std::mutex mutex_;
    /// Signals the end of a SingleChange and of a FileUse.
    mutable std::condition_variable changed_;
    std::map<std::string, ProcessPtr> processes_;
    std::vector<std::string> order_;
    ProcessPtr single_;
    bool singleChanging_ = false;
};

} // namespace srvd

#pragma once

// The job of one process: a solver run as a child process, without a shell, in its
// own process group so that stopping it reaches everything it started. The first
// process is left a zombie when it ends (its status is read without reaping it), so
// the group's id cannot be reused while the Job exists and the group can still be
// signalled after the first process has ended.

#include "JobRunner.h"

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace srvd {

class Job : public JobHandle
{
public:
    /// Spawns \a argv with \a workDir as working directory, stdin from /dev/null and
    /// stdout, stderr into "stdout.txt", "stderr.txt" of \a workDir. A thread of its own
    /// reaps the child. Throws std::runtime_error when the program cannot be started.
    static std::shared_ptr<Job> start(const std::vector<std::string>& argv, const std::string& workDir);

    ~Job() override;

    bool running() const override;

    /// SIGTERM, or SIGKILL with \a force, to the job's process group: to what is left of
    /// it also after the first process has ended.
    void stop(bool force) override;

    /// Kills the job's whole group and waits (bounded) until its first process has
    /// ended, then reaps it.
    void kill() override;

    /// The job-status reply: "runningStatus" "Running" | "NotRunning"; "errorStatus"
    /// "NoError" | "exit status N" | "killed by signal N"; "ProcState" with "pid",
    /// "exitCode" (-1 while running or after a signal), "signal", "startTime",
    /// "endTime" (ms since the epoch, 0 while running) and "command".
    nlohmann::json status() const override;

    /// "runner" "local", "pid", "pidStart" (its start in clock ticks after boot, from
    /// /proc) and "status".
    nlohmann::json record() const override;
    void watchEnd(std::function<void(const nlohmann::json& record)> ended) override;
    void stopWithService() override;

    /// The reply of a process that has never run a job.
    static nlohmann::json idleStatus();

    /// What is recorded before a job is started in \a workDir: "starting", and
    /// "startTicks", the clock ticks after boot then.
    static nlohmann::json startingRecord();

    /// After a crash of the service: kills what is left of the job of \a record (its
    /// group, if its first process is still that job or the group outlived it; for a
    /// job that was being started, any group that began since in \a workDir), waits
    /// (bounded) until it is gone, and returns the record of the ended job.
    static nlohmann::json endLeftover(const nlohmann::json& record, const std::string& workDir);

private:
    Job() = default;
    void reap();
    nlohmann::json statusLocked(bool ended) const;

    pid_t pid_ = -1;
    std::vector<std::string> argv_;
    long long startTime_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable finishedChanged_;
    unsigned long long pidStart_ = 0;
    std::function<void(const nlohmann::json&)> ended_;
    bool watched_ = false;     ///< watchEnd() was called
    bool withService_ = false; ///< killed because the service stops
    bool finished_ = false; ///< the first process has ended, and its end was handed on
    bool reaped_ = false;   ///< ... and is reaped: the group id may be reused
    int waitStatus_ = 0;
    long long endTime_ = 0;
};

} // namespace srvd

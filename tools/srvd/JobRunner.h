#pragma once

// How the service runs a process's job: as a child process of its own (the local
// runner, the default) or through a cluster scheduler (SlurmRunner.h). The handlers see
// only these two interfaces.

#include "Config.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace srvd {

/// The scheduler could not be asked, or refused: what a request needed cannot be known
/// or done now. The message names the command and its own error.
class SchedulerError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/// One started job, whichever runner started it.
class JobHandle
{
public:
    virtual ~JobHandle() = default;

    /// True until the job has ended; a job still waiting for its turn counts as running.
    virtual bool running() const = 0;

    /// Asks the job to end; with \a force it is killed at once. After the job has ended,
    /// ends what it left running, if anything can be. Throws SchedulerError.
    virtual void stop(bool force) = 0;

    /// Kills the job and waits (bounded) until it has ended. Throws SchedulerError.
    virtual void kill() = 0;

    /// The job-status reply ("runningStatus", "errorStatus", "ProcState"). Throws
    /// SchedulerError when the job's state cannot be known now.
    virtual nlohmann::json status() const = 0;

    /// What the registry keeps of the job: "runner" ("local" or "slurm"), what finds the
    /// job again after a restart, and "status", the job-status reply when recorded.
    virtual nlohmann::json record() const = 0;

    /// Calls \a ended once, from another thread, with the record of the ended job;
    /// running() and status() tell of the end only after \a ended has returned. Until
    /// this is called the end is held back, so that it is recorded after the start.
    virtual void watchEnd(std::function<void(const nlohmann::json& record)> ended) = 0;

    /// The service stops: a local job is killed, and its end recorded as "the service
    /// stopped while the job ran"; a job of a scheduler goes on, to be found again by the
    /// next start.
    virtual void stopWithService() = 0;
};

/// A job that ended before the service started: answers with \a record's "status".
std::shared_ptr<JobHandle> endedJob(const nlohmann::json& record);

/// \a record as ended, with \a why as its "errorStatus".
nlohmann::json unknownOutcome(const nlohmann::json& record, const std::string& why);

class JobRunner
{
public:
    virtual ~JobRunner() = default;

    /// Starts \a argv (the solver, then the process's parameters) with \a workDir as
    /// working directory and its output in "stdout.txt" and "stderr.txt" there. Throws
    /// std::runtime_error when the job cannot be started.
    virtual std::shared_ptr<JobHandle> start(const std::vector<std::string>& argv, const std::string& workDir) = 0;

    /// What the registry keeps while start() runs: "runner", "starting", and what
    /// resume() needs to find a job that the service did not see start.
    virtual nlohmann::json startingRecord() const = 0;

    /// The job of \a record (JobHandle::record()) as the service starts, for a job
    /// recorded as not ended, whose process's area is \a workDir: a scheduler's job is
    /// found again by its id; a local job, which cannot have outlived the service
    /// unseen unless the service crashed, is killed with everything it started, and
    /// comes back ended. Throws std::runtime_error.
    virtual std::shared_ptr<JobHandle> resume(const nlohmann::json& record, const std::string& workDir) = 0;
};

/// A job's stdout.txt and stderr.txt, open for writing; closed with the object.
struct JobOutput
{
    JobOutput() = default;
    ~JobOutput();
    JobOutput(JobOutput&& other) noexcept
        : out(other.out)
        , err(other.err)
    {
        other.out = other.err = -1;
    }
    JobOutput& operator=(JobOutput&&) = delete;

    int out = -1;
    int err = -1;
};

/// Makes "stdout.txt" and "stderr.txt" in \a workDir empty regular files of their own
/// and opens them, beneath the directory's handle and never through a link: a symbolic
/// link, or a file with other hard links, left in their place is replaced by a new file
/// (the file it leads to stays as it is); a directory or any other kind of file there
/// is refused. Throws std::runtime_error naming the file.
JobOutput openJobOutput(const std::string& workDir);

/// The runner that \a config chooses. Throws std::runtime_error when it cannot be set up.
std::unique_ptr<JobRunner> makeJobRunner(const Config& config);

} // namespace srvd

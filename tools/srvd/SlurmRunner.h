#pragma once

// Jobs handed to a Slurm cluster. A job is submitted with sbatch: the process's file
// area as working directory, and a fixed batch script that srvd writes into a private
// directory. Each submission gets a directory of its own there: the solver and its
// parameters go into a file the script reads (sbatch's command line would take some of
// them as its own syntax), and stdout.txt and stderr.txt, which srvd opens in the area
// without following links, are hard-linked there, so that what Slurm opens by name is
// always srvd's own file and never a link a solver left behind. That directory goes when
// the job has ended for good: a job that the cluster requeues runs again under its id,
// from the same directory. One poller thread reads the states of all unfinished jobs with
// squeue, and scontrol for the exit code of a job that has ended. The last state seen is
// kept, so a job the scheduler has forgotten still answers. Every command runs without a
// shell and is bounded by the configured timeout. The service's data directory must be
// visible under the same path on the compute nodes, and so must the solver programs.

#include "Command.h"
#include "Config.h"
#include "JobRunner.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace srvd {

class SlurmRunner : public JobRunner
{
public:
    /// Writes the batch script into \a scriptDir (created, mode 0700) and starts the
    /// poller. Throws std::runtime_error when the script cannot be written, or when the
    /// directory's path holds a backslash, which would change how Slurm reads the
    /// output paths.
    SlurmRunner(SlurmSettings settings, const std::string& scriptDir);
    ~SlurmRunner() override;

    SlurmRunner(const SlurmRunner&) = delete;
    SlurmRunner& operator=(const SlurmRunner&) = delete;

    /// Submits the job with sbatch; throws std::runtime_error with sbatch's message.
    std::shared_ptr<JobHandle> start(const std::vector<std::string>& argv, const std::string& workDir) override;
    nlohmann::json startingRecord() const override;
    /// A local job's record (the runner was changed) is ended as the local runner does.
    std::shared_ptr<JobHandle> resume(const nlohmann::json& record, const std::string& workDir) override;

    class Poller;

private:
    std::shared_ptr<Poller> poller_;
    std::string scriptDir_;
    std::string script_;
};

/// How Slurm's answers are read; separate so that they can be tested without a cluster.
namespace slurm {

/// True for the states a job never leaves (COMPLETED, FAILED, CANCELLED, TIMEOUT,
/// OUT_OF_MEMORY, NODE_FAIL, BOOT_FAIL, DEADLINE, PREEMPTED). Every other state,
/// known or not, counts as not ended yet; a requeued job never shows a final one on its
/// way back to PENDING (COMPLETING, REQUEUED, REQUEUE_HOLD, SPECIAL_EXIT, ...).
bool isFinalState(const std::string& state);

/// squeue -o "%i %T" output: job id -> state name.
std::map<std::string, std::string> parseQueue(const std::string& out);

/// The job id that sbatch --parsable printed ("123" or "123;cluster"), or "".
std::string parseSubmittedId(const std::string& out);

struct ExitCode
{
    int status = -1;
    int signal = 0;
};

/// The "ExitCode=STATUS:SIGNAL" field of one line of scontrol show job -o.
std::optional<ExitCode> parseExitCode(const std::string& line);

/// The job-status "errorStatus" of a job that ended in \a state: "NoError" for
/// COMPLETED, else e.g. "FAILED: exit status 3" or "CANCELLED: killed by signal 9".
std::string errorText(const std::string& state, const std::optional<ExitCode>& exitCode);

/// Whether a command's message says that the scheduler does not know the job (any more).
bool unknownJob(const CommandResult& result);

/// The file the batch script reads its command from: one "set --" line that gives back
/// \a argv word for word in a POSIX shell (each argument in single quotes).
std::string argumentFile(const std::vector<std::string>& argv);

/// \a path as an sbatch --output or --error value: "%" doubled, so that Slurm's file
/// name patterns leave it as it is.
std::string outputPath(const std::string& path);

} // namespace slurm

} // namespace srvd

/*
 * Picks the runner that jobs go through and prepares the files that take their output. The local
 * runner first clears stdout.txt and stderr.txt in the work directory, then has Job spawn the
 * program. A job known only from its record is not taken up again by this runner: the record is
 * rewritten as that of an ended job and wrapped in a handle that just reads it back.
 */
#include "JobRunner.h"

#include "Job.h"
#include "SlurmRunner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace srvd {

namespace {

// The job opens the files by name again; what openJobOutput() left there is a new
// regular file, which the job's own open (without following links) finds.
class LocalRunner : public JobRunner
{
public:
    std::shared_ptr<JobHandle> start(const std::vector<std::string>& argv, const std::string& workDir) override
    {
        // The temporary JobOutput closes both descriptors as this statement ends. If it throws, no
        // process is spawned.
        openJobOutput(workDir);
        return Job::start(argv, workDir);
    }

    nlohmann::json startingRecord() const override { return Job::startingRecord(); }

    std::shared_ptr<JobHandle> resume(const nlohmann::json& record, const std::string& workDir) override
    {
        // A record without "runner" takes the second path too, where no process is signalled and
        // only the record changes.
        if (record.value("runner", "") == "local")
            return endedJob(Job::endLeftover(record, workDir));
        return endedJob(unknownOutcome(record, "the service no longer runs jobs through Slurm: the job's outcome is unknown"));
    }
};

class EndedJob : public JobHandle
{
public:
    explicit EndedJob(nlohmann::json record)
        : record_(std::move(record))
    {
    }

    bool running() const override { return false; }
    void stop(bool) override {}
    void kill() override {}
    nlohmann::json status() const override { return record_.value("status", Job::idleStatus()); }
    nlohmann::json record() const override { return record_; }
    // The callback is dropped uncalled, since the end is already in the record.
    void watchEnd(std::function<void(const nlohmann::json&)>) override {}
    void stopWithService() override {}

private:
    const nlohmann::json record_;
};

// Returns a descriptor, owned by the caller, of an empty regular file with a single link; dir
// stays open.
int openOutputFile(int dir, const char* name)
{
    auto refuse = [name](const std::string& reason) {
        return std::runtime_error(std::string("cannot open ") + name + " in the file area for the job's output: "
                                  + reason);
    };
    // Not truncated yet: the file may turn out to be another's.
    int fd = ::openat(dir, name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    // ELOOP goes on with fd at -1, to be replaced below. O_NONBLOCK makes a FIFO without a reader
    // fail here with ENXIO instead of hanging the open.
    if (fd < 0 && errno != ELOOP)
        throw refuse(std::strerror(errno));
    struct stat info{};
    if (fd >= 0 && ::fstat(fd, &info) != 0) {
        // close() may overwrite errno, so it is kept first.
        const int error = errno;
        ::close(fd);
        throw refuse(std::strerror(error));
    }
    if (fd >= 0 && S_ISREG(info.st_mode) && info.st_nlink == 1) {
        if (::ftruncate(fd, 0) != 0) {
            const int error = errno;
            ::close(fd);
            throw refuse(std::strerror(error));
        }
    } else {
        // A symbolic link (ELOOP), a hard link to a file elsewhere, or something that is
        // no regular file.
        if (fd >= 0) {
            ::close(fd);
            if (!S_ISREG(info.st_mode))
                throw refuse("it is not a regular file");
        }
        // Removes the name only: a link's target, or a file's other hard links, keep their
        // content.
        if (::unlinkat(dir, name, 0) != 0 && errno != ENOENT)
            throw refuse(std::strerror(errno));
        // O_EXCL fails with EEXIST if the name has reappeared since the unlink.
        fd = ::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0)
            throw refuse(std::strerror(errno));
    }
    // Back to blocking writes for whoever inherits it.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

} // namespace

nlohmann::json unknownOutcome(const nlohmann::json& record, const std::string& why)
{
    nlohmann::json ended = record;
    ended.erase("starting");
    // operator[] adds a null "status" where there is none, so the check below covers a missing one
    // as well.
    nlohmann::json& status = ended["status"];
    if (!status.is_object())
        status = Job::idleStatus();
    status["runningStatus"] = "NotRunning";
    status["errorStatus"] = why;
    return ended;
}

std::shared_ptr<JobHandle> endedJob(const nlohmann::json& record)
{
    return std::make_shared<EndedJob>(record);
}

JobOutput::~JobOutput()
{
    if (out >= 0)
        ::close(out);
    if (err >= 0)
        ::close(err);
}

JobOutput openJobOutput(const std::string& workDir)
{
    // Both files are opened relative to this descriptor, so they land in the same directory even
    // if the path is renamed meanwhile.
    const int dir = ::open(workDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0)
        throw std::runtime_error("cannot open the file area " + workDir + ": " + std::strerror(errno));
    JobOutput output;
    try {
        // If the second open throws, the destructor of output closes the first file; only dir is
        // closed by hand.
        output.out = openOutputFile(dir, "stdout.txt");
        output.err = openOutputFile(dir, "stderr.txt");
    } catch (...) {
        ::close(dir);
        throw;
    }
    ::close(dir);
    return output;
}

std::unique_ptr<JobRunner> makeJobRunner(const Config& config)
{
    if (config.runner == Config::Runner::Slurm) {
        const auto scriptDir = std::filesystem::absolute(config.dataDir) / "slurm";
        return std::make_unique<SlurmRunner>(config.slurm, scriptDir.string());
    }
    return std::make_unique<LocalRunner>();
}

} // namespace srvd

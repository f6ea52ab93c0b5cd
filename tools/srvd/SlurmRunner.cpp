#include "SlurmRunner.h"

#include "Job.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace srvd {

namespace fs = std::filesystem;

namespace {

long long nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void log(const std::string& message)
{
    std::cerr << ("srvd: " + message + "\n") << std::flush;
}

// The batch script: its one argument names the file with the command, a "set --" line
// of single-quoted words; "$@" hands them on without splitting or expanding anything,
// so no parameter is ever read as shell text.
const char* const kBatchScript = "#!/bin/sh\n"
                                 "# Written by srvd: runs the solver with its arguments, unchanged.\n"
                                 ". \"$1\" || exit 127\n"
                                 "exec \"$@\"\n";

void writeScript(const std::string& dir, const std::string& path)
{
    std::error_code error;
    fs::create_directories(dir, error);
    if (error)
        throw std::runtime_error("cannot create " + dir + ": " + error.message());
    if (::chmod(dir.c_str(), 0700) != 0)
        throw std::runtime_error("cannot make " + dir + " private: " + std::strerror(errno));
    const std::string temporary = path + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0700);
    if (fd < 0)
        throw std::runtime_error("cannot write " + temporary + ": " + std::strerror(errno));
    const size_t length = std::strlen(kBatchScript);
    const bool written = ::write(fd, kBatchScript, length) == static_cast<ssize_t>(length);
    if (::close(fd) != 0 || !written || ::rename(temporary.c_str(), path.c_str()) != 0)
        throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
}

// Writes \a text to the new file \a path (mode 0600).
void writeNewFile(const std::string& path, const std::string& text)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const int error = errno;
    if (::close(fd) != 0 || !written)
        throw std::runtime_error("cannot write " + path + ": " + std::strerror(written ? errno : error));
}

// Gives the open file \a fd the name \a path as well (a hard link to the file itself,
// whatever has become of the name it was opened by).
void linkOpenFile(int fd, const std::string& path)
{
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0)
        throw std::runtime_error("cannot link the job's output to " + path + ": " + std::strerror(errno));
}

// One submission's directory in the private directory: the command file and the links
// to the job's output. Removed with the object.
class SubmissionFiles
{
public:
    explicit SubmissionFiles(const std::string& scriptDir)
    {
        std::string pattern = (fs::path(scriptDir) / "job-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("cannot create a directory in " + scriptDir + ": " + std::strerror(errno));
        dir_ = pattern;
    }
    /// The directory of a submission made before a restart.
    struct Existing
    {
        std::string dir;
    };
    explicit SubmissionFiles(Existing existing)
        : dir_(std::move(existing.dir))
    {
    }
    ~SubmissionFiles()
    {
        if (kept_)
            return;
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    SubmissionFiles(const SubmissionFiles&) = delete;
    SubmissionFiles& operator=(const SubmissionFiles&) = delete;

    std::string path(const char* name) const { return (fs::path(dir_) / name).string(); }
    const std::string& dir() const { return dir_; }
    /// Leaves the directory in place: its job goes on after srvd stops, and the next
    /// start takes it over.
    void keep() { kept_ = true; }

private:
    std::string dir_;
    bool kept_ = false;
};

} // namespace

namespace slurm {

bool isFinalState(const std::string& state)
{
    static const char* const finalStates[] = {"COMPLETED", "FAILED",   "CANCELLED", "TIMEOUT",  "OUT_OF_MEMORY",
                                              "NODE_FAIL", "BOOT_FAIL", "DEADLINE",  "PREEMPTED"};
    return std::find_if(std::begin(finalStates), std::end(finalStates),
                        [&](const char* final) { return state == final; })
        != std::end(finalStates);
}

std::map<std::string, std::string> parseQueue(const std::string& out)
{
    std::map<std::string, std::string> states;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string id;
        std::string state;
        if (fields >> id >> state)
            states[id] = state;
    }
    return states;
}

std::string parseSubmittedId(const std::string& out)
{
    const size_t start = out.find_first_not_of(" \t\r\n");
    if (start == std::string::npos)
        return {};
    const size_t end = out.find_first_not_of("0123456789", start);
    const std::string id = out.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (id.empty() || (end != std::string::npos && out[end] != ';' && out[end] != '\n' && out[end] != '\r'))
        return {};
    return id;
}

std::optional<ExitCode> parseExitCode(const std::string& line)
{
    // The first field of that name: scontrol prints it before the command line and the
    // paths, whose text comes from elsewhere and could hold the same words.
    const std::string key = " ExitCode=";
    const size_t at = line.find(key);
    if (at == std::string::npos)
        return std::nullopt;
    const char* text = line.c_str() + at + key.size();
    char* end = nullptr;
    errno = 0;
    const long status = std::strtol(text, &end, 10);
    if (end == text || *end != ':' || errno != 0)
        return std::nullopt;
    const char* signalText = end + 1;
    const long signal = std::strtol(signalText, &end, 10);
    if (end == signalText || errno != 0)
        return std::nullopt;
    return ExitCode{static_cast<int>(status), static_cast<int>(signal)};
}

std::string errorText(const std::string& state, const std::optional<ExitCode>& exitCode)
{
    if (state == "COMPLETED")
        return "NoError";
    if (!exitCode)
        return state + ": exit status unknown";
    if (exitCode->signal != 0)
        return state + ": killed by signal " + std::to_string(exitCode->signal);
    return state + ": exit status " + std::to_string(exitCode->status);
}

bool unknownJob(const CommandResult& result)
{
    return result.started && !result.timedOut && result.err.find("Invalid job id specified") != std::string::npos;
}

std::string argumentFile(const std::vector<std::string>& argv)
{
    std::string text = "set --";
    for (const std::string& arg : argv) {
        text += " '";
        for (const char c : arg) {
            if (c == '\'')
                text += "'\\''";
            else
                text += c;
        }
        text += '\'';
    }
    return text + "\n";
}

std::string outputPath(const std::string& path)
{
    std::string escaped;
    for (const char c : path) {
        escaped += c;
        if (c == '%')
            escaped += '%';
    }
    return escaped;
}

} // namespace slurm

class SlurmJob;

// The one thread that reads the scheduler's states, and what all jobs share: the
// settings, the lock over every job's state, and the last failure to read them.
class SlurmRunner::Poller
{
public:
    explicit Poller(SlurmSettings settings)
        : settings(std::move(settings))
    {
    }

    void begin() { thread_ = std::thread([this] { loop(); }); }

    void end()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping_ = true;
        }
        wakeUp_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }

    void add(const std::string& id, const std::shared_ptr<SlurmJob>& job)
    {
        std::lock_guard<std::mutex> lock(mutex);
        unfinished_[id] = job;
        // The submission reached the scheduler: an older failure says nothing about it.
        schedulerError.clear();
    }

    /// Polls at once instead of at the next interval.
    void wake()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            woken_ = true;
        }
        wakeUp_.notify_all();
    }

    CommandResult run(const std::vector<std::string>& argv) const
    {
        return runCommand(argv, std::chrono::milliseconds(settings.commandTimeoutMs));
    }

    const SlurmSettings settings;
    mutable std::mutex mutex;         ///< guards every job's state, schedulerError and the poller's own fields
    std::condition_variable changed;  ///< a job's state has been updated
    std::string schedulerError;       ///< why the last poll failed; empty after a good one

private:
    void loop();
    void pollOnce();
    void failed(const std::string& message);

    std::condition_variable wakeUp_;
    bool stopping_ = false;
    bool woken_ = false;
    std::map<std::string, std::weak_ptr<SlurmJob>> unfinished_;
    std::thread thread_;
};

class SlurmJob : public JobHandle
{
public:
    SlurmJob(std::shared_ptr<SlurmRunner::Poller> poller, std::string id, std::vector<std::string> argv,
             std::unique_ptr<SubmissionFiles> files, long long startTime = nowMs())
        : poller_(std::move(poller))
        , id_(std::move(id))
        , argv_(std::move(argv))
        , startTime_(startTime)
        , submissionDir_(files ? files->dir() : std::string())
        , files_(std::move(files))
    {
    }

    bool running() const override
    {
        std::lock_guard<std::mutex> lock(poller_->mutex);
        return !final_;
    }

    void stop(bool force) override
    {
        // A job that has ended is the cluster's to clean up: nothing is sent for it.
        if (!running())
            return;
        // A plain cancel signals the solver with SIGTERM and kills it after the cluster's
        // KillWait. A KILL sent only with --full still waits KillWait: the signal has to
        // go to the batch step itself (--batch) to end the solver and its children at
        // once; a pending job is simply removed either way.
        const std::vector<std::string> argv = force
            ? std::vector<std::string>{"scancel", "--signal=KILL", "--batch", "--full", id_}
            : std::vector<std::string>{"scancel", id_};
        const CommandResult result = poller_->run(argv);
        // A job that ended meanwhile has nothing left to stop.
        if (result.succeeded() || slurm::unknownJob(result))
            return;
        const std::string message = result.describe("scancel");
        log("cannot cancel Slurm job " + id_ + ": " + message);
        throw SchedulerError("cannot cancel Slurm job " + id_ + ": " + message);
    }

    void kill() override
    {
        if (!running())
            return;
        stop(true);
        // Polled again every half second meanwhile, whatever the interval: the caller
        // waits for this job's end, at most ten seconds.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::unique_lock<std::mutex> lock(poller_->mutex);
        while (!final_ && std::chrono::steady_clock::now() < deadline) {
            lock.unlock();
            poller_->wake();
            lock.lock();
            poller_->changed.wait_for(lock, std::chrono::milliseconds(500), [this] { return final_; });
        }
    }

    nlohmann::json status() const override
    {
        std::lock_guard<std::mutex> lock(poller_->mutex);
        if (!final_ && !poller_->schedulerError.empty())
            throw SchedulerError("cannot read the state of Slurm job " + id_ + ": " + poller_->schedulerError);
        return statusOf(state_, final_, exitCode_, errorStatus_, endTime_);
    }

    nlohmann::json record() const override
    {
        std::lock_guard<std::mutex> lock(poller_->mutex);
        return recordOf(statusOf(state_, final_, exitCode_, errorStatus_, endTime_));
    }

    void watchEnd(std::function<void(const nlohmann::json& record)> ended) override
    {
        std::lock_guard<std::mutex> lock(poller_->mutex);
        if (!watched_)
            ended_ = std::move(ended);
        watched_ = true;
    }

    // The job is the cluster's: it goes on, and the next start reads it again by its id
    // and takes over its submission directory.
    void stopWithService() override
    {
        std::lock_guard<std::mutex> lock(poller_->mutex);
        if (files_)
            files_->keep();
    }

    /// The poller, without its lock: hands the end on if someone watches for it; false
    /// when the end must wait for the next round.
    bool tellEnd(const std::string& state, const std::optional<slurm::ExitCode>& exitCode, const std::string& error,
                 long long endTime)
    {
        std::function<void(const nlohmann::json&)> ended;
        {
            std::lock_guard<std::mutex> lock(poller_->mutex);
            if (!watched_)
                return false;
            ended = std::move(ended_);
            ended_ = nullptr;
        }
        if (ended)
            ended(recordOf(statusOf(state, true, exitCode, error, endTime)));
        return true;
    }

    const std::string& id() const { return id_; }
    bool ended() const { return final_; } ///< under the poller's lock

    /// Under the poller's lock: the state squeue reported for a job not ended yet.
    void update(const std::string& state) { state_ = state; }

    /// Under the poller's lock: the job has ended in \a state. Hands over its submission
    /// files, to be removed outside the lock.
    std::unique_ptr<SubmissionFiles> finish(const std::string& state, const std::optional<slurm::ExitCode>& exitCode,
                                            const std::string& error, long long endTime)
    {
        state_ = state;
        exitCode_ = exitCode;
        errorStatus_ = error;
        endTime_ = endTime;
        final_ = true;
        return std::move(files_);
    }

private:
    nlohmann::json statusOf(const std::string& state, bool final, const std::optional<slurm::ExitCode>& exitCode,
                            const std::string& error, long long endTime) const
    {
        nlohmann::json procState = {{"jobId", std::stoll(id_)},
                                    {"state", state},
                                    {"exitCode", exitCode ? exitCode->status : -1},
                                    {"signal", exitCode ? exitCode->signal : 0},
                                    {"startTime", startTime_},
                                    {"endTime", final ? endTime : 0},
                                    {"command", argv_}};
        return {{"runningStatus", final ? "NotRunning" : "Running"},
                {"errorStatus", final ? error : "NoError"},
                {"ProcState", procState}};
    }

    nlohmann::json recordOf(nlohmann::json status) const
    {
        nlohmann::json record{{"runner", "slurm"}, {"jobId", id_}, {"status", std::move(status)}};
        if (!submissionDir_.empty())
            record["submissionDir"] = submissionDir_;
        return record;
    }

    const std::shared_ptr<SlurmRunner::Poller> poller_;
    const std::string id_;
    const std::vector<std::string> argv_;
    const long long startTime_;
    const std::string submissionDir_;

    // Guarded by the poller's mutex.
    std::unique_ptr<SubmissionFiles> files_;
    std::string state_ = "PENDING";
    bool final_ = false;
    std::optional<slurm::ExitCode> exitCode_;
    std::string errorStatus_;
    long long endTime_ = 0;
    bool watched_ = false;
    std::function<void(const nlohmann::json&)> ended_;
};

void SlurmRunner::Poller::loop()
{
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopping_) {
        wakeUp_.wait_for(lock, std::chrono::milliseconds(settings.pollIntervalMs),
                         [this] { return stopping_ || woken_; });
        if (stopping_)
            break;
        woken_ = false;
        lock.unlock();
        pollOnce();
        lock.lock();
    }
}

void SlurmRunner::Poller::failed(const std::string& message)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (message != schedulerError)
        log("cannot read the job states: " + message);
    schedulerError = message;
}

void SlurmRunner::Poller::pollOnce()
{
    std::vector<std::shared_ptr<SlurmJob>> jobs;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto entry = unfinished_.begin(); entry != unfinished_.end();) {
            auto job = entry->second.lock();
            if (!job || job->ended()) {
                entry = unfinished_.erase(entry);
                continue;
            }
            jobs.push_back(std::move(job));
            ++entry;
        }
    }
    if (jobs.empty())
        return;
    std::string ids;
    for (const auto& job : jobs)
        ids += (ids.empty() ? "" : ",") + job->id();
    // Without "-t all" a job that has ended would not be listed at all.
    const CommandResult queue = run({"squeue", "-h", "-t", "all", "-j", ids, "-o", "%i %T"});
    // With a single id that the scheduler has forgotten, squeue fails instead of
    // listing nothing.
    if (!queue.succeeded() && !slurm::unknownJob(queue))
        return failed(queue.describe("squeue"));
    const auto states = slurm::parseQueue(queue.succeeded() ? queue.out : std::string());

    struct Ended
    {
        std::shared_ptr<SlurmJob> job;
        std::string state;
        std::optional<slurm::ExitCode> exitCode;
        std::string error;
        long long endTime = nowMs();
    };
    std::vector<Ended> ended;
    std::vector<std::pair<std::shared_ptr<SlurmJob>, std::string>> going;
    for (const auto& job : jobs) {
        const auto found = states.find(job->id());
        if (found == states.end()) {
            ended.push_back({job, "UNKNOWN", std::nullopt,
                             "Slurm no longer knows job " + job->id() + ": its outcome is unknown"});
            continue;
        }
        if (!slurm::isFinalState(found->second)) {
            going.emplace_back(job, found->second);
            continue;
        }
        const CommandResult shown = run({"scontrol", "show", "job", "-o", job->id()});
        if (!shown.succeeded() && !slurm::unknownJob(shown))
            return failed(shown.describe("scontrol"));
        const auto exitCode = shown.succeeded() ? slurm::parseExitCode(shown.out) : std::nullopt;
        ended.push_back({job, found->second, exitCode, slurm::errorText(found->second, exitCode)});
    }

    // An end is recorded before anyone can read it; one not watched yet waits a round.
    std::vector<const Ended*> told;
    for (const Ended& end : ended) {
        if (end.job->tellEnd(end.state, end.exitCode, end.error, end.endTime))
            told.push_back(&end);
    }

    std::vector<std::unique_ptr<SubmissionFiles>> done; // removed after the lock is released
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& [job, state] : going)
        job->update(state);
    for (const Ended* end : told)
        done.push_back(end->job->finish(end->state, end->exitCode, end->error, end->endTime));
    if (!schedulerError.empty())
        log("the job states can be read again");
    schedulerError.clear();
    changed.notify_all();
}

SlurmRunner::SlurmRunner(SlurmSettings settings, const std::string& scriptDir)
    : poller_(std::make_shared<Poller>(std::move(settings)))
    , scriptDir_(scriptDir)
    , script_((fs::path(scriptDir) / "job.sh").string())
{
    // Slurm takes a backslash in an output path as "no patterns here", and would then
    // read "%%" as it stands.
    if (scriptDir.find('\\') != std::string::npos)
        throw std::runtime_error("cannot hand jobs to Slurm from " + scriptDir + ": the path holds a backslash");
    writeScript(scriptDir, script_);
    poller_->begin();
}

nlohmann::json SlurmRunner::startingRecord() const
{
    return {{"runner", "slurm"}, {"starting", true}};
}

std::shared_ptr<JobHandle> SlurmRunner::resume(const nlohmann::json& record, const std::string& workDir)
{
    if (record.value("runner", "") == "local")
        return endedJob(Job::endLeftover(record, workDir));
    const std::string id = record.value("jobId", "");
    if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos)
        return endedJob(unknownOutcome(record, "the service stopped while the job was submitted to Slurm: "
                                               "its outcome is unknown (look for a job named srvd-"
                                               + fs::path(workDir).filename().string() + ")"));
    const nlohmann::json status = record.value("status", nlohmann::json::object());
    const nlohmann::json procState = status.value("ProcState", nlohmann::json::object());
    std::unique_ptr<SubmissionFiles> files;
    const std::string submissionDir = record.value("submissionDir", "");
    std::error_code ignored;
    if (!submissionDir.empty() && fs::weakly_canonical(fs::path(submissionDir).parent_path(), ignored) == fs::weakly_canonical(scriptDir_, ignored)
        && fs::is_directory(fs::symlink_status(submissionDir, ignored)))
        files = std::make_unique<SubmissionFiles>(SubmissionFiles::Existing{submissionDir});
    auto job = std::make_shared<SlurmJob>(poller_, id, procState.value("command", std::vector<std::string>()),
                                          std::move(files), procState.value("startTime", nowMs()));
    job->update(procState.value("state", "PENDING"));
    poller_->add(id, job);
    poller_->wake();
    return job;
}

SlurmRunner::~SlurmRunner()
{
    poller_->end();
}

std::shared_ptr<JobHandle> SlurmRunner::start(const std::vector<std::string>& argv, const std::string& workDir)
{
    if (argv.empty())
        throw std::runtime_error("no solver program");
    const JobOutput output = openJobOutput(workDir);
    auto files = std::make_unique<SubmissionFiles>(scriptDir_);
    writeNewFile(files->path("command"), slurm::argumentFile(argv));
    linkOpenFile(output.out, files->path("stdout"));
    linkOpenFile(output.err, files->path("stderr"));

    const SlurmSettings& settings = poller_->settings;
    std::vector<std::string> sbatch{"sbatch",
                                    "--parsable",
                                    "--job-name=srvd-" + fs::path(workDir).filename().string(),
                                    "--chdir=" + workDir,
                                    "--output=" + slurm::outputPath(files->path("stdout")),
                                    "--error=" + slurm::outputPath(files->path("stderr")),
                                    "--open-mode=truncate"};
    if (!settings.partition.empty())
        sbatch.push_back("--partition=" + settings.partition);
    if (!settings.timeLimit.empty())
        sbatch.push_back("--time=" + settings.timeLimit);
    sbatch.insert(sbatch.end(), settings.sbatchOptions.begin(), settings.sbatchOptions.end());
    sbatch.push_back(script_);
    sbatch.push_back(files->path("command"));

    const CommandResult result = poller_->run(sbatch);
    if (!result.succeeded()) {
        const std::string message = result.describe("sbatch");
        log("cannot submit a job: " + message);
        throw std::runtime_error("cannot submit the job to Slurm: " + message);
    }
    const std::string id = slurm::parseSubmittedId(result.out);
    if (id.empty())
        throw std::runtime_error("sbatch printed no job id: " + result.out);
    auto job = std::make_shared<SlurmJob>(poller_, id, argv, std::move(files));
    poller_->add(id, job);
    return job;
}

} // namespace srvd

#include "Job.h"

#include "Command.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace srvd {

namespace {

long long nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Owns what posix_spawn needs and releases it on every path.
struct SpawnSetup
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;

    SpawnSetup()
    {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup()
    {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

const char* const kStoppedWithService = "the service stopped while the job ran";
const char* const kStoppedByCrash = "the service stopped unexpectedly while the job ran: its exit status is unknown";

struct ProcStat
{
    char state = '?';
    pid_t processGroup = 0;
    unsigned long long startTicks = 0; ///< clock ticks after boot
};

// Fields 5 (pgrp) and 22 (starttime) of /proc/PID/stat, counted after the command's
// closing parenthesis, which may itself hold spaces and parentheses.
std::optional<ProcStat> procStat(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(file, text))
        return std::nullopt;
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    ProcStat stat;
    for (int index = 3; index <= 22 && fields >> field; ++index) {
        if (index == 3)
            stat.state = field[0];
        else if (index == 5)
            stat.processGroup = static_cast<pid_t>(std::stoll(field));
        else if (index == 22)
            stat.startTicks = std::stoull(field);
    }
    if (stat.startTicks == 0)
        return std::nullopt;
    return stat;
}

unsigned long long ticksSinceBoot()
{
    struct timespec now;
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    const long perSecond = ::sysconf(_SC_CLK_TCK);
    return static_cast<unsigned long long>(now.tv_sec) * perSecond
        + static_cast<unsigned long long>(now.tv_nsec) / (1000000000LL / perSecond);
}

std::vector<pid_t> allProcesses()
{
    std::vector<pid_t> pids;
    DIR* dir = ::opendir("/proc");
    if (!dir)
        return pids;
    while (const dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid > 0 && *end == '\0')
            pids.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(dir);
    return pids;
}

std::string workingDirectoryOf(pid_t pid)
{
    std::error_code error;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd", error).string();
}

// Kills the group and waits until none of its members runs any more, at most five
// seconds. They are not our children: whoever adopted them reaps them, in its own time.
void killGroup(pid_t group)
{
    if (group <= 1 || group == ::getpgrp())
        return;
    ::kill(-group, SIGKILL);
    const auto alive = [group] {
        for (const pid_t pid : allProcesses()) {
            const auto stat = procStat(pid);
            if (stat && stat->processGroup == group && stat->state != 'Z' && stat->state != 'X')
                return true;
        }
        return false;
    };
    for (int i = 0; i < 500 && alive(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

} // namespace

std::shared_ptr<Job> Job::start(const std::vector<std::string>& argv, const std::string& workDir)
{
    if (argv.empty())
        throw std::runtime_error("no solver program");
    SpawnSetup setup;
    const int outputFlags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW;
    posix_spawn_file_actions_addchdir_np(&setup.actions, workDir.c_str());
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, 1, "stdout.txt", outputFlags, 0644);
    posix_spawn_file_actions_addopen(&setup.actions, 2, "stderr.txt", outputFlags, 0644);
    // The service's sockets and open uploads must not live on in the solver.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

    posix_spawnattr_setpgroup(&setup.attributes, 0);
    giveChildCleanSignals(setup.attributes, POSIX_SPAWN_SETPGROUP);

    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    std::shared_ptr<Job> job(new Job);
    job->argv_ = argv;
    job->startTime_ = nowMs();
    const int error = posix_spawn(&job->pid_, argv[0].c_str(), &setup.actions, &setup.attributes, args.data(), environ);
    if (error != 0)
        throw std::runtime_error("cannot start solver " + argv[0] + ": " + std::strerror(error));
    // The child cannot be reaped before the thread below runs: its /proc entry is its own.
    if (const auto stat = procStat(job->pid_))
        job->pidStart_ = stat->startTicks;
    std::thread([job] { job->reap(); }).detach();
    return job;
}

Job::~Job()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (finished_ && !reaped_)
        ::waitpid(pid_, nullptr, WNOHANG);
}

void Job::reap()
{
    // WNOWAIT: the ended first process stays a zombie, which keeps its pid (the group
    // id) reserved for stop() and kill().
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    int status = 0;
    if (info.si_code == CLD_EXITED)
        status = (info.si_status & 0xff) << 8;
    else if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED)
        status = info.si_status & 0x7f;
    std::unique_lock<std::mutex> lock(mutex_);
    waitStatus_ = status;
    endTime_ = nowMs();
    // The end is told only after the start was recorded, and is visible only once told.
    finishedChanged_.wait(lock, [this] { return watched_; });
    const auto ended = std::move(ended_);
    nlohmann::json record{{"runner", "local"}, {"pid", pid_}, {"pidStart", pidStart_}, {"status", statusLocked(true)}};
    lock.unlock();
    if (ended)
        ended(record);
    lock.lock();
    finished_ = true;
    finishedChanged_.notify_all();
}

void Job::watchEnd(std::function<void(const nlohmann::json& record)> ended)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (watched_)
        return;
    ended_ = std::move(ended);
    watched_ = true;
    finishedChanged_.notify_all();
}

void Job::stopWithService()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        withService_ = true;
    }
    kill();
}

nlohmann::json Job::record() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return {{"runner", "local"}, {"pid", pid_}, {"pidStart", pidStart_}, {"status", statusLocked(finished_)}};
}

bool Job::running() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return !finished_;
}

void Job::stop(bool force)
{
    // Under the lock, so the first process cannot have been reaped (and the group id
    // reused) meanwhile.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!reaped_)
        ::kill(-pid_, force ? SIGKILL : SIGTERM);
}

void Job::kill()
{
    stop(true);
    std::unique_lock<std::mutex> lock(mutex_);
    // A job killed before anyone watched its end has nothing to record.
    if (!watched_) {
        watched_ = true;
        finishedChanged_.notify_all();
    }
    if (finishedChanged_.wait_for(lock, std::chrono::seconds(10), [this] { return finished_; }) && !reaped_) {
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
    }
}

nlohmann::json Job::status() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return statusLocked(finished_);
}

// The reply as it reads once the job has \a ended, or while it runs.
nlohmann::json Job::statusLocked(bool ended) const
{
    nlohmann::json procState = {{"pid", pid_},
                                {"startTime", startTime_},
                                {"endTime", ended ? endTime_ : 0},
                                {"exitCode", -1},
                                {"signal", 0},
                                {"command", argv_}};
    std::string errorStatus = "NoError";
    if (ended) {
        if (WIFEXITED(waitStatus_)) {
            procState["exitCode"] = WEXITSTATUS(waitStatus_);
            if (WEXITSTATUS(waitStatus_) != 0)
                errorStatus = "exit status " + std::to_string(WEXITSTATUS(waitStatus_));
        } else if (WIFSIGNALED(waitStatus_)) {
            procState["signal"] = WTERMSIG(waitStatus_);
            errorStatus = "killed by signal " + std::to_string(WTERMSIG(waitStatus_));
        }
        if (withService_)
            errorStatus = kStoppedWithService;
    }
    return {{"runningStatus", ended ? "NotRunning" : "Running"},
            {"errorStatus", errorStatus},
            {"ProcState", procState}};
}

nlohmann::json Job::startingRecord()
{
    return {{"runner", "local"}, {"starting", true}, {"startTicks", ticksSinceBoot()}};
}

nlohmann::json Job::endLeftover(const nlohmann::json& record, const std::string& workDir)
{
    std::vector<pid_t> groups;
    const pid_t pid = record.value("pid", 0);
    if (pid > 0) {
        // While any member of the group lives, its id cannot be given to a new process:
        // a first process with another start time means that the whole group is gone.
        const auto stat = procStat(pid);
        if (stat && stat->startTicks == record.value("pidStart", 0ULL))
            groups.push_back(pid);
        else if (!stat) {
            for (const pid_t other : allProcesses()) {
                const auto otherStat = procStat(other);
                if (otherStat && otherStat->processGroup == pid) {
                    groups.push_back(pid);
                    break;
                }
            }
        }
    } else if (record.value("starting", false)) {
        // Started, or not, just before the crash: a group leader that began since in the
        // area is the job.
        const unsigned long long since = record.value("startTicks", 0ULL);
        for (const pid_t other : allProcesses()) {
            const auto stat = procStat(other);
            if (stat && stat->processGroup == other && stat->startTicks + 1 >= since
                && workingDirectoryOf(other) == workDir)
                groups.push_back(other);
        }
    }
    for (const pid_t group : groups)
        killGroup(group);

    nlohmann::json status = record.value("status", idleStatus());
    status["runningStatus"] = "NotRunning";
    status["errorStatus"] = kStoppedByCrash;
    if (status["ProcState"].is_object()) {
        status["ProcState"]["endTime"] = nowMs();
        status["ProcState"]["exitCode"] = -1;
    }
    nlohmann::json ended = record;
    ended.erase("starting");
    ended["status"] = status;
    return ended;
}

nlohmann::json Job::idleStatus()
{
    return {{"runningStatus", "NotRunning"}, {"errorStatus", "NoError"}, {"ProcState", nlohmann::json::object()}};
}

} // namespace srvd

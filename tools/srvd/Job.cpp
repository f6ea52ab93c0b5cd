#include "Job.h"

#include "Command.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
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
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
    waitStatus_ = status;
    endTime_ = nowMs();
    finishedChanged_.notify_all();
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
    if (finishedChanged_.wait_for(lock, std::chrono::seconds(10), [this] { return finished_; }) && !reaped_) {
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
    }
}

nlohmann::json Job::status() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    nlohmann::json procState = {{"pid", pid_},
                                {"startTime", startTime_},
                                {"endTime", finished_ ? endTime_ : 0},
                                {"exitCode", -1},
                                {"signal", 0},
                                {"command", argv_}};
    std::string errorStatus = "NoError";
    if (finished_) {
        if (WIFEXITED(waitStatus_)) {
            procState["exitCode"] = WEXITSTATUS(waitStatus_);
            if (WEXITSTATUS(waitStatus_) != 0)
                errorStatus = "exit status " + std::to_string(WEXITSTATUS(waitStatus_));
        } else if (WIFSIGNALED(waitStatus_)) {
            procState["signal"] = WTERMSIG(waitStatus_);
            errorStatus = "killed by signal " + std::to_string(WTERMSIG(waitStatus_));
        }
    }
    return {{"runningStatus", finished_ ? "NotRunning" : "Running"},
            {"errorStatus", errorStatus},
            {"ProcState", procState}};
}

nlohmann::json Job::idleStatus()
{
    return {{"runningStatus", "NotRunning"}, {"errorStatus", "NoError"}, {"ProcState", nlohmann::json::object()}};
}

} // namespace srvd

/*
 * Runs a helper program to its end under one deadline and turns the outcome into a result or a
 * one-line message. The child is spawned with both outputs on pipes, which are drained together
 * until they close; then the child is reaped, or killed once the time is up. A result starts out
 * as not started with exit code -1, and each stage that is reached fills in more of it.
 */
#include "Command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace srvd {

namespace {

// Both ends close on every path; O_CLOEXEC keeps them out of programs that other
// threads start meanwhile.
struct Pipe
{
    // -1 marks an end as closed, so closing twice is harmless and the destructor can follow an
    // explicit close.
    int read = -1;
    int write = -1;

    ~Pipe()
    {
        closeRead();
        closeWrite();
    }
    bool open()
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return false;
        read = fds[0];
        write = fds[1];
        return true;
    }
    void closeRead()
    {
        if (read >= 0)
            ::close(read);
        read = -1;
    }
    void closeWrite()
    {
        if (write >= 0)
            ::close(write);
        write = -1;
    }
};

// Trailing blanks and newlines are skipped first: "a\nError: x\n" gives "Error: x". Text of
// nothing but whitespace gives an empty string.
std::string lastLine(const std::string& text)
{
    size_t end = text.find_last_not_of("\r\n \t");
    if (end == std::string::npos)
        return {};
    const size_t start = text.find_last_of('\n', end);
    return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

} // namespace

std::string CommandResult::describe(const std::string& program) const
{
    // The order matters: a program that timed out also has exit code -1 and would otherwise read
    // as killed by a signal.
    if (!started)
        return program + ": " + failure;
    if (timedOut)
        return program + ": no answer in time (killed)";
    const std::string line = lastLine(err);
    // Many programs begin their messages with their own name; it isn't put in front twice.
    if (!line.empty())
        return line.rfind(program, 0) == 0 ? line : program + ": " + line;
    return exitCode < 0 ? program + ": killed by a signal" : program + ": exit status " + std::to_string(exitCode);
}

void giveChildCleanSignals(posix_spawnattr_t& attributes, short extraFlags)
{
    // The service blocks its stop signals in every thread and ignores SIGPIPE.
    sigset_t noSignals;
    sigemptyset(&noSignals);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGQUIT})
        sigaddset(&defaults, signal);
    // A blocked mask and ignored signals survive exec, so without these two settings the child
    // would not react to SIGTERM.
    posix_spawnattr_setsigmask(&attributes, &noSignals);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // This replaces the flags set before, which is why further ones must come in through
    // extraFlags.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extraFlags);
}

CommandResult runCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout)
{
    CommandResult result;
    if (argv.empty()) {
        result.failure = "no program";
        return result;
    }
    Pipe out;
    Pipe err;
    if (!out.open() || !err.open()) {
        result.failure = std::string("cannot create a pipe: ") + std::strerror(errno);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.write, 1);
    posix_spawn_file_actions_adddup2(&actions, err.write, 2);
    // Must follow the dup2 actions: closing from 3 upwards earlier would take away the pipe ends
    // they copy.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    giveChildCleanSignals(attributes);

    std::vector<char*> args;
    // The pointers borrow argv's strings, which outlive the spawn call.
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // The error number is the return value; errno isn't the place to look.
    const int error = posix_spawnp(&pid, argv[0].c_str(), &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        result.failure = std::string("cannot run: ") + std::strerror(error);
        return result;
    }
    result.started = true;
    // While the parent holds a write end, the pipe can't reach end of file and the loop below
    // would run into the deadline.
    out.closeWrite();
    err.closeWrite();

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.read >= 0 || err.read >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            break;
        }
        // poll skips negative descriptors, so a pipe already closed drops out by itself.
        pollfd fds[2] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}};
        const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
        // After EINTR revents are still zero, nothing is read, and the next round computes the
        // time left afresh.
        if (ready < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            // A hang-up is read too: it may come with remaining output, and the final read of 0
            // closes the pipe.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[4096];
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                (i == 0 ? out : err).closeRead();
            }
        }
    }
    // A program that closed its output may still be running: it gets the rest of the time.
    int status = 0;
    pid_t reaped = 0;
    // waitpid has no timeout of its own, hence the short sleeps between non-blocking checks.
    while (!result.timedOut && (reaped = ::waitpid(pid, &status, WNOHANG)) == 0) {
        if (std::chrono::steady_clock::now() >= deadline)
            result.timedOut = true;
        else
            ::usleep(2000);
    }
    // The child hasn't been reaped here, so pid still belongs to it. The blocking wait after
    // SIGKILL leaves no zombie behind.
    if (result.timedOut) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (!result.timedOut && reaped == pid && WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    return result;
}

} // namespace srvd

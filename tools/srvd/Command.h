#pragma once

// Runs a helper program (the scheduler's commands) to its end: an argument vector
// without a shell, stdin from /dev/null, stdout and stderr captured, bounded in time.

#include <spawn.h>

#include <chrono>
#include <string>
#include <vector>

namespace srvd {

struct CommandResult
{
    bool started = false;  ///< false: the program could not be run at all
    bool timedOut = false; ///< killed after the time was up
    int exitCode = -1;     ///< -1 unless it exited normally
    std::string out;
    std::string err;
    std::string failure;   ///< why it did not start, or "" when it did

    bool succeeded() const { return started && !timedOut && exitCode == 0; }

    /// "<program>: <what went wrong>" for a log line or an error reply: the program's
    /// last stderr line, or what stopped it.
    std::string describe(const std::string& program) const;
};

/// Gives a child started with \a attributes a clean signal mask and the default action of
/// the signals the service blocks or ignores in every thread; adds \a extraFlags (such as
/// POSIX_SPAWN_SETPGROUP) to the spawn flags.
void giveChildCleanSignals(posix_spawnattr_t& attributes, short extraFlags = 0);

/// Runs \a argv (looked up in PATH) and waits at most \a timeout; a program still
/// running then is killed with SIGKILL.
CommandResult runCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

} // namespace srvd

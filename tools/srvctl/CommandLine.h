#pragma once

// srvctl's command line as plain data: which command, its options as typed values, or
// the help text or the usage failure to print. Reading it touches no file, no network
// and no event loop; reading the password or the certificates happens when the command
// connects.

#include "Failure.h"

#include <client/BaseAddress.h>
#include <client/RemoteProcessConfiguration.h>

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtNetwork/QNetworkProxy>

#include <optional>
#include <variant>

namespace Srvctl {

/// How to reach the service: the global options, wherever they stand.
struct ConnectionOptions
{
    Srv::Cli::BaseAddress address;
    bool singleLayout = false;
    QString user;                            ///< empty: no credentials
    std::optional<QString> passwordFile;     ///< the password is this file's first line
    std::optional<QString> passwordVariable; ///< the password is this environment variable
    bool passwordPrompt = false;             ///< the password is asked for on the terminal
    int retries = 0;                         ///< repetitions of a request that failed on the way
    std::optional<int> transferTimeoutMs;    ///< --timeout; none: the library's default
    QStringList caCertificateFiles;          ///< PEM files trusted instead of the system's
    QList<QByteArray> pinnedKeys;            ///< SHA-256 digests of accepted server keys
    /// --proxy or --noproxy (NoProxy); DefaultProxy: the environment's, as Qt reads it
    QNetworkProxy proxy{QNetworkProxy::DefaultProxy};
    bool verbose = false;                    ///< -v: a refusal's whole answer after its line
    bool quiet = false;                      ///< -q: no progress bar, no retry notices
    std::optional<bool> progress;            ///< --progress / --no-progress; unset: on a terminal
};

/// The process a process-bound command addresses; the single-process layout ignores it.
struct ProcessTarget
{
    QString id;
    QString name;
    bool nameGiven = false; ///< --name was given; else the name is looked up by the id
};

// ---- service and processes ------------------------------------------------------------

struct InfoCommand
{
    bool json = false;
};

struct ProcessesCommand
{
    bool json = false;
    bool names = false; ///< each process's name beside its id
};

struct CreateCommand
{
    QString name;
    Srv::Cli::RemoteProcessConfiguration config{Srv::Cli::RemoteProcessConfiguration::Vorn, {}, {}, {}};
    bool json = false;
};

struct ShowCommand
{
    ProcessTarget process;
    bool json = false;
};

struct RemoveCommand
{
    ProcessTarget process;
};

// ---- the job ---------------------------------------------------------------------------

struct StatusCommand
{
    ProcessTarget process;
    bool json = false;
};

struct StartCommand
{
    ProcessTarget process;
};

struct StopCommand
{
    ProcessTarget process;
    bool force = false;
};

struct WaitCommand
{
    ProcessTarget process;
    qint64 timeoutMs = -1; ///< -1: no limit
    bool json = false;
};

/// A whole computation in a new process.
struct RunCommand
{
    QString name;
    Srv::Cli::RemoteProcessConfiguration config{Srv::Cli::RemoteProcessConfiguration::Vorn, {}, {}, {}};
    QStringList inputs;
    QString outputDirectory;
    qint64 timeoutMs = -1; ///< -1: no limit
    QString followedFile;  ///< empty: nothing is printed while the job runs
    bool json = false;     ///< one JSON summary at the end instead of a line per step
};

// ---- the file area ---------------------------------------------------------------------

struct LsCommand
{
    ProcessTarget process;
    bool json = false;
};

struct GetCommand
{
    ProcessTarget process;
    QStringList names;
    QString directory;
    qint64 fromByte = -1; ///< -1: the whole file, replacing the local one
    bool toStdout = false;
};

struct PutCommand
{
    ProcessTarget process;
    QStringList files;
    /// Unset: each file goes to the area's top under its own name; set: the files are
    /// relative to it and keep their directories.
    std::optional<QString> directory;
};

struct RmCommand
{
    ProcessTarget process;
    QStringList names;
};

struct ClearCommand
{
    ProcessTarget process;
};

// ---- following the file area -----------------------------------------------------------

struct TailCommand
{
    ProcessTarget process;
    QString name;
    bool follow = false;
    int intervalMs = 1000;
};

struct SyncCommand
{
    ProcessTarget process;
    QString directory;
    bool json = false;
};

// ---- srvctl itself ----------------------------------------------------------------------

/// srvctl's own version; needs no service.
struct VersionCommand
{
    bool json = false;
};

/// The shell completion script; needs no service.
struct CompletionCommand
{
    QString shell; ///< "bash" or "zsh"
};

using Command = std::variant<InfoCommand, ProcessesCommand, CreateCommand, ShowCommand, RemoveCommand, StatusCommand,
                             StartCommand, StopCommand, WaitCommand, RunCommand, LsCommand, GetCommand, PutCommand,
                             RmCommand, ClearCommand, TailCommand, SyncCommand, VersionCommand, CompletionCommand>;

/// What a command line asks for: a failure, a help text, or a command to run.
struct ParsedCommandLine
{
    std::optional<Failure> failure; ///< the command line is wrong
    QString help;                   ///< not empty: --help asked for this text on stdout
    ConnectionOptions connection;
    Command command;
};

/// Reads the srvctl command line \a arguments (the program name first). A wrong command
/// line gives the first problem found, as srvctl reports it.
ParsedCommandLine parseCommandLine(const QStringList& arguments);

/// A completion script for \a shell ("bash", or "zsh" through its bash emulation) that
/// completes the commands of \a program and every command's options, made from the same
/// table that reads the command line.
QString completionScript(const QString& shell, const QString& program);

} // namespace Srvctl

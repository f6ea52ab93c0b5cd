#pragma once

// What ends a srvctl command unsuccessfully: the exit code and the one line printed
// to stderr.

#include <client/ClientError.h>

#include <QtCore/QString>

namespace Srvctl {

enum ExitCode {
    ExitSuccess = 0,
    ExitRemoteFailure = 1, ///< the service refused, or the network failed
    ExitUsage = 2,         ///< the command line is wrong
    ExitLocalFailure = 3,  ///< a local file cannot be read or written
};

struct Failure
{
    ExitCode exitCode;
    QString line;   ///< without the "error: " prefix and without a newline
    QString detail; ///< what the line leaves out of the service's answer; shown with -v
};

/// Throws a usage failure (exit code 2).
[[noreturn]] void usageFailure(const QString& line);
/// Throws a local failure (exit code 3).
[[noreturn]] void localFailure(const QString& line);
/// Throws a remote failure (exit code 1).
[[noreturn]] void remoteFailure(const QString& line);

/// The failure for a library error: "HTTP <status> <reason>: <service text>" for a reply
/// with a status (the text's first line; an HTML page only in the detail), the network
/// error for one without, the local reason for a local error.
Failure failureFromClientError(const Srv::Cli::ClientError& error);

/// \a text on one line: line breaks and tabs become spaces, surrounding blanks go.
QString oneLine(const QString& text);

/// \a text safe to show on a terminal: control characters (names and service texts may
/// hold any) are written as \xHH, never raw.
QString terminalText(const QString& text);

} // namespace Srvctl

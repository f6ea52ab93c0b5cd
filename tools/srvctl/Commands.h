#pragma once

#include "CommandLine.h"

#include <QtCore/QStringList>

namespace Srvctl {

/// Runs the srvctl command line \a arguments (the program name first); returns the exit
/// code. Output goes to stdout, progress and error lines to stderr.
int runCommandLine(const QStringList& arguments);

// Each command runs against the service \a connection names and returns the exit code;
// a failure is thrown as a Failure or a Srv::Cli::ClientError.

// ServiceCommands.cpp
int run(const InfoCommand& command, const ConnectionOptions& connection);
int run(const ProcessesCommand& command, const ConnectionOptions& connection);
int run(const CreateCommand& command, const ConnectionOptions& connection);
int run(const ShowCommand& command, const ConnectionOptions& connection);
int run(const RemoveCommand& command, const ConnectionOptions& connection);

// JobCommands.cpp
int run(const StatusCommand& command, const ConnectionOptions& connection);
int run(const StartCommand& command, const ConnectionOptions& connection);
int run(const StopCommand& command, const ConnectionOptions& connection);
int run(const WaitCommand& command, const ConnectionOptions& connection);
int run(const RunCommand& command, const ConnectionOptions& connection);

// FileCommands.cpp
int run(const LsCommand& command, const ConnectionOptions& connection);
int run(const GetCommand& command, const ConnectionOptions& connection);
int run(const PutCommand& command, const ConnectionOptions& connection);
int run(const RmCommand& command, const ConnectionOptions& connection);
int run(const ClearCommand& command, const ConnectionOptions& connection);

// ServiceCommands.cpp; \a connection is not used
int run(const VersionCommand& command, const ConnectionOptions& connection);
int run(const CompletionCommand& command, const ConnectionOptions& connection);

// FollowCommands.cpp
int run(const TailCommand& command, const ConnectionOptions& connection);
int run(const SyncCommand& command, const ConnectionOptions& connection);

} // namespace Srvctl

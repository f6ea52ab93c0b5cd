#include "Commands.h"

#include "CommandSupport.h"
#include "Failure.h"

#include <cstdio>

namespace Srvctl {

int runCommandLine(const QStringList& arguments)
{
    const ParsedCommandLine parsed = parseCommandLine(arguments);
    if (parsed.failure) {
        printError(parsed.failure->line);
        return parsed.failure->exitCode;
    }
    if (!parsed.help.isEmpty()) {
        std::fputs(parsed.help.toLocal8Bit().constData(), stdout);
        return ExitSuccess;
    }
    try {
        return std::visit([&parsed](const auto& command) { return run(command, parsed.connection); }, parsed.command);
    } catch (const Failure& failure) {
        printFailure(failure, parsed.connection.verbose);
        return failure.exitCode;
    } catch (const Srv::Cli::ClientError& error) {
        const Failure failure = failureFromClientError(error);
        printFailure(failure, parsed.connection.verbose);
        return failure.exitCode;
    }
}

} // namespace Srvctl

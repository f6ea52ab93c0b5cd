/*
 * Parses the arguments, prints a usage failure or the help text without connecting, and otherwise
 * lets std::visit pick the run overload for the command held in the variant. The exceptions a
 * command throws end here, each turned into an error line and an exit code.
 */
#include "Commands.h"

#include "CommandSupport.h"
#include "Failure.h"
#include "Interruption.h"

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
    } catch (const Interrupted&) {
        printError(Interruption::line());
        // The shell's convention for death by signal: SIGINT, number 2, gives 130.
        return 128 + Interruption::signalNumber();
    } catch (const Failure& failure) {
        printFailure(failure, parsed.connection.verbose);
        return failure.exitCode;
    } catch (const Srv::Cli::ClientError& error) {
        // Cancelled by a signal: the interruption is the reason.
        if (Interruption::signalNumber() != 0) {
            printError(Interruption::line());
            return 128 + Interruption::signalNumber();
        }
        const Failure failure = failureFromClientError(error);
        printFailure(failure, parsed.connection.verbose);
        return failure.exitCode;
    }
}

} // namespace Srvctl

// Following the file area: tail [-f] and sync.

#include "CommandSupport.h"
#include "Commands.h"
#include "StdoutStream.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>

namespace Srvctl {

int run(const TailCommand& command, const ConnectionOptions& connection)
{
    auto session = openSession(connection, command.process);
    if (!command.follow) {
        StdoutStream out;
        session->download(command.name, out);
        return ExitSuccess;
    }
    // The callback answers whether the job has stopped running. It checks the status first,
    // because a failed query would otherwise look like the job's end; the exception then ends the
    // command. The bytes go through writeOut, which flushes each piece so that a reader of a pipe
    // sees it at once.
    session->follow(command.name, command.intervalMs, [&session] {
        const Srv::Cmn::RemoteJobStatus status = session->jobStatus();
        checkStatusRequest(*session, status);
        return status.runningStatus != Srv::Cmn::RemoteJobStatus::Running;
    }, writeOut);
    return ExitSuccess;
}

int run(const SyncCommand& command, const ConnectionOptions& connection)
{
    const QString localDir = localDirOf(command.directory);
    // Made before connecting, so a directory that cannot be created fails without a request to the
    // service.
    makeDirectory(localDir);
    const Srv::Cli::AreaMirror::Summary summary = openSession(connection, command.process)->mirror(localDir);
    // Tested before any output, since the counts of a failed listing would look like an empty
    // area.
    if (summary.listingFailed)
        remoteFailure(QStringLiteral("the file area could not be listed"));
    if (command.json) {
        QJsonObject failed;
        for (auto it = summary.failed.constBegin(); it != summary.failed.constEnd(); ++it)
            failed.insert(it.key(), it.value());
        printJson({{QStringLiteral("fetched"), QJsonArray::fromStringList(summary.fetched)},
                   {QStringLiteral("appended"), QJsonArray::fromStringList(summary.appended)},
                   {QStringLiteral("upToDate"), QJsonArray::fromStringList(summary.skipped)},
                   {QStringLiteral("failed"), failed},
                   {QStringLiteral("bytesMoved"), double(summary.bytesMoved)}});
    } else {
        printOut(QStringLiteral("fetched %1, appended %2, up to date %3, failed %4 (%5 bytes moved)")
                     .arg(summary.fetched.size())
                     .arg(summary.appended.size())
                     .arg(summary.skipped.size())
                     .arg(summary.failed.size())
                     .arg(summary.bytesMoved));
    }
    // Failed files are named on stderr in both output forms. A single one makes the exit code 1,
    // even if the others were fetched.
    for (auto it = summary.failed.constBegin(); it != summary.failed.constEnd(); ++it)
        printError(QStringLiteral("%1: %2").arg(it.key(), it.value()));
    return summary.failed.isEmpty() ? ExitSuccess : ExitRemoteFailure;
}

} // namespace Srvctl

// The job: status, start, stop, wait, and run, a whole computation.

#include "CommandSupport.h"
#include "Commands.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonDocument>

#include <optional>

namespace Srvctl {

namespace {

using Srv::Cli::ClientError;
using Srv::Cmn::RemoteJobStatus;

} // namespace

int run(const StatusCommand& command, const ConnectionOptions& connection)
{
    auto session = openSession(connection, command.process);
    const RemoteJobStatus status = session->jobStatus();
    checkStatusRequest(*session, status);
    const QString running = status.runningStatus == RemoteJobStatus::Running ? QStringLiteral("Running")
                                                                             : QStringLiteral("NotRunning");
    if (command.json) {
        printJson({{QStringLiteral("runningStatus"), running},
                   {QStringLiteral("errorStatus"), jobErrorText(status)},
                   {QStringLiteral("ProcState"), status.procState}});
        return ExitSuccess;
    }
    printOut(QStringLiteral("running: ") + running);
    printOut(QStringLiteral("error:   ") + jobErrorText(status));
    if (!status.procState.isEmpty())
        printOut(QStringLiteral("state:   ")
                 + QString::fromUtf8(QJsonDocument(status.procState).toJson(QJsonDocument::Compact)));
    return ExitSuccess;
}

int run(const StartCommand& command, const ConnectionOptions& connection)
{
    openSession(connection, command.process)->startJob();
    return ExitSuccess;
}

int run(const StopCommand& command, const ConnectionOptions& connection)
{
    openSession(connection, command.process)->stopJob(command.force);
    return ExitSuccess;
}

int run(const WaitCommand& command, const ConnectionOptions& connection)
{
    auto session = openSession(connection, command.process);
    const RemoteJobStatus status = waitForJobEnd(*session, command.timeoutMs);
    printOut(QStringLiteral("job ended: ") + jobErrorText(status));
    if (status.errorStatus != RemoteJobStatus::NoError)
        remoteFailure(QStringLiteral("the job failed: ") + jobErrorText(status));
    return ExitSuccess;
}

int run(const RunCommand& command, const ConnectionOptions& connection)
{
    auto session = openSession(connection);
    // Local problems show before anything exists on the service.
    for (const QString& input : command.inputs)
        requireReadableFile(input);
    makeDirectory(command.outputDirectory);

    const QString id = session->createProcess(command.name, command.config);
    printOut(session->hasProcessIds() ? QStringLiteral("created process ") + id
                                      : QStringLiteral("set up the process"));
    std::optional<Failure> failure;
    RemoteJobStatus status;
    // Once the job has started, its results are on the service until they have come back.
    bool resultsOnService = false;
    int filesListed = 0;
    int filesLost = 0;
    try {
        for (const QString& input : command.inputs) {
            const QFileInfo info(input);
            session->upload(localDirOf(info.absolutePath()), info.fileName());
            printOut(QStringLiteral("uploaded ") + info.fileName());
        }
        session->startJob();
        resultsOnService = true;
        printOut(QStringLiteral("started the job"));
        if (!command.followedFile.isEmpty()) {
            QElapsedTimer elapsed;
            elapsed.start();
            const qint64 timeoutMs = command.timeoutMs;
            session->follow(command.followedFile, kPollIntervalMs, [&] {
                status = session->jobStatus();
                checkStatusRequest(*session, status);
                if (status.runningStatus != RemoteJobStatus::Running)
                    return true;
                if (timeoutMs >= 0 && elapsed.elapsed() >= timeoutMs)
                    remoteFailure(QStringLiteral("the job still runs after %1 s").arg(timeoutMs / 1000.0));
                return false;
            }, writeOut);
        } else {
            status = waitForJobEnd(*session, command.timeoutMs);
        }
        printOut(QStringLiteral("job ended: ") + jobErrorText(status));
        const QString localDir = localDirOf(command.outputDirectory);
        const QList<Srv::Cmn::FileInfo> files = session->fileList();
        filesListed = files.size();
        // A file that does not come back stays on the service; the others still come.
        for (const Srv::Cmn::FileInfo& file : files) {
            try {
                session->download(localDir, file.fileName, -1);
                printOut(QStringLiteral("downloaded %1 (%2 bytes)").arg(file.fileName).arg(file.size));
            } catch (const ClientError& error) {
                const Failure lost = failureFromClientError(error);
                printError(QStringLiteral("cannot download %1: %2").arg(file.fileName, lost.line));
                ++filesLost;
                if (!failure)
                    failure = lost;
            }
        }
    } catch (const ClientError& error) {
        failure = failureFromClientError(error);
    } catch (const Failure& caught) {
        failure = caught;
    }
    if (failure && resultsOnService) {
        // What did not come back can still be fetched: the process stays.
        const QString kept = session->hasProcessIds() ? QStringLiteral("kept the process %1").arg(id)
                                                      : QStringLiteral("kept the process");
        if (filesLost > 0)
            failure->line = QStringLiteral("%1 of %2 files did not come back; %3").arg(filesLost).arg(filesListed).arg(kept);
        else
            failure->line += QStringLiteral("; ") + kept;
        throw *failure;
    }
    // Otherwise the process goes; the first failure is the one reported.
    try {
        session->removeProcess();
        printOut(QStringLiteral("removed the process"));
    } catch (const ClientError& error) {
        if (!failure)
            failure = failureFromClientError(error);
    }
    if (failure)
        throw *failure;
    if (status.errorStatus != RemoteJobStatus::NoError)
        remoteFailure(QStringLiteral("the job failed: ") + jobErrorText(status));
    return ExitSuccess;
}

} // namespace Srvctl

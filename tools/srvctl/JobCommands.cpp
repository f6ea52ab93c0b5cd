// The job: status, start, stop, wait, and run, a whole computation.

#include "CommandSupport.h"
#include "Commands.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <optional>

namespace Srvctl {

namespace {

using Srv::Cli::ClientError;
using Srv::Cmn::RemoteJobStatus;

// Whatever is not Running comes out as NotRunning. A status whose request failed is built as
// NotRunning too, so only the error status beside it tells the two apart.
QString runningText(const RemoteJobStatus& status)
{
    return status.runningStatus == RemoteJobStatus::Running ? QStringLiteral("Running") : QStringLiteral("NotRunning");
}

// The job's status as status --json and wait --json print it.
QJsonObject statusJson(const RemoteJobStatus& status)
{
    // ProcState goes in even when it is empty, so the object has the same three keys for each
    // status. The plain text output leaves its state line out in that case.
    return {{QStringLiteral("runningStatus"), runningText(status)},
            {QStringLiteral("errorStatus"), jobErrorText(status)},
            {QStringLiteral("ProcState"), status.procState}};
}

} // namespace

// Past checkStatusRequest() the job's error is only printed and does not change the exit code;
// wait is the command that turns it into a failure.
int run(const StatusCommand& command, const ConnectionOptions& connection)
{
    auto session = openSession(connection, command.process);
    const RemoteJobStatus status = session->jobStatus();
    // jobStatus() does not throw ClientError but returns RequestFailed in its place, so the status
    // has to pass here before it is printed as the service's answer.
    checkStatusRequest(*session, status);
    const QString running = runningText(status);
    if (command.json) {
        printJson(statusJson(status));
        return ExitSuccess;
    }
    printOut(QStringLiteral("running: ") + running);
    printOut(QStringLiteral("error:   ") + jobErrorText(status));
    if (!status.procState.isEmpty())
        printOut(QStringLiteral("state:   ")
                 + QString::fromUtf8(QJsonDocument(status.procState).toJson(QJsonDocument::Compact)));
    return ExitSuccess;
}

// Success means that startJob() returned without throwing; the job itself is not waited for.
int run(const StartCommand& command, const ConnectionOptions& connection)
{
    openSession(connection, command.process)->startJob();
    return ExitSuccess;
}

// With force set, Session::stopJob() asks the library for its Force mode, otherwise for Graceful.
// Nothing here waits for the job's end after the request.
int run(const StopCommand& command, const ConnectionOptions& connection)
{
    openSession(connection, command.process)->stopJob(command.force);
    return ExitSuccess;
}

// The status is printed before the error is looked at, so a failed job leaves its output as well
// as the failure.
int run(const WaitCommand& command, const ConnectionOptions& connection)
{
    auto session = openSession(connection, command.process);
    const RemoteJobStatus status = waitForJobEnd(*session, command.timeoutMs);
    if (command.json)
        printJson(statusJson(status));
    else
        printOut(QStringLiteral("job ended: ") + jobErrorText(status));
    if (status.errorStatus != RemoteJobStatus::NoError)
        remoteFailure(QStringLiteral("the job failed: ") + jobErrorText(status));
    return ExitSuccess;
}

// Create, upload, start, wait, download, remove. What happens to the process depends on when
// something fails: before the job has started it is removed, afterwards it is kept because the
// results are still there. A job that ends with an error is not such a failure: its files are
// fetched and the process is removed before the error is reported.
int run(const RunCommand& command, const ConnectionOptions& connection)
{
    auto session = openSession(connection);
    // Local problems show before anything exists on the service.
    for (const QString& input : command.inputs)
        requireReadableFile(input);
    makeDirectory(command.outputDirectory);

    // With --json the steps are not printed one by one: a summary comes at the end,
    // whatever the outcome once the process exists.
    const auto step = [&command](const QString& line) {
        if (!command.json)
            printOut(line);
    };
    // Stands outside the try below: when creation fails there is nothing to remove or to
    // summarize, and the error goes straight to the caller.
    const QString id = session->createProcess(command.name, command.config);
    step(session->hasProcessIds() ? QStringLiteral("created process ") + id : QStringLiteral("set up the process"));
    QJsonArray uploaded;
    QJsonArray downloaded;
    QJsonObject lostFiles;
    RemoteJobStatus status;
    bool jobEnded = false;
    bool removed = false;
    // Captures by reference, so it reads the lists and flags as they are when it is called. If the
    // second of three uploads fails, "uploaded" holds one name and "job" is null, since jobEnded
    // is still false.
    const auto summarize = [&] {
        if (!command.json)
            return;
        QJsonObject summary{{QStringLiteral("uploaded"), uploaded},
                            {QStringLiteral("downloaded"), downloaded},
                            {QStringLiteral("failed"), lostFiles},
                            {QStringLiteral("processRemoved"), removed}};
        if (session->hasProcessIds())
            summary.insert(QStringLiteral("id"), id);
        summary.insert(QStringLiteral("job"), jobEnded ? QJsonValue(statusJson(status)) : QJsonValue());
        printJson(summary);
    };
    // Held instead of thrown at once, because the summary and the decision about the process still
    // have to follow.
    std::optional<Failure> failure;
    // Once the job has started, its results are on the service until they have come back.
    bool resultsOnService = false;
    int filesListed = 0;
    int filesLost = 0;
    try {
        for (const QString& input : command.inputs) {
            const QFileInfo info(input);
            session->upload(localDirOf(info.absolutePath()), info.fileName());
            uploaded.append(info.fileName());
            step(QStringLiteral("uploaded ") + info.fileName());
        }
        session->startJob();
        // Set only after startJob() has returned, so a start that throws still leads to the
        // removal of the process.
        resultsOnService = true;
        step(QStringLiteral("started the job"));
        if (!command.followedFile.isEmpty()) {
            QElapsedTimer elapsed;
            elapsed.start();
            const qint64 timeoutMs = command.timeoutMs;
            // The callback writes to the outer status, so the status that ended the following is
            // the one reported below.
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
        jobEnded = true;
        step(QStringLiteral("job ended: ") + jobErrorText(status));
        const QString localDir = localDirOf(command.outputDirectory);
        const QList<Srv::Cmn::FileInfo> files = session->fileList();
        filesListed = files.size();
        // A file that does not come back stays on the service; the others still come.
        for (const Srv::Cmn::FileInfo& file : files) {
            try {
                session->download(localDir, file.fileName, -1);
                // JSON numbers are doubles; sizes are exact up to 2^53 bytes.
                downloaded.append(QJsonObject{{QStringLiteral("fileName"), file.fileName},
                                              {QStringLiteral("size"), double(file.size)}});
                step(QStringLiteral("downloaded %1 (%2 bytes)").arg(file.fileName).arg(file.size));
            } catch (const ClientError& error) {
                const Failure lost = failureFromClientError(error);
                lostFiles.insert(file.fileName, lost.line);
                printError(QStringLiteral("cannot download %1: %2").arg(file.fileName, lost.line));
                ++filesLost;
                // Only the first lost file sets the failure. Its line is replaced below by the
                // counts, while the line for each file has gone to stderr and into lostFiles.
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
        // With two of five files lost this reads "2 of 5 files did not come back; kept the process
        // ID". The text with the id is inserted last, so a percent sign in it is not taken for a
        // placeholder.
        if (filesLost > 0)
            failure->line = QStringLiteral("%1 of %2 files did not come back; %3").arg(filesLost).arg(filesListed).arg(kept);
        else
            failure->line += QStringLiteral("; ") + kept;
        summarize();
        throw *failure;
    }
    // Otherwise the process goes; the first failure is the one reported.
    try {
        // Reached when nothing failed or when the job never started. An error from the removal
        // counts only if there was none before it.
        session->removeProcess();
        removed = true;
        step(QStringLiteral("removed the process"));
    } catch (const ClientError& error) {
        if (!failure)
            failure = failureFromClientError(error);
    }
    summarize();
    if (failure)
        throw *failure;
    // Comes last, so that a failed job's files are already in the output directory and the summary
    // is printed.
    if (status.errorStatus != RemoteJobStatus::NoError)
        remoteFailure(QStringLiteral("the job failed: ") + jobErrorText(status));
    return ExitSuccess;
}

} // namespace Srvctl

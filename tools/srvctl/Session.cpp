/*
 * Puts blocking calls over the client library's asynchronous operations: each call starts an
 * operation, runs a local event loop until it ends, and returns the value or throws the error.
 * Calls on a process go through the handle in process, which bindProcess() or createProcess() sets
 * beforehand. Where that handle has a guessed name, a 404 can make the session look the name up in
 * the service's list and try once more. Transfers also open an Interruption::Scope, so that a
 * signal cancels the work, the loop ends, and Interrupted is thrown in place of the library's
 * error.
 */
#include "Session.h"

#include "Failure.h"
#include "Interruption.h"

#include "Progress.h"
#include "StdoutStream.h"

#include <client/FileArea.h>
#include <client/FileFetch.h>
#include <client/FileFollower.h>
#include <client/Job.h>
#include <client/JobWatcher.h>

#include <QtCore/QEventLoop>
#include <QtCore/QTimer>

#include <cstdio>
#include <optional>

namespace Srvctl {

namespace {

using Srv::Cli::ClientError;
using Srv::Cli::Operation;
using Srv::Cmn::RemoteJobStatus;

// The last bytes written that a continuation must repeat.
constexpr int kKnownTailBytes = 64 * 1024;

// Runs \a operation in a local event loop until it has ended; throws the error it failed
// with.
void run(Operation& operation)
{
    // An operation that has already ended will not emit its signal again, and a loop entered for
    // it would never quit.
    if (operation.state() == Operation::State::Running) {
        QEventLoop loop;
        QObject::connect(&operation, &Operation::finished, &loop, &QEventLoop::quit);
        QObject::connect(&operation, &Operation::failed, &loop, &QEventLoop::quit);
        loop.exec();
    }
    if (operation.state() == Operation::State::Failed) {
        // Cancelling on a signal makes the operation fail, so the signal is checked first;
        // otherwise the user would see the abort reported as an ordinary error.
        Interruption::throwIfInterrupted();
        throw operation.error();
    }
}

// Takes ownership of the operation and deletes it on return or throw, so the caller must not touch
// the pointer afterwards. The error is thrown as a copy and outlives it.
void await(Operation* operation)
{
    const std::unique_ptr<Operation> owned(operation);
    run(*operation);
}

// The value is copied into the result before the operation that holds it is deleted.
template <typename T>
T await(Srv::Cli::ValueOperation<T>* operation)
{
    const std::unique_ptr<Srv::Cli::ValueOperation<T>> owned(operation);
    run(*operation);
    return operation->value();
}

// A progress bar for \a operation, closed when the report goes.
struct ProgressReport
{
    ProgressBar bar;

    // Has to be created before await() is given the operation, since await() deletes it. The
    // report in turn must outlive the operation's run, because the connected lambda uses its bar.
    ProgressReport(const QString& label, bool shown, Operation* operation)
        : bar(label, shown)
    {
        QObject::connect(operation, &Operation::progressChanged,
                         [this](qint64 done, qint64 total) { bar.update(done, total); });
    }
    ~ProgressReport() { bar.close(); }
};

} // namespace

// Settings go to the service first; the process handle made at the end has neither id nor name and
// stands until bindProcess() or createProcess() replaces it.
Session::Session(const Connection& connection, bool singleLayout)
    : showProgress(connection.showProgress)
    , service(connection.address,
              singleLayout ? Srv::Cli::Service::Layout::SingleProcess : Srv::Cli::Service::Layout::ProcessOriented)
{
    service.setCredentials(connection.user, connection.password);
    service.setRetryPolicy(connection.retry);
    // When no timeout was given, the library's own default stays in force.
    if (connection.transferTimeoutMs)
        service.setTimeout(*connection.transferTimeoutMs);
    if (!connection.caCertificates.isEmpty()) {
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        // Replaces the list of certificate authorities and does not add to it; the other TLS
        // settings stay as in Qt's default configuration.
        configuration.setCaCertificates(connection.caCertificates);
        service.setSslConfiguration(configuration);
    }
    for (const QByteArray& key : connection.pinnedKeys)
        service.pinServerPublicKey(key);
    service.setProxy(connection.proxy);
    process = service.process(QString(), QString());
    // Quiet leaves out only the retry notices below, so settings that must hold in both cases
    // belong above this line.
    if (connection.quiet)
        return;
    QObject::connect(&service, &Srv::Cli::Service::retryScheduled,
                     [](const QUrl& url, int attempt, int pauseMs, const QString& reason) {
                         // The four-argument arg() fills the places in one pass, so a percent
                         // sequence in the path is not replaced by a later value. A pause of 1500
                         // ms shows as 1.5 s.
                         const QString line = QStringLiteral("retrying %1 (attempt %2) in %3 s: %4\n")
                                                  .arg(url.path(), QString::number(attempt),
                                                       QString::number(pauseMs / 1000.0, 'f', 1), reason);
                         std::fputs(line.toLocal8Bit().constData(), stderr);
                     });
}

Session::~Session() = default;

std::unique_ptr<Session> Session::create(const Connection& connection, bool singleLayout)
{
    return std::make_unique<Session>(connection, singleLayout);
}

bool Session::hasProcessIds() const
{
    return service.layout() == Srv::Cli::Service::Layout::ProcessOriented;
}

// guessedName says that the name was not confirmed by the service; it is what allows
// adoptListedName() to look for another one.
void Session::bindProcess(const QString& id, const QString& name, bool guessedName)
{
    process = service.process(id, name);
    nameGuessed = guessedName;
}

// Returns true only when the handle has changed, which is when a second try makes sense. It does
// so when the list has the same id under another name.
bool Session::adoptListedName()
{
    if (!nameGuessed)
        return false;
    // Cleared before the request, so the list is asked for at most once per binding, whether or
    // not the lookup succeeds.
    nameGuessed = false;
    QList<Srv::Cli::Process> listed;
    try {
        listed = processes();
    } catch (const ClientError&) {
        // The lookup's own error is dropped; the caller goes on to report the error that led here.
        return false;
    }
    for (const Srv::Cli::Process& each : listed) {
        if (each.id() == process.id() && each.name() != process.name()) {
            process = each;
            return true;
        }
    }
    return false;
}

// The step may run twice, so it must read process when it is called and not keep a handle from
// before. Errors other than a 404, and a 404 without a new name, are rethrown unchanged; an error
// from the second run goes to the caller.
template <typename Step>
auto Session::underListedName(const Step& step) -> decltype(step())
{
    try {
        return step();
    } catch (const ClientError& error) {
        if (error.httpStatus() != 404 || !adoptListedName())
            throw;
    }
    return step();
}

QString Session::serviceVersion()
{
    return await(service.serviceVersion());
}

QString Session::operatingSystem()
{
    try {
        return await(service.operatingSystem());
    } catch (const ClientError&) {
        // An empty string stands for "not known", so info can still print the rest.
        return QString();
    }
}

QList<Srv::Cli::ProgramStatus> Session::programStatusList()
{
    return await(service.programStatusList());
}

QList<Srv::Cli::Process> Session::processes()
{
    return await(service.processes());
}

QString Session::createProcess(const QString& name, const Srv::Cli::RemoteProcessConfiguration& config)
{
    process = await(service.createProcess(name, config));
    return process.id();
}

Srv::Cli::RemoteProcessConfiguration Session::processInfo()
{
    return await(process.configuration());
}

void Session::removeProcess()
{
    await(process.remove());
}

// Turns a ClientError into a status with RequestFailed, so callers have to check errorStatus.
// Interrupted is not a ClientError and still passes through.
RemoteJobStatus Session::jobStatus()
{
    try {
        return underListedName([this] { return await(process.job().status()); });
    } catch (const ClientError&) {
        return RemoteJobStatus(RemoteJobStatus::NotRunning, RemoteJobStatus::RequestFailed);
    }
}

void Session::startJob()
{
    underListedName([this] { await(process.job().start()); });
}

void Session::stopJob(bool force)
{
    const auto mode = force ? Srv::Cli::Job::StopMode::Force : Srv::Cli::Job::StopMode::Graceful;
    underListedName([this, mode] { await(process.job().stop(mode)); });
}

RemoteJobStatus Session::waitForJobEnd(int milliseconds, const Srv::Cli::JobWatchOptions& options)
{
    const RemoteJobStatus last = watchJob(milliseconds, options);
    // The watcher reports trouble in its status and not by an exception, so underListedName()
    // cannot be used and the second try is made by hand.
    if (last.errorStatus == RemoteJobStatus::RequestFailed && adoptListedName())
        return watchJob(milliseconds, options);
    return last;
}

RemoteJobStatus Session::watchJob(int milliseconds, const Srv::Cli::JobWatchOptions& options)
{
    Srv::Cli::JobWatcher watcher(process.job());
    watcher.setOptions(options);
    watcher.setDeadline(milliseconds);
    // This value remains when serviceUnreachable ends the loop, as that signal leaves last alone.
    // deadlineReached does deliver a status, so a return from here does not prove that the job has
    // ended.
    RemoteJobStatus last(RemoteJobStatus::NotRunning, RemoteJobStatus::RequestFailed);
    QEventLoop loop;
    auto ended = [&](const RemoteJobStatus& status) {
        last = status;
        loop.quit();
    };
    QObject::connect(&watcher, &Srv::Cli::JobWatcher::jobEnded, &loop, ended);
    QObject::connect(&watcher, &Srv::Cli::JobWatcher::deadlineReached, &loop, ended);
    QObject::connect(&watcher, &Srv::Cli::JobWatcher::serviceUnreachable, &loop, &QEventLoop::quit);
    watcher.start();
    // quit() has no effect on a loop that is not running yet; if the watcher ended inside start(),
    // exec() would wait for a signal that has already come.
    if (watcher.isActive())
        loop.exec();
    return last;
}

QList<Srv::Cmn::FileInfo> Session::fileList()
{
    return underListedName([this] { return await(process.fileArea().list()); });
}

void Session::download(const QString& localDir, const QString& name, qint64 fromByte)
{
    // Opened outside the step, so it covers the first try and the second.
    const Interruption::Scope scope(QStringLiteral("get %1 was not finished; nothing of it was kept").arg(name),
                                    [this] { service.abortAll(); });
    underListedName([&] {
        // A negative fromByte chooses the overload without an offset; zero and above are passed on
        // as the offset.
        Operation* operation = fromByte < 0 ? process.fileArea().download(name, localDir)
                                            : process.fileArea().download(name, localDir, fromByte);
        const ProgressReport progress(QStringLiteral("get ") + name, showProgress, operation);
        await(operation);
    });
}

void Session::download(const QString& name, StdoutStream& out)
{
    underListedName([&] { downloadOnce(name, out); });
}

void Session::downloadOnce(const QString& name, StdoutStream& out)
{
    // Queued bytes count as delivered: with 1000 written and 200 queued the request starts at byte
    // 1200, so nothing is sent to stdout twice.
    const qint64 firstByte = out.written() + out.queued();
    // Deleting it ends a request still live (a write that failed, an answer refuted).
    const std::unique_ptr<Srv::Cli::FileFetch> fetch(
        process.fileArea().fetch(name, firstByte, out.lastWritten(kKnownTailBytes)));
    const ProgressReport progress(QStringLiteral("get ") + name, showProgress, fetch.get());
    QEventLoop loop;
    bool bodyEnded = false;
    // The end of the body is not enough: bytes may still be queued, and the loop goes on until
    // they have drained or the output has failed.
    auto endWhenWritten = [&] {
        if (out.error() != 0 || (bodyEnded && out.queued() == 0))
            loop.quit();
    };
    // Held while the output has bytes queued: at most about two pieces wait in memory.
    QObject::connect(fetch.get(), &Srv::Cli::FileFetch::dataArrived, &loop, [&](const QByteArray& piece, qint64) {
        out.write(piece);
        if (out.error() != 0)
            loop.quit();
        else if (out.queued() > 0)
            fetch->setHeld(true);
    });
    // The loop is the context object, so this connection ends with it. out outlives the call, and
    // without that a later drained signal would run a lambda whose locals are gone.
    QObject::connect(&out, &StdoutStream::drained, &loop, [&] {
        if (fetch->isRunning())
            fetch->setHeld(false);
        endWhenWritten();
    });
    QObject::connect(&out, &StdoutStream::failed, &loop, &QEventLoop::quit);
    QObject::connect(fetch.get(), &Operation::finished, &loop, [&] {
        bodyEnded = true;
        endWhenWritten();
    });
    QObject::connect(fetch.get(), &Operation::failed, &loop, &QEventLoop::quit);
    const Interruption::Scope scope(QStringLiteral("get %1 was not finished").arg(name), [&] {
        service.abortAll();
        loop.quit();
    });
    // Waits only if something is outstanding: a running fetch, or a finished one whose bytes are
    // still queued. A fetch that has already failed goes straight to the checks below.
    if (fetch->isRunning() || (fetch->state() == Operation::State::Finished && out.queued() > 0))
        loop.exec();
    // The order matters: a signal aborts the fetch as well, so it is asked about before the output
    // error and the fetch error.
    Interruption::throwIfInterrupted();
    if (out.error() != 0)
        localFailure(QStringLiteral("cannot write to stdout: %1").arg(qt_error_string(out.error())));
    if (fetch->state() == Operation::State::Failed) {
        // Once bytes went out, the file is not looked for under another process name.
        if (out.written() + out.queued() > firstByte)
            throw failureFromClientError(fetch->error());
        throw fetch->error();
    }
    if (fetch->isReplaced())
        remoteFailure(QStringLiteral("%1 was replaced while it was read; stdout has its first %2 bytes")
                          .arg(name)
                          .arg(out.written()));
}

// localDir is the directory that holds the file and name the file in it; the same name is used on
// the service.
void Session::upload(const QString& localDir, const QString& name)
{
    const Interruption::Scope scope(QStringLiteral("put %1 was not finished").arg(name), [this] { service.abortAll(); });
    underListedName([&] {
        Operation* operation = process.fileArea().upload(name, localDir);
        const ProgressReport progress(QStringLiteral("put ") + name, showProgress, operation);
        await(operation);
    });
}

void Session::deleteFile(const QString& name)
{
    underListedName([&] { await(process.fileArea().remove(name)); });
}

void Session::clearFiles()
{
    underListedName([this] { await(process.fileArea().clear()); });
}

void Session::follow(const QString& name, int intervalMs, const std::function<bool()>& ended,
                     const std::function<void(const QByteArray&)>& onBytes)
{
    underListedName([&] { followOnce(name, intervalMs, ended, onBytes); });
}

void Session::followOnce(const QString& name, int intervalMs, const std::function<bool()>& ended,
                         const std::function<void(const QByteArray&)>& onBytes)
{
    Srv::Cli::FileFollower follower(process.fileArea(), name);
    follower.setInterval(intervalMs);
    // Kept here and thrown after the loop, so that an interruption is reported ahead of it.
    std::optional<ClientError> failure;
    QEventLoop loop;
    QObject::connect(&follower, &Srv::Cli::FileFollower::dataArrived,
                     [&onBytes](const QByteArray& bytes, qint64) { onBytes(bytes); });
    QObject::connect(&follower, &Srv::Cli::FileFollower::failed, [&](const ClientError& error) {
        failure = error;
        loop.quit();
    });
    QObject::connect(&follower, &Srv::Cli::FileFollower::finished, &loop, &QEventLoop::quit);
    const Interruption::Scope scope(QStringLiteral("tail -f %1 was not finished").arg(name), [&] {
        follower.stop();
        service.abortAll();
        loop.quit();
    });
    QTimer endCheck;
    // Asks ended() once per interval until it returns true. The timer then stops, but the loop
    // runs on until the follower reports that it has finished or failed.
    QObject::connect(&endCheck, &QTimer::timeout, [&] {
        if (!ended())
            return;
        endCheck.stop();
        follower.finishAfterLastFetch();
    });
    follower.start();
    endCheck.start(intervalMs);
    loop.exec();
    Interruption::throwIfInterrupted();
    if (failure)
        throw *failure;
}

Srv::Cli::AreaMirror::Summary Session::mirror(const QString& localDir)
{
    const Srv::Cli::AreaMirror::Summary summary = mirrorOnce(localDir);
    // A failed listing comes back as a flag in the summary, so the second try under the listed
    // name is made here and not by underListedName().
    if (summary.listingFailed && adoptListedName())
        return mirrorOnce(localDir);
    return summary;
}

Srv::Cli::AreaMirror::Summary Session::mirrorOnce(const QString& localDir)
{
    Srv::Cli::AreaMirror mirror(process.fileArea(), localDir);
    ProgressBar bar(QStringLiteral("sync"), showProgress);
    Srv::Cli::AreaMirror::Summary summary;
    QEventLoop loop;
    QObject::connect(&mirror, &Srv::Cli::AreaMirror::progress, [&bar](qint64 done, qint64 total) { bar.update(done, total); });
    QObject::connect(&mirror, &Srv::Cli::AreaMirror::finished, [&](const Srv::Cli::AreaMirror::Summary& s) {
        summary = s;
        loop.quit();
    });
    // Cancels only the mirror and does not quit the loop; the loop ends when the mirror emits
    // finished, and the signal is checked after that.
    const Interruption::Scope scope(
        QStringLiteral("sync was not finished; the files it had not completed were left as they were"),
        [&mirror] { mirror.cancel(); });
    mirror.start();
    loop.exec();
    // Ends the progress line before the interruption or the summary is reported, so that later
    // text does not land behind the bar.
    bar.close();
    Interruption::throwIfInterrupted();
    return summary;
}

} // namespace Srvctl

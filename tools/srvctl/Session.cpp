#include "Session.h"

#include "Interruption.h"

#include "Progress.h"

#include <client/ClientV2.h>
#include <client/FileFollower.h>
#include <client/FileTransferClient.h>
#include <client/GeneralClient.h>
#include <client/ProcessControlClient.h>

#include <QtCore/QEventLoop>
#include <QtNetwork/QNetworkReply>

#include <QtCore/QTimer>

#include <cstdio>
#include <optional>

namespace Srvctl {

namespace {

using Srv::Cli::ClientError;

// Runs the asynchronous operation \a start until one of its callables has run; throws
// the error it reported. \a onReply reads a successful reply. The callables own what
// they touch: a late call (after this returned) must find it alive.
template <typename Start>
void await(Start start, const std::function<void(QNetworkReply&)>& onReply = {})
{
    struct State
    {
        QEventLoop loop;
        int calls = 0;
        std::optional<ClientError> failure;
    };
    auto state = std::make_shared<State>();
    start(
        [state, onReply](QNetworkReply& reply) {
            ++state->calls;
            if (onReply)
                onReply(reply);
            state->loop.quit();
        },
        [state](const ClientError& error) {
            ++state->calls;
            state->failure = error;
            state->loop.quit();
        });
    if (state->calls == 0)
        state->loop.exec();
    if (state->failure)
        Interruption::throwIfInterrupted();
    if (state->failure)
        throw *state->failure;
}

// The process-oriented layout: the general client for the service and its processes,
// process-bound clients for the job and the files of the bound process.
// Applies the retry policy and the TLS trust to \a client and, unless quiet, says on
// stderr when it repeats a request.
void prepare(Srv::Cli::ClientBase& client, const Connection& connection)
{
    client.setRetryPolicy(connection.retry);
    if (connection.transferTimeoutMs)
        client.setTimeout(*connection.transferTimeoutMs);
    if (!connection.caCertificates.isEmpty()) {
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setCaCertificates(connection.caCertificates);
        client.setSslConfiguration(configuration);
    }
    for (const QByteArray& key : connection.pinnedKeys)
        client.pinServerPublicKey(key);
    client.setProxy(connection.proxy);
    if (connection.quiet)
        return;
    QObject::connect(&client, &Srv::Cli::ClientBase::retryScheduled,
                     [](const QUrl& url, int attempt, int pauseMs, const QString& reason) {
                         const QString line = QStringLiteral("retrying %1 (attempt %2) in %3 s: %4\n")
                                                  .arg(url.path(), QString::number(attempt),
                                                       QString::number(pauseMs / 1000.0, 'f', 1), reason);
                         std::fputs(line.toLocal8Bit().constData(), stderr);
                     });
}

class ProcessSession : public Session
{
public:
    explicit ProcessSession(const Connection& connection)
        : Session(connection.showProgress)
        , connection(connection)
        , general(connection.address, connection.user, connection.password)
    {
        prepare(general, connection);
    }

    bool hasProcessIds() const override { return true; }
    void bindProcess(const QString& id, const QString& name) override
    {
        processId = id;
        processName = name;
    }

    QString serviceVersion() override { return general.getServiceVersion(); }
    QString operatingSystem() override { return general.getOperatingSystem(); }
    QMap<QString, QString> programsStatus() override { return general.getProgramsStatus(); }
    QList<Srv::Cli::ProgramStatus> programStatusList() override { return general.programStatusList(); }

    QStringList processIds() override { return general.getProcessIdList(); }
    QString createProcess(const QString& name, const Srv::Cli::RemoteProcessConfiguration& config) override
    {
        const QString id = general.createProcess(name, config);
        bindProcess(id, name);
        return id;
    }
    Srv::Cli::RemoteProcessConfiguration processInfo() override { return general.getProcessInfo(processId); }
    void removeProcess() override { general.removeProcess(processId); }

    Srv::Cmn::RemoteJobStatus jobStatus() override { return job()->getJobStatus(false); }
    void startJob() override { job()->startJob(); }
    void stopJob(bool force) override { job()->stopJob(force); }
    Srv::Cmn::RemoteJobStatus waitForJobEnd(int milliseconds, const Srv::Cli::JobWatchOptions& options) override
    {
        return job()->waitForJobEnd(milliseconds, options);
    }

    QList<Srv::Cmn::FileInfo> fileList() override { return files(QString())->getRemoteFileList(); }

protected:
    void startDownload(const QString& localDir, const QString& name, qint64 fromByte, const Success& onSuccess,
                       const Error& onError, const Progress& onProgress) override
    {
        if (fromByte < 0)
            files(localDir)->downloadFile(name, onSuccess, onError, onProgress);
        else
            files(localDir)->downloadPartialFile(name, fromByte, onSuccess, onError, onProgress);
    }
    void startDownloadNoWrite(const QString& name, const Success& onSuccess, const Error& onError,
                              const Progress& onProgress) override
    {
        files(QString())->downloadFileNoWrite(name, onSuccess, onError, onProgress);
    }
    void startUpload(const QString& localDir, const QString& name, const Success& onSuccess, const Error& onError,
                     const Progress& onProgress) override
    {
        files(localDir)->uploadFile(name, onSuccess, onError, onProgress);
    }
    void startDelete(const QString& name, const Success& onSuccess, const Error& onError) override
    {
        files(QString())->deleteFile(name, onSuccess, onError);
    }
    void startClear(const Success& onSuccess, const Error& onError) override
    {
        files(QString())->clearDir(onSuccess, onError);
    }

    std::unique_ptr<Srv::Cli::FileFollower> makeFollower(const QString& name) override
    {
        return std::make_unique<Srv::Cli::FileFollower>(files(QString()), name);
    }
    std::unique_ptr<Srv::Cli::AreaMirror> makeMirror(const QString& localDir) override
    {
        return std::make_unique<Srv::Cli::AreaMirror>(files(localDir));
    }

private:
    // Built on demand for the process bound at the time; they live as long as the session.
    Srv::Cli::ProcessControlClient* job()
    {
        if (!jobClient) {
            jobClient = std::make_unique<Srv::Cli::ProcessControlClient>(connection.address, processId, processName,
                                                                         connection.user, connection.password);
            prepare(*jobClient, connection);
        }
        jobClient->setProcessId(processId);
        jobClient->setProcessName(processName);
        return jobClient.get();
    }
    Srv::Cli::FileTransferClient* files(const QString& localDir)
    {
        if (!fileClient) {
            fileClient = std::make_unique<Srv::Cli::FileTransferClient>(connection.address, processId, processName,
                                                                        localDir, connection.user, connection.password);
            prepare(*fileClient, connection);
        }
        fileClient->setProcessId(processId);
        fileClient->setProcessName(processName);
        fileClient->setLocalDir(localDir);
        return fileClient.get();
    }

    void cancelRequests() override
    {
        general.cancelAllRequests();
        if (jobClient)
            jobClient->cancelAllRequests();
        if (fileClient)
            fileClient->cancelAllRequests();
    }

    Connection connection;
    Srv::Cli::GeneralClient general;
    std::unique_ptr<Srv::Cli::ProcessControlClient> jobClient;
    std::unique_ptr<Srv::Cli::FileTransferClient> fileClient;
    QString processId;
    QString processName;
};

// The single-process layout: one client for everything; the service hosts one process.
class SingleSession : public Session
{
public:
    explicit SingleSession(const Connection& connection)
        : Session(connection.showProgress)
        , client(connection.address, QString())
    {
        if (!connection.user.isEmpty())
            client.setAuth(connection.user, connection.password);
        prepare(client, connection);
    }

    bool hasProcessIds() const override { return false; }
    void bindProcess(const QString&, const QString&) override {}

    QString serviceVersion() override { return client.getServiceVersion(); }
    QString operatingSystem() override { return client.getOperatingSystem(); }
    QMap<QString, QString> programsStatus() override { return client.getProgramsStatus(); }
    QList<Srv::Cli::ProgramStatus> programStatusList() override { return client.programStatusList(); }

    QStringList processIds() override { return {}; }
    QString createProcess(const QString& name, const Srv::Cli::RemoteProcessConfiguration& config) override
    {
        client.initProcess(name, config);
        return QString();
    }
    Srv::Cli::RemoteProcessConfiguration processInfo() override { return client.getProcessInfo(); }
    void removeProcess() override { client.eraseProcess(); }

    Srv::Cmn::RemoteJobStatus jobStatus() override { return client.getJobStatus(false); }
    void startJob() override { client.startJob(); }
    void stopJob(bool force) override { client.stopJob(force); }
    Srv::Cmn::RemoteJobStatus waitForJobEnd(int milliseconds, const Srv::Cli::JobWatchOptions& options) override
    {
        return client.waitForJobEnd(milliseconds, options);
    }

    QList<Srv::Cmn::FileInfo> fileList() override { return client.getRemoteFileList(); }

protected:
    void startDownload(const QString& localDir, const QString& name, qint64 fromByte, const Success& onSuccess,
                       const Error& onError, const Progress& onProgress) override
    {
        client.setLocalDir(localDir);
        if (fromByte < 0)
            client.downloadFile(name, onSuccess, onError, onProgress);
        else
            client.downloadPartialFile(name, fromByte, onSuccess, onError, onProgress);
    }
    void startDownloadNoWrite(const QString& name, const Success& onSuccess, const Error& onError,
                              const Progress& onProgress) override
    {
        client.downloadFileNoWrite(name, onSuccess, onError, onProgress);
    }
    void startUpload(const QString& localDir, const QString& name, const Success& onSuccess, const Error& onError,
                     const Progress& onProgress) override
    {
        client.setLocalDir(localDir);
        client.uploadFile(name, onSuccess, onError, onProgress);
    }
    void startDelete(const QString& name, const Success& onSuccess, const Error& onError) override
    {
        client.deleteFile(name, onSuccess, onError);
    }
    void startClear(const Success& onSuccess, const Error& onError) override { client.clearDir(onSuccess, onError); }
    std::unique_ptr<Srv::Cli::FileFollower> makeFollower(const QString& name) override
    {
        return std::make_unique<Srv::Cli::FileFollower>(&client, name);
    }
    std::unique_ptr<Srv::Cli::AreaMirror> makeMirror(const QString& localDir) override
    {
        client.setLocalDir(localDir);
        return std::make_unique<Srv::Cli::AreaMirror>(&client);
    }
    void cancelRequests() override { client.cancelAllRequests(); }

private:
    Srv::Cli::ClientV2 client;
};

} // namespace

Session::~Session() = default;

std::unique_ptr<Session> Session::create(const Connection& connection, bool singleLayout)
{
    if (singleLayout)
        return std::make_unique<SingleSession>(connection);
    return std::make_unique<ProcessSession>(connection);
}

namespace {

// The progress callable may be called once more after the operation has ended (while
// the reply is torn down); it then finds the bar closed, not gone.
struct ProgressReport
{
    std::shared_ptr<ProgressBar> bar;

    ProgressReport(const QString& label, bool shown)
        : bar(std::make_shared<ProgressBar>(label, shown))
    {
    }
    ~ProgressReport() { bar->close(); }

    std::function<void(qint64, qint64)> callable() const
    {
        return [bar = bar](qint64 done, qint64 total) { bar->update(done, total); };
    }
};

} // namespace

void Session::download(const QString& localDir, const QString& name, qint64 fromByte)
{
    const Interruption::Scope scope(QStringLiteral("get %1 was not finished; nothing of it was kept").arg(name),
                                    [this] { cancelRequests(); });
    const ProgressReport progress(QStringLiteral("get ") + name, showProgress);
    await([&](const Success& onSuccess, const Error& onError) {
        startDownload(localDir, name, fromByte, onSuccess, onError, progress.callable());
    });
}

QByteArray Session::downloadToMemory(const QString& name)
{
    const Interruption::Scope scope(QStringLiteral("get %1 was not finished").arg(name), [this] { cancelRequests(); });
    const ProgressReport progress(QStringLiteral("get ") + name, showProgress);
    auto body = std::make_shared<QByteArray>();
    await([&](const Success& onSuccess,
              const Error& onError) { startDownloadNoWrite(name, onSuccess, onError, progress.callable()); },
          [body](QNetworkReply& reply) { *body = reply.readAll(); });
    return *body;
}

void Session::upload(const QString& localDir, const QString& name)
{
    const Interruption::Scope scope(QStringLiteral("put %1 was not finished").arg(name), [this] { cancelRequests(); });
    const ProgressReport progress(QStringLiteral("put ") + name, showProgress);
    await([&](const Success& onSuccess, const Error& onError) {
        startUpload(localDir, name, onSuccess, onError, progress.callable());
    });
}

void Session::deleteFile(const QString& name)
{
    await([&](const Success& onSuccess, const Error& onError) { startDelete(name, onSuccess, onError); });
}

void Session::clearFiles()
{
    await([&](const Success& onSuccess, const Error& onError) { startClear(onSuccess, onError); });
}

void Session::follow(const QString& name, int intervalMs, const std::function<bool()>& ended,
                     const std::function<void(const QByteArray&)>& onBytes)
{
    const std::unique_ptr<Srv::Cli::FileFollower> follower = makeFollower(name);
    follower->setInterval(intervalMs);
    std::optional<ClientError> failure;
    QEventLoop loop;
    QObject::connect(follower.get(), &Srv::Cli::FileFollower::dataArrived,
                     [&onBytes](const QByteArray& bytes, qint64) { onBytes(bytes); });
    QObject::connect(follower.get(), &Srv::Cli::FileFollower::failed, [&](const ClientError& error) {
        failure = error;
        loop.quit();
    });
    QObject::connect(follower.get(), &Srv::Cli::FileFollower::finished, &loop, &QEventLoop::quit);
    const Interruption::Scope scope(QStringLiteral("tail -f %1 was not finished").arg(name), [&] {
        follower->stop();
        cancelRequests();
        loop.quit();
    });
    QTimer endCheck;
    QObject::connect(&endCheck, &QTimer::timeout, [&] {
        if (!ended())
            return;
        endCheck.stop();
        follower->finishAfterLastFetch();
    });
    follower->start();
    endCheck.start(intervalMs);
    loop.exec();
    Interruption::throwIfInterrupted();
    if (failure)
        throw *failure;
}

Srv::Cli::AreaMirror::Summary Session::mirror(const QString& localDir)
{
    const std::unique_ptr<Srv::Cli::AreaMirror> mirror = makeMirror(localDir);
    const ProgressReport progress(QStringLiteral("sync"), showProgress);
    const auto report = progress.callable();
    Srv::Cli::AreaMirror::Summary summary;
    QEventLoop loop;
    QObject::connect(mirror.get(), &Srv::Cli::AreaMirror::progress, [&report](qint64 done, qint64 total) { report(done, total); });
    QObject::connect(mirror.get(), &Srv::Cli::AreaMirror::finished, [&](const Srv::Cli::AreaMirror::Summary& s) {
        summary = s;
        loop.quit();
    });
    const Interruption::Scope scope(
        QStringLiteral("sync was not finished; the files it had not completed were left as they were"),
        [&mirror] { mirror->cancel(); });
    mirror->start();
    loop.exec();
    Interruption::throwIfInterrupted();
    return summary;
}

} // namespace Srvctl

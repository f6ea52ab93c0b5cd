#include "ProcessAccess.h"

#include <client/BaseAddress.h>
#include <client/ClientV2.h>
#include <client/FileTransferClient.h>
#include <client/ProcessControlClient.h>

#include <QtCore/QCryptographicHash>
#include <QtCore/QHash>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtNetwork/QNetworkReply>

#include <memory>

namespace Srvdesk {

using Srv::Cli::ClientV2;
using Srv::Cli::DoneCallback;
using Srv::Cli::ErrorCallback;
using Srv::Cli::FileTransferClient;
using Srv::Cli::ProcessControlClient;
using Srv::Cli::ProgressCallback;
using Srv::Cli::RequestHandle;

Credentials Credentials::fromPassword(const QString& user, const QString& password)
{
    return {user, QCryptographicHash::hash(password.toUtf8(), QCryptographicHash::Md5).toHex()};
}

namespace {

Srv::Cli::SuccessCallback done(const DoneCallback& onDone)
{
    return [onDone](QNetworkReply&) {
        if (onDone)
            onDone();
    };
}

// The file side and the job side of one process. File clients are made per local
// directory: a download is written under its client's directory as it stands when the
// download finishes, so two folders cannot share one client.
template <class FileClient, class JobClient>
class ProcessAccessOf : public ProcessAccess
{
public:
    ProcessAccessOf(const QString& title, std::unique_ptr<FileClient> listing, std::unique_ptr<JobClient> job,
                    QObject* parent)
        : ProcessAccess(parent), name(title), listingClient(std::move(listing)), jobClient(std::move(job)),
          jobWatcher(jobClient.get()), outputFollower(listingClient.get(), QStringLiteral("stdout.txt"))
    {
        outputFollower.setInterval(500);
        Srv::Cli::JobWatchOptions options;
        options.interval = 500;
        jobWatcher.setOptions(options);
    }

    QString title() const override { return name; }

    RequestHandle listFiles(const FileListCallback& onFiles, const ErrorCallback& onError) override
    {
        return listingClient->getRemoteFileListAsync(onFiles, onError);
    }

    RequestHandle upload(const QString& localDir, const QString& fileName, const DoneCallback& onDone,
                         const ErrorCallback& onError, const ProgressCallback& onProgress) override
    {
        return filesUnder(localDir).uploadFile(fileName, done(onDone), onError, onProgress);
    }

    RequestHandle download(const QString& localDir, const QString& fileName, const DoneCallback& onDone,
                           const ErrorCallback& onError, const ProgressCallback& onProgress) override
    {
        return filesUnder(localDir).downloadFile(fileName, done(onDone), onError, onProgress);
    }

    RequestHandle deleteFile(const QString& fileName, const DoneCallback& onDone, const ErrorCallback& onError) override
    {
        return listingClient->deleteFile(fileName, done(onDone), onError);
    }

    RequestHandle clearFiles(const DoneCallback& onDone, const ErrorCallback& onError) override
    {
        return listingClient->clearDir(done(onDone), onError);
    }

    RequestHandle startJob(const DoneCallback& onStarted, const ErrorCallback& onError) override
    {
        return jobClient->startJobAsync(onStarted, onError);
    }

    RequestHandle stopJob(bool force, const DoneCallback& onStopped, const ErrorCallback& onError) override
    {
        return jobClient->stopJobAsync(force, onStopped, onError);
    }

    RequestHandle jobStatus(const Srv::Cli::JobStatusCallback& onStatus, const ErrorCallback& onError) override
    {
        return jobClient->getJobStatusAsync(false, onStatus, onError);
    }

    Srv::Cli::JobWatcher& watcher() override { return jobWatcher; }
    Srv::Cli::FileFollower& output() override { return outputFollower; }

    void cancelAll() override
    {
        jobWatcher.stop();
        outputFollower.stop();
        for (const auto& client : transferClients)
            client->cancelAllRequests();
        listingClient->cancelAllRequests();
        jobClient->cancelAllRequests();
    }

private:
    FileClient& filesUnder(const QString& localDir)
    {
        auto found = transferClients.find(localDir);
        if (found == transferClients.end()) {
            auto client = std::make_shared<FileClient>();
            *client = *listingClient; // address, credentials and process, not the local directory
            client->setLocalDir(localDir);
            found = transferClients.insert(localDir, client);
        }
        return **found;
    }

    QString name;
    std::unique_ptr<FileClient> listingClient;
    std::unique_ptr<JobClient> jobClient;
    QHash<QString, std::shared_ptr<FileClient>> transferClients;
    Srv::Cli::JobWatcher jobWatcher;
    Srv::Cli::FileFollower outputFollower;
};

} // namespace

void ClientSettings::applyTo(Srv::Cli::ClientBase& client) const
{
    client.setProxy(proxy);
    if (!authorities.isEmpty()) {
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.addCaCertificates(authorities);
        client.setSslConfiguration(configuration);
    }
    for (const QByteArray& key : pinnedKeys)
        client.pinServerPublicKey(key);
}

ProcessAccess* makeHostedProcess(const Srv::Cli::BaseAddress& address, const QString& processId,
                                 const QString& processName, const Credentials& credentials,
                                 const ClientSettings& settings, QObject* parent)
{
    auto listing = std::make_unique<FileTransferClient>(address, processId, processName, QString(), credentials.user,
                                                        credentials.passwordHash);
    auto job = std::make_unique<ProcessControlClient>(address, processId, processName, credentials.user,
                                                      credentials.passwordHash);
    settings.applyTo(*listing);
    settings.applyTo(*job);
    return new ProcessAccessOf<FileTransferClient, ProcessControlClient>(processId + QLatin1Char('-') + processName,
                                                                         std::move(listing), std::move(job), parent);
}

ProcessAccess* makeSingleProcess(const Srv::Cli::BaseAddress& address, const Credentials& credentials,
                                 const ClientSettings& settings, QObject* parent)
{
    auto listing = std::make_unique<ClientV2>(address, QString());
    listing->setAuth(credentials.user, credentials.passwordHash);
    auto job = std::make_unique<ClientV2>(address, QString());
    job->setAuth(credentials.user, credentials.passwordHash);
    settings.applyTo(*listing);
    settings.applyTo(*job);
    return new ProcessAccessOf<ClientV2, ClientV2>(QObject::tr("the service's process"), std::move(listing),
                                                    std::move(job), parent);
}

} // namespace Srvdesk

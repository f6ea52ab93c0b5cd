#include <client/FileFollower.h>

#include <client/ClientV2.h>
#include <client/FileTransferClient.h>

#include "frame/RequestRunner_p.h"
#include "frame/UrlQuery_p.h"
#include "operations/DiskWorker_p.h"
#include "operations/FileNames_p.h"

#include <QtCore/QFile>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtNetwork/QNetworkReply>

#include <algorithm>

namespace Srv {
namespace Cli {

struct FileFollower::State
{
    QPointer<ClientBase> client;
    QString fileName;
    std::function<QUrl()> areaUrl;
    std::function<QUrl()> fileUrl;

    int interval = 1000;
    int maxFailures = 3;
    QString localPath;

    QTimer timer;
    bool active = false;
    bool finishing = false;     ///< finishAfterLastFetch() was called
    bool lastCheck = false;     ///< the check in flight started after it
    int failures = 0;
    qint64 position = 0;
    quint64 generation = 0;     ///< callables of an earlier start() or a stop() are dropped
    RequestHandle inFlight;
    std::shared_ptr<Detail::DiskStrand> disk = Detail::DiskStrand::create();
    std::shared_ptr<Detail::ThreadRelay> relay;
};

FileFollower::FileFollower(FileTransferClient* client, const QString& fileName, QObject* parent)
    : QObject(parent), d(std::make_unique<State>())
{
    d->client = client;
    d->fileName = fileName;
    const QPointer<FileTransferClient> c(client);
    d->areaUrl = [c] { return c->createUrl(QString()); };
    d->fileUrl = [c, fileName] { return c->createUrl(fileName); };
    d->timer.setSingleShot(true);
    connect(&d->timer, &QTimer::timeout, this, &FileFollower::check);
}

FileFollower::FileFollower(ClientV2* client, const QString& fileName, QObject* parent)
    : QObject(parent), d(std::make_unique<State>())
{
    d->client = client;
    d->fileName = fileName;
    const QPointer<ClientV2> c(client);
    d->areaUrl = [c] { return c->createUrl(c->getFilesPart(QString())); };
    d->fileUrl = [c, fileName] { return c->createFileUrl(fileName); };
    d->timer.setSingleShot(true);
    connect(&d->timer, &QTimer::timeout, this, &FileFollower::check);
}

FileFollower::~FileFollower()
{
    stop();
}

int FileFollower::interval() const { return d->interval; }
void FileFollower::setInterval(int milliseconds) { d->interval = std::max(0, milliseconds); }
int FileFollower::maxFailures() const { return d->maxFailures; }
void FileFollower::setMaxFailures(int failures) { d->maxFailures = std::max(1, failures); }
QString FileFollower::localPath() const { return d->localPath; }
void FileFollower::setLocalPath(const QString& path) { d->localPath = path; }
qint64 FileFollower::position() const { return d->position; }
bool FileFollower::isActive() const { return d->active; }

namespace {

// Writes \a bytes to \a path on the disk threads: appended, or replacing the file when
// \a truncate. Returns the local failure, if any, through \a report.
void writeLocally(Detail::DiskStrand& disk, const std::shared_ptr<Detail::ThreadRelay>& relay, const QString& path,
                  const QByteArray& bytes, bool truncate, std::function<void(const ClientError&)> report)
{
    disk.post([relay, path, bytes, truncate, report] {
        QFile file(path);
        const QIODevice::OpenMode mode = truncate ? QIODevice::WriteOnly | QIODevice::Truncate
                                                  : QIODevice::WriteOnly | QIODevice::Append;
        QString reason;
        if (!file.open(mode))
            reason = file.errorString();
        else if (file.write(bytes) != bytes.size() || !file.flush())
            reason = file.errorString();
        if (reason.isEmpty())
            return;
        const ClientError error(QNetworkReply::UnknownContentError, QString(),
                                Detail::localFailureText(QStringLiteral("write"), path, reason));
        relay->post([report, error] { report(error); });
    });
}

} // namespace

void FileFollower::start()
{
    stop();
    if (!d->client)
        return;
    d->active = true;
    d->position = 0;
    d->failures = 0;
    if (!d->relay)
        d->relay = Detail::ThreadRelay::create(this);
    if (!d->localPath.isEmpty()) {
        const QPointer<FileFollower> self(this);
        const quint64 generation = d->generation;
        writeLocally(*d->disk, d->relay, d->localPath, QByteArray(), true, [self, generation](const ClientError& e) {
            if (self && self->d->generation == generation)
                self->checkEnded(false, &e);
        });
    }
    check();
}

void FileFollower::stop()
{
    ++d->generation;
    d->active = false;
    d->finishing = false;
    d->lastCheck = false;
    d->timer.stop();
    const RequestHandle inFlight = d->inFlight;
    d->inFlight = RequestHandle();
    inFlight.abort();
}

void FileFollower::finishAfterLastFetch()
{
    if (!d->active)
        return;
    d->finishing = true;
    // Waiting for the next check: run it now.
    if (!d->inFlight.isActive() && d->timer.isActive()) {
        d->timer.stop();
        check();
    }
}

void FileFollower::checkLater()
{
    d->timer.start(d->interval);
}

void FileFollower::check()
{
    if (!d->active)
        return;
    if (!d->client) {
        stop();
        return;
    }
    d->lastCheck = d->finishing;
    Detail::RequestRunner& runner = Detail::RequestRunner::of(*d->client);
    const QNetworkRequest listing = runner.request(d->areaUrl());
    const QPointer<FileFollower> self(this);
    const quint64 generation = d->generation;
    const QPointer<ClientBase> client = d->client;
    auto current = [self, generation] { return self && self->d->generation == generation && self->d->active; };
    // The client's own destruction ends its requests: the follower then just stops.
    auto onError = [self, current, client](const ClientError& error) {
        if (!current())
            return;
        if (!client || Detail::RequestRunner::of(*client).isShuttingDown()) {
            self->stop();
            return;
        }
        self->checkEnded(false, &error);
    };
    auto onBody = [self, current](QNetworkReply& reply) {
        if (!current())
            return;
        const QByteArray bytes = reply.readAll();
        const qint64 offset = self->d->position;
        if (!bytes.isEmpty()) {
            self->d->position += bytes.size();
            if (!self->d->localPath.isEmpty()) {
                const quint64 generation = self->d->generation;
                writeLocally(*self->d->disk, self->d->relay, self->d->localPath, bytes, false,
                             [self, generation](const ClientError& e) {
                                 if (self && self->d->generation == generation && self->d->active)
                                     self->checkEnded(false, &e);
                             });
            }
            Q_EMIT self->dataArrived(bytes, offset);
            if (!current())
                return;
        }
        self->checkEnded(true, nullptr);
    };
    auto onListing = [self, current, onBody, onError, client](QNetworkReply& reply) {
        if (!current() || !client)
            return;
        const QByteArray body = reply.readAll();
        bool readable = false;
        const QList<Srv::Cmn::FileInfo> files = Detail::readFileList(body, &readable);
        if (!readable) {
            onError(Detail::unreadableAnswerError(reply, body));
            return;
        }
        qint64 remoteSize = -1;
        for (const Srv::Cmn::FileInfo& file : files) {
            if (file.fileName == self->d->fileName)
                remoteSize = file.size;
        }
        if (remoteSize >= 0 && remoteSize < self->d->position) {
            self->d->position = 0;
            if (!self->d->localPath.isEmpty()) {
                const quint64 generation = self->d->generation;
                writeLocally(*self->d->disk, self->d->relay, self->d->localPath, QByteArray(), true,
                             [self, generation](const ClientError& e) {
                                 if (self && self->d->generation == generation && self->d->active)
                                     self->checkEnded(false, &e);
                             });
            }
            Q_EMIT self->restarted();
            if (!current())
                return;
        }
        if (remoteSize <= self->d->position) {
            self->checkEnded(true, nullptr);
            return;
        }
        QUrl url = self->d->fileUrl();
        Detail::addQueryParam(url, QStringLiteral("fromByte"), QString::number(self->d->position, 10));
        Detail::RequestRunner& runner = Detail::RequestRunner::of(*client);
        QNetworkRequest fetch = runner.request(url);
        // The new bytes as stored: Qt cannot tell a decompressed body cut short from a whole one.
        Detail::requireIdentityEncoding(fetch);
        self->d->inFlight = runner.submit(
            Detail::Lane::Bulk, [fetch](QNetworkAccessManager& manager) { return manager.get(fetch); }, onBody,
            onError, Detail::Repeat::Safe);
    };
    d->inFlight = runner.submit(
        Detail::Lane::Control, [listing](QNetworkAccessManager& manager) { return manager.get(listing); }, onListing,
        onError, Detail::Repeat::Safe);
}

void FileFollower::checkEnded(bool succeeded, const ClientError* error)
{
    d->inFlight = RequestHandle();
    if (succeeded) {
        d->failures = 0;
    } else if (++d->failures >= d->maxFailures || (error && error->message().isEmpty()
                                                    && error->error() == QNetworkReply::UnknownContentError)) {
        // Too many failures in a row, or the local file cannot be written.
        const ClientError last = *error;
        stop();
        Q_EMIT failed(last);
        return;
    }
    if (d->lastCheck) {
        stop();
        Q_EMIT finished();
        return;
    }
    checkLater();
}

} // namespace Cli
} // namespace Srv

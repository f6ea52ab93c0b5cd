#include <client/FileFollower.h>

#include <client/ClientV2.h>
#include <client/FileArea.h>
#include <client/FileFetch.h>
#include <client/FileTransferClient.h>

#include "frame/RequestRunner_p.h"
#include "frame/TransferThread_p.h"
#include "frame/UrlQuery_p.h"
#include "operations/DiskWorker_p.h"
#include "operations/FileNames_p.h"
#include "operations/LocalTree_p.h"
#include "operations/Overlap_p.h"
#include "service/Service_p.h"

#include <QtCore/QFile>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtNetwork/QNetworkReply>

#include <algorithm>
#include <atomic>

#include <fcntl.h>

namespace Srv {
namespace Cli {

struct FileFollower::State
{
    QPointer<ClientBase> client;
    /// Followed through the area's own operations: the listing, then the fetch.
    bool throughArea = false;
    FileArea area;
    QPointer<Operation> areaOperation;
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

    // The fetch on the wire. It streams: each piece is proved, handed on and written as
    // it comes, so a large growth never sits in memory whole.
    QPointer<QNetworkReply> fetching;
    bool headSeen = false;
    bool bodyHeld = false;      ///< an answer that is no success keeps its body
    bool refuted = false;       ///< the answer is no continuation; the fetch is being ended
    Detail::RecentBytes recent; ///< the last bytes handed on
    Detail::OverlapProof proof; ///< of the fetch on the wire
    /// Bytes handed to the disk threads and not yet written.
    std::shared_ptr<std::atomic<qint64>> queuedLocally = std::make_shared<std::atomic<qint64>>(0);
    bool readerWaiting = false;

    QNetworkRequest fetchRequest(Detail::RequestRunner& runner);
    void takeBytes(FileFollower& q, QNetworkReply& reply, bool all);
    void refute(FileFollower& q, QNetworkReply& reply);

    void checkArea(FileFollower& q);
    void fetchFromArea(FileFollower& q);
    void endOnAreaFailure(FileFollower& q, Operation* operation);
    void takePiece(FileFollower& q, const QByteArray& piece, qint64 offset);
    void restartFromZero(FileFollower& q);
};

namespace {

// The largest piece handed on at once, and what may wait for the local file before the
// reading pauses (Qt's read buffer then holds the socket back).
constexpr qint64 kPieceBytes = 1 << 20;
constexpr qint64 kMaxQueuedLocally = 8 << 20;

} // namespace

FileFollower::FileFollower(ClientBase* client, std::function<QUrl()> areaUrl, std::function<QUrl()> fileUrl,
                           const QString& fileName, QObject* parent)
    : QObject(parent), d(std::make_unique<State>())
{
    d->client = client;
    d->fileName = fileName;
    d->areaUrl = std::move(areaUrl);
    d->fileUrl = std::move(fileUrl);
    d->timer.setSingleShot(true);
    connect(&d->timer, &QTimer::timeout, this, &FileFollower::check);
}

FileFollower::FileFollower(FileTransferClient* client, const QString& fileName, QObject* parent)
    : FileFollower(client, [c = QPointer<FileTransferClient>(client)] { return c->fileAreaUrl(); },
                   [c = QPointer<FileTransferClient>(client), fileName] { return c->fileUrl(fileName); }, fileName,
                   parent)
{
}

FileFollower::FileFollower(ClientV2* client, const QString& fileName, QObject* parent)
    : FileFollower(client, [c = QPointer<ClientV2>(client)] { return c->fileAreaUrl(); },
                   [c = QPointer<ClientV2>(client), fileName] { return c->fileUrl(fileName); }, fileName, parent)
{
}

FileFollower::FileFollower(const FileArea& area, const QString& fileName, QObject* parent)
    : FileFollower(static_cast<ClientBase*>(nullptr), {}, {}, fileName, parent)
{
    d->throughArea = true;
    d->area = area;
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
// \a written, when given, runs on the client's thread after the write.
void writeLocally(Detail::DiskStrand& disk, const std::shared_ptr<Detail::ThreadRelay>& relay, const QString& path,
                  const QByteArray& bytes, bool truncate, std::function<void(const ClientError&)> report,
                  std::function<void()> written = {})
{
    disk.post([relay, path, bytes, truncate, report, written] {
        // The file's own name is never followed: a link there is refused.
        const int cut = path.lastIndexOf(QLatin1Char('/'));
        const Detail::LocalPlace place = Detail::localPlace(path.left(cut + 1), path.mid(cut + 1));
        QString reason;
        QString failedPath;
        Detail::UniqueFd file;
        const Detail::UniqueFd root = Detail::openRoot(place.root, &reason);
        if (root.isValid()) {
            const int flags = O_WRONLY | O_CREAT | (truncate ? O_TRUNC : O_APPEND);
            file = Detail::openInDirectory(root.get(), place.base, flags, 0666, &reason);
        }
        if (file.isValid())
            Detail::writeAll(file.get(), bytes.constData(), bytes.size(), &reason);
        if (written)
            relay->post(written);
        if (reason.isEmpty())
            return;
        const ClientError error =
            ClientError::localFailure(Detail::localFailureText(QStringLiteral("write"), path, reason));
        relay->post([report, error] { report(error); });
    });
}

} // namespace

void FileFollower::start()
{
    stop();
    if (d->throughArea ? !d->area.service() : !d->client)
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
    // Deleting a running operation ends it without a signal.
    delete d->areaOperation.data();
}

void FileFollower::finishAfterLastFetch()
{
    if (!d->active)
        return;
    d->finishing = true;
    // Waiting for the next check: run it now.
    if (!d->inFlight.isActive() && !d->areaOperation && d->timer.isActive()) {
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
    if (d->throughArea) {
        d->lastCheck = d->finishing;
        d->checkArea(*this);
        return;
    }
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
        // The answer was no continuation and was ended here: start again from 0 now.
        if (self->d->refuted) {
            self->d->refuted = false;
            self->d->inFlight = RequestHandle();
            self->check();
            return;
        }
        if (!client || Detail::RequestRunner::of(*client).isShuttingDown()) {
            self->stop();
            return;
        }
        self->checkEnded(false, &error);
    };
    auto onBody = [self, current](QNetworkReply& reply) {
        if (!current())
            return;
        // The rest of the body, however much waits for the local file.
        self->d->takeBytes(*self, reply, true);
        if (!current())
            return;
        // Refuted while it ran, and it ended before its abort: start again from 0 now.
        if (self->d->refuted) {
            self->d->refuted = false;
            self->d->inFlight = RequestHandle();
            self->check();
            return;
        }
        if (self->d->fetching != &reply)
            return;
        if (self->d->proof.isPending()) {
            self->d->proof.finish();
            self->d->refute(*self, reply);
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
            self->d->restartFromZero(*self);
            if (!current())
                return;
        }
        if (remoteSize <= self->d->position) {
            self->checkEnded(true, nullptr);
            return;
        }
        const quint64 generation = self->d->generation;
        // Every attempt asks from the position it finds, proving the bytes before it.
        auto send = [self, generation, client](QNetworkAccessManager& manager) -> QNetworkReply* {
            if (!self || self->d->generation != generation || !client)
                return nullptr;
            const QNetworkRequest fetch = self->d->fetchRequest(Detail::RequestRunner::of(*client));
            QNetworkReply* reply = Detail::sendOnTransferThread(manager, fetch, "GET", Detail::TransferBody(),
                                                                Detail::ConnectionUse::Own);
            // Set before the body arrives, so that the transfer waits for the reader.
            reply->setReadBufferSize(kPieceBytes);
            self->d->fetching = reply;
            QObject::connect(reply, &QIODevice::readyRead, self, [self, generation, reply] {
                if (self->d->generation == generation && self->d->fetching == reply)
                    self->d->takeBytes(*self, *reply, false);
            });
            return reply;
        };
        self->d->inFlight = Detail::RequestRunner::of(*client).submit(Detail::Lane::Bulk, send, onBody, onError,
                                                                     Detail::Repeat::Safe);
    };
    d->inFlight = runner.submit(
        Detail::Lane::Control, [listing](QNetworkAccessManager& manager) { return manager.get(listing); }, onListing,
        onError, Detail::Repeat::Safe);
}

QNetworkRequest FileFollower::State::fetchRequest(Detail::RequestRunner& runner)
{
    headSeen = false;
    bodyHeld = false;
    refuted = false;
    // From a little before the end of what was handed on: those bytes must come back
    // unchanged before any new one counts. No If-Range: every growth makes a new version
    // of a followed file, so only its bytes can tell a growth from a replacement.
    const QByteArray overlap = recent.overlap();
    proof = Detail::OverlapProof(overlap, QByteArray());
    QUrl url = fileUrl();
    Detail::addQueryParam(url, QStringLiteral("fromByte"), QString::number(position - overlap.size(), 10));
    QNetworkRequest fetch = runner.request(url);
    // The new bytes as stored: Qt cannot tell a decompressed body cut short from a whole one.
    Detail::requireIdentityEncoding(fetch);
    proof.prepare(fetch);
    return fetch;
}

void FileFollower::State::takeBytes(FileFollower& q, QNetworkReply& reply, bool all)
{
    if (refuted || bodyHeld)
        return;
    if (!headSeen) {
        headSeen = true;
        const int status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // Any other answer's body becomes the error's description.
        if (reply.error() != QNetworkReply::NoError || status < 200 || status >= 300) {
            bodyHeld = true;
            reply.setReadBufferSize(0);
            return;
        }
    }
    const quint64 current = generation;
    readerWaiting = false;
    while (reply.bytesAvailable() > 0) {
        if (!all && !localPath.isEmpty() && queuedLocally->load() >= kMaxQueuedLocally) {
            readerWaiting = true;
            return;
        }
        QByteArray piece = reply.read(kPieceBytes);
        if (piece.isEmpty())
            return;
        if (proof.isPending()) {
            if (proof.feed(piece) == Detail::OverlapProof::Verdict::Refuted) {
                refute(q, reply);
                return;
            }
            if (piece.isEmpty())
                continue;
        }
        takePiece(q, piece, position);
        if (generation != current || !active)
            return;
    }
}

void FileFollower::State::refute(FileFollower& q, QNetworkReply& reply)
{
    // Another file than the one followed so far: everything starts again from 0.
    refuted = true;
    proof = Detail::OverlapProof();
    const quint64 current = generation;
    restartFromZero(q);
    if (generation != current || !active)
        return;
    QNetworkReply* const ending = &reply;
    QTimer::singleShot(0, ending, [ending] {
        if (ending->isRunning())
            ending->abort();
    });
    fetching = nullptr;
    // Already finished (its success callable runs): the next check starts from 0 now.
    if (!reply.isRunning()) {
        refuted = false;
        inFlight = RequestHandle();
        q.check();
    }
}

// A failed operation of the area ends this round; the Service's destruction ends its
// operations, and the follower then just stops.
void FileFollower::State::endOnAreaFailure(FileFollower& q, Operation* operation)
{
    const QPointer<FileFollower> self(&q);
    const quint64 current = generation;
    QObject::connect(operation, &Operation::failed, &q, [self, current, operation](const ClientError& error) {
        operation->deleteLater();
        if (self->d->generation != current || !self->d->active)
            return;
        self->d->areaOperation = nullptr;
        if (error.kind() == ClientError::Kind::Cancelled) {
            self->stop();
            return;
        }
        self->checkEnded(false, &error);
    });
}

void FileFollower::State::checkArea(FileFollower& q)
{
    auto* listing = area.list();
    areaOperation = listing;
    const QPointer<FileFollower> self(&q);
    const quint64 current = generation;
    endOnAreaFailure(q, listing);
    QObject::connect(listing, &Operation::finished, &q, [self, current, listing] {
        listing->deleteLater();
        State& d = *self->d;
        if (d.generation != current || !d.active)
            return;
        d.areaOperation = nullptr;
        qint64 remoteSize = -1;
        for (const Srv::Cmn::FileInfo& file : listing->value()) {
            if (file.fileName == d.fileName)
                remoteSize = file.size;
        }
        if (remoteSize >= 0 && remoteSize < d.position) {
            d.restartFromZero(*self);
            if (!self || d.generation != current || !d.active)
                return;
        }
        if (remoteSize <= d.position) {
            self->checkEnded(true, nullptr);
            return;
        }
        d.fetchFromArea(*self);
    });
}

// The file followed is another one now: its copy and position start again from 0.
void FileFollower::State::restartFromZero(FileFollower& q)
{
    position = 0;
    recent.clear();
    if (!localPath.isEmpty()) {
        const QPointer<FileFollower> self(&q);
        const quint64 current = generation;
        writeLocally(*disk, relay, localPath, QByteArray(), true, [self, current](const ClientError& e) {
            if (self && self->d->generation == current && self->d->active)
                self->checkEnded(false, &e);
        });
    }
    Q_EMIT q.restarted();
}

void FileFollower::State::fetchFromArea(FileFollower& q)
{
    FileFetch* fetch = area.fetch(fileName, position, recent.overlap());
    areaOperation = fetch;
    const QPointer<FileFollower> self(&q);
    const quint64 current = generation;
    QObject::connect(fetch, &FileFetch::dataArrived, &q, [self, current](const QByteArray& piece, qint64 offset) {
        if (self->d->generation == current && self->d->active)
            self->d->takePiece(*self, piece, offset);
    });
    endOnAreaFailure(q, fetch);
    QObject::connect(fetch, &Operation::finished, &q, [self, current, fetch] {
        fetch->deleteLater();
        State& d = *self->d;
        if (d.generation != current || !d.active)
            return;
        d.areaOperation = nullptr;
        if (fetch->isReplaced()) {
            // Another file than the one followed so far: everything starts again from 0.
            d.restartFromZero(*self);
            if (self && d.generation == current && d.active)
                self->check();
            return;
        }
        self->checkEnded(true, nullptr);
    });
}

// Hands on the next proved bytes of the file and queues them for the local copy; what
// waits for it holds a fetch of the area back.
void FileFollower::State::takePiece(FileFollower& q, const QByteArray& piece, qint64 offset)
{
    position = offset + piece.size();
    recent.add(piece);
    if (!localPath.isEmpty()) {
        *queuedLocally += piece.size();
        const QPointer<FileFollower> self(&q);
        const quint64 current = generation;
        const std::shared_ptr<std::atomic<qint64>> queued = queuedLocally;
        const qint64 size = piece.size();
        writeLocally(*disk, relay, localPath, piece, false,
                     [self, current](const ClientError& e) {
                         if (self && self->d->generation == current && self->d->active)
                             self->checkEnded(false, &e);
                     },
                     [self, current, queued, size] {
                         *queued -= size;
                         if (!self || self->d->generation != current || queued->load() >= kMaxQueuedLocally / 2)
                             return;
                         auto* fetch = qobject_cast<FileFetch*>(self->d->areaOperation.data());
                         if (fetch && fetch->isHeld())
                             fetch->setHeld(false);
                         else if (self->d->readerWaiting && self->d->fetching)
                             self->d->takeBytes(*self, *self->d->fetching, false);
                     });
        // What waits for the local file holds the transfer back.
        auto* fetch = qobject_cast<FileFetch*>(areaOperation.data());
        if (fetch && queuedLocally->load() >= kMaxQueuedLocally)
            fetch->setHeld(true);
    }
    Q_EMIT q.dataArrived(piece, offset);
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

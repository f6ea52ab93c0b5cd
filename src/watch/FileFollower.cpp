#include <client/FileFollower.h>

#include <client/ClientV2.h>
#include <client/FileArea.h>
#include <client/FileFetch.h>
#include <client/FileTransferClient.h>

#include "operations/DiskWorker_p.h"
#include "operations/FileNames_p.h"
#include "operations/LocalTree_p.h"
#include "operations/Overlap_p.h"

#include <QtCore/QFile>
#include <QtCore/QPointer>
#include <QtCore/QTimer>

#include <algorithm>
#include <atomic>

#include <fcntl.h>

namespace Srv {
namespace Cli {

struct FileFollower::State
{
    FileArea area;
    QString fileName;
    /// The listing or the fetch of the check in flight.
    QPointer<Operation> areaOperation;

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
    std::shared_ptr<Detail::DiskStrand> disk = Detail::DiskStrand::create();
    std::shared_ptr<Detail::ThreadRelay> relay;
    Detail::RecentBytes recent; ///< the last bytes handed on
    /// Bytes handed to the disk threads and not yet written.
    std::shared_ptr<std::atomic<qint64>> queuedLocally = std::make_shared<std::atomic<qint64>>(0);

    void checkArea(FileFollower& q);
    void fetchFromArea(FileFollower& q);
    void endOnAreaFailure(FileFollower& q, Operation* operation);
    void takePiece(FileFollower& q, const QByteArray& piece, qint64 offset);
    void restartFromZero(FileFollower& q);
};

namespace {

// What may wait for the local file before the fetch is held back.
constexpr qint64 kMaxQueuedLocally = 8 << 20;

} // namespace

FileFollower::FileFollower(FileTransferClient* client, const QString& fileName, QObject* parent)
    : FileFollower(client ? client->fileArea() : FileArea(), fileName, parent)
{
}

FileFollower::FileFollower(ClientV2* client, const QString& fileName, QObject* parent)
    : FileFollower(client ? client->fileArea() : FileArea(), fileName, parent)
{
}

FileFollower::FileFollower(const FileArea& area, const QString& fileName, QObject* parent)
    : QObject(parent), d(std::make_unique<State>())
{
    d->area = area;
    d->fileName = fileName;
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
    if (!d->area.isValid())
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
    // Deleting a running operation ends it without a signal.
    delete d->areaOperation.data();
}

void FileFollower::finishAfterLastFetch()
{
    if (!d->active)
        return;
    d->finishing = true;
    // Waiting for the next check: run it now.
    if (!d->areaOperation && d->timer.isActive()) {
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
    d->lastCheck = d->finishing;
    d->checkArea(*this);
}

// A failed operation of the area ends this round. The destruction of the Service or the
// client behind the area ends its operations, and the follower then just stops; a
// cancellation of all its requests counts as a failure.
void FileFollower::State::endOnAreaFailure(FileFollower& q, Operation* operation)
{
    const QPointer<FileFollower> self(&q);
    const quint64 current = generation;
    QObject::connect(operation, &Operation::failed, &q, [self, current, operation](const ClientError& error) {
        operation->deleteLater();
        if (self->d->generation != current || !self->d->active)
            return;
        self->d->areaOperation = nullptr;
        if (error.kind() == ClientError::Kind::Cancelled && !self->d->area.isValid()) {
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

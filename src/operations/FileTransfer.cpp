#include "operations/FileTransfer_p.h"

#include "frame/RequestRunner_p.h"
#include "frame/TransferThread_p.h"
#include "frame/UrlQuery_p.h"
#include "operations/DiskWorker_p.h"
#include "operations/FileNames_p.h"
#include "operations/LocalTree_p.h"
#include "operations/Overlap_p.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QPointer>
#include <QtCore/QRandomGenerator>
#include <QtCore/QStringList>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtCore/QUrlQuery>
#include <QtNetwork/QHttpMultiPart>
#include <QtNetwork/QNetworkReply>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <optional>

#ifdef Q_OS_WIN
#include <qt_windows.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace Srv {
namespace Cli {
namespace Detail {

namespace {

// A reply stops taking the body from its connection while about this much of it waits
// unread (Qt's replies hold back their socket, the transfer thread pauses the transfer),
// so a download holds at most about this much of it in memory besides the disk's queue.
constexpr qint64 kReadBufferSize = 1 << 20;
// Size of the pieces moved from the reply to the disk and between local files.
constexpr qint64 kChunkSize = 256 * 1024;
// How much written data may wait in the page cache before its writeback is started.
constexpr qint64 kWritebackStep = 8 << 20;

ClientError localError(const QString& description)
{
    return ClientError::localFailure(description);
}

// Why \a fileName is refused before anything is sent, if it is: Qt resolves "." and ".."
// segments before sending, and a local path would end at a NUL. \a local: the operation
// also reads or writes localDir + \a fileName.
std::optional<ClientError> refusedName(const QString& verb, const QString& fileName, bool local)
{
    QString reason;
    if (local && leavesLocalDir(fileName))
        reason = QStringLiteral("the name leads out of the local directory");
    else if (!local && leavesFileArea(fileName))
        reason = QStringLiteral("the name leads out of the remote file area");
    else if (local && holdsNul(fileName))
        reason = QStringLiteral("the name holds a NUL character");
    else if (hasDotSegment(fileName))
        reason = QStringLiteral("the name holds a \".\" segment");
    else
        return std::nullopt;
    return localError(localFailureText(verb, fileName, reason));
}

// A file comes as it is stored, never compressed on the way: Qt cannot tell a
// decompressed body cut short from a whole one.
QNetworkRequest fileRequest(const RequestRunner& runner, const QUrl& url)
{
    QNetworkRequest request = runner.request(url);
    requireIdentityEncoding(request);
    return request;
}

QString systemReason()
{
    return Detail::systemReason(errno);
}

// Forwards Qt's progress reports, dropping any that would go backwards and the (0, 0)
// that Qt sends when a reply ends without a transfer of that kind.
std::function<void(qint64, qint64)> forwardedProgress(const ProgressCallback& onProgress)
{
    auto lastDone = std::make_shared<qint64>(-1);
    return [onProgress, lastDone](qint64 done, qint64 total) {
        if ((done == 0 && total == 0) || done < *lastDone)
            return;
        *lastDone = done;
        onProgress(done, total);
    };
}

// The directories that downloads have made and may have to remove again. Shared by the disk
// threads: two downloads may need the same new directory, and the last one to leave it
// empty removes it. Keyed by the directory's cleaned path.
class MadeDirectories
{
public:
    static MadeDirectories& instance()
    {
        static MadeDirectories registry;
        return registry;
    }

    // Makes \a dir (its parent exists) for a download, or takes a share of it when another
    // download made it; false when it cannot be made. \a recorded: whether the download
    // now holds a share (false for a directory that was there before any download).
    bool make(const QString& dir, QString* reason, bool* recorded)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        *recorded = false;
        if (QDir().mkdir(dir)) {
            users[dir] = 1;
            *recorded = true;
            return true;
        }
        if (!QFileInfo(dir).isDir()) {
            *reason = systemReason();
            return false;
        }
        return take(dir, recorded);
    }
    // The same for \a name in the open directory \a parentFd, \a dir being its path.
    bool makeAt(int parentFd, const QString& name, const QString& dir, QString* reason, bool* recorded)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        *recorded = false;
        if (::mkdirat(parentFd, QFile::encodeName(name).constData(), 0777) == 0) {
            users[dir] = 1;
            *recorded = true;
            return true;
        }
        if (errno != EEXIST) {
            *reason = systemReason();
            return false;
        }
        // Made in the meantime; opening it tells whether it is a directory.
        return take(dir, recorded);
    }
    // Takes a share of an existing \a dir if a download made it; true when it did.
    bool share(const QString& dir)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        bool recorded = false;
        take(dir, &recorded);
        return recorded;
    }
    // A download no longer needs \a dir; the last one removes it when \a removeIfEmpty and
    // nothing is in it.
    void release(const QString& dir, bool removeIfEmpty)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        const auto found = users.find(dir);
        if (found == users.end() || --found->second > 0)
            return;
        users.erase(found);
        if (removeIfEmpty)
            QDir().rmdir(dir);
    }

private:
    bool take(const QString& dir, bool* recorded)
    {
        // Made by a download that still needs it, or there before any download.
        const auto found = users.find(dir);
        if (found != users.end()) {
            ++found->second;
            *recorded = true;
        }
        return true;
    }

    std::mutex mutex;
    std::map<QString, int> users;
};

// Makes the local directory \a dirPath and its missing parents, as the user named it (its
// links are the user's); records, outermost first, every directory of its chain that a
// download made (this one or another that still needs it), each with a share in
// MadeDirectories.
bool makeDirectory(const QString& dirPath, QStringList& created, QString* reason)
{
    if (dirPath.isEmpty())
        return true;
    QStringList missing;
    const QString cleaned = QDir::cleanPath(dirPath);
    QString level = cleaned;
    while (!QFileInfo::exists(level)) {
        missing.prepend(level);
        const QString parent = QFileInfo(level).path();
        if (parent == level)
            break;
        level = parent;
    }
    if (QFileInfo::exists(level) && !QFileInfo(level).isDir()) {
        *reason = level == cleaned ? QStringLiteral("Not a directory")
                                   : QStringLiteral("%1 is not a directory").arg(level);
        return false;
    }
    // The existing part of the chain: shares in what other downloads made.
    QStringList shared;
    for (QString up = level;; up = QFileInfo(up).path()) {
        if (MadeDirectories::instance().share(up))
            shared.prepend(up);
        if (QFileInfo(up).path() == up)
            break;
    }
    created += shared;
    for (const QString& dir : qAsConst(missing)) {
        bool recorded = false;
        if (!MadeDirectories::instance().make(dir, reason, &recorded))
            return false;
        if (recorded)
            created.append(dir);
    }
    return true;
}

// Copies the first \a length bytes of \a from to the end of \a to.
bool copyContent(int from, qint64 length, int to, QString* reason)
{
    QByteArray buffer(int(kChunkSize), Qt::Uninitialized);
    for (qint64 offset = 0; offset < length;) {
        qint64 got = 0;
        if (!readAt(from, buffer.data(), std::min<qint64>(kChunkSize, length - offset), offset, &got, reason))
            return false;
        if (got == 0) {
            *reason = QStringLiteral("the temporary file ended early");
            return false;
        }
        if (!writeAll(to, buffer.constData(), got, reason))
            return false;
        offset += got;
    }
    return true;
}

// The local side of one download, worked on the disk strand only: a temporary file
// beside the target, written as the body arrives and put in place when the reply has
// succeeded. Whatever it leaves unfinished is undone with what it holds itself. Below
// the local directory every directory and file is opened from its parent's descriptor
// without following links (LocalTree_p.h): a link there fails the download.
class DiskSide
{
public:
    /// \a expectedSize: for a continuation of a local file, the size it must still have
    /// when the new bytes are appended; -1 for none.
    DiskSide(bool append, const QString& fileName, qint64 expectedSize = -1)
        : append(append), fileName(fileName), expectedSize(expectedSize)
    {
    }
    ~DiskSide() { discard(); }
    DiskSide(const DiskSide&) = delete;
    DiskSide& operator=(const DiskSide&) = delete;

    enum Commit { Open, Committing, Abandoned };
    /// Set by the client's thread to abandon the download before it is put in place.
    std::atomic<int> commit{Open};
    /// Body bytes handed over and not yet written.
    std::atomic<qint64> queued{0};
    /// Set by the client's thread when it stopped reading because too much was queued.
    std::atomic<bool> readerWaiting{false};

    std::optional<ClientError> failure;

    /// Waits until a commit that has begun has ended; true when the file is in place.
    /// For a client that goes away during that step, so that its callable still tells
    /// the truth.
    bool waitForCommit()
    {
        std::unique_lock<std::mutex> lock(commitMutex);
        commitEnded.wait(lock, [this] { return commitFinished; });
        return commitPlaced;
    }
    ClientError failureAfterCommit()
    {
        const std::lock_guard<std::mutex> lock(commitMutex);
        return failure ? *failure : cancelledError();
    }

    // Opens a fresh temporary in the directory of the target under \a dirText.
    bool openStaging(const QString& dirText)
    {
        const LocalPlace place = localPlace(dirText, fileName);
        targetPath = place.path();
        UniqueFd dir = openTargetDirectory(place);
        if (!dir.isValid())
            return false;
        const QByteArray base = QFile::encodeName(place.base);
        struct stat target;
        const bool exists = ::fstatat(dir.get(), base.constData(), &target, AT_SYMLINK_NOFOLLOW) == 0;
        if (exists && S_ISDIR(target.st_mode)) {
            fail(QStringLiteral("write"), targetPath, QStringLiteral("Is a directory"));
            return false;
        }
        for (int attempt = 0; attempt < 16; ++attempt) {
            const QString name = QStringLiteral(".") + place.base + QLatin1Char('.')
                + QString::number(QRandomGenerator::global()->generate64(), 36) + QStringLiteral(".part");
            QString reason;
            UniqueFd file = openInDirectory(dir.get(), name, O_RDWR | O_CREAT | O_EXCL, 0666, &reason);
            if (file.isValid()) {
                if (!append && exists && S_ISREG(target.st_mode))
                    ::fchmod(file.get(), target.st_mode & 07777);
                staging = std::move(file);
                stagingName = name;
                stagingDir = std::move(dir);
                stagingDirPath = place.dirPath();
                written = 0;
                writebackStart = 0;
                return true;
            }
            if (errno != EEXIST) {
                fail(QStringLiteral("write"), targetPath, reason);
                return false;
            }
        }
        fail(QStringLiteral("write"), targetPath, QStringLiteral("no free temporary name"));
        return false;
    }

    bool write(const QByteArray& chunk)
    {
        if (failure || !staging.isValid())
            return false;
        QString reason;
        if (!writeAll(staging.get(), chunk.constData(), chunk.size(), &reason)) {
            fail(QStringLiteral("write"), targetPath, reason);
            return false;
        }
        written += chunk.size();
        startWriteback(false);
        return true;
    }

    // The reply has succeeded: put the file in place under the local directory \a dirText
    // as it stands now. False when it was not put in place (failure, or abandoned).
    bool putInPlace(const QString& dirText)
    {
        if (failure)
            return false;
        const LocalPlace place = localPlace(dirText, fileName);
        const QString target = place.path();
        if (stagingName.isEmpty() && !openStaging(dirText))
            return false;
        // The local directory may have changed during the transfer. An append copies from
        // wherever the temporary is; a replacement needs it beside the target.
        if (!append && stagingDirPath != place.dirPath()) {
            UniqueFd previous = std::move(staging);
            UniqueFd previousDir = std::move(stagingDir);
            const QString previousName = stagingName;
            stagingName.clear();
            const qint64 previousLength = written;
            const QStringList previousDirs = createdDirs;
            createdDirs.clear();
            const bool opened = openStaging(dirText);
            QString reason;
            const bool copied = opened && copyContent(previous.get(), previousLength, staging.get(), &reason);
            if (copied)
                written = previousLength;
            ::unlinkat(previousDir.get(), QFile::encodeName(previousName).constData(), 0);
            // The directories made for the first temporary go when nothing else needs them.
            for (int i = previousDirs.size() - 1; i >= 0; --i)
                MadeDirectories::instance().release(previousDirs.at(i), true);
            if (!opened)
                return false;
            if (!copied) {
                fail(QStringLiteral("write"), target, reason);
                return false;
            }
        }
        bool placed = false;
        if (append) {
            const UniqueFd dir = openTargetDirectory(place);
            placed = dir.isValid() && appendTo(dir.get(), place.base, target);
        } else {
            placed = replace(place.base, target);
        }
        if (commit.load() == Committing) {
            const std::lock_guard<std::mutex> lock(commitMutex);
            commitFinished = true;
            commitPlaced = placed;
            commitEnded.notify_all();
        }
        return placed;
    }

    // Back to an empty temporary, for a download that starts again from its first byte.
    void restart()
    {
        failure.reset();
        if (staging.isValid()) {
            if (::ftruncate(staging.get(), 0) == 0)
                ::lseek(staging.get(), 0, SEEK_SET);
            written = 0;
            writebackStart = 0;
        }
    }

    void discard()
    {
        if (!stagingName.isEmpty()) {
            staging.reset();
            ::unlinkat(stagingDir.get(), QFile::encodeName(stagingName).constData(), 0);
            stagingName.clear();
            stagingDir.reset();
        }
        pruneCreatedDirs();
    }

private:
    void fail(const QString& verb, const QString& path, const QString& reason)
    {
        if (!failure)
            failure = localError(localFailureText(verb, path, reason));
    }

    // The point of no return: false when the client's thread abandoned the download first.
    bool beginCommit()
    {
        int expected = Open;
        return commit.compare_exchange_strong(expected, Committing);
    }

    // The directory of \a place: the local directory is made as named if missing, every
    // level beneath it opened (or made) without following links.
    UniqueFd openTargetDirectory(const LocalPlace& place)
    {
        QString reason;
        if (!makeDirectory(place.root, createdDirs, &reason)) {
            fail(QStringLiteral("create directory"), QDir::cleanPath(place.root), reason);
            return UniqueFd();
        }
        const UniqueFd root = openRoot(place.root, &reason);
        if (!root.isValid()) {
            fail(QStringLiteral("create directory"), QDir::cleanPath(place.root), reason);
            return UniqueFd();
        }
        QStringList& created = createdDirs;
        const MakeDirectory make = [&created](int parentFd, const QString& name, const QString& path, QString* why) {
            bool recorded = false;
            const QString key = QDir::cleanPath(path);
            if (!MadeDirectories::instance().makeAt(parentFd, name, key, why, &recorded))
                return false;
            if (recorded)
                created.append(key);
            return true;
        };
        const SeenDirectory seen = [&created](const QString& path) {
            const QString key = QDir::cleanPath(path);
            if (MadeDirectories::instance().share(key))
                created.append(key);
        };
        QString failedPath;
        UniqueFd dir = openDirectories(root.get(), place, make, seen, &reason, &failedPath);
        if (!dir.isValid()) {
            // A link or a file in the way says so; a level that cannot be made names itself.
            if (reason.endsWith(QLatin1String(" is a symbolic link")) || reason.endsWith(QLatin1String(" is not a directory")))
                fail(QStringLiteral("write"), place.path(), reason);
            else
                fail(QStringLiteral("create directory"), QDir::cleanPath(failedPath), reason);
        }
        return dir;
    }

    // Hands what has been written so far to the disk without waiting for it, so that the
    // fsync before the file is put in place has only the tail left to wait for.
    void startWriteback(bool now)
    {
#ifdef Q_OS_LINUX
        if (!now && written - writebackStart < kWritebackStep)
            return;
        ::sync_file_range(staging.get(), writebackStart, written - writebackStart, SYNC_FILE_RANGE_WRITE);
        writebackStart = written;
#else
        Q_UNUSED(now);
#endif
    }

    bool replace(const QString& base, const QString& target)
    {
        // As durable as a save in place: the data is on disk before the name points to it.
        if (::fsync(staging.get()) != 0) {
            fail(QStringLiteral("write"), target, systemReason());
            return false;
        }
        staging.reset();
        if (!beginCommit())
            return false;
        // A link in the target's place is replaced, never followed.
        if (::renameat(stagingDir.get(), QFile::encodeName(stagingName).constData(), stagingDir.get(),
                       QFile::encodeName(base).constData())
            != 0) {
            fail(QStringLiteral("write"), target, systemReason());
            return false;
        }
        keep(target);
        return true;
    }

    bool appendTo(int dirFd, const QString& base, const QString& target)
    {
        if (!beginCommit())
            return false;
        const QByteArray baseName = QFile::encodeName(base);
        QString reason;
        UniqueFd out = openInDirectory(dirFd, base, O_WRONLY | O_APPEND | O_NONBLOCK, 0, &reason);
        const bool existed = out.isValid() || errno != ENOENT;
        if (!existed && expectedSize >= 0) {
            fail(QStringLiteral("write"), target, QStringLiteral("the local file changed during the download"));
            return false;
        }
        if (!existed) {
            if (::renameat(stagingDir.get(), QFile::encodeName(stagingName).constData(), dirFd, baseName.constData())
                == 0) {
                keep(target);
                return true;
            }
            out = openInDirectory(dirFd, base, O_WRONLY | O_APPEND | O_CREAT | O_EXCL, 0666, &reason);
        }
        if (!out.isValid()) {
            fail(QStringLiteral("write"), target, reason);
            return false;
        }
        struct stat info;
        if (::fstat(out.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
            fail(QStringLiteral("write"), target, QStringLiteral("not a regular file"));
            return false;
        }
        const off_t oldSize = info.st_size;
        if (expectedSize >= 0 && oldSize != expectedSize) {
            fail(QStringLiteral("write"), target, QStringLiteral("the local file changed during the download"));
            return false;
        }
        if (!copyContent(staging.get(), written, out.get(), &reason)) {
            // Back to exactly what was there before.
            if (existed) {
                if (::ftruncate(out.get(), oldSize) != 0) {
                    // Nothing more can be done; the reason of the write is the one to tell.
                }
            } else {
                ::unlinkat(dirFd, baseName.constData(), 0);
            }
            fail(QStringLiteral("write"), target, reason);
            return false;
        }
        out.reset();
        staging.reset();
        ::unlinkat(stagingDir.get(), QFile::encodeName(stagingName).constData(), 0);
        keep(target);
        return true;
    }

    // The file is in place at \a target: nothing is to be undone any more, except
    // directories made for a temporary that had to move elsewhere.
    void keep(const QString& target)
    {
        staging.reset();
        stagingName.clear();
        stagingDir.reset();
        const QString placed = QDir::cleanPath(QFileInfo(target).absoluteFilePath());
        for (int i = createdDirs.size() - 1; i >= 0; --i) {
            const QString dir = QDir::cleanPath(QFileInfo(createdDirs.at(i)).absoluteFilePath());
            MadeDirectories::instance().release(createdDirs.at(i), !placed.startsWith(dir + QLatin1Char('/')));
        }
        createdDirs.clear();
    }

    // Removes the directories made for this download that are empty again; the others
    // stay recorded.
    void pruneCreatedDirs()
    {
        for (int i = createdDirs.size() - 1; i >= 0; --i)
            MadeDirectories::instance().release(createdDirs.at(i), true);
        createdDirs.clear();
    }

    const bool append;
    const QString fileName;
    const qint64 expectedSize;
    std::mutex commitMutex;
    std::condition_variable commitEnded;
    bool commitFinished = false;
    bool commitPlaced = false;
    UniqueFd staging;       ///< the temporary, open for writing
    UniqueFd stagingDir;    ///< the directory it is in
    QString stagingName;    ///< its name there
    QString stagingDirPath; ///< the path of that directory, as the local directory gave it
    qint64 written = 0;     ///< bytes in the temporary
    qint64 writebackStart = 0; ///< of the staging file: everything before it is on its way to disk
    QString targetPath; ///< the target the temporary was made for
    QStringList createdDirs;
};

// One download to a file, on the transfer thread. On the client's thread it only moves the
// body out of the reply (pieces of about 1 MiB) into the disk strand's queue, bounded by
// kMaxQueuedBytes; every file-system call runs on the strand. The callable runs on the
// client's thread once the strand has put the file in place, or has removed what it made.
class FileDownload : public std::enable_shared_from_this<FileDownload>
{
public:
    /// \a overlap: for a continuation of a local file, the bytes the body must begin with
    /// (its last bytes); they are compared, not written.
    FileDownload(QObject* receiver, const QNetworkRequest& request, std::optional<qint64> fromByte,
                 const QString& fileName, LocalDirSource localDir, const SuccessCallback& onSuccess,
                 const ErrorCallback& onError, const ProgressCallback& onProgress,
                 const QByteArray& overlap = QByteArray(), std::function<void()> onRefuted = {})
        : disk(std::make_shared<DiskSide>(fromByte.has_value(), fileName,
                                          overlap.isEmpty() ? -1 : fromByte.value_or(0) + overlap.size())),
          strand(DiskStrand::create()),
          relay(ThreadRelay::create(receiver)), request(request), firstByte(fromByte.value_or(0)),
          localDir(std::move(localDir)), onSuccess(onSuccess), onError(onError),
          progress(onProgress ? forwardedProgress(onProgress) : std::function<void(qint64, qint64)>()),
          continuation(!overlap.isEmpty()), initialOverlap(overlap), onRefuted(std::move(onRefuted)),
          proof(overlap, QByteArray())
    {
        recent.add(overlap);
    }

    /// Sends the request for the body from \a offset on (relative to the first byte asked for).
    Sender sender(qint64 offset) const
    {
        QNetworkRequest attempt = request;
        proof.prepare(attempt);
        if (offset > 0) {
            QUrl url = attempt.url();
            QUrlQuery query(url);
            query.removeAllQueryItems(QStringLiteral("fromByte"));
            url.setQuery(query);
            addQueryParam(url, QStringLiteral("fromByte"), QString::number(firstByte + offset, 10));
            attempt.setUrl(url);
        }
        // On the transfer thread: the reply's data events stay off the client's thread but
        // for one per piece of the body. The client's connections are reused, and closed with it.
        return [attempt](QNetworkAccessManager& manager) {
            return sendOnTransferThread(manager, attempt, "GET", TransferBody(), ConnectionUse::Shared);
        };
    }

    std::optional<ClientError> refusedSuccess()
    {
        // The body has ended: an overlap that did not come whole proves nothing.
        pump(true);
        if (proof.isPending() && reply && body == Body::Streamed) {
            proof.finish();
            refute(*reply, QStringLiteral("the answer to a download resumed at byte %1 ended within the bytes it "
                                          "had to repeat").arg(firstByte + attemptBase));
        }
        if (unfitting)
            return unfitting;
        if (restartPending)
            return cancelledError();
        return std::nullopt;
    }
    bool needsAnotherAttempt() const { return restartPending; }

    /// Another attempt follows a failure: it asks for the rest, or, after an answer that
    /// could not be the rest, for everything once more.
    bool prepareRetry(Sender& next)
    {
        if (localFailure || unfitting)
            return false;
        // What arrived intact before the break is kept.
        if (!restartPending)
            pump(true);
        if (restartPending) {
            restartPending = false;
            handedOver = 0;
            recent.clear();
            proof = OverlapProof();
            resuming = false;
            attemptBase = 0;
            post([](const ClientLink&, DiskSide& side) { side.restart(); });
        } else {
            // Asked again from a little before the end of what is here, which must come
            // back as it is: a file that changed in between is never spliced.
            const QByteArray overlap = recent.overlap();
            const qint64 known = initialOverlap.size() + handedOver;
            attemptBase = known - overlap.size();
            proof = OverlapProof(overlap, validator);
            resuming = known > 0;
        }
        body = Body::Undecided;
        next = sender(attemptBase);
        return true;
    }
    ~FileDownload()
    {
        // What is still on disk is removed on the strand, after everything posted before.
        std::shared_ptr<DiskSide> side = std::move(disk);
        strand->post([side]() mutable { side.reset(); });
    }
    FileDownload(const FileDownload&) = delete;
    FileDownload& operator=(const FileDownload&) = delete;

    /// Ends the request once the callable has run; set by the exchange.
    std::function<void()> endRequest;

    void started(QNetworkReply& r)
    {
        reply = &r;
        ++attempts;
        // Set before the body arrives, so that the transfer waits while the disk is behind.
        r.setReadBufferSize(kReadBufferSize);
        const std::weak_ptr<FileDownload> weak = shared_from_this();
        QNetworkReply* const current = &r;
        // The head decides how the body is taken, before any of it is read.
        auto pumpCurrent = [weak, current] {
            const auto d = weak.lock();
            if (d && d->reply == current)
                d->pump(false);
        };
        QObject::connect(&r, &QNetworkReply::metaDataChanged, &r, pumpCurrent);
        QObject::connect(&r, &QIODevice::readyRead, &r, pumpCurrent);
        if (progress) {
            // Progress goes on from where the previous attempts left it, against the total
            // the first answer announced.
            QObject::connect(&r, &QNetworkReply::downloadProgress, &r, [weak, current](qint64 done, qint64 total) {
                const auto d = weak.lock();
                if (!d || d->reply != current || (done == 0 && total == 0))
                    return;
                d->progress(d->attemptBase + done, d->firstTotal >= 0 ? d->firstTotal : total);
            });
        }
    }

    void succeeded()
    {
        pump(true);
        const std::optional<QString> dir = localDir();
        if (!dir) {
            finishOnStrand([](DiskSide& side) {
                side.discard();
                return false;
            }, cancelledError());
            return;
        }
        const QString dirText = *dir;
        finishOnStrand([dirText](DiskSide& side) {
            if (side.putInPlace(dirText))
                return true;
            side.discard();
            return false;
        }, cancelledError());
    }

    /// False when the request has ended at once (nothing was on disk).
    bool failed(const ClientError& error)
    {
        const ClientError outcome = localFailure ? *localFailure : unfitting ? *unfitting : error;
        if (!touchedDisk) {
            deliver(false, outcome);
            return true;
        }
        failure = outcome;
        finishOnStrand([](DiskSide& side) {
            side.discard();
            return false;
        }, outcome);
        return false;
    }

    void cancelFinishing()
    {
        // Takes effect unless the strand is already putting the file in place; the
        // strand's report brings the outcome either way.
        int expected = DiskSide::Open;
        disk->commit.compare_exchange_strong(expected, DiskSide::Abandoned);
    }

    void abandon()
    {
        int expected = DiskSide::Open;
        const bool abandoned = disk->commit.compare_exchange_strong(expected, DiskSide::Abandoned)
            || expected == DiskSide::Abandoned;
        if (abandoned || failure) {
            deliver(false, failure ? *failure : cancelledError());
        } else {
            // The strand is putting the file in place: a rename, or an append's copy. The
            // callable runs once with what happened, before the client is gone.
            const bool placed = disk->waitForCommit();
            deliver(placed, placed ? cancelledError() : disk->failureAfterCommit());
        }
        delivered = true;
    }

private:
    static constexpr qint64 kMaxQueuedBytes = 4 << 20;

    // What a task on the strand may do with the download: relay calls back to the
    // client's thread, where they are dropped once the download is gone.
    struct ClientLink
    {
        std::shared_ptr<ThreadRelay> relay;
        std::weak_ptr<FileDownload> download;

        void call(std::function<void(FileDownload&)> f) const
        {
            const std::weak_ptr<FileDownload> weak = download;
            relay->post([weak, f] {
                if (const auto d = weak.lock())
                    f(*d);
            });
        }
        // A write or the temporary failed: the reply is aborted on the client's thread.
        void reportFailure(const DiskSide& side) const
        {
            const ClientError error = *side.failure;
            call([error](FileDownload& d) {
                if (d.localFailure)
                    return;
                d.localFailure = error;
                if (d.reply && d.reply->isRunning())
                    d.reply->abort();
            });
        }
    };

    void post(std::function<void(const ClientLink&, DiskSide&)> task)
    {
        const std::shared_ptr<DiskSide> side = disk;
        const ClientLink link{relay, weak_from_this()};
        strand->post([side, link, task] { task(link, *side); });
    }

    // An answer to a resumed attempt must be the rest of what the first answer announced.
    // One that is not makes the download start again from its first byte, once.
    bool fitsAsTheRest(QNetworkReply& r)
    {
        const int status = r.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status == 408 || status == 429 || status == 502 || status == 503 || status == 504)
            return true; // repeated as it is
        const QVariant length = r.header(QNetworkRequest::ContentLengthHeader);
        const bool fits = status >= 200 && status < 300
            && (firstTotal < 0 || !length.isValid() || attemptBase + length.toLongLong() == firstTotal);
        if (fits && proof.headFits(r))
            return true;
        refute(r, fits ? QStringLiteral("the file changed before the download resumed at byte %1")
                             .arg(firstByte + attemptBase)
                       : QStringLiteral("the answer to a download resumed at byte %1 does not fit (status %2)")
                             .arg(firstByte + attemptBase)
                             .arg(status));
        return false;
    }

    // The answer is no continuation of what is here. A continuation of a local file ends
    // for its caller to fetch the file whole; any other download starts again from its
    // first byte, once.
    void refute(QNetworkReply& r, const QString& reason)
    {
        const int status = r.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (continuation) {
            refutedContinuation = true;
            unfitting = ClientError(QNetworkReply::UnknownContentError, QString::number(status), reason);
        } else if (restarted) {
            unfitting = ClientError(QNetworkReply::UnknownContentError, QString::number(status), reason);
        } else {
            restarted = true;
            restartPending = true;
        }
        body = Body::Held;
        QNetworkReply* const current = &r;
        QTimer::singleShot(0, current, [current] {
            if (current->isRunning())
                current->abort();
        });
    }

    // Moves what the reply holds to the strand while less than kMaxQueuedBytes wait there
    // (all of it when \a all).
    void pump(bool all)
    {
        QNetworkReply* const r = reply.data();
        if (!r || body == Body::Held || localFailure)
            return;
        if (body == Body::Undecided) {
            if (resuming && !fitsAsTheRest(*r)) {
                body = Body::Held;
                return;
            }
            // The body of an answer that is not a success is left in the reply: it becomes
            // the error's description.
            if (r->error() != QNetworkReply::NoError || !isSuccessStatus(*r)) {
                body = Body::Held;
                r->setReadBufferSize(0);
                return;
            }
            body = Body::Streamed;
            if (!resuming)
                validator = fileValidator(*r);
            if (firstTotal < 0 && attemptBase == 0) {
                const QVariant length = r->header(QNetworkRequest::ContentLengthHeader);
                if (length.isValid())
                    firstTotal = length.toLongLong();
            }
        }
        if (r->bytesAvailable() <= 0)
            return;
        if (!touchedDisk) {
            const std::optional<QString> dir = localDir();
            if (!dir)
                return;
            touchedDisk = true;
            const QString dirText = *dir;
            post([dirText](const ClientLink& link, DiskSide& side) {
                if (!side.openStaging(dirText))
                    link.reportFailure(side);
            });
        }
        while (r->bytesAvailable() > 0) {
            if (proof.isPending()) {
                QByteArray repeated = r->read(std::min<qint64>(kChunkSize, proof.remaining()));
                if (repeated.isEmpty())
                    break;
                const OverlapProof::Verdict verdict = proof.feed(repeated);
                if (verdict == OverlapProof::Verdict::Refuted) {
                    refute(*r, QStringLiteral("the bytes before byte %1 changed since they were fetched")
                                   .arg(firstByte + attemptBase + proof.size()));
                    return;
                }
                Q_ASSERT(repeated.isEmpty());
                continue;
            }
            if (!all && disk->queued.load() >= kMaxQueuedBytes) {
                disk->readerWaiting = true;
                // The strand may have drained in the meantime.
                if (disk->queued.load() >= kMaxQueuedBytes)
                    return;
                disk->readerWaiting = false;
            }
            // The transfer thread's pieces go to the disk as they came, without a copy.
            auto* const piecewise = qobject_cast<TransferReply*>(r);
            const QByteArray chunk = piecewise ? piecewise->readPiece() : r->read(kChunkSize);
            if (chunk.isEmpty())
                break;
            handedOver += chunk.size();
            recent.add(chunk);
            disk->queued += chunk.size();
            post([chunk](const ClientLink& link, DiskSide& side) {
                const bool hadFailed = side.failure.has_value();
                side.write(chunk);
                side.queued -= chunk.size();
                if (!hadFailed && side.failure)
                    link.reportFailure(side);
                else if (side.queued.load() < kMaxQueuedBytes / 2 && side.readerWaiting.exchange(false))
                    link.call([](FileDownload& d) { d.pump(false); });
            });
        }
    }

    // The last step on the strand: \a task returns whether the file is in place; then the
    // callable runs on the client's thread.
    void finishOnStrand(std::function<bool(DiskSide&)> task, const ClientError& otherwise)
    {
        const std::optional<ClientError> known = localFailure;
        post([task, otherwise, known](const ClientLink& link, DiskSide& side) {
            const bool placed = task(side);
            const bool abandoned = side.commit.load() == DiskSide::Abandoned;
            ClientError error = otherwise;
            if (known)
                error = *known;
            else if (abandoned)
                error = cancelledError();
            else if (side.failure)
                error = *side.failure;
            link.call([placed, error](FileDownload& d) {
                if (d.delivered)
                    return;
                d.deliver(placed, error);
                if (d.endRequest)
                    d.endRequest();
            });
        });
    }

    void deliver(bool placed, const ClientError& error)
    {
        if (delivered)
            return;
        delivered = true;
        if (!placed && refutedContinuation && onRefuted) {
            onRefuted();
        } else if (placed) {
            if (onSuccess && reply)
                onSuccess(*reply);
        } else if (onError) {
            onError(error);
        }
    }

    enum class Body { Undecided, Streamed, Held };

    std::shared_ptr<DiskSide> disk;
    const std::shared_ptr<DiskStrand> strand;
    const std::shared_ptr<ThreadRelay> relay;
    const QNetworkRequest request;
    const qint64 firstByte; ///< the "fromByte" of a partial download, 0 for a whole one
    const LocalDirSource localDir;
    const SuccessCallback onSuccess;
    const ErrorCallback onError;
    const std::function<void(qint64, qint64)> progress;

    QPointer<QNetworkReply> reply;
    int attempts = 0;
    qint64 handedOver = 0;  ///< body bytes handed to the strand, over every attempt
    qint64 attemptBase = 0; ///< handedOver when the current attempt started
    qint64 firstTotal = -1; ///< the body length the first answer announced
    bool restarted = false;
    bool restartPending = false;
    const bool continuation; ///< continues a local file: a refuted overlap ends in onRefuted
    const QByteArray initialOverlap;
    const std::function<void()> onRefuted;
    bool refutedContinuation = false;
    bool resuming = false;  ///< the current attempt continues an earlier one
    RecentBytes recent;     ///< the last bytes handed over (a continuation's overlap first)
    OverlapProof proof;     ///< of the current attempt
    QByteArray validator;   ///< the version the first answer named
    std::optional<ClientError> unfitting;
    Body body = Body::Undecided;
    bool touchedDisk = false;
    bool delivered = false;
    std::optional<ClientError> localFailure; ///< reported by the strand
    std::optional<ClientError> failure; ///< the outcome once the request has failed
};

// The runner's view of a FileDownload.
class FileDownloadExchange : public Exchange
{
public:
    explicit FileDownloadExchange(std::shared_ptr<FileDownload> download) : download(std::move(download))
    {
        this->download->endRequest = [this] { endRequest(); };
    }
    ~FileDownloadExchange() override { download->endRequest = nullptr; }

    void started(QNetworkReply& reply) override { download->started(reply); }
    bool succeeded(QNetworkReply&) override
    {
        download->succeeded();
        return false;
    }
    bool failed(const ClientError& error) override { return download->failed(error); }
    void cancelFinishing() override { download->cancelFinishing(); }
    void abandon() override { download->abandon(); }
    bool prepareRetry(Sender& sender, const ClientError&) override { return download->prepareRetry(sender); }
    std::optional<ClientError> refusedSuccess(QNetworkReply&) override { return download->refusedSuccess(); }
    bool needsAnotherAttempt() const override { return download->needsAnotherAttempt(); }

private:
    const std::shared_ptr<FileDownload> download;
};

} // namespace

LocalDirSource watchedLocalDir(const QObject* owner, const QString* localDir)
{
    QPointer<const QObject> watched(owner);
    return [watched, localDir]() -> std::optional<QString> {
        if (!watched)
            return std::nullopt;
        return *localDir;
    };
}

RequestHandle listFilesAsync(ClientBase& client, const QUrl& areaUrl, const FileListCallback& onFiles,
                             const ErrorCallback& onError)
{
    RequestRunner& runner = RequestRunner::of(client);
    const QNetworkRequest request = runner.request(areaUrl);
    return runner.submit(
        Lane::Control, [request](QNetworkAccessManager& manager) { return manager.get(request); },
        [onFiles, onError](QNetworkReply& reply) {
            const QByteArray body = reply.readAll();
            bool readable = false;
            const QList<Srv::Cmn::FileInfo> files = readFileList(body, &readable);
            // Read as an empty area, a page that is no list would hide every file.
            if (!readable) {
                if (onError)
                    onError(unreadableAnswerError(reply, body));
            } else if (onFiles) {
                onFiles(files);
            }
        },
        onError, Repeat::Safe);
}

QList<Srv::Cmn::FileInfo> listFiles(ClientBase& client, const QUrl& areaUrl)
{
    // Shared: the callables may outlive this call when the client goes away first.
    struct Listing
    {
        QList<Srv::Cmn::FileInfo> files;
        std::optional<ClientError> failure;
        bool decided = false;
    };
    auto listing = std::make_shared<Listing>();
    const RequestHandle handle = listFilesAsync(
        client, areaUrl,
        [listing](const QList<Srv::Cmn::FileInfo>& files) {
            listing->decided = true;
            listing->files = files;
        },
        [listing](const ClientError& error) {
            listing->decided = true;
            listing->failure = error;
        });
    RequestRunner::wait(handle);
    if (listing->failure)
        throw *listing->failure;
    if (!listing->decided)
        throw cancelledError();
    return listing->files;
}

RequestHandle downloadToFile(ClientBase& client, const FileArea& area, const QString& fileName,
                             std::optional<qint64> appendFromByte, const SuccessCallback& onSuccess,
                             const ErrorCallback& onError, const ProgressCallback& onProgress)
{
    RequestRunner& runner = RequestRunner::of(client);
    if (const auto refused = refusedName(QStringLiteral("write"), fileName, true))
        return runner.failLater(onError, *refused);
    QUrl url = area.fileUrl(fileName);
    if (appendFromByte)
        addQueryParam(url, QStringLiteral("fromByte"), QString::number(*appendFromByte, 10));
    const QNetworkRequest request = fileRequest(runner, url);
    auto download = std::make_shared<FileDownload>(&runner.manager(), request, appendFromByte, fileName,
                                                   area.localDir, onSuccess, onError, onProgress);
    return runner.submit(Lane::Bulk, download->sender(0), std::make_unique<FileDownloadExchange>(download),
                         Repeat::Safe);
}

RequestHandle continueFile(ClientBase& client, const FileArea& area, const QString& fileName, qint64 localSize,
                           const QByteArray& overlap, const SuccessCallback& onSuccess,
                           const std::function<void()>& onRefuted, const ErrorCallback& onError,
                           const ProgressCallback& onProgress)
{
    RequestRunner& runner = RequestRunner::of(client);
    if (const auto refused = refusedName(QStringLiteral("write"), fileName, true))
        return runner.failLater(onError, *refused);
    const qint64 from = std::max<qint64>(0, localSize - overlap.size());
    QUrl url = area.fileUrl(fileName);
    addQueryParam(url, QStringLiteral("fromByte"), QString::number(from, 10));
    const QNetworkRequest request = fileRequest(runner, url);
    auto download = std::make_shared<FileDownload>(&runner.manager(), request, from, fileName, area.localDir,
                                                   onSuccess, onError, onProgress, overlap, onRefuted);
    return runner.submit(Lane::Bulk, download->sender(0), std::make_unique<FileDownloadExchange>(download),
                         Repeat::Safe);
}

RequestHandle downloadToCaller(ClientBase& client, const FileArea& area, const QString& fileName,
                               const SuccessCallback& onSuccess, const ErrorCallback& onError,
                               const ProgressCallback& onProgress)
{
    RequestRunner& runner = RequestRunner::of(client);
    if (const auto refused = refusedName(QStringLiteral("download"), fileName, false))
        return runner.failLater(onError, *refused);
    const QNetworkRequest request = fileRequest(runner, area.fileUrl(fileName));
    // One forwarder for every attempt: a repeated download never reports less than before.
    const auto progress = onProgress ? forwardedProgress(onProgress) : std::function<void(qint64, qint64)>();
    return runner.submit(
        Lane::Bulk,
        [request, progress](QNetworkAccessManager& manager) {
            QNetworkReply* reply = manager.get(request);
            if (progress)
                QObject::connect(reply, &QNetworkReply::downloadProgress, reply, progress);
            return reply;
        },
        onSuccess, onError, Repeat::Safe);
}

namespace {

// A synchronous download into memory: a successful reply's body moves into one
// QByteArray while it arrives, so that Qt holds no more than the bounded read buffer
// besides it. An error answer's body stays in the reply, where it becomes the
// ClientError's description.
struct MemoryDownload
{
    QByteArray body;
    std::optional<ClientError> error;
    bool decided = false;     ///< the request has ended one way or the other
    bool answerKnown = false; ///< the status of the current attempt has been looked at
    bool streaming = false;
    const QNetworkReply* attempt = nullptr; ///< the reply of the attempt on the wire

    /// Another attempt starts from the first byte: what the last one brought goes.
    void restart()
    {
        attempt = nullptr;
        body.clear();
        answerKnown = false;
        streaming = false;
    }

    void dataArrived(QNetworkReply& reply)
    {
        if (!answerKnown)
            readAnswer(reply);
        if (streaming)
            drain(reply);
    }

    void succeeded(QNetworkReply& reply)
    {
        drain(reply);
        decided = true;
    }

private:
    using Size = decltype(QByteArray().size());
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    static constexpr qint64 kLargestReservation = std::numeric_limits<qsizetype>::max() / 2;
#else
    static constexpr qint64 kLargestReservation = std::numeric_limits<int>::max() - 4096;
#endif

    void readAnswer(QNetworkReply& reply)
    {
        answerKnown = true;
        // Only a 2xx answer is the body; any other one becomes the error's description.
        const int status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        streaming = status >= 200 && status < 300;
        if (!streaming) {
            // Let Qt take the whole error body, however large, so that the reply can end.
            reply.setReadBufferSize(0);
            return;
        }
        const QVariant length = reply.header(QNetworkRequest::ContentLengthHeader);
        const qint64 announced = length.isValid() ? length.toLongLong() : -1;
        // Untouched reserved pages cost nothing; a length beyond what a QByteArray can
        // hold is left to grow (and fail) as it would without the reservation.
        if (announced > 0 && announced <= kLargestReservation) {
            body.reserve(Size(announced));
            adviseHugePages(body.data(), qint64(body.capacity()));
        }
    }

    void drain(QNetworkReply& reply)
    {
        for (qint64 available = reply.bytesAvailable(); available > 0; available = reply.bytesAvailable()) {
            const qint64 start = body.size();
            body.resize(Size(start + available));
            const qint64 got = reply.read(body.data() + start, available);
            body.resize(Size(start + qMax<qint64>(got, 0)));
            if (got <= 0)
                return;
        }
    }

    // Backs a large buffer with huge pages where the system offers them on request:
    // filling it then takes one page fault per 2 MiB instead of one per 4 KiB.
    static void adviseHugePages(char* start, qint64 length)
    {
#if defined(Q_OS_LINUX) && defined(MADV_HUGEPAGE)
        constexpr quintptr kHugePage = 2 << 20;
        const quintptr first = (quintptr(start) + kHugePage - 1) & ~(kHugePage - 1);
        const quintptr end = (quintptr(start) + quintptr(length)) & ~(kHugePage - 1);
        if (end > first)
            ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#else
        Q_UNUSED(start);
        Q_UNUSED(length);
#endif
    }
};

class MemoryDownloadExchange : public Exchange
{
public:
    explicit MemoryDownloadExchange(std::shared_ptr<MemoryDownload> download) : download(std::move(download)) {}

    void started(QNetworkReply& reply) override
    {
        // Must be set before the request starts for Qt to hold back the socket.
        reply.setReadBufferSize(kReadBufferSize);
        download->attempt = &reply;
        const std::weak_ptr<MemoryDownload> weak = download;
        QObject::connect(&reply, &QIODevice::readyRead, &reply, [weak, r = &reply] {
            // Only the attempt on the wire adds to the body.
            const auto d = weak.lock();
            if (d && d->attempt == r)
                d->dataArrived(*r);
        });
    }
    bool succeeded(QNetworkReply& reply) override
    {
        download->succeeded(reply);
        return true;
    }
    bool failed(const ClientError& error) override
    {
        download->error = error;
        download->decided = true;
        return true;
    }
    bool prepareRetry(Sender&, const ClientError&) override
    {
        download->restart();
        return true;
    }

private:
    const std::shared_ptr<MemoryDownload> download;
};

} // namespace

QByteArray downloadToMemory(ClientBase& client, const FileArea& area, const QString& fileName)
{
    if (const auto refused = refusedName(QStringLiteral("download"), fileName, false))
        throw *refused;
    RequestRunner& runner = RequestRunner::of(client);
    const QNetworkRequest request = fileRequest(runner, area.fileUrl(fileName));
    auto download = std::make_shared<MemoryDownload>();
    const RequestHandle handle =
        runner.submit(Lane::Bulk, [request](QNetworkAccessManager& manager) { return manager.get(request); },
                      std::make_unique<MemoryDownloadExchange>(download), Repeat::Safe);
    RequestRunner::wait(handle);
    if (download->error)
        throw *download->error;
    if (!download->decided)
        throw cancelledError();
    return std::move(download->body);
}

RequestHandle uploadFile(ClientBase& client, const FileArea& area, const QString& fileName,
                         const SuccessCallback& onSuccess, const ErrorCallback& onError,
                         const ProgressCallback& onProgress)
{
    RequestRunner& runner = RequestRunner::of(client);
    if (const auto refused = refusedName(QStringLiteral("read"), fileName, true))
        return runner.failLater(onError, *refused);
    const QString localPath = QDir::toNativeSeparators(area.localDir().value_or(QString()) + fileName);
    const QString directoryPart = fileBasePath(fileName);
    const QNetworkRequest request = runner.request(area.fileUrl(directoryPart.isEmpty() ? fileName : directoryPart));
    const QString partName = QFileInfo(fileName).fileName();
    // The file is opened on the disk threads; the request waits for it, and then for its
    // turn on the wire with the file open. It is closed before either callable runs.
    auto waitingFile = std::make_shared<std::unique_ptr<QFile>>();
    // Brings the opened file back; it lives with the request, so that a request that has
    // ended drops the file with it.
    const std::shared_ptr<ThreadRelay> relay = ThreadRelay::create(&runner.manager());
    const auto progress = onProgress ? forwardedProgress(onProgress) : std::function<void(qint64, qint64)>();
    const RequestHandle handle = runner.submitHeld(
        Lane::Bulk,
        [request, partName, localPath, waitingFile, relay, progress](QNetworkAccessManager& manager) {
            // A repeated attempt reads the file again from its start.
            std::unique_ptr<QFile> source = std::move(*waitingFile);
            if (!source) {
                source = std::make_unique<QFile>(localPath);
                if (!source->open(QIODevice::ReadOnly))
                    return static_cast<QNetworkReply*>(nullptr);
            }
            // The transfer thread reads the file through a descriptor of its own and closes
            // it before the reply finishes; the file itself is closed at once.
            TransferBody body;
            body.fd = ::dup(source->handle());
            body.fileSize = source->size();
            source->close();
            if (body.fd < 0)
                return static_cast<QNetworkReply*>(nullptr);
            // The body QHttpMultiPart would send, byte for byte: one part, its boundary.
            const QByteArray boundary = QHttpMultiPart(QHttpMultiPart::FormDataType).boundary();
            body.head = "--" + boundary + "\r\nContent-Disposition: " + formDataDisposition(partName) + "\r\n\r\n";
            body.tail = "\r\n--" + boundary + "--\r\n";
            QNetworkRequest upload = request;
            upload.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("multipart/form-data; boundary=\"" + boundary + '"'));
            upload.setRawHeader("MIME-Version", "1.0");
            QNetworkReply* reply = sendOnTransferThread(manager, upload, "PUT", std::move(body), ConnectionUse::Shared);
            if (progress)
                QObject::connect(reply, &QNetworkReply::uploadProgress, reply, progress);
            return reply;
        },
        plainExchange(onSuccess, onError), Repeat::Safe);

    QThread* const clientThread = QThread::currentThread();
    const std::weak_ptr<ThreadRelay> toClient = relay;
    DiskStrand::create()->post([localPath, clientThread, toClient, handle, waitingFile] {
        const std::shared_ptr<ThreadRelay> relay = toClient.lock();
        if (!relay)
            return;
        auto opened = std::make_shared<std::unique_ptr<QFile>>(std::make_unique<QFile>(localPath));
        if (!(*opened)->open(QIODevice::ReadOnly)) {
            const ClientError error =
                localError(localFailureText(QStringLiteral("read"), localPath, (*opened)->errorString()));
            relay->post([handle, error] { RequestRunner::failHeld(handle, error); });
            return;
        }
        (*opened)->moveToThread(clientThread);
        relay->post([handle, opened, waitingFile] {
            // Cancelled while the file was being opened: it is closed with the holder.
            if (!handle.isActive())
                return;
            *waitingFile = std::move(*opened);
            RequestRunner::release(handle);
        });
    });
    return handle;
}

RequestHandle deleteFile(ClientBase& client, const FileArea& area, const QString& fileName,
                         const SuccessCallback& onSuccess, const ErrorCallback& onError)
{
    if (const auto refused = refusedName(QStringLiteral("delete"), fileName, false))
        return RequestRunner::of(client).failLater(onError, *refused);
    return clearArea(client, area.fileUrl(fileName), onSuccess, onError);
}

RequestHandle clearArea(ClientBase& client, const QUrl& areaUrl, const SuccessCallback& onSuccess,
                        const ErrorCallback& onError)
{
    RequestRunner& runner = RequestRunner::of(client);
    const QNetworkRequest request = runner.request(areaUrl);
    return runner.submit(
        Lane::Control, [request](QNetworkAccessManager& manager) { return manager.deleteResource(request); },
        onSuccess, onError, Repeat::Safe);
}

} // namespace Detail
} // namespace Cli
} // namespace Srv

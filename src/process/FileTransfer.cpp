#include "process/FileTransfer_p.h"

#include "frame/ClientAccess_p.h"
#include "process/FileNames_p.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QPointer>
#include <QtCore/QRandomGenerator>
#include <QtCore/QStringList>
#include <QtCore/QTimer>
#include <QtNetwork/QHttpMultiPart>
#include <QtNetwork/QNetworkReply>

#include <cerrno>
#include <cstdio>
#include <memory>

#ifdef Q_OS_WIN
#include <qt_windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace Srv {
namespace Cli {
namespace Detail {

namespace {

// Qt stops reading from the socket while this much of the body waits unread, so a
// download holds at most about this much of it in memory.
constexpr qint64 kReadBufferSize = 1 << 20;
// Size of the pieces moved from the reply to the disk and between local files.
constexpr qint64 kChunkSize = 256 * 1024;
// How much written data may wait in the page cache before its writeback is started.
constexpr qint64 kWritebackStep = 8 << 20;

// Chosen for failures on the local side: Qt gives this code only to replies with an
// HTTP status, which always carry a message(), so it cannot be confused with a reply.
constexpr QNetworkReply::NetworkError kLocalFailure = QNetworkReply::UnknownContentError;

ClientError localError(const QString& description)
{
    return ClientError(kLocalFailure, QString(), description);
}

ClientError leavesLocalDirError(const QString& verb, const QString& fileName)
{
    return localError(localFailureText(verb, fileName, QStringLiteral("the name leads out of the local directory")));
}

QString systemReason()
{
    return qt_error_string(errno);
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

// Replaces \a target by \a source in one step; the target is never seen half-written.
bool replaceFile(const QString& source, const QString& target, QString* reason)
{
#ifdef Q_OS_WIN
    if (MoveFileExW(reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(source).utf16()),
                    reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(target).utf16()),
                    MOVEFILE_REPLACE_EXISTING))
        return true;
    *reason = qt_error_string(int(GetLastError()));
    return false;
#else
    if (std::rename(QFile::encodeName(source).constData(), QFile::encodeName(target).constData()) == 0)
        return true;
    *reason = systemReason();
    return false;
#endif
}

// Makes \a dirPath and its missing parents; records each directory made, outermost first.
bool makeDirectory(const QString& dirPath, QStringList& created, QString* reason)
{
    if (dirPath.isEmpty() || QFileInfo(dirPath).isDir())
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
    for (const QString& dir : qAsConst(missing)) {
        if (!QDir().mkdir(dir)) {
            *reason = systemReason();
            return false;
        }
        created.append(dir);
    }
    return true;
}

// Streams one download into a temporary file beside its target and puts it in place when
// the reply has succeeded. Lives as long as the reply's dispatcher; whatever it leaves
// unfinished (a failure, a cancellation, the client's destruction) is undone, using only
// what it holds itself.
class DownloadWriter
{
public:
    DownloadWriter(bool append, const QString& fileName, LocalDirSource localDir,
                   const SuccessCallback& onSuccess, const ErrorCallback& onError)
        : append(append), fileName(fileName), localDir(std::move(localDir)), onSuccess(onSuccess),
          onError(onError)
    {
    }
    ~DownloadWriter() { discard(); }
    DownloadWriter(const DownloadWriter&) = delete;
    DownloadWriter& operator=(const DownloadWriter&) = delete;

    void dataArrived(QNetworkReply& reply)
    {
        if (body == Body::Undecided) {
            // An error answer's body is left in the reply: it becomes the error's description.
            const QVariant status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
            if (reply.error() != QNetworkReply::NoError || (status.isValid() && status.toInt() >= 400)) {
                body = Body::Held;
                reply.setReadBufferSize(0);
                return;
            }
            body = Body::Streamed;
        }
        if (body != Body::Streamed || failure)
            return;
        if (!staging) {
            const std::optional<QString> dir = localDir();
            if (!dir)
                return;
            if (!openStaging(*dir)) {
                abortSoon(reply);
                return;
            }
        }
        if (!writeAvailable(reply, targetPath))
            abortSoon(reply);
    }

    void succeeded(QNetworkReply& reply)
    {
        const std::optional<QString> dir = localDir();
        if (!failure && dir)
            putInPlace(reply, *dir);
        if (failure || !dir) {
            discard();
            if (onError)
                onError(failure ? *failure : ClientError(QNetworkReply::OperationCanceledError, QString(), QString()));
            return;
        }
        if (onSuccess)
            onSuccess(reply);
    }

    void failed(const ClientError& error)
    {
        discard();
        if (onError)
            onError(failure ? *failure : error);
    }

private:
    enum class Body { Undecided, Streamed, Held };

    void fail(const QString& verb, const QString& path, const QString& reason)
    {
        if (!failure)
            failure = localError(localFailureText(verb, path, reason));
    }

    static void abortSoon(QNetworkReply& reply)
    {
        // Not from inside the reply's own signal.
        QNetworkReply* const r = &reply;
        QTimer::singleShot(0, r, [r] { r->abort(); });
    }

    bool makeDirectoriesFor(const QString& target)
    {
        const QString dir = QFileInfo(target).path();
        QString reason;
        if (!makeDirectory(dir, createdDirs, &reason)) {
            fail(QStringLiteral("create directory"), dir, reason);
            return false;
        }
        return true;
    }

    // Opens a fresh temporary in the directory of the target under \a dirText.
    bool openStaging(const QString& dirText)
    {
        const QString target = dirText + fileName;
        targetPath = target;
        if (QFileInfo(target).isDir()) {
            fail(QStringLiteral("write"), target, QStringLiteral("Is a directory"));
            return false;
        }
        if (!makeDirectoriesFor(target))
            return false;
        const QFileInfo info(target);
        for (int attempt = 0; attempt < 16; ++attempt) {
            const QString name = info.path() + QStringLiteral("/.") + info.fileName() + QLatin1Char('.')
                + QString::number(QRandomGenerator::global()->generate64(), 36) + QStringLiteral(".part");
            auto file = std::make_unique<QFile>(name);
            if (file->open(QIODevice::ReadWrite | QIODevice::NewOnly)) {
                if (!append && info.exists())
                    file->setPermissions(QFile::permissions(target));
                staging = std::move(file);
                writebackStart = 0;
                return true;
            }
            if (!QFileInfo::exists(name)) {
                fail(QStringLiteral("write"), target, file->errorString());
                return false;
            }
        }
        fail(QStringLiteral("write"), target, QStringLiteral("no free temporary name"));
        return false;
    }

    bool writeAvailable(QNetworkReply& reply, const QString& target)
    {
        while (reply.bytesAvailable() > 0) {
            const QByteArray chunk = reply.read(kChunkSize);
            if (chunk.isEmpty())
                break;
            if (staging->write(chunk) != chunk.size()) {
                fail(QStringLiteral("write"), target, staging->errorString());
                return false;
            }
            startWriteback(false);
        }
        return true;
    }

    // Hands what has been written so far to the disk without waiting for it, so that the
    // fsync before the file is put in place, which runs on the client's thread, has only
    // the tail left to wait for.
    void startWriteback(bool now)
    {
#ifdef Q_OS_LINUX
        const qint64 written = staging->pos();
        if (!now && written - writebackStart < kWritebackStep)
            return;
        if (!staging->flush())
            return;
        ::sync_file_range(staging->handle(), writebackStart, written - writebackStart, SYNC_FILE_RANGE_WRITE);
        writebackStart = written;
#else
        Q_UNUSED(now);
#endif
    }

    static bool copyContent(QFile& from, QFile& to)
    {
        if (!from.seek(0))
            return false;
        QByteArray buffer;
        while (true) {
            buffer = from.read(kChunkSize);
            if (buffer.isEmpty())
                return from.error() == QFileDevice::NoError && from.atEnd();
            if (to.write(buffer) != buffer.size())
                return false;
        }
    }

    // The reply has succeeded: write what is left and put the file in place under the
    // local directory \a dirText as it stands now.
    void putInPlace(QNetworkReply& reply, const QString& dirText)
    {
        const QString target = dirText + fileName;
        if (!staging && !openStaging(dirText))
            return;
        if (!writeAvailable(reply, target))
            return;
        // The local directory may have changed during the transfer. An append copies from
        // wherever the temporary is; a replacement needs it beside the target.
        if (!append && QFileInfo(staging->fileName()).absolutePath() != QFileInfo(target).absolutePath()) {
            std::unique_ptr<QFile> previous = std::move(staging);
            if (!openStaging(dirText)) {
                previous->remove();
                return;
            }
            const bool copied = copyContent(*previous, *staging);
            previous->remove();
            pruneCreatedDirs();
            if (!copied) {
                fail(QStringLiteral("write"), target, staging->errorString());
                return;
            }
        }
        if (append && !makeDirectoriesFor(target))
            return;
        if (!staging->flush()) {
            fail(QStringLiteral("write"), target, staging->errorString());
            return;
        }
        if (append)
            appendTo(target);
        else
            replace(target);
    }

    void replace(const QString& target)
    {
#ifndef Q_OS_WIN
        // As durable as a save in place: the data is on disk before the name points to it.
        if (::fsync(staging->handle()) != 0) {
            fail(QStringLiteral("write"), target, systemReason());
            return;
        }
#endif
        staging->close();
        QString reason;
        if (!replaceFile(staging->fileName(), target, &reason)) {
            fail(QStringLiteral("write"), target, reason);
            return;
        }
        keep(target);
    }

    void appendTo(const QString& target)
    {
        QFile out(target);
        const bool existed = out.exists();
        if (!existed) {
            staging->close();
            if (staging->rename(target)) {
                keep(target);
                return;
            }
            if (!staging->open(QIODevice::ReadOnly)) {
                fail(QStringLiteral("write"), target, staging->errorString());
                return;
            }
        }
        const qint64 oldSize = out.size();
        if (!out.open(QIODevice::WriteOnly | QIODevice::Append)) {
            fail(QStringLiteral("write"), target, out.errorString());
            return;
        }
        if (!copyContent(*staging, out) || !out.flush()) {
            const QString reason = out.error() != QFileDevice::NoError ? out.errorString() : staging->errorString();
            // Back to exactly what was there before.
            if (existed)
                out.resize(oldSize);
            out.close();
            if (!existed)
                out.remove();
            fail(QStringLiteral("write"), target, reason);
            return;
        }
        out.close();
        staging->remove();
        keep(target);
    }

    // The file is in place at \a target: nothing is to be undone any more, except
    // directories made for a temporary that had to move elsewhere.
    void keep(const QString& target)
    {
        staging.reset();
        const QString placed = QDir::cleanPath(QFileInfo(target).absoluteFilePath());
        for (int i = createdDirs.size() - 1; i >= 0; --i) {
            const QString dir = QDir::cleanPath(QFileInfo(createdDirs.at(i)).absoluteFilePath());
            if (!placed.startsWith(dir + QLatin1Char('/')))
                QDir().rmdir(createdDirs.at(i));
        }
        createdDirs.clear();
    }

    // Removes the directories made for this download that are empty again; the others
    // stay recorded.
    void pruneCreatedDirs()
    {
        for (int i = createdDirs.size() - 1; i >= 0; --i) {
            if (QDir().rmdir(createdDirs.at(i)))
                createdDirs.removeAt(i);
        }
    }

    void discard()
    {
        if (staging) {
            staging->remove();
            staging.reset();
        }
        pruneCreatedDirs();
        createdDirs.clear();
    }

    const bool append;
    const QString fileName;
    const LocalDirSource localDir;
    const SuccessCallback onSuccess;
    const ErrorCallback onError;

    Body body = Body::Undecided;
    std::optional<ClientError> failure;
    std::unique_ptr<QFile> staging;
    qint64 writebackStart = 0; ///< of the staging file: everything before it is on its way to disk
    QString targetPath; ///< the target the temporary was made for
    QStringList createdDirs;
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

QList<Srv::Cmn::FileInfo> listFiles(ClientBase& client, const QUrl& areaUrl)
{
    QNetworkReply* reply = ClientAccess::manager(client).get(ClientAccess::createRequest(client, areaUrl));
    const QPointer<QNetworkReply> watched(reply);
    ClientAccess::waitForReply(client, reply);
    if (!watched)
        throw ClientError(QNetworkReply::OperationCanceledError, QString(), QString());
    const QList<Srv::Cmn::FileInfo> files = readFileList(reply->readAll());
    reply->deleteLater();
    return files;
}

void downloadToFile(ClientBase& client, const FileArea& area, const QString& fileName,
                    std::optional<qint64> appendFromByte, const SuccessCallback& onSuccess,
                    const ErrorCallback& onError, const ProgressCallback& onProgress)
{
    if (leavesLocalDir(fileName)) {
        ClientAccess::failLater(client, onError, leavesLocalDirError(QStringLiteral("write"), fileName));
        return;
    }
    QUrl url = area.fileUrl(fileName);
    if (appendFromByte)
        ClientAccess::addQueryParam(url, QStringLiteral("fromByte"), QString::number(*appendFromByte, 10));
    QNetworkReply* reply = ClientAccess::manager(client).get(ClientAccess::createRequest(client, url));
    // Must be set before the request starts for Qt to hold back the socket.
    reply->setReadBufferSize(kReadBufferSize);

    auto writer = std::make_shared<DownloadWriter>(appendFromByte.has_value(), fileName, area.localDir,
                                                   onSuccess, onError);
    const std::weak_ptr<DownloadWriter> weakWriter = writer;
    QObject::connect(reply, &QIODevice::readyRead, reply, [weakWriter, reply] {
        if (const auto w = weakWriter.lock())
            w->dataArrived(*reply);
    });
    if (onProgress)
        QObject::connect(reply, &QNetworkReply::downloadProgress, reply, forwardedProgress(onProgress));
    ClientAccess::handleReplyAsync(
        client, reply, [writer](QNetworkReply& finished) { writer->succeeded(finished); },
        [writer](const ClientError& error) { writer->failed(error); });
}

namespace {

ClientError leavesFileAreaError(const QString& verb, const QString& fileName)
{
    return localError(
        localFailureText(verb, fileName, QStringLiteral("the name leads out of the remote file area")));
}

} // namespace

void downloadToCaller(ClientBase& client, const FileArea& area, const QString& fileName,
                      const SuccessCallback& onSuccess, const ErrorCallback& onError,
                      const ProgressCallback& onProgress)
{
    if (leavesFileArea(fileName)) {
        ClientAccess::failLater(client, onError, leavesFileAreaError(QStringLiteral("download"), fileName));
        return;
    }
    const QUrl url = area.fileUrl(fileName);
    QNetworkReply* reply = ClientAccess::manager(client).get(ClientAccess::createRequest(client, url));
    if (onProgress)
        QObject::connect(reply, &QNetworkReply::downloadProgress, reply, forwardedProgress(onProgress));
    ClientAccess::handleReplyAsync(client, reply, onSuccess, onError);
}

QByteArray downloadToMemory(ClientBase& client, const FileArea& area, const QString& fileName)
{
    if (leavesFileArea(fileName))
        throw leavesFileAreaError(QStringLiteral("download"), fileName);
    const QUrl url = area.fileUrl(fileName);
    QNetworkReply* reply = ClientAccess::manager(client).get(ClientAccess::createRequest(client, url));
    const QPointer<QNetworkReply> watched(reply);
    ClientAccess::waitForReply(client, reply);
    if (!watched)
        throw ClientError(QNetworkReply::OperationCanceledError, QString(), QString());
    reply->deleteLater();
    return reply->readAll();
}

void uploadFile(ClientBase& client, const FileArea& area, const QString& fileName,
                const SuccessCallback& onSuccess, const ErrorCallback& onError,
                const ProgressCallback& onProgress)
{
    if (leavesLocalDir(fileName)) {
        ClientAccess::failLater(client, onError, leavesLocalDirError(QStringLiteral("read"), fileName));
        return;
    }
    const QString localPath = QDir::toNativeSeparators(area.localDir().value_or(QString()) + fileName);
    auto file = std::make_unique<QFile>(localPath);
    if (!file->open(QIODevice::ReadOnly)) {
        ClientAccess::failLater(client, onError, localError(localFailureText(QStringLiteral("read"), localPath,
                                                                             file->errorString())));
        return;
    }

    auto body = std::make_unique<QHttpMultiPart>(QHttpMultiPart::FormDataType);
    QHttpPart part;
    part.setHeader(QNetworkRequest::ContentDispositionHeader, formDataDisposition(QFileInfo(fileName).fileName()));
    // Read from the device as the request goes out, never loaded whole.
    part.setBodyDevice(file.get());
    const QPointer<QFile> bodyFile(file.get());
    file.release()->setParent(body.get());
    body->append(part);

    const QString directoryPart = fileBasePath(fileName);
    const QUrl url = area.fileUrl(directoryPart.isEmpty() ? fileName : directoryPart);
    QNetworkReply* reply = ClientAccess::manager(client).put(ClientAccess::createRequest(client, url), body.get());
    // The body goes with the reply whatever happens; the callables release it earlier.
    const QPointer<QHttpMultiPart> watchedBody(body.get());
    body.release()->setParent(reply);
    if (onProgress)
        QObject::connect(reply, &QNetworkReply::uploadProgress, reply, forwardedProgress(onProgress));

    ClientAccess::handleReplyAsync(
        client, reply,
        [watchedBody, onSuccess](QNetworkReply& finished) {
            // The whole body has gone out: release it and close the local file.
            delete watchedBody.data();
            if (onSuccess)
                onSuccess(finished);
        },
        [bodyFile, onError](const ClientError& error) {
            // The network layer may still hold the body until the reply is released; the
            // local file is closed now so that the caller can move or remove it.
            if (bodyFile)
                bodyFile->close();
            if (onError)
                onError(error);
        });
}

void deleteFile(ClientBase& client, const FileArea& area, const QString& fileName,
                const SuccessCallback& onSuccess, const ErrorCallback& onError)
{
    if (leavesFileArea(fileName)) {
        ClientAccess::failLater(client, onError, leavesFileAreaError(QStringLiteral("delete"), fileName));
        return;
    }
    clearArea(client, area.fileUrl(fileName), onSuccess, onError);
}

void clearArea(ClientBase& client, const QUrl& areaUrl, const SuccessCallback& onSuccess,
               const ErrorCallback& onError)
{
    QNetworkReply* reply =
        ClientAccess::manager(client).deleteResource(ClientAccess::createRequest(client, areaUrl));
    ClientAccess::handleReplyAsync(client, reply, onSuccess, onError);
}

} // namespace Detail
} // namespace Cli
} // namespace Srv

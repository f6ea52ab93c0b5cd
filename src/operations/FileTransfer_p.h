#pragma once

// Internal: the file operations of a client with a file area, written once for both
// layouts. A layout supplies the URL of a remote name and a way to read its current
// local directory (FileArea); the operations send the requests through the client's
// request runner and hand every blocking file-system call of a download to the disk
// strand.

#include <client/Callbacks.h>
#include <client/ClientBase.h>
#include <common/FileInfo.h>

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QUrl>

#include <functional>
#include <optional>

class QObject;

namespace Srv {
namespace Cli {
namespace Detail {

/// Reads a client's local directory when asked; std::nullopt once the client is gone.
using LocalDirSource = std::function<std::optional<QString>()>;

/// What differs between the layouts for the file operations.
struct FileArea
{
    /// The full URL of a remote name, "base64" item included (composeFileUrl()). Called
    /// only while the operation's call runs.
    std::function<QUrl(const QString& fileName)> fileUrl;
    /// The client's current local directory. Uploads read it during the call; writing
    /// downloads read it when the body starts to arrive and when the reply has finished.
    LocalDirSource localDir;
};

/// A LocalDirSource that reads \a *localDir while \a owner exists. \a localDir must be a
/// member of \a owner. Never read while \a owner is being destroyed: the writers read it
/// only when data arrives or a reply succeeds, and destruction aborts the replies first.
LocalDirSource watchedLocalDir(const QObject* owner, const QString* localDir);

/// Synchronous GET on \a areaUrl; the entries of the file-list reply (readFileList()).
/// Throws ClientError, also for a successful reply whose body is not empty and no JSON
/// object (UnknownContentError, the status, the body as description).
QList<Srv::Cmn::FileInfo> listFiles(ClientBase& client, const QUrl& areaUrl);
/// Asynchronous GET on \a areaUrl: \a onFiles gets the entries; a failure, or a
/// non-empty body that is no file list, goes to \a onError.
RequestHandle listFilesAsync(ClientBase& client, const QUrl& areaUrl, const FileListCallback& onFiles,
                             const ErrorCallback& onError);

/// Asynchronous GET of \a fileName, written under the local directory: replaced whole,
/// or, with \a appendFromByte, fetched with the query item "fromByte" and appended to
/// the local file. The body streams into a temporary next to the target; it is put in
/// place (one rename, or an append) when the reply has finished, under the local
/// directory as it stands then, and then \a onSuccess runs with the reply, its body
/// consumed. Any failure, remote or local, leaves the local file as it was, removes the
/// temporary and the directories made for it, and calls \a onError once. Local failures
/// carry QNetworkReply::UnknownContentError, an empty message() and a description()
/// naming the path and the reason. A name that leads out of the local directory, or
/// holds a NUL or a "." segment, sends nothing and fails from the event loop. \a onProgress (may be empty) gets the body's
/// bytes received so far and the total (-1 when unknown).
RequestHandle downloadToFile(ClientBase& client, const FileArea& area, const QString& fileName,
                    std::optional<qint64> appendFromByte, const SuccessCallback& onSuccess,
                    const ErrorCallback& onError, const ProgressCallback& onProgress);

/// Asynchronous continuation of the local file localDir + \a fileName, whose first
/// \a localSize bytes are there and end with \a overlap (at most kOverlapBytes; all of
/// them when the file is smaller): asks from localSize - overlap.size(), compares the
/// overlap and appends what follows it, as downloadToFile() appends. When the answer is no
/// continuation (the overlap differs, the service names another version, or the body
/// ends within the overlap), the local file stays as it was and \a onRefuted runs instead
/// of either other callable. A resumed attempt proves its own overlap the same way.
RequestHandle continueFile(ClientBase& client, const FileArea& area, const QString& fileName, qint64 localSize,
                           const QByteArray& overlap, const SuccessCallback& onSuccess,
                           const std::function<void()>& onRefuted, const ErrorCallback& onError,
                           const ProgressCallback& onProgress);

/// Asynchronous GET of \a fileName; the callables go to the dispatcher unchanged, the
/// body stays unread for \a onSuccess. A name with a "." or ".." segment sends nothing and
/// fails from the event loop (leavesFileArea(), hasDotSegment()).
RequestHandle downloadToCaller(ClientBase& client, const FileArea& area, const QString& fileName,
                      const SuccessCallback& onSuccess, const ErrorCallback& onError,
                      const ProgressCallback& onProgress);

/// Synchronous GET of \a fileName; the body. Throws ClientError, also (without sending
/// anything) for a name with a "." or ".." segment.
QByteArray downloadToMemory(ClientBase& client, const FileArea& area, const QString& fileName);

/// Asynchronous PUT of the local file localDir + \a fileName as a multipart/form-data body
/// with one part named after the file's base name (formDataDisposition()), streamed from
/// the file by the transfer thread. It goes to the URL of the name's directory part, or of
/// the name itself when it has none. The local file is closed before either callable runs
/// (after a cancellation, the transfer thread lets go of its descriptor moments later). A name that leads
/// out of the local directory, or a local file that cannot be opened, sends nothing and
/// fails from the event loop (UnknownContentError, empty message(), the path and the
/// reason). \a onProgress (may be empty) gets the request body's bytes sent so far.
RequestHandle uploadFile(ClientBase& client, const FileArea& area, const QString& fileName,
                const SuccessCallback& onSuccess, const ErrorCallback& onError,
                const ProgressCallback& onProgress);

/// Asynchronous DELETE of \a fileName; the callables go to the dispatcher unchanged. A
/// name with a "." or ".." segment sends nothing and fails from the event loop.
RequestHandle deleteFile(ClientBase& client, const FileArea& area, const QString& fileName,
                const SuccessCallback& onSuccess, const ErrorCallback& onError);

/// Asynchronous DELETE on \a areaUrl, the file area itself.
RequestHandle clearArea(ClientBase& client, const QUrl& areaUrl, const SuccessCallback& onSuccess,
               const ErrorCallback& onError);

} // namespace Detail
} // namespace Cli
} // namespace Srv

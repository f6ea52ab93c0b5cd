#pragma once

#include <client/Callbacks.h>
#include <client/FileArea.h>
#include <client/ClientProcessBase.h>
#include <common/FileInfo.h>

#include <QtCore/QByteArray>
#include <QtCore/QList>

namespace Srv {
namespace Cli {


/// Moves files between a local directory and the file area of one hosted process,
/// ".../processes/<id>-<name>/files/".
///
/// Remote names are relative to the file area, with "/" between directories. A name that
/// holds one of % & # = + travels base64-encoded with the query item base64=true; in
/// other names "?" is percent-encoded. The local path of a name is the local directory
/// text followed by the name, so the local directory should end with "/". A name that
/// begins with "/", a backslash or a drive letter with ":", that holds a ".." segment or
/// a NUL character, has no local path: downloads and uploads of it send nothing and fail.
/// A name with a "." or ".." segment between "/" is refused the same way by every file
/// operation (Qt would resolve it before sending: "." alone addresses the whole area);
/// deleteFile("") and clearDir() are the ways to clear the area.
///
/// Failures on the local side (such a name, a local file that cannot be read, a file or
/// directory that cannot be created or written) reach the error callable with
/// error() == QNetworkReply::UnknownContentError, an empty message() and a description()
/// such as "cannot write /data/out/a.txt: Permission denied". Replies never carry that
/// combination: Qt gives UnknownContentError only to answers with an HTTP status.
///
/// The asynchronous operations return at once; later exactly one of the two callables
/// runs, always from the event loop (threads, ownership and the exactly-once rule:
/// \ref client_rules). Progress callables get the bytes of the body moved so far and the
/// total (-1 while unknown); their reports never go backwards. Each returns a
/// RequestHandle that cancels that transfer alone.
/// \code
/// Srv::Cli::FileTransferClient files(address, processId, processName, "/data/run1/", user, password);
/// files.downloadFile("results/out.txt",
///     [](QNetworkReply&) { qInfo() << "written to /data/run1/results/out.txt"; },
///     [](const Srv::Cli::ClientError& e) { qWarning() << e.message() << e.description(); });
/// \endcode
class SRV_CLIENT_EXPORT FileTransferClient : public ClientProcessBase
{
    Q_OBJECT

public:
    /// Default address, no credentials, no transfer timeout, empty process id, name and
    /// local directory.
    FileTransferClient();
    /// Bound to one process; password stored as its MD5 hex digest; transfer timeout
    /// 30000 ms.
    /// \param address where the service lives
    /// \param processId the process's id, as the service gave it
    /// \param processName the name the process was created with
    /// \param localDir the local directory, stored as given; it should end with "/"
    /// \param user user name sent with every request; empty: no credentials
    /// \param password the password, stored only as its digest
    FileTransferClient(const BaseAddress& address, const QString& processId, const QString& processName,
                       const QString& localDir, const QString& user, const QString& password);
    /// The same with the password digest stored as given.
    /// \param address where the service lives
    /// \param processId the process's id, as the service gave it
    /// \param processName the name the process was created with
    /// \param localDir the local directory, stored as given; it should end with "/"
    /// \param user user name sent with every request; empty: no credentials
    /// \param passwordHash the lowercase hex MD5 digest of the password
    FileTransferClient(const BaseAddress& address, const QString& processId, const QString& processName,
                       const QString& localDir, const QString& user, const QByteArray& passwordHash);
    /// The same as the QString overload: \a password is the password's text in UTF-8, so that
    /// a string literal means the plain-text password.
    /// \param address where the service lives
    /// \param processId the process's id, as the service gave it
    /// \param processName the name the process was created with
    /// \param localDir the local directory, stored as given; it should end with "/"
    /// \param user user name sent with every request; empty: no credentials
    /// \param password the password in UTF-8, stored only as its digest
    FileTransferClient(const BaseAddress& address, const QString& processId, const QString& processName,
                       const QString& localDir, const QString& user, const char* password);
    /// Aborts every request in flight: their error callables run, and unfinished downloads
    /// leave nothing behind.
    ~FileTransferClient() override;

    /// Copies address, credentials, TLS settings, process id and name; keeps this client's own local
    /// directory. The transfer timeout becomes 30000 ms.
    /// \param other the client to take them from
    /// \return this client
    FileTransferClient& operator=(const FileTransferClient& other);

    /// Replaces the local directory; downloads still in flight are written under the new one.
    /// \param localDir the local directory, stored as given; it should end with "/"
    void setLocalDir(const QString& localDir);

    /// GET on the file area. Throws ClientError when the request fails, and when a
    /// successful reply's body is not empty and no JSON object (UnknownContentError, the
    /// status, the body as description).
    /// \return one entry per element of the reply's "files" array, in order, duplicates
    ///         kept: "fileName", "cTime", "mTime", "size" (numbers rounded, numeric texts
    ///         read, anything else 0); an empty body is an empty area
    QList<Srv::Cmn::FileInfo> getRemoteFileList();
    /// The same GET, asynchronously. Goes out as a control request, never behind
    /// transfers.
    /// \param onFiles gets the entries
    /// \param onError gets a failure, or a non-empty body that is no file list
    /// \return the handle that aborts the request
    RequestHandle getRemoteFileListAsync(const FileListCallback& onFiles, const ErrorCallback& onError);

    /// GET of \a fileName, written to localDir + \a fileName, replacing any file there in
    /// one rename once the whole body has arrived; missing directories are created. The
    /// body streams to a temporary beside the target (the local directory as it stands
    /// when data starts to arrive) and is put in place under the local directory as it
    /// stands when the reply finishes. On any failure, remote or local, the local file
    /// stays as it was and nothing temporary remains.
    /// \param fileName the remote name, relative to the file area
    /// \param onSuccess runs (if not empty) with the reply, its body already consumed,
    ///        once the file is in place
    /// \param onError runs with any failure
    /// \return the handle that cancels this download alone
    RequestHandle downloadFile(const QString& fileName, const SuccessCallback& onSuccess, const ErrorCallback& onError);
    /// The same, reporting the body's progress.
    /// \param fileName the remote name, relative to the file area
    /// \param onSuccess runs (if not empty) with the reply once the file is in place
    /// \param onError runs with any failure
    /// \param onProgress gets the bytes received so far and the total
    /// \return the handle that cancels this download alone
    RequestHandle downloadFile(const QString& fileName, const SuccessCallback& onSuccess, const ErrorCallback& onError,
                      const ProgressCallback& onProgress);

    /// GET of \a fileName with the query item fromByte=\a fromByte (after base64=true when
    /// present); the bytes received are appended to localDir + \a fileName, which is
    /// created when missing. Otherwise as downloadFile(): the local file changes only once
    /// the whole body has arrived, and on failure it stays exactly as it was. Asking from
    /// the local file's size follows a file that grows on the service.
    /// \param fileName the remote name, relative to the file area
    /// \param fromByte the offset of the first byte wanted, sent as given
    /// \param onSuccess runs (if not empty) with the reply once the bytes are appended
    /// \param onError runs with any failure
    /// \return the handle that cancels this download alone
    RequestHandle downloadPartialFile(const QString& fileName, qint64 fromByte, const SuccessCallback& onSuccess,
                             const ErrorCallback& onError);
    /// The same, reporting the body's progress.
    /// \param fileName the remote name, relative to the file area
    /// \param fromByte the offset of the first byte wanted, sent as given
    /// \param onSuccess runs (if not empty) with the reply once the bytes are appended
    /// \param onError runs with any failure
    /// \param onProgress gets the bytes received so far and the total
    /// \return the handle that cancels this download alone
    RequestHandle downloadPartialFile(const QString& fileName, qint64 fromByte, const SuccessCallback& onSuccess,
                             const ErrorCallback& onError, const ProgressCallback& onProgress);

    /// GET of \a fileName without touching the disk. Qt holds the whole body in the reply
    /// until \a onSuccess runs, so memory grows with the body and the transfer is slower
    /// than a streamed one; for large bodies prefer downloadFileNoWriteSync(), which
    /// streams into one buffer, or downloadFile().
    /// \param fileName the remote name, relative to the file area
    /// \param onSuccess gets the reply with its body unread; when empty, a successful
    ///        reply goes to \a onError with the code NoError
    /// \param onError runs with any failure
    /// \return the handle that cancels this download alone
    RequestHandle downloadFileNoWrite(const QString& fileName, const SuccessCallback& onSuccess,
                             const ErrorCallback& onError);
    /// The same, reporting the body's progress.
    /// \param fileName the remote name, relative to the file area
    /// \param onSuccess gets the reply with its body unread; when empty, a successful
    ///        reply goes to \a onError with the code NoError
    /// \param onError runs with any failure
    /// \param onProgress gets the bytes received so far and the total
    /// \return the handle that cancels this download alone
    RequestHandle downloadFileNoWrite(const QString& fileName, const SuccessCallback& onSuccess,
                             const ErrorCallback& onError, const ProgressCallback& onProgress);

    /// Synchronous GET of \a fileName. The body is moved out of the reply into one buffer
    /// while it arrives (sized to the announced Content-Length when there is one), so
    /// memory stays about the body's size. Throws ClientError: on an error answer (its
    /// body is the description()), a body shorter than announced, or cancellation.
    /// \param fileName the remote name, relative to the file area
    /// \return the body
    QByteArray downloadFileNoWriteSync(const QString& fileName);

    /// PUT of the local file localDir + \a fileName as a multipart/form-data body with one
    /// part, Content-Disposition form-data; name="<base name>" (", CR and LF in it encoded
    /// as %22, %0D, %0A), no filename parameter, the file's bytes streamed from disk. It
    /// goes to the URL of the name's directory part ("results/" for "results/out.txt"),
    /// or of the name itself when it has none. The local directory is read now. The local
    /// file is closed before either callable runs. A local file that cannot be opened
    /// sends nothing and reaches \a onError.
    /// \param fileName the name, relative to the local directory and to the file area
    /// \param onSuccess runs with the reply once the service has answered
    /// \param onError runs with any failure
    /// \return the handle that cancels this upload alone
    RequestHandle uploadFile(const QString& fileName, const SuccessCallback& onSuccess, const ErrorCallback& onError);
    /// The same, reporting the request body's progress.
    /// \param fileName the name, relative to the local directory and to the file area
    /// \param onSuccess runs with the reply once the service has answered
    /// \param onError runs with any failure
    /// \param onProgress gets the bytes sent so far and the total
    /// \return the handle that cancels this upload alone
    RequestHandle uploadFile(const QString& fileName, const SuccessCallback& onSuccess, const ErrorCallback& onError,
                    const ProgressCallback& onProgress);

    /// DELETE of \a fileName.
    /// \param fileName the remote name, relative to the file area
    /// \param onSuccess gets the reply with its body unread
    /// \param onError runs with any failure
    /// \return the handle that cancels the request
    RequestHandle deleteFile(const QString& fileName, const SuccessCallback& onSuccess, const ErrorCallback& onError);
    /// DELETE on the file area itself (its URL ends in "files/"), clearing it.
    /// \param onSuccess gets the reply with its body unread
    /// \param onError runs with any failure
    /// \return the handle that cancels the request
    RequestHandle clearDir(const SuccessCallback& onSuccess, const ErrorCallback& onError);

    /// \return the local directory, as given to the constructor or setLocalDir()
    QString localDir() const;
    /// \return the URL of the file area, the one its listing asks (".../files/")
    QUrl fileAreaUrl() const;
    /// The URL of \a fileName under the file area, as the file operations send it.
    /// \param fileName the remote name, relative to the file area
    /// \return the URL (see createUrl())
    QUrl fileUrl(const QString& fileName) const;
    /// The file area of this client's process as a FileArea handle, for the layout-neutral
    /// calls and the watchers built on them: its operations go through this client's
    /// requests (its credentials, TLS settings, timeout, retry policy and bulk-transfer
    /// limit), are children of this client, and are failed by cancelAllRequests() like
    /// every request of the client; once the client is gone they fail with
    /// ClientError::Kind::Cancelled. Its URLs are fileAreaUrl() and fileUrl(); its
    /// service() is null.
    /// \return the handle; it does not keep the client alive
    FileArea fileArea() const;

protected:
    /// The URL of \a fileName under the file area: the name base64-encoded with the query
    /// item base64=true when it holds one of % & # = +, otherwise verbatim with "?"
    /// percent-encoded.
    /// \param fileName the remote name; the empty name gives the file area itself
    /// \return the URL
    QUrl createUrl(const QString& fileName) const override;

private:
    /// The process prefix followed by "files", and "/" when \a withTrailingSlash is set.
    QString getRemoteBase(bool withTrailingSlash) const override;
    /// The directory part of \a fileName: up to and including its last "/", or empty.
    static QString getFileBasePath(const QString& fileName);

    QString localDirPath;
};

} // namespace Cli
} // namespace Srv

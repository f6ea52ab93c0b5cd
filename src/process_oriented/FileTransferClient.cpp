/*
 * Offers listing, download, upload, deletion and clearing for the file area of one process. No
 * transfer logic lives here: the operations pass their arguments to the LayoutFiles object
 * obtained for this client, and the asynchronous ones return a RequestHandle and report through
 * callbacks. File URLs go through composeFileUrl to the parent's createUrl, while getRemoteBase
 * extends the process path with the file area. The destructor has to end running requests before
 * the fields of this class go away.
 */
#include <client/FileTransferClient.h>

#include "frame/RequestRunner_p.h"
#include "operations/FileNames_p.h"
#include "operations/FileTransfer_p.h"
#include "operations/LayoutFiles_p.h"
#include "process_oriented/ProcessRoutes_p.h"

namespace Srv {
namespace Cli {

FileTransferClient::FileTransferClient() = default;

// The local directory is stored as given; it is neither checked nor created here.
FileTransferClient::FileTransferClient(const BaseAddress& address, const QString& processId,
                                       const QString& processName, const QString& localDir,
                                       const QString& user, const QString& password)
    : ClientProcessBase(address, processId, processName, user, password), localDirPath(localDir)
{
}

// Decodes the text as UTF-8 and delegates to the QString constructor, so that a literal counts as
// the password and cannot end up in the QByteArray overload, which expects a hash.
FileTransferClient::FileTransferClient(const BaseAddress& address, const QString& processId,
                                       const QString& processName, const QString& localDir,
                                       const QString& user, const char* password)
    : FileTransferClient(address, processId, processName, localDir, user, QString::fromUtf8(password))
{
}

FileTransferClient::FileTransferClient(const BaseAddress& address, const QString& processId,
                                       const QString& processName, const QString& localDir,
                                       const QString& user, const QByteArray& passwordHash)
    : ClientProcessBase(address, processId, processName, user, passwordHash), localDirPath(localDir)
{
}

// Fields of this class are destroyed right after this body and before the base classes, so a
// shutdown left to a base destructor would come too late for localDirPath.
FileTransferClient::~FileTransferClient()
{
    // While localDirPath still exists: nothing that runs on cancellation may find it gone.
    Detail::RequestRunner::of(*this).shutDown();
}

FileTransferClient& FileTransferClient::operator=(const FileTransferClient& other)
{
    ClientProcessBase::operator=(other);
    return *this;
}

// Replaces the stored path only; files in the previous directory stay where they are.
void FileTransferClient::setLocalDir(const QString& newLocalDir)
{
    localDirPath = newLocalDir;
}

QList<Srv::Cmn::FileInfo> FileTransferClient::getRemoteFileList()
{
    return Detail::LayoutFiles::of(*this).list();
}

RequestHandle FileTransferClient::getRemoteFileListAsync(const FileListCallback& onFiles, const ErrorCallback& onError)
{
    return Detail::LayoutFiles::of(*this).listAsync(onFiles, onError);
}

RequestHandle FileTransferClient::downloadFile(const QString& fileName, const SuccessCallback& onSuccess,
                                  const ErrorCallback& onError)
{
    // An empty progress callback stands for no progress reports, so both overloads share one path.
    return downloadFile(fileName, onSuccess, onError, ProgressCallback());
}

RequestHandle FileTransferClient::downloadFile(const QString& fileName, const SuccessCallback& onSuccess,
                                  const ErrorCallback& onError, const ProgressCallback& onProgress)
{
    // std::nullopt says that no start offset was given. downloadPartialFile passes its number even
    // when it is 0, so download() can tell the two calls apart.
    return Detail::LayoutFiles::of(*this).download(fileName, std::nullopt, onSuccess, onError, onProgress);
}

RequestHandle FileTransferClient::downloadPartialFile(const QString& fileName, qint64 fromByte,
                                         const SuccessCallback& onSuccess, const ErrorCallback& onError)
{
    return downloadPartialFile(fileName, fromByte, onSuccess, onError, ProgressCallback());
}

RequestHandle FileTransferClient::downloadPartialFile(const QString& fileName, qint64 fromByte,
                                         const SuccessCallback& onSuccess, const ErrorCallback& onError,
                                         const ProgressCallback& onProgress)
{
    return Detail::LayoutFiles::of(*this).download(fileName, fromByte, onSuccess, onError, onProgress);
}

RequestHandle FileTransferClient::downloadFileNoWrite(const QString& fileName, const SuccessCallback& onSuccess,
                                         const ErrorCallback& onError)
{
    return downloadFileNoWrite(fileName, onSuccess, onError, ProgressCallback());
}

RequestHandle FileTransferClient::downloadFileNoWrite(const QString& fileName, const SuccessCallback& onSuccess,
                                         const ErrorCallback& onError, const ProgressCallback& onProgress)
{
    return Detail::LayoutFiles::of(*this).downloadNoWrite(fileName, onSuccess, onError, onProgress);
}

// The bytes come back as the return value, so there is no handle and no callback for progress or
// errors, unlike in downloadFileNoWrite.
QByteArray FileTransferClient::downloadFileNoWriteSync(const QString& fileName)
{
    return Detail::LayoutFiles::of(*this).downloadNoWriteSync(fileName);
}

RequestHandle FileTransferClient::uploadFile(const QString& fileName, const SuccessCallback& onSuccess,
                                const ErrorCallback& onError)
{
    return uploadFile(fileName, onSuccess, onError, ProgressCallback());
}

RequestHandle FileTransferClient::uploadFile(const QString& fileName, const SuccessCallback& onSuccess,
                                const ErrorCallback& onError, const ProgressCallback& onProgress)
{
    return Detail::LayoutFiles::of(*this).upload(fileName, onSuccess, onError, onProgress);
}

RequestHandle FileTransferClient::deleteFile(const QString& fileName, const SuccessCallback& onSuccess,
                                const ErrorCallback& onError)
{
    return Detail::LayoutFiles::of(*this).remove(fileName, onSuccess, onError);
}

// Unlike deleteFile, this has no file name to narrow it down, and nothing here asks for
// confirmation.
RequestHandle FileTransferClient::clearDir(const SuccessCallback& onSuccess, const ErrorCallback& onError)
{
    return Detail::LayoutFiles::of(*this).clear(onSuccess, onError);
}

QString FileTransferClient::localDir() const
{
    return localDirPath;
}

QUrl FileTransferClient::fileAreaUrl() const
{
    // An empty name takes the same way as a real one, so the area URL and the file URLs are built
    // by one routine.
    return createUrl(QString());
}

QUrl FileTransferClient::fileUrl(const QString& fileName) const
{
    return createUrl(fileName);
}

// composeFileUrl works out the path text for the name and gets the URL from the lambda. The
// qualified call matters: a plain createUrl inside the lambda would name this method again and
// restart the composition instead of reaching the parent class.
QUrl FileTransferClient::createUrl(const QString& fileName) const
{
    return Detail::composeFileUrl(fileName,
                                  [this](const QString& pathText) { return ClientProcessBase::createUrl(pathText); });
}

QString FileTransferClient::getRemoteBase(bool withTrailingSlash) const
{
    // The qualified call reaches the parent's version instead of this method, and true makes the
    // process path end in a slash. With the flag set the result is process path, slash, file area,
    // slash; without it the last slash is left off.
    QString prefix = ClientProcessBase::getRemoteBase(true) + Detail::ProcessRoutes::fileArea();
    if (withTrailingSlash)
        prefix += QLatin1Char('/');
    return prefix;
}

QString FileTransferClient::getFileBasePath(const QString& fileName)
{
    return Detail::fileBasePath(fileName);
}

} // namespace Cli
} // namespace Srv

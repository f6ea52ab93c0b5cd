/*
 * Forwards each file operation of a layout client to the shared transfer functions, adding the
 * client and the right address. Listing and clearing act on the whole area through areaUrl, while
 * operations on a single file pass area, which derives the file's URL and local directory from
 * callables. The object keeps a reference to the client, so the client must exist whenever one of
 * these methods is called.
 */
#include "operations/LayoutFiles_p.h"

#include <utility>

namespace Srv {
namespace Cli {
namespace Detail {

// The area takes the URL source first and the directory source second, the reverse of the
// parameter order here.
LayoutFiles::LayoutFiles(ClientBase& client, LocalDirSource localDir, std::function<QUrl(const QString&)> fileUrl,
                         QUrl areaUrl)
    : client(client), area{std::move(fileUrl), std::move(localDir)}, areaUrl(std::move(areaUrl))
{
}

QList<Srv::Cmn::FileInfo> LayoutFiles::list() const
{
    return listFiles(client, areaUrl);
}

RequestHandle LayoutFiles::listAsync(const FileListCallback& onFiles, const ErrorCallback& onError) const
{
    return listFilesAsync(client, areaUrl, onFiles, onError);
}

RequestHandle LayoutFiles::download(const QString& fileName, std::optional<qint64> fromByte,
                                    const SuccessCallback& onSuccess, const ErrorCallback& onError,
                                    const ProgressCallback& onProgress) const
{
    // An unset fromByte is passed on as such, which keeps a full download distinct from one that
    // continues at an offset.
    return downloadToFile(client, area, fileName, fromByte, onSuccess, onError, onProgress);
}

RequestHandle LayoutFiles::downloadNoWrite(const QString& fileName, const SuccessCallback& onSuccess,
                                           const ErrorCallback& onError, const ProgressCallback& onProgress) const
{
    return downloadToCaller(client, area, fileName, onSuccess, onError, onProgress);
}

QByteArray LayoutFiles::downloadNoWriteSync(const QString& fileName) const
{
    return downloadToMemory(client, area, fileName);
}

RequestHandle LayoutFiles::upload(const QString& fileName, const SuccessCallback& onSuccess,
                                  const ErrorCallback& onError, const ProgressCallback& onProgress) const
{
    return uploadFile(client, area, fileName, onSuccess, onError, onProgress);
}

RequestHandle LayoutFiles::remove(const QString& fileName, const SuccessCallback& onSuccess,
                                  const ErrorCallback& onError) const
{
    return deleteFile(client, area, fileName, onSuccess, onError);
}

RequestHandle LayoutFiles::clear(const SuccessCallback& onSuccess, const ErrorCallback& onError) const
{
    return clearArea(client, areaUrl, onSuccess, onError);
}

} // namespace Detail
} // namespace Cli
} // namespace Srv

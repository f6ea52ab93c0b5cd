#pragma once

// Internal: the file calls of the two layout clients, FileTransferClient and ClientV2,
// written once. The two differ only in the URLs of their file area; both keep a local
// directory of their own.

#include "operations/FileTransfer_p.h"

#include <client/Callbacks.h>
#include <client/ClientBase.h>
#include <client/RequestHandle.h>
#include <common/FileInfo.h>

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/QUrl>

#include <functional>
#include <optional>

namespace Srv {
namespace Cli {
namespace Detail {

/// The file area of a layout client: \a client sends, \a localDir reads the local
/// directory when it is needed, \a fileUrl gives a file's URL and \a areaUrl the area's.
/// Made for one call; it holds nothing of its own.
class LayoutFiles
{
public:
    LayoutFiles(ClientBase& client, LocalDirSource localDir, std::function<QUrl(const QString&)> fileUrl,
                QUrl areaUrl);
    /// The file area of \a client, a FileTransferClient or a ClientV2, by its own
    /// localDir(), fileUrl() and fileAreaUrl(); nothing is read once it is gone.
    template <typename Client>
    static LayoutFiles of(Client& client)
    {
        const QPointer<Client> watched(&client);
        return LayoutFiles(
            client,
            [watched]() -> std::optional<QString> {
                if (!watched)
                    return std::nullopt;
                return watched->localDir();
            },
            [watched](const QString& name) { return watched ? watched->fileUrl(name) : QUrl(); },
            client.fileAreaUrl());
    }

    QList<Srv::Cmn::FileInfo> list() const;
    RequestHandle listAsync(const FileListCallback& onFiles, const ErrorCallback& onError) const;
    /// Replaces the local file whole, or with \a fromByte appends the rest to it.
    RequestHandle download(const QString& fileName, std::optional<qint64> fromByte, const SuccessCallback& onSuccess,
                           const ErrorCallback& onError, const ProgressCallback& onProgress) const;
    RequestHandle downloadNoWrite(const QString& fileName, const SuccessCallback& onSuccess,
                                  const ErrorCallback& onError, const ProgressCallback& onProgress) const;
    QByteArray downloadNoWriteSync(const QString& fileName) const;
    RequestHandle upload(const QString& fileName, const SuccessCallback& onSuccess, const ErrorCallback& onError,
                         const ProgressCallback& onProgress) const;
    RequestHandle remove(const QString& fileName, const SuccessCallback& onSuccess,
                         const ErrorCallback& onError) const;
    RequestHandle clear(const SuccessCallback& onSuccess, const ErrorCallback& onError) const;

private:
    ClientBase& client;
    FileArea area;
    QUrl areaUrl;
};

} // namespace Detail
} // namespace Cli
} // namespace Srv

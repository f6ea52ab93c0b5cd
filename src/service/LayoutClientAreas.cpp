// The file areas the layout clients hand out: handles of this layer whose operations go
// through the client's own requests.

#include <client/ClientV2.h>
#include <client/FileTransferClient.h>

#include "service/Service_p.h"

#include <QtCore/QPointer>

namespace Srv {
namespace Cli {

namespace {

template <typename Client>
FileArea fileAreaOf(const Client& client)
{
    const QPointer<Client> c(const_cast<Client*>(&client));
    return Detail::OperationAccess::clientFileArea(
        *c, [c] { return c ? c->fileAreaUrl() : QUrl(); },
        [c](const QString& name) { return c ? c->fileUrl(name) : QUrl(); });
}

} // namespace

FileArea FileTransferClient::fileArea() const
{
    return fileAreaOf(*this);
}

FileArea ClientV2::fileArea() const
{
    return fileAreaOf(*this);
}

} // namespace Cli
} // namespace Srv

#include "operations/SyncRequests_p.h"

#include "frame/ControlRequests_p.h"

#include <QtCore/QJsonDocument>

namespace Srv {
namespace Cli {
namespace Detail {

// The requests are built as their asynchronous twins build them (ControlRequests_p.h).

QByteArray getSync(ClientBase& client, const QString& path)
{
    return runControl(client, sendGet(controlRequest(client, path)));
}

QByteArray postJsonSync(ClientBase& client, const QString& path, const QJsonObject& body)
{
    return runControl(client, sendPostJson(controlRequest(client, path), QJsonDocument(body).toJson()));
}

void deleteSync(ClientBase& client, const QString& path)
{
    runControl(client, sendDelete(controlRequest(client, path)));
}

} // namespace Detail
} // namespace Cli
} // namespace Srv

#include "general/SyncRequests_p.h"

#include "frame/ClientAccess_p.h"

#include <QtCore/QJsonDocument>
#include <QtNetwork/QNetworkReply>

namespace Srv {
namespace Cli {
namespace Detail {

namespace {

QByteArray readAndRelease(QNetworkReply* reply)
{
    const QByteArray body = reply->readAll();
    reply->deleteLater();
    return body;
}

} // namespace

QByteArray getSync(ClientBase& client, const QString& path)
{
    const QNetworkRequest request = ClientAccess::createRequest(client, ClientAccess::createUrl(client, path));
    QNetworkReply* reply = ClientAccess::manager(client).get(request);
    ClientAccess::waitForReply(client, reply);
    return readAndRelease(reply);
}

QByteArray postJsonSync(ClientBase& client, const QString& path, const QJsonObject& body)
{
    QNetworkRequest request = ClientAccess::createRequest(client, ClientAccess::createUrl(client, path));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    QNetworkReply* reply = ClientAccess::manager(client).post(request, QJsonDocument(body).toJson());
    ClientAccess::waitForReply(client, reply);
    return readAndRelease(reply);
}

void deleteSync(ClientBase& client, const QString& path)
{
    const QNetworkRequest request = ClientAccess::createRequest(client, ClientAccess::createUrl(client, path));
    QNetworkReply* reply = ClientAccess::manager(client).deleteResource(request);
    ClientAccess::waitForReply(client, reply);
    reply->deleteLater();
}

} // namespace Detail
} // namespace Cli
} // namespace Srv

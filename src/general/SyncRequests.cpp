/*
 * Sends one blocking GET, POST or DELETE through the client's RequestRunner, on the control lane.
 * Each function builds the request from the path first, then hands the runner a callable that
 * issues it on the network manager it is given.
 */
#include "general/SyncRequests_p.h"

#include "frame/RequestRunner_p.h"

#include <QtCore/QJsonDocument>
#include <QtNetwork/QNetworkReply>

namespace Srv {
namespace Cli {
namespace Detail {

// Only this function passes Repeat::Safe, since a GET changes nothing on the service; a repeated
// POST could create a second resource.
QByteArray getSync(ClientBase& client, const QString& path)
{
    RequestRunner& runner = RequestRunner::of(client);
    const QNetworkRequest request = runner.request(runner.url(path));
    return runner.run(Lane::Control, [request](QNetworkAccessManager& manager) { return manager.get(request); },
                      Repeat::Safe);
}

QByteArray postJsonSync(ClientBase& client, const QString& path, const QJsonObject& body)
{
    RequestRunner& runner = RequestRunner::of(client);
    QNetworkRequest request = runner.request(runner.url(path));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    const QByteArray json = QJsonDocument(body).toJson();
    return runner.run(Lane::Control,
                      [request, json](QNetworkAccessManager& manager) { return manager.post(request, json); });
}

// The body of the answer is dropped, so a caller learns of a failure only through an exception.
void deleteSync(ClientBase& client, const QString& path)
{
    RequestRunner& runner = RequestRunner::of(client);
    const QNetworkRequest request = runner.request(runner.url(path));
    runner.run(Lane::Control, [request](QNetworkAccessManager& manager) { return manager.deleteResource(request); });
}

} // namespace Detail
} // namespace Cli
} // namespace Srv

/*
 * Sends the small requests that read, start and stop one job, and turns the status reply into a
 * RemoteJobStatus. All three operations build a high-priority request for the caller's job URL and
 * hand a lambda to the client's RequestRunner on the control lane, which supplies the network
 * manager. Reading the status turns a ClientError into a status value, while starting and stopping
 * let it reach the caller.
 */
#include "process/JobControl_p.h"

#include "frame/RequestRunner_p.h"
#include "frame/UrlQuery_p.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QPointer>
#include <QtNetwork/QNetworkReply>

namespace Srv {
namespace Cli {
namespace Detail {

using Srv::Cmn::RemoteJobStatus;

namespace {

// Job control requests are small and often polled while the same client moves large
// files: Qt then serves them before the transfers waiting for one of its connections.
QNetworkRequest controlRequest(ClientBase& client, const QUrl& jobUrl)
{
    QNetworkRequest request = RequestRunner::of(client).request(jobUrl);
    request.setPriority(QNetworkRequest::HighPriority);
    return request;
}

} // namespace

RemoteJobStatus readJobStatus(const QByteArray& body)
{
    const QJsonObject reply = QJsonDocument::fromJson(body).object();
    // The fallback applies when the key is absent and also when its value is not a string:
    // {"runningStatus": 3} gives NotRunning with NoError.
    const QString errorText = reply.value(QLatin1String("errorStatus")).toString(QStringLiteral("NoError"));
    const QString runningText =
        reply.value(QLatin1String("runningStatus")).toString(QStringLiteral("NotRunning"));
    RemoteJobStatus status(runningText, errorText);
    status.procState = reply.value(QLatin1String("ProcState")).toObject();
    return status;
}

RemoteJobStatus queryJobStatus(ClientBase& client, QUrl jobUrl, bool useTempAnaState)
{
    if (useTempAnaState)
        addQueryParam(jobUrl, QStringLiteral("useTempAnaState"), QStringLiteral("yes"));
    const QNetworkRequest request = controlRequest(client, jobUrl);
    QByteArray body;
    try {
        body = RequestRunner::of(client).run(
            Lane::Control, [request](QNetworkAccessManager& manager) { return manager.get(request); }, Repeat::Safe);
    } catch (const ClientError&) {
        return RemoteJobStatus(RemoteJobStatus::NotRunning, RemoteJobStatus::RequestFailed);
    }
    // Only the local body is used from here on, since the client may have been destroyed while
    // run() waited.
    return readJobStatus(body);
}

void startJob(ClientBase& client, const QUrl& jobUrl)
{
    QNetworkRequest request = controlRequest(client, jobUrl);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    // A null document serialises to an empty byte array, not to {}.
    const QByteArray body = QJsonDocument().toJson();
    RequestRunner::of(client).run(Lane::Control,
                                  [request, body](QNetworkAccessManager& manager) { return manager.post(request, body); });
}

void stopJob(ClientBase& client, QUrl jobUrl, bool force)
{
    // jobUrl is this function's own copy, so the added parameter does not reach the caller's URL.
    if (force)
        addQueryParam(jobUrl, QStringLiteral("force"), QStringLiteral("true"));
    const QNetworkRequest request = controlRequest(client, jobUrl);
    RequestRunner::of(client).run(Lane::Control,
                                  [request](QNetworkAccessManager& manager) { return manager.deleteResource(request); });
}

} // namespace Detail
} // namespace Cli
} // namespace Srv

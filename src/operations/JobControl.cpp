#include "operations/JobControl_p.h"

#include "frame/ControlRequests_p.h"
#include "frame/UrlQuery_p.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

namespace Srv {
namespace Cli {
namespace Detail {

using Srv::Cmn::RemoteJobStatus;

namespace {

// Job control requests are small and often polled while the same client moves large
// files: Qt then serves them before the transfers waiting for one of its connections.
QNetworkRequest jobRequest(const ClientBase& client, const QUrl& jobUrl)
{
    QNetworkRequest request = controlRequest(client, jobUrl);
    request.setPriority(QNetworkRequest::HighPriority);
    return request;
}

// One builder per request, shared by the synchronous and the asynchronous operation.

Outgoing statusRequest(const ClientBase& client, QUrl jobUrl, bool useTempAnaState)
{
    if (useTempAnaState)
        addQueryParam(jobUrl, QStringLiteral("useTempAnaState"), QStringLiteral("yes"));
    // The status is a few dozen bytes, polled often: compressing it costs the service and
    // Qt more than it saves.
    QNetworkRequest request = jobRequest(client, jobUrl);
    requireIdentityEncoding(request);
    return sendGet(request);
}

Outgoing startRequest(const ClientBase& client, const QUrl& jobUrl)
{
    // The serialisation of an empty document: a zero-length body.
    return sendPostJson(jobRequest(client, jobUrl), QJsonDocument().toJson());
}

Outgoing stopRequest(const ClientBase& client, QUrl jobUrl, bool force)
{
    if (force)
        addQueryParam(jobUrl, QStringLiteral("force"), QStringLiteral("true"));
    return sendDelete(jobRequest(client, jobUrl));
}

} // namespace

RemoteJobStatus readJobStatus(const QByteArray& body)
{
    // A body that is there but no JSON object (a proxy's page, a number Qt's parser
    // refuses) says nothing about the job: it must not read as a clean end.
    const QJsonDocument document = QJsonDocument::fromJson(body);
    if (!document.isObject() && !body.trimmed().isEmpty())
        return RemoteJobStatus(RemoteJobStatus::NotRunning, RemoteJobStatus::RequestFailed);
    const QJsonObject reply = document.object();
    const QString errorText = reply.value(QLatin1String("errorStatus")).toString(QStringLiteral("NoError"));
    const QString runningText =
        reply.value(QLatin1String("runningStatus")).toString(QStringLiteral("NotRunning"));
    RemoteJobStatus status(runningText, errorText);
    status.procState = reply.value(QLatin1String("ProcState")).toObject();
    return status;
}

RemoteJobStatus queryJobStatus(ClientBase& client, QUrl jobUrl, bool useTempAnaState)
{
    QByteArray body;
    try {
        body = runControl(client, statusRequest(client, jobUrl, useTempAnaState));
    } catch (const ClientError&) {
        return RemoteJobStatus(RemoteJobStatus::NotRunning, RemoteJobStatus::RequestFailed);
    }
    return readJobStatus(body);
}

void startJob(ClientBase& client, const QUrl& jobUrl)
{
    runControl(client, startRequest(client, jobUrl));
}

void stopJob(ClientBase& client, QUrl jobUrl, bool force)
{
    runControl(client, stopRequest(client, jobUrl, force));
}

RequestHandle queryJobStatusAsync(ClientBase& client, QUrl jobUrl, bool useTempAnaState,
                                  const JobStatusCallback& onStatus, const ErrorCallback& onError)
{
    // Where the synchronous call reads an unreadable body as RequestFailed, the caller
    // learns here why.
    Outgoing request = statusRequest(client, jobUrl, useTempAnaState);
    return RequestRunner::of(client).submit(
        Lane::Control, std::move(request.send),
        [onStatus, onError](QNetworkReply& reply) {
            const QByteArray body = reply.readAll();
            if (!QJsonDocument::fromJson(body).isObject() && !body.trimmed().isEmpty()) {
                if (onError)
                    onError(ClientError(QNetworkReply::UnknownContentError,
                                        reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toString(),
                                        QStringLiteral("the job status is not a JSON object: ")
                                            + QString::fromUtf8(body.left(200))));
                return;
            }
            if (onStatus)
                onStatus(readJobStatus(body));
        },
        onError, request.repeat);
}

RequestHandle startJobAsync(ClientBase& client, const QUrl& jobUrl, const DoneCallback& onStarted,
                            const ErrorCallback& onError)
{
    return submitCommand(client, startRequest(client, jobUrl), onStarted, onError);
}

RequestHandle stopJobAsync(ClientBase& client, QUrl jobUrl, bool force, const DoneCallback& onStopped,
                           const ErrorCallback& onError)
{
    return submitCommand(client, stopRequest(client, jobUrl, force), onStopped, onError);
}

} // namespace Detail
} // namespace Cli
} // namespace Srv

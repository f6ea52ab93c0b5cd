#include "process/JobControl_p.h"

#include "frame/RequestRunner_p.h"
#include "frame/UrlQuery_p.h"

#include <QtCore/QEventLoop>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtNetwork/QNetworkReply>

#include <algorithm>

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
    return readJobStatus(body);
}

void startJob(ClientBase& client, const QUrl& jobUrl)
{
    QNetworkRequest request = controlRequest(client, jobUrl);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    const QByteArray body = QJsonDocument().toJson();
    RequestRunner::of(client).run(Lane::Control,
                                  [request, body](QNetworkAccessManager& manager) { return manager.post(request, body); });
}

void stopJob(ClientBase& client, QUrl jobUrl, bool force)
{
    if (force)
        addQueryParam(jobUrl, QStringLiteral("force"), QStringLiteral("true"));
    const QNetworkRequest request = controlRequest(client, jobUrl);
    RequestRunner::of(client).run(Lane::Control,
                                  [request](QNetworkAccessManager& manager) { return manager.deleteResource(request); });
}

bool pollUntilRunning(ClientBase& client, int milliseconds, const std::function<bool()>& queryRunning)
{
    // Qt refuses negative intervals, which would leave the pause without an end.
    milliseconds = std::max(0, milliseconds);
    const int interval = std::min(50, milliseconds);

    // A handler run during a pause or a query may destroy the client.
    const QPointer<ClientBase> alive(&client);
    bool deadlinePassed = false;
    bool running = false;
    QEventLoop pause;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, &pause, &QEventLoop::quit);
    QObject::connect(&client, &ClientBase::signal_cancelAllRequests, &pause, &QEventLoop::quit);
    QTimer::singleShot(milliseconds, &pause, [&deadlinePassed, &pause] {
        deadlinePassed = true;
        pause.quit();
    });
    ticker.start(interval);
    while (!deadlinePassed) {
        running = queryRunning();
        if (running || !alive)
            break;
        pause.exec(QEventLoop::AllEvents);
        if (!alive)
            break;
    }
    return running;
}

} // namespace Detail
} // namespace Cli
} // namespace Srv

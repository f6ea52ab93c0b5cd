#include "general/ServiceInfo_p.h"

#include "frame/RequestRunner_p.h"
#include "general/SyncRequests_p.h"

#include <QtCore/QEventLoop>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtNetwork/QNetworkReply>

namespace Srv {
namespace Cli {
namespace Detail {

namespace {

QJsonObject hostInfo(const QByteArray& body)
{
    return QJsonDocument::fromJson(body).object().value(QLatin1String("hostInfo")).toObject();
}

QString text(const QJsonObject& object, const char* key)
{
    return object.value(QLatin1String(key)).toString();
}

QJsonArray array(const QJsonObject& object, const char* key)
{
    return object.value(QLatin1String(key)).toArray();
}

} // namespace

QString readServiceVersion(const QByteArray& body)
{
    return text(hostInfo(body), "serviceVersion");
}

QString readOperatingSystem(const QByteArray& body)
{
    return text(hostInfo(body), "operatingSystem");
}

QMap<QString, QString> readProgramsStatus(const QByteArray& body)
{
    QMap<QString, QString> statuses;
    const QJsonArray softwares = array(hostInfo(body), "softwares");
    for (const QJsonValue& softwareValue : softwares) {
        const QJsonObject software = softwareValue.toObject();
        const QJsonArray programs = array(software, "programs");
        for (const QJsonValue& programValue : programs) {
            const QJsonObject program = programValue.toObject();
            const QJsonArray versions = array(program, "versions");
            for (const QJsonValue& versionValue : versions) {
                const QJsonObject version = versionValue.toObject();
                statuses.insert(text(software, "software") + text(program, "name") + text(version, "version"),
                                text(version, "status"));
            }
        }
    }
    return statuses;
}

bool probeService(ClientBase& client, const QString& path)
{
    RequestRunner& runner = RequestRunner::of(client);
    QNetworkRequest request = runner.request(runner.url(path));
    // A service that answers at all is up: any answer below 400 counts.
    acceptAnyAnswer(request);
    try {
        runner.run(Lane::Control, [request](QNetworkAccessManager& manager) { return manager.get(request); },
                   Repeat::Safe);
    } catch (const ClientError&) {
        return false;
    }
    return true;
}

bool pollService(ClientBase& client, const QString& path, int milliseconds)
{
    // A handler run by one of the nested loops may destroy the client.
    const QPointer<ClientBase> alive(&client);
    if (probeService(client, path))
        return true;
    if (!alive)
        return false;

    // Qt refuses timers with a negative interval: the wait would never end.
    milliseconds = qMax(0, milliseconds);
    const int probeInterval = qMin(50, milliseconds);
    bool deadlinePassed = false;
    bool up = false;

    QEventLoop pause;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, &pause, [&pause] { pause.quit(); });
    // Cancellation aborts the probe in flight or cuts the pause short; polling goes on.
    QObject::connect(&client, &ClientBase::signal_cancelAllRequests, &pause, &QEventLoop::quit);
    QTimer::singleShot(milliseconds, &pause, [&pause, &deadlinePassed] {
        deadlinePassed = true;
        pause.quit();
    });
    ticker.start(probeInterval);

    // The deadline is looked at between probes only. Ticks that fall inside a probe are
    // spent there, so the next probe starts at the following tick.
    while (!deadlinePassed) {
        if (probeService(client, path)) {
            up = true;
            break;
        }
        if (!alive)
            return false;
        pause.exec(QEventLoop::ExcludeUserInputEvents);
        if (!alive)
            return false;
    }
    return up;
}

QString getServiceVersion(ClientBase& client, const QString& path)
{
    return readServiceVersion(getSync(client, path));
}

QString getOperatingSystem(ClientBase& client, const QString& path)
{
    QByteArray body;
    try {
        body = getSync(client, path);
    } catch (const ClientError&) {
        return QString();
    }
    return readOperatingSystem(body);
}

QMap<QString, QString> getProgramsStatus(ClientBase& client, const QString& path)
{
    QByteArray body;
    try {
        body = getSync(client, path);
    } catch (const ClientError&) {
        return {};
    }
    return readProgramsStatus(body);
}

} // namespace Detail
} // namespace Cli
} // namespace Srv

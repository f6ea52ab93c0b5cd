/*
 * Asks a service about itself and reads the "hostInfo" object of its reply: version, operating
 * system and installed programs. It also checks whether the service answers, once or repeatedly.
 * The synchronous queries pass the body from getSync to a reader, while the asynchronous ones give
 * the same reader to submitRead. The status map is derived from the program list, so both come
 * from a single walk over the reply.
 */
#include "operations/ServiceInfo_p.h"

#include "frame/ControlRequests_p.h"
#include "frame/Poller_p.h"
#include "operations/SyncRequests_p.h"

#include <QtCore/QEventLoop>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QPointer>
#include <QtNetwork/QNetworkReply>

namespace Srv {
namespace Cli {
namespace Detail {

namespace {

// Each step falls back to an empty object, so malformed JSON and a missing "hostInfo" look the
// same to the readers.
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

// Flattens three nested arrays into one list, repeating the software and program name for each
// version. A program with no versions adds nothing: two programs with 2 and 0 versions give 2
// entries.
QList<ProgramStatus> readProgramStatusList(const QByteArray& body)
{
    QList<ProgramStatus> entries;
    const QJsonArray softwares = array(hostInfo(body), "softwares");
    for (const QJsonValue& softwareValue : softwares) {
        const QJsonObject software = softwareValue.toObject();
        const QJsonArray programs = array(software, "programs");
        for (const QJsonValue& programValue : programs) {
            const QJsonObject program = programValue.toObject();
            const QJsonArray versions = array(program, "versions");
            for (const QJsonValue& versionValue : versions) {
                const QJsonObject version = versionValue.toObject();
                entries.append(ProgramStatus(text(software, "software"), text(program, "name"),
                                             text(version, "version"), text(version, "status")));
            }
        }
    }
    return entries;
}

QMap<QString, QString> readProgramsStatus(const QByteArray& body)
{
    QMap<QString, QString> statuses;
    for (const ProgramStatus& entry : readProgramStatusList(body))
        statuses.insert(entry.software() + entry.baseProgram() + entry.version(), entry.status());
    return statuses;
}

bool probeService(ClientBase& client, const QString& path)
{
    // Kept in a variable because acceptAnyAnswer has to adjust the request before it is sent.
    QNetworkRequest request = controlRequest(client, path);
    // A service that answers at all is up: any answer below 400 counts.
    acceptAnyAnswer(request);
    // The reply body is dropped, as only the absence of a ClientError matters. Exceptions of other
    // types still reach the caller.
    try {
        runControl(client, sendGet(request));
    } catch (const ClientError&) {
        return false;
    }
    return true;
}

bool pollService(ClientBase& client, const QString& path, int milliseconds)
{
    // A handler run by the probe's nested loop may destroy the client.
    const QPointer<ClientBase> alive(&client);
    // The first probe runs at once, so even a time of 0 makes one attempt. Its duration is not
    // deducted from milliseconds, which is passed on whole to pollUntil.
    if (probeService(client, path))
        return true;
    // Must come before pollUntil, which takes the client by reference. The successful return above
    // needs no such check because it no longer uses the client.
    if (!alive)
        return false;
    // User input waits during the pauses; it is handled during the probes themselves.
    return pollUntil(client, milliseconds, QEventLoop::ExcludeUserInputEvents,
                     [&client, &path] { return probeService(client, path); });
}

QString getServiceVersion(ClientBase& client, const QString& path)
{
    return readServiceVersion(getSync(client, path));
}

// Only the request is inside the try block. A failed request and a reply without "operatingSystem"
// both come back as empty text, so the caller cannot tell them apart.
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

// An empty map can mean a failed request or a service that lists no program versions;
// getProgramStatusList throws in the first case.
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

QList<ProgramStatus> getProgramStatusList(ClientBase& client, const QString& path)
{
    return readProgramStatusList(getSync(client, path));
}

RequestHandle getServiceVersionAsync(ClientBase& client, const QString& path, const TextCallback& onVersion,
                                     const ErrorCallback& onError)
{
    return submitRead<QString>(client, sendGet(controlRequest(client, path)), readServiceVersion, onVersion, onError);
}

// Unlike getOperatingSystem, which hides a failed request behind a null text, this one has an
// error callback to pass on.
RequestHandle getOperatingSystemAsync(ClientBase& client, const QString& path, const TextCallback& onSystem,
                                      const ErrorCallback& onError)
{
    return submitRead<QString>(client, sendGet(controlRequest(client, path)), readOperatingSystem, onSystem, onError);
}

RequestHandle getProgramsStatusAsync(ClientBase& client, const QString& path, const ProgramsStatusCallback& onStatuses,
                                     const ErrorCallback& onError)
{
    return submitRead<QMap<QString, QString>>(client, sendGet(controlRequest(client, path)), readProgramsStatus,
                                              onStatuses, onError);
}

RequestHandle getProgramStatusListAsync(ClientBase& client, const QString& path,
                                        const ProgramStatusListCallback& onPrograms, const ErrorCallback& onError)
{
    return submitRead<QList<ProgramStatus>>(client, sendGet(controlRequest(client, path)), readProgramStatusList,
                                            onPrograms, onError);
}

} // namespace Detail
} // namespace Cli
} // namespace Srv

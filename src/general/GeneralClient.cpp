/*
 * Forwards the client's operations to shared Detail functions and supplies the resource path each
 * works on. Questions about the service itself go to "info", listing and creation to "processes",
 * and work on one process to a path below that with the escaped id. The blocking methods return
 * the value read from the answer, while their Async counterparts pass the callbacks on and return
 * a RequestHandle. Request building, sending and JSON reading all happen behind these calls, so a
 * change of path belongs in the three path helpers.
 */
#include <client/GeneralClient.h>

#include "general/ProcessRequests_p.h"
#include "general/ServiceInfo_p.h"
#include "general/SyncRequests_p.h"

#include <QtCore/QUrl>

namespace Srv {
namespace Cli {

GeneralClient::GeneralClient() = default;

GeneralClient::GeneralClient(const BaseAddress& address, const QString& user, const QString& password)
    : ClientBase(address, user, password)
{
}

GeneralClient::GeneralClient(const BaseAddress& address, const QString& user, const QByteArray& passwordHash)
    : ClientBase(address, user, passwordHash)
{
}

GeneralClient::~GeneralClient() = default;

// Assigns through ClientBase alone, so a data member added to this class would have to be copied
// here as well.
GeneralClient& GeneralClient::operator=(const GeneralClient& other)
{
    ClientBase::operator=(other);
    return *this;
}

// Sends a single probe. An answer below 400 counts as up, and a ClientError becomes false instead
// of reaching the caller.
bool GeneralClient::serviceIsUp()
{
    return Detail::probeService(*this, getGeneralInfoPart());
}

// Probes at once, then about every 50 ms until a probe succeeds or the time is over. With 120 ms
// and quick failures, probes go out twice at the start, then near 50 and 100. Zero or a negative
// value still allows a second probe, and a slow probe can overrun the limit.
bool GeneralClient::serviceIsUp(int milliseconds)
{
    return Detail::pollService(*this, getGeneralInfoPart(), milliseconds);
}

// Lets a ClientError from the request reach the caller, unlike getOperatingSystem() and
// getProgramsStatus(), which turn it into an empty result.
QString GeneralClient::getServiceVersion()
{
    return Detail::getServiceVersion(*this, getGeneralInfoPart());
}

QString GeneralClient::getOperatingSystem()
{
    return Detail::getOperatingSystem(*this, getGeneralInfoPart());
}

// Keys join software, program name and version without a separator: "Suite", "Solver" and "2.1"
// give "SuiteSolver2.1". A later entry with the same key replaces the earlier one.
QMap<QString, QString> GeneralClient::getProgramsStatus()
{
    return Detail::getProgramsStatus(*this, getGeneralInfoPart());
}

QStringList GeneralClient::getProcessIdList()
{
    return Detail::readProcessIdList(Detail::getSync(*this, getProcessesPart()));
}

QString GeneralClient::createProcess(const QString& name, const RemoteProcessConfiguration& config)
{
    return Detail::readCreatedProcessId(Detail::postProcessCreation(*this, getProcessesPart(), name, config));
}

RemoteProcessConfiguration GeneralClient::getProcessInfo(const QString& processId)
{
    return Detail::getProcessConfiguration(*this, getProcessPart(processId));
}

void GeneralClient::removeProcess(const QString& processId)
{
    Detail::deleteProcessResource(*this, getProcessPart(processId));
}

RequestHandle GeneralClient::getServiceVersionAsync(const TextCallback& onVersion, const ErrorCallback& onError)
{
    return Detail::getServiceVersionAsync(*this, getGeneralInfoPart(), onVersion, onError);
}

RequestHandle GeneralClient::getOperatingSystemAsync(const TextCallback& onSystem, const ErrorCallback& onError)
{
    return Detail::getOperatingSystemAsync(*this, getGeneralInfoPart(), onSystem, onError);
}

RequestHandle GeneralClient::getProgramsStatusAsync(const ProgramsStatusCallback& onStatuses,
                                                    const ErrorCallback& onError)
{
    return Detail::getProgramsStatusAsync(*this, getGeneralInfoPart(), onStatuses, onError);
}

RequestHandle GeneralClient::getProcessIdListAsync(const ProcessIdListCallback& onIds, const ErrorCallback& onError)
{
    return Detail::getProcessIdListAsync(*this, getProcessesPart(), onIds, onError);
}

RequestHandle GeneralClient::createProcessAsync(const QString& name, const RemoteProcessConfiguration& config,
                                                const TextCallback& onCreated, const ErrorCallback& onError)
{
    return Detail::createProcessAsync(*this, getProcessesPart(), name, config, onCreated, onError);
}

RequestHandle GeneralClient::getProcessInfoAsync(const QString& processId, const ConfigurationCallback& onConfig,
                                                 const ErrorCallback& onError)
{
    return Detail::getProcessConfigurationAsync(*this, getProcessPart(processId), onConfig, onError);
}

RequestHandle GeneralClient::removeProcessAsync(const QString& processId, const DoneCallback& onRemoved,
                                                const ErrorCallback& onError)
{
    return Detail::deleteProcessResourceAsync(*this, getProcessPart(processId), onRemoved, onError);
}

QString GeneralClient::getProcessesPart()
{
    return QStringLiteral("processes");
}

// The id "a/b" gives "processes/a%2Fb". An empty id is not rejected and gives "processes/".
QString GeneralClient::getProcessPart(const QString& processId)
{
    // One segment whatever the id holds: "/", "?", "#" and "%" must not reach another
    // resource or start a query. The tolerant URL parse keeps these escapes as they are.
    return getProcessesPart() + QLatin1Char('/') + QString::fromLatin1(QUrl::toPercentEncoding(processId));
}

QString GeneralClient::getGeneralInfoPart()
{
    return QStringLiteral("info");
}

QJsonObject GeneralClient::createProcessCreationJson(const QString& name, const RemoteProcessConfiguration& config)
{
    return Detail::createProcessCreationJson(name, config);
}

} // namespace Cli
} // namespace Srv

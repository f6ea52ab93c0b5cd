/*
 * Talks to the service as a whole rather than to one bound process: it checks whether the service
 * is up, reads its version, operating system and program states, and lists, creates, inspects and
 * removes processes. Requests take their route from ProcessRoutes and leave sending and parsing to
 * shared functions in Detail, with this object as the client. An asynchronous method uses the same
 * route as its synchronous twin but delivers the result to a callback. Process IDs are given per
 * call and not stored here.
 */
#include <client/GeneralClient.h>

#include "operations/ProcessRequests_p.h"
#include "operations/ServiceInfo_p.h"
#include "operations/SyncRequests_p.h"
#include "process_oriented/ProcessRoutes_p.h"

#include <QtCore/QUrl>

namespace Srv {
namespace Cli {

namespace Routes = Detail::ProcessRoutes;

GeneralClient::GeneralClient() = default;

GeneralClient::GeneralClient(const BaseAddress& address, const QString& user, const QString& password)
    : ClientBase(address, user, password)
{
}

// Without this overload a string literal could convert to QString as well as to QByteArray, where
// the second means a password hash. Decoding as UTF-8 here settles it as a password.
GeneralClient::GeneralClient(const BaseAddress& address, const QString& user, const char* password)
    : ClientBase(address, user, QString::fromUtf8(password))
{
}

GeneralClient::GeneralClient(const BaseAddress& address, const QString& user, const QByteArray& passwordHash)
    : ClientBase(address, user, passwordHash)
{
}

GeneralClient::~GeneralClient() = default;

GeneralClient& GeneralClient::operator=(const GeneralClient& other)
{
    ClientBase::operator=(other);
    return *this;
}

bool GeneralClient::serviceIsUp()
{
    return Detail::probeService(*this, Routes::info());
}

// Hands the time limit to pollService, where the overload without a time makes one probeService
// call.
bool GeneralClient::serviceIsUp(int milliseconds)
{
    return Detail::pollService(*this, Routes::info(), milliseconds);
}

QString GeneralClient::getServiceVersion()
{
    return Detail::getServiceVersion(*this, Routes::info());
}

QString GeneralClient::getOperatingSystem()
{
    return Detail::getOperatingSystem(*this, Routes::info());
}

// Reads the same info route as programStatusList. A QMap is sorted by key and holds one value per
// key, so callers must not read any order of the reply into it.
QMap<QString, QString> GeneralClient::getProgramsStatus()
{
    return Detail::getProgramsStatus(*this, Routes::info());
}

QList<ProgramStatus> GeneralClient::programStatusList()
{
    return Detail::getProgramStatusList(*this, Routes::info());
}

QStringList GeneralClient::getProcessIdList()
{
    // Works in two steps: getSync fetches the reply body, then readProcessIdList extracts the IDs
    // from it.
    return Detail::readProcessIdList(Detail::getSync(*this, Routes::processes()));
}

QString GeneralClient::createProcess(const QString& name, const RemoteProcessConfiguration& config)
{
    // The inner call posts the name and configuration, and the new ID is read from its reply.
    // Callers need to keep that ID, because getProcessInfo and removeProcess address a process by
    // ID and not by name.
    return Detail::readCreatedProcessId(Detail::postProcessCreation(*this, Routes::processes(), name, config));
}

RemoteProcessConfiguration GeneralClient::getProcessInfo(const QString& processId)
{
    return Detail::getProcessConfiguration(*this, Routes::process(processId));
}

void GeneralClient::removeProcess(const QString& processId)
{
    Detail::deleteProcessResource(*this, Routes::process(processId));
}

RequestHandle GeneralClient::getServiceVersionAsync(const TextCallback& onVersion, const ErrorCallback& onError)
{
    return Detail::getServiceVersionAsync(*this, Routes::info(), onVersion, onError);
}

RequestHandle GeneralClient::getOperatingSystemAsync(const TextCallback& onSystem, const ErrorCallback& onError)
{
    return Detail::getOperatingSystemAsync(*this, Routes::info(), onSystem, onError);
}

RequestHandle GeneralClient::getProgramsStatusAsync(const ProgramsStatusCallback& onStatuses,
                                                    const ErrorCallback& onError)
{
    return Detail::getProgramsStatusAsync(*this, Routes::info(), onStatuses, onError);
}

RequestHandle GeneralClient::programStatusListAsync(const ProgramStatusListCallback& onPrograms, const ErrorCallback& onError)
{
    return Detail::getProgramStatusListAsync(*this, Routes::info(), onPrograms, onError);
}

RequestHandle GeneralClient::getProcessIdListAsync(const ProcessIdListCallback& onIds, const ErrorCallback& onError)
{
    return Detail::getProcessIdListAsync(*this, Routes::processes(), onIds, onError);
}

RequestHandle GeneralClient::createProcessAsync(const QString& name, const RemoteProcessConfiguration& config,
                                                const TextCallback& onCreated, const ErrorCallback& onError)
{
    // Creation goes to the collection route, since the new process has no ID yet from which its
    // own route could be built.
    return Detail::createProcessAsync(*this, Routes::processes(), name, config, onCreated, onError);
}

RequestHandle GeneralClient::getProcessInfoAsync(const QString& processId, const ConfigurationCallback& onConfig,
                                                 const ErrorCallback& onError)
{
    // The route text is built from the ID during this call, so changing the caller's string
    // afterwards does not redirect the request.
    return Detail::getProcessConfigurationAsync(*this, Routes::process(processId), onConfig, onError);
}

RequestHandle GeneralClient::removeProcessAsync(const QString& processId, const DoneCallback& onRemoved,
                                                const ErrorCallback& onError)
{
    return Detail::deleteProcessResourceAsync(*this, Routes::process(processId), onRemoved, onError);
}

// This and the next two methods return the route texts that the requests above use; they send
// nothing.
QString GeneralClient::getProcessesPart()
{
    return Routes::processes();
}

QString GeneralClient::getProcessPart(const QString& processId)
{
    return Routes::process(processId);
}

QString GeneralClient::getGeneralInfoPart()
{
    return Routes::info();
}

// Builds the JSON from the same two inputs that createProcess takes, but without sending a
// request.
QJsonObject GeneralClient::createProcessCreationJson(const QString& name, const RemoteProcessConfiguration& config)
{
    return Detail::createProcessCreationJson(name, config);
}

} // namespace Cli
} // namespace Srv

/*
 * Binds a client to one process by adding a process ID and name to the connection data handed to
 * ClientBase. The remote base is composed from these two fields on each call, so a changed ID or
 * name shows up the next time it is built. The setters store what they get without checking it.
 */
#include <client/ClientProcessBase.h>

#include "process_oriented/ProcessRoutes_p.h"

namespace Srv {
namespace Cli {

ClientProcessBase::ClientProcessBase() = default;

ClientProcessBase::ClientProcessBase(const BaseAddress& address, const QString& processId,
                                     const QString& processName, const QString& user, const QString& password)
    : ClientBase(address, user, password), procId(processId), procName(processName)
{
}

// Keeps string literals unambiguous, as const char* can convert to both QString and QByteArray.
// The text is decoded as UTF-8 and treated as a password, not as a hash.
ClientProcessBase::ClientProcessBase(const BaseAddress& address, const QString& processId,
                                     const QString& processName, const QString& user, const char* password)
    : ClientProcessBase(address, processId, processName, user, QString::fromUtf8(password))
{
}

ClientProcessBase::ClientProcessBase(const BaseAddress& address, const QString& processId,
                                     const QString& processName, const QString& user,
                                     const QByteArray& passwordHash)
    : ClientBase(address, user, passwordHash), procId(processId), procName(processName)
{
}

ClientProcessBase::~ClientProcessBase() = default;

ClientProcessBase& ClientProcessBase::operator=(const ClientProcessBase& other)
{
    ClientBase::operator=(other);
    procId = other.procId;
    procName = other.procName;
    return *this;
}

void ClientProcessBase::setProcessId(const QString& processId)
{
    procId = processId;
}

void ClientProcessBase::setProcessName(const QString& processName)
{
    procName = processName;
}

QString ClientProcessBase::processId() const
{
    return procId;
}

QString ClientProcessBase::getRemoteBase(bool withTrailingSlash) const
{
    // The base is requested with its slash so that the process part can follow directly; the flag
    // governs only the slash at the very end.
    QString prefix = ClientBase::getRemoteBase(true) + Detail::ProcessRoutes::boundProcess(procId, procName);
    if (withTrailingSlash)
        prefix += QLatin1Char('/');
    return prefix;
}

QString ClientProcessBase::getProcessesPart()
{
    return Detail::ProcessRoutes::processes();
}

} // namespace Cli
} // namespace Srv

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

GeneralClient& GeneralClient::operator=(const GeneralClient& other)
{
    ClientBase::operator=(other);
    return *this;
}

bool GeneralClient::serviceIsUp()
{
    return Detail::probeService(*this, getGeneralInfoPart());
}

bool GeneralClient::serviceIsUp(int milliseconds)
{
    return Detail::pollService(*this, getGeneralInfoPart(), milliseconds);
}

QString GeneralClient::getServiceVersion()
{
    return Detail::getServiceVersion(*this, getGeneralInfoPart());
}

QString GeneralClient::getOperatingSystem()
{
    return Detail::getOperatingSystem(*this, getGeneralInfoPart());
}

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

QString GeneralClient::getProcessesPart()
{
    return QStringLiteral("processes");
}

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

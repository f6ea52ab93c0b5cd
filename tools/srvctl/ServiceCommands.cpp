// The service and its processes: info, processes, create, show, remove.

#include "CommandSupport.h"
#include "Commands.h"

#include <QtCore/QJsonObject>
#include <QtCore/QMap>

namespace Srvctl {

int run(const InfoCommand& command, const ConnectionOptions& connection)
{
    auto session = openSession(connection);
    const QString version = session->serviceVersion();
    const QString system = session->operatingSystem();
    const QMap<QString, QString> programs = session->programsStatus();
    if (command.json) {
        QJsonObject programsJson;
        for (auto it = programs.cbegin(); it != programs.cend(); ++it)
            programsJson.insert(it.key(), it.value());
        printJson({{QStringLiteral("serviceVersion"), version},
                   {QStringLiteral("operatingSystem"), system},
                   {QStringLiteral("programs"), programsJson}});
        return ExitSuccess;
    }
    printOut(QStringLiteral("service version:  ") + version);
    printOut(QStringLiteral("operating system: ") + system);
    for (auto it = programs.cbegin(); it != programs.cend(); ++it)
        printOut(QStringLiteral("program %1: %2").arg(it.key(), it.value()));
    return ExitSuccess;
}

int run(const ProcessesCommand&, const ConnectionOptions& connection)
{
    for (const QString& id : openSession(connection)->processIds())
        printOut(id);
    return ExitSuccess;
}

int run(const CreateCommand& command, const ConnectionOptions& connection)
{
    auto session = openSession(connection);
    const QString id = session->createProcess(command.name, command.config);
    if (session->hasProcessIds())
        printOut(id);
    return ExitSuccess;
}

int run(const ShowCommand& command, const ConnectionOptions& connection)
{
    const Srv::Cli::RemoteProcessConfiguration config = openSession(connection, command.process)->processInfo();
    if (command.json) {
        printJson({{QStringLiteral("type"), config.procTypeStr()},
                   {QStringLiteral("baseProgram"), config.baseProgram},
                   {QStringLiteral("version"), config.version},
                   {QStringLiteral("params"), config.params}});
        return ExitSuccess;
    }
    printOut(QStringLiteral("type:         ") + config.procTypeStr());
    printOut(QStringLiteral("base program: ") + config.baseProgram);
    printOut(QStringLiteral("version:      ") + config.version);
    printOut(QStringLiteral("params:       ") + config.params);
    return ExitSuccess;
}

int run(const RemoveCommand& command, const ConnectionOptions& connection)
{
    openSession(connection, command.process)->removeProcess();
    return ExitSuccess;
}

} // namespace Srvctl

// The service and its processes: info, processes, create, show, remove.

#include "CommandSupport.h"
#include "Commands.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QMap>

#include <cstdio>

namespace Srvctl {

// The three requests are made before the first line is printed, so an error thrown by one of them
// leaves no half-finished output. An operating system that cannot be read does not throw: the
// session returns an empty string for it.
int run(const InfoCommand& command, const ConnectionOptions& connection)
{
    auto session = openSession(connection);
    const QString version = session->serviceVersion();
    const QString system = session->operatingSystem();
    const QList<Srv::Cli::ProgramStatus> programs = session->programStatusList();
    if (command.json) {
        // "programs" is the library's programs-status map (the first three parts joined
        // into one key), kept for scripts that read it.
        QJsonObject programsJson;
        // The parts are joined without a separator, so "ab" + "c" and "a" + "bc" share a key, and
        // the later program's status replaces the earlier one. programList below keeps each
        // program as its own entry.
        for (const Srv::Cli::ProgramStatus& program : programs)
            programsJson.insert(program.software() + program.baseProgram() + program.version(), program.status());
        QJsonArray programList;
        for (const Srv::Cli::ProgramStatus& program : programs)
            programList.append(QJsonObject{{QStringLiteral("program"), program.software()},
                                           {QStringLiteral("baseProgram"), program.baseProgram()},
                                           {QStringLiteral("version"), program.version()},
                                           {QStringLiteral("status"), program.status()}});
        printJson({{QStringLiteral("serviceVersion"), version},
                   {QStringLiteral("operatingSystem"), system},
                   {QStringLiteral("programs"), programsJson},
                   {QStringLiteral("programList"), programList}});
        return ExitSuccess;
    }
    printOut(QStringLiteral("service version:  ") + version);
    printOut(QStringLiteral("operating system: ") + system);
    // Without programs the text output ends here, with no heading; the JSON output has both
    // containers, empty.
    if (programs.isEmpty())
        return ExitSuccess;
    QList<QStringList> rows{{QStringLiteral("PROGRAM"), QStringLiteral("BASE PROGRAM"), QStringLiteral("VERSION"),
                             QStringLiteral("STATUS")}};
    for (const Srv::Cli::ProgramStatus& program : programs)
        rows.append({program.software(), program.baseProgram(), program.version(), program.status()});
    printOut(QStringLiteral("programs:"));
    printTable(rows, 2);
    return ExitSuccess;
}

// Opens no session and ignores the connection options, so it works without a service. qVersion()
// gives the Qt version loaded at run time, which can differ from the one srvctl was built with.
int run(const VersionCommand& command, const ConnectionOptions&)
{
    if (command.json) {
        printJson({{QStringLiteral("version"), QStringLiteral(SRVCTL_VERSION)},
                   {QStringLiteral("qtVersion"), QString::fromLatin1(qVersion())}});
        return ExitSuccess;
    }
    printOut(QStringLiteral("srvctl %1 (Qt %2)").arg(QStringLiteral(SRVCTL_VERSION), QString::fromLatin1(qVersion())));
    return ExitSuccess;
}

int run(const CompletionCommand& command, const ConnectionOptions&)
{
    // Taken from the running executable, so a renamed or differently installed binary gets a
    // script for the name it is called by.
    const QString program = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    std::fputs(completionScript(command.shell, program).toLocal8Bit().constData(), stdout);
    return ExitSuccess;
}

// The JSON list has two shapes: plain id strings, or objects with id and name when names are asked
// for. A script has to know which form it requested.
int run(const ProcessesCommand& command, const ConnectionOptions& connection)
{
    const QList<Srv::Cli::Process> processes = openSession(connection)->processes();
    if (command.json) {
        QJsonArray listed;
        for (const Srv::Cli::Process& process : processes) {
            if (command.names)
                listed.append(QJsonObject{{QStringLiteral("id"), process.id()}, {QStringLiteral("name"), process.name()}});
            else
                listed.append(process.id());
        }
        printJson({{QStringLiteral("processes"), listed}});
        return ExitSuccess;
    }
    // Bare ids, one to a line and without a heading, so the output can be fed to another command;
    // no processes means no output.
    if (!command.names) {
        for (const Srv::Cli::Process& process : processes)
            printOut(process.id());
        return ExitSuccess;
    }
    // The heading is the first row of the table, so it is there even when the service lists no
    // processes.
    QList<QStringList> rows{{QStringLiteral("ID"), QStringLiteral("NAME")}};
    for (const Srv::Cli::Process& process : processes)
        rows.append({process.id(), process.name()});
    printTable(rows, 0);
    return ExitSuccess;
}

// A service in the single-process layout has no ids to give. The JSON output then says null, so
// the key is still there, and the text output prints nothing; success shows only in the exit code.
int run(const CreateCommand& command, const ConnectionOptions& connection)
{
    auto session = openSession(connection);
    const QString id = session->createProcess(command.name, command.config);
    if (command.json)
        printJson({{QStringLiteral("id"), session->hasProcessIds() ? QJsonValue(id) : QJsonValue()}});
    else if (session->hasProcessIds())
        printOut(id);
    return ExitSuccess;
}

int run(const ShowCommand& command, const ConnectionOptions& connection)
{
    // The configuration is held by value, so it outlives the temporary session, which ends with
    // this statement.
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

// Prints nothing on success; an error from the removal leaves as the exception that
// removeProcess() throws.
int run(const RemoveCommand& command, const ConnectionOptions& connection)
{
    openSession(connection, command.process)->removeProcess();
    return ExitSuccess;
}

} // namespace Srvctl

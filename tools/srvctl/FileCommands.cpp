// The file area: ls, get, put, rm, clear.

#include "CommandSupport.h"
#include "Commands.h"
#include "StdoutStream.h"

#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>

#include <utility>
#include <vector>

namespace Srvctl {

int run(const LsCommand& command, const ConnectionOptions& connection)
{
    // The session is a temporary that ends with this statement; the list is a copy of its own and
    // outlives it.
    const QList<Srv::Cmn::FileInfo> files = openSession(connection, command.process)->fileList();
    if (command.json) {
        QJsonArray array;
        for (const Srv::Cmn::FileInfo& file : files) {
            array.append(QJsonObject{{QStringLiteral("fileName"), file.fileName},
                                     {QStringLiteral("size"), file.size},
                                     {QStringLiteral("mTime"), file.mTime},
                                     {QStringLiteral("cTime"), file.cTime}});
        }
        printJson({{QStringLiteral("files"), array}});
        return ExitSuccess;
    }
    for (const Srv::Cmn::FileInfo& file : files) {
        const QString modified = QDateTime::fromMSecsSinceEpoch(file.mTime).toString(Qt::ISODate);
        // The last two values are filled in by one arg() call, so a file name containing "%2" is
        // printed as it is and not taken for a placeholder.
        printOut(QStringLiteral("%1  %2  %3").arg(file.size, 12).arg(modified, file.fileName));
    }
    return ExitSuccess;
}

int run(const GetCommand& command, const ConnectionOptions& connection)
{
    auto session = openSession(connection, command.process);
    // Only the first name is written to stdout, and fromByte plays no part here. The list must not
    // be empty.
    if (command.toStdout) {
        StdoutStream out;
        session->download(command.names.first(), out);
        return ExitSuccess;
    }
    const QString localDir = localDirOf(command.directory);
    for (const QString& name : command.names)
        session->download(localDir, name, command.fromByte);
    return ExitSuccess;
}

// Checks the local files before connecting, so an unreadable one ends the command with nothing
// uploaded.
int run(const PutCommand& command, const ConnectionOptions& connection)
{
    std::vector<std::pair<QString, QString>> uploads; // local directory, name
    for (const QString& file : command.files) {
        if (command.directory) {
            // From /home/u, the file in/a.txt with directory "data" is read from /home/u/data/ and
            // keeps the name in/a.txt; without a directory it becomes a.txt from /home/u/in/.
            const QString localDir = localDirOf(*command.directory);
            requireReadableFile(localDir + file);
            uploads.emplace_back(localDir, file);
        } else {
            requireReadableFile(file);
            const QFileInfo info(file);
            uploads.emplace_back(localDirOf(info.absolutePath()), info.fileName());
        }
    }
    auto session = openSession(connection, command.process);
    for (const auto& [localDir, name] : uploads)
        session->upload(localDir, name);
    return ExitSuccess;
}

int run(const RmCommand& command, const ConnectionOptions& connection)
{
    auto session = openSession(connection, command.process);
    // Deletes in the given order; an exception ends the loop, and the files deleted before it stay
    // deleted.
    for (const QString& name : command.names)
        session->deleteFile(name);
    return ExitSuccess;
}

int run(const ClearCommand& command, const ConnectionOptions& connection)
{
    openSession(connection, command.process)->clearFiles();
    return ExitSuccess;
}

} // namespace Srvctl

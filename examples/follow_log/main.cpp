// Follows a file that a running job is still writing, as `tail -f` would: a FileFollower
// fetches only the bytes added since its last fetch and prints them as they arrive, and
// keeps a local copy; when a JobWatcher reports the job's end, one last fetch brings what
// the job wrote at its very end.
//
//   SRV_URL=http://compute01:8080/api SRV_USER=alice SRV_PASSWORD=secret follow_log PROCESS_ID PROCESS_NAME NAME LOCAL_FILE
//
// Exit status 0 when the job ended without an error and the whole file was followed, 1
// otherwise.

#include "ExampleConnection.h"

#include <client/ClientError.h>
#include <client/FileFollower.h>
#include <client/FileTransferClient.h>
#include <client/JobWatcher.h>
#include <client/ProcessControlClient.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QStringList>
#include <QtCore/QTextStream>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 5) {
        QTextStream(stderr) << "usage: follow_log PROCESS_ID PROCESS_NAME NAME LOCAL_FILE\n";
        return 2;
    }
    const QString processId = args.at(1);
    const QString processName = args.at(2);
    const Srv::Cli::BaseAddress address = Example::address();
    Srv::Cli::FileTransferClient files(address, processId, processName, QString(), Example::user(),
                                       Example::password());
    Srv::Cli::ProcessControlClient job(address, processId, processName, Example::user(), Example::password());
    QTextStream err(stderr);
    QFile console;
    console.open(stdout, QIODevice::WriteOnly | QIODevice::Unbuffered);
    int exitCode = 0;

    //! [follow]
    Srv::Cli::FileFollower log(&files, args.at(3));
    log.setInterval(500);
    log.setLocalPath(args.at(4));
    QObject::connect(&log, &Srv::Cli::FileFollower::dataArrived, &log,
                     [&](const QByteArray& bytes, qint64) { console.write(bytes); });
    QObject::connect(&log, &Srv::Cli::FileFollower::restarted, &log,
                     [&] { err << "the file was replaced; following it from its start\n"; });
    QObject::connect(&log, &Srv::Cli::FileFollower::failed, &log, [&](const Srv::Cli::ClientError& error) {
        err << "cannot follow " << args.at(3) << ": " << error.toString() << '\n';
        app.exit(1);
    });
    QObject::connect(&log, &Srv::Cli::FileFollower::finished, &log, [&] { app.exit(exitCode); });

    Srv::Cli::JobWatcher watcher(&job);
    QObject::connect(&watcher, &Srv::Cli::JobWatcher::jobEnded, &log,
                     [&](const Srv::Cmn::RemoteJobStatus& last) {
                         if (last.errorStatus != Srv::Cmn::RemoteJobStatus::NoError) {
                             err << "the job failed: " << last.errorStatusText << '\n';
                             exitCode = 1;
                         }
                         log.finishAfterLastFetch(); // what the job wrote last still comes
                     });
    QObject::connect(&watcher, &Srv::Cli::JobWatcher::serviceUnreachable, &log,
                     [&](const Srv::Cli::ClientError& error) {
                         err << "cannot watch the job: " << error.toString() << '\n';
                         app.exit(1);
                     });
    log.start();
    watcher.start();
    //! [follow]
    return app.exec();
}

// Follows a file that a running job is still writing, as `tail -f` would: every half
// second it asks for the bytes past the end of the local copy (downloadPartialFile from
// the local size), appends them and prints them. When a JobWatcher reports the job's
// end, one last request fetches what the job wrote at its very end.
//
//   SRV_URL=http://compute01:8080/api SRV_USER=alice SRV_PASSWORD=secret follow_log PROCESS_ID PROCESS_NAME NAME LOCAL_DIR
//
// Exit status 0 when the job ended without an error and the whole file is in LOCAL_DIR,
// 1 otherwise.

#include "ExampleConnection.h"

#include <client/ClientError.h>
#include <client/FileTransferClient.h>
#include <client/JobWatcher.h>
#include <client/ProcessControlClient.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QStringList>
#include <QtCore/QTextStream>
#include <QtCore/QTimer>

#include <functional>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 5) {
        QTextStream(stderr) << "usage: follow_log PROCESS_ID PROCESS_NAME NAME LOCAL_DIR\n";
        return 2;
    }
    const QString processId = args.at(1);
    const QString processName = args.at(2);
    const QString name = args.at(3);
    const QString localDir = args.at(4).endsWith(QLatin1Char('/')) ? args.at(4) : args.at(4) + QLatin1Char('/');
    const QString localPath = localDir + name;
    const Srv::Cli::BaseAddress address = Example::address();

    Srv::Cli::FileTransferClient files(address, processId, processName, localDir, Example::user(), Example::password());
    Srv::Cli::ProcessControlClient job(address, processId, processName, Example::user(), Example::password());
    QTextStream err(stderr);
    int exitCode = 0;

    //! [follow]
    QFile console;
    console.open(stdout, QIODevice::WriteOnly | QIODevice::Unbuffered);
    bool jobEnded = false;
    bool fetching = false;
    std::function<void()> fetch = [&] {
        if (fetching)
            return;
        fetching = true;
        const bool last = jobEnded; // started after the end: nothing can follow it
        const qint64 from = QFileInfo(localPath).size(); // 0 while there is no local copy
        const auto done = [&, last, from](bool ok) {
            fetching = false;
            if (ok) {
                QFile copy(localPath);
                if (copy.open(QIODevice::ReadOnly) && copy.seek(from))
                    console.write(copy.readAll()); // what this request appended
            }
            if (last)
                app.exit(ok ? exitCode : 1);
            else if (jobEnded)
                fetch(); // the job ended while this request was on its way
        };
        files.downloadPartialFile(
            name, from, [done](QNetworkReply&) { done(true); },
            [&, done, last](const Srv::Cli::ClientError& error) {
                if (last) // before that, a missing file is one the job has not yet created
                    err << name << ": " << error.toString() << '\n';
                done(false);
            });
    };

    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &poll, fetch);
    poll.start(500);

    Srv::Cli::JobWatcher watcher(&job);
    QObject::connect(&watcher, &Srv::Cli::JobWatcher::jobEnded, &watcher, [&](const Srv::Cmn::RemoteJobStatus& status) {
        if (status.errorStatus != Srv::Cmn::RemoteJobStatus::NoError) {
            err << "the job failed: " << status.errorStatusText << '\n';
            exitCode = 1;
        }
        poll.stop();
        jobEnded = true;
        fetch();
    });
    QObject::connect(&watcher, &Srv::Cli::JobWatcher::serviceUnreachable, &watcher,
                     [&](const Srv::Cli::ClientError& error) {
                         err << "cannot watch the job: " << error.toString() << '\n';
                         app.exit(1);
                     });
    watcher.start();
    fetch();
    //! [follow]
    return app.exec();
}

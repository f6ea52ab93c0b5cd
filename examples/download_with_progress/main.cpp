// Downloads several files of a process's file area at once, each with its own progress,
// and cancels one download alone when its file turns out larger than a limit; the other
// downloads go on. A cancelled download leaves the local file as it was.
//
//   SRV_URL=http://compute01:8080/api SRV_USER=alice SRV_PASSWORD=secret download_with_progress PROCESS_ID PROCESS_NAME LOCAL_DIR MAX_BYTES NAME...
//
// Exit status 0 when every download ended (completed or cancelled for its size), 1 when
// one failed.

#include "ExampleConnection.h"

#include <client/FileTransferClient.h>
#include <client/RequestHandle.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QStringList>
#include <QtCore/QTextStream>

#include <memory>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 6) {
        QTextStream(stderr) << "usage: download_with_progress PROCESS_ID PROCESS_NAME LOCAL_DIR MAX_BYTES NAME...\n";
        return 2;
    }
    const QString localDir = args.at(3).endsWith(QLatin1Char('/')) ? args.at(3) : args.at(3) + QLatin1Char('/');
    const qint64 maxBytes = args.at(4).toLongLong();
    const QStringList names = args.mid(5);

    Srv::Cli::FileTransferClient files(Example::address(), args.at(1), args.at(2), localDir, Example::user(),
                                       Example::password());
    QTextStream out(stdout);
    int running = 0;
    int failed = 0;
    const auto ended = [&] {
        if (--running == 0)
            app.exit(failed == 0 ? 0 : 1);
    };

    //! [download]
    for (const QString& name : names) {
        // The progress callable aborts its own download through the handle; the handle
        // is filled in once downloadFile() has returned, before any callable runs.
        auto handle = std::make_shared<Srv::Cli::RequestHandle>();
        auto shownPercent = std::make_shared<int>(-25);
        ++running;
        *handle = files.downloadFile(
            name,
            [&, name](QNetworkReply&) {
                out << name << ": written to " << localDir << name << '\n';
                ended();
            },
            [&, name](const Srv::Cli::ClientError& error) {
                if (error.error() == QNetworkReply::OperationCanceledError) {
                    out << name << ": cancelled, larger than " << maxBytes << " bytes\n";
                } else {
                    out << name << ": failed: " << error.toString() << '\n';
                    ++failed;
                }
                ended();
            },
            [&, name, handle, shownPercent](qint64 done, qint64 total) {
                if (qMax(done, total) > maxBytes) {
                    handle->abort(); // this download only
                    return;
                }
                const int percent = total > 0 ? int(done * 100 / total) : 0;
                if (percent / 25 != *shownPercent / 25) { // a line every quarter
                    *shownPercent = percent;
                    out << name << ": " << percent << "% of " << total << " bytes\n";
                    out.flush();
                }
            });
    }
    //! [download]
    return app.exec();
}

// A whole computation with the synchronous API: check that the service answers, create
// a process, upload the input, run the job and wait for its end, fetch every file the
// job left in the process's file area, remove the process.
//
//   SRV_URL=http://compute01:8080/api SRV_USER=alice SRV_PASSWORD=secret sync_computation INPUT_FILE OUTPUT_DIR
//
// Exit status 0 when the job succeeded and its files are in OUTPUT_DIR, 1 otherwise.

#include "ExampleConnection.h"

#include <client/ClientError.h>
#include <client/FileTransferClient.h>
#include <client/GeneralClient.h>
#include <client/ProcessControlClient.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QEventLoop>
#include <QtCore/QFileInfo>
#include <QtCore/QSaveFile>
#include <QtCore/QTextStream>

#include <optional>

namespace {

// Uploads have no synchronous form: wait for the one upload in a local event loop.
std::optional<Srv::Cli::ClientError> uploadAndWait(Srv::Cli::FileTransferClient& files, const QString& name)
{
    std::optional<Srv::Cli::ClientError> failure;
    QEventLoop loop;
    files.uploadFile(
        name, [&](QNetworkReply&) { loop.quit(); },
        [&](const Srv::Cli::ClientError& error) {
            failure = error;
            loop.quit();
        });
    loop.exec();
    return failure;
}

bool writeFile(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size() && file.commit();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 3) {
        QTextStream(stderr) << "usage: sync_computation INPUT_FILE OUTPUT_DIR\n";
        return 2;
    }
    const QFileInfo input(args.at(1));
    const QString outputDir = args.at(2);
    const Srv::Cli::BaseAddress address = Example::address();
    QTextStream out(stdout);
    QTextStream err(stderr);

    //! [computation]
    Srv::Cli::GeneralClient service(address, Example::user(), Example::password());
    if (!service.serviceIsUp(5000)) {
        err << "the service does not answer\n";
        return 1;
    }
    const QString name = QStringLiteral("example");
    const Srv::Cli::RemoteProcessConfiguration config(Srv::Cli::RemoteProcessConfiguration::Vorn, "demo", "1.0",
                                                      "--example sync");
    QString id;
    bool succeeded = false;
    try {
        id = service.createProcess(name, config); // POST processes

        Srv::Cli::FileTransferClient files(address, id, name, input.absolutePath() + "/", Example::user(),
                                           Example::password());
        if (const auto failure = uploadAndWait(files, input.fileName())) // PUT .../files/input.txt
            throw *failure;

        Srv::Cli::ProcessControlClient job(address, id, name, Example::user(), Example::password());
        job.startJob(); // POST .../job/
        Srv::Cli::JobWatchOptions watch;
        watch.interval = 200;
        const Srv::Cmn::RemoteJobStatus status = job.waitForJobEnd(60000, watch); // GET .../job/ every 200 ms

        if (status.runningStatus == Srv::Cmn::RemoteJobStatus::Running
            || status.errorStatus == Srv::Cmn::RemoteJobStatus::RequestFailed) {
            err << "the job did not end within a minute, or the service stopped answering\n";
        } else {
            succeeded = status.errorStatus == Srv::Cmn::RemoteJobStatus::NoError;
            if (!succeeded)
                err << "the job failed: " << status.errorStatusText << '\n';
            for (const Srv::Cmn::FileInfo& file : files.getRemoteFileList()) { // GET .../files/
                if (file.fileName == input.fileName())
                    continue;
                const QByteArray content = files.downloadFileNoWriteSync(file.fileName); // GET .../files/<name>
                if (!writeFile(outputDir + "/" + file.fileName, content)) {
                    err << "cannot write " << outputDir << '/' << file.fileName << '\n';
                    succeeded = false;
                    break;
                }
                out << file.fileName << ": " << content.size() << " bytes\n";
            }
        }
        service.removeProcess(id); // DELETE processes/<id>
    } catch (const Srv::Cli::ClientError& error) {
        err << "request failed: " << error.toString() << '\n';
        if (!id.isEmpty()) {
            try {
                service.removeProcess(id);
            } catch (const Srv::Cli::ClientError&) {
                err << "the process " << id << " is left on the service\n";
            }
        }
        return 1;
    }
    //! [computation]
    return succeeded ? 0 : 1;
}

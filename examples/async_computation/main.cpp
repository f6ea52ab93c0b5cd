// The computation of sync_computation without a single wait: every step starts the next
// from its callable, a JobWatcher reports the job by signals, and the event loop runs
// throughout, as it must in a desktop application.
//
//   SRV_URL=http://compute01:8080/api SRV_USER=alice SRV_PASSWORD=secret async_computation INPUT_FILE OUTPUT_DIR
//
// Exit status 0 when the job succeeded and its files are in OUTPUT_DIR, 1 otherwise.

#include "ExampleConnection.h"

#include <client/ClientError.h>
#include <client/FileTransferClient.h>
#include <client/GeneralClient.h>
#include <client/JobWatcher.h>
#include <client/ProcessControlClient.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QFileInfo>
#include <QtCore/QStringList>
#include <QtCore/QTextStream>

#include <memory>

namespace {

// One computation, step by step; each step is started by the callable of the one before.
class Computation
{
public:
    // The callables of every request capture this object, so it must stay at one address and
    // outlive the event loop.
    Computation(const Srv::Cli::BaseAddress& address, const QFileInfo& input, const QString& outputDir)
        : address(address), input(input), outputDir(outputDir),
          service(address, Example::user(), Example::password())
    {
    }

    // Sends the first request and returns at once; the rest happens in callables run by the event
    // loop. The id is still empty here, so a failure of this step ends the program with nothing to
    // remove.
    void start()
    {
        const Srv::Cli::RemoteProcessConfiguration config(Srv::Cli::RemoteProcessConfiguration::Vorn, "demo", "1.0",
                                                          "--example async");
        service.createProcessAsync(
            name, config, [this](const QString& newId) { upload(newId); }, failure("create the process"));
    }

private:
    void upload(const QString& newId)
    {
        // Stored before anything else can fail: from here on fail() finds an id and removes the
        // process.
        id = newId;
        // This client can only be built now because it needs the process id. Its local directory
        // is the input's own, so the upload can name the file without a path.
        files = std::make_unique<Srv::Cli::FileTransferClient>(address, id, name, input.absolutePath() + "/",
                                                               Example::user(), Example::password());
        files->uploadFile(
            input.fileName(), [this](QNetworkReply&) { runJob(); }, failure("upload the input"));
    }

    //! [watcher]
    void runJob()
    {
        job = std::make_unique<Srv::Cli::ProcessControlClient>(address, id, name, Example::user(), Example::password());
        watcher = std::make_unique<Srv::Cli::JobWatcher>(job.get());
        Srv::Cli::JobWatchOptions options;
        options.interval = 200;
        watcher->setOptions(options);
        QObject::connect(watcher.get(), &Srv::Cli::JobWatcher::statusChanged, watcher.get(),
                         [this](const Srv::Cmn::RemoteJobStatus& status) { out << "job: " << status.runningStatusText << '\n'; });
        QObject::connect(watcher.get(), &Srv::Cli::JobWatcher::jobEnded, watcher.get(),
                         [this](const Srv::Cmn::RemoteJobStatus& last) { fetchResults(last); });
        QObject::connect(watcher.get(), &Srv::Cli::JobWatcher::serviceUnreachable, watcher.get(),
                         [this](const Srv::Cli::ClientError& error) { fail("watch the job", error); });
        // Watching begins only once the start request has succeeded; a refused start goes to
        // fail() and the watcher never runs.
        job->startJobAsync([this] { watcher->start(); }, failure("start the job"));
    }
    //! [watcher]

    void fetchResults(const Srv::Cmn::RemoteJobStatus& last)
    {
        // A failed job does not stop here: its files are still fetched, and the exit status stays
        // 1.
        if (last.errorStatus != Srv::Cmn::RemoteJobStatus::NoError) {
            err << "the job failed: " << last.errorStatusText << '\n';
            exitCode = 1;
        }
        // The client still points at the input's directory; without this the results would be
        // written beside the input.
        files->setLocalDir(outputDir + "/");
        files->getRemoteFileListAsync(
            [this](const QList<Srv::Cmn::FileInfo>& listing) {
                QStringList outputs;
                for (const Srv::Cmn::FileInfo& file : listing) {
                    // The uploaded input lies in the same file area and is not a result.
                    if (file.fileName != input.fileName())
                        outputs.append(file.fileName);
                }
                download(outputs);
            },
            failure("list the results"));
    }

    void download(const QStringList& outputs)
    {
        // The full count is set before the first request. With three outputs it goes 3, 2, 1, 0
        // and the third ending removes the process; with none, no callable would ever run, so the
        // removal is started directly.
        downloadsLeft = outputs.size();
        if (outputs.isEmpty())
            removeProcess();
        for (const QString& output : outputs) {
            // A download that fails does not go through fail(), which would remove the process
            // while the others are still running.
            files->downloadFile(
                output,
                [this, output](QNetworkReply&) {
                    out << output << ": written\n";
                    downloadEnded();
                },
                [this, output](const Srv::Cli::ClientError& error) {
                    err << output << ": " << error.toString() << '\n';
                    exitCode = 1;
                    downloadEnded();
                });
        }
    }

    void downloadEnded()
    {
        if (--downloadsLeft == 0)
            removeProcess();
    }

    void removeProcess()
    {
        removing = true;
        // Reads the exit code when it runs, not when it is made, so a failed removal still turns
        // the status into 1.
        const auto done = [this] { QCoreApplication::exit(exitCode); };
        service.removeProcessAsync(id, done, [this, done](const Srv::Cli::ClientError& error) {
            err << "cannot remove the process: " << error.toString() << '\n';
            exitCode = 1;
            done();
        });
    }

    Srv::Cli::ErrorCallback failure(const char* step)
    {
        // Only the pointer is captured, so the step must be a string literal or live as long. It
        // completes "cannot ...", as in "cannot start the job".
        return [this, step](const Srv::Cli::ClientError& error) { fail(step, error); };
    }

    // A failed step ends the computation; a process that was created is removed.
    void fail(const char* step, const Srv::Cli::ClientError& error)
    {
        err << "cannot " << step << ": " << error.toString() << '\n';
        exitCode = 1;
        // With a process on the service, the loop ends only after the removal has been answered; a
        // removal already under way is not sent twice.
        if (id.isEmpty())
            QCoreApplication::exit(exitCode);
        else if (!removing)
            removeProcess();
    }

    const Srv::Cli::BaseAddress address;
    const QFileInfo input;
    const QString outputDir;
    const QString name = QStringLiteral("example");
    QTextStream out{stdout};
    QTextStream err{stderr};
    Srv::Cli::GeneralClient service;
    QString id;
    std::unique_ptr<Srv::Cli::FileTransferClient> files;
    std::unique_ptr<Srv::Cli::ProcessControlClient> job;
    std::unique_ptr<Srv::Cli::JobWatcher> watcher; // declared after job: destroyed before it
    int downloadsLeft = 0;
    bool removing = false;
    // Only ever raised to 1, so a later success cannot hide an earlier failure.
    int exitCode = 0;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 3) {
        QTextStream(stderr) << "usage: async_computation INPUT_FILE OUTPUT_DIR\n";
        return 2;
    }
    // Lives on the stack of main until exec() has returned, and is destroyed before the
    // application object.
    Computation computation(Example::address(), QFileInfo(args.at(1)), args.at(2));
    computation.start();
    return app.exec();
}

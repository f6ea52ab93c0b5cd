// The layout-neutral API: a Service, a Process handle and its Job, each request an
// Operation object. The first step waits for its answer; the others run one after the
// other from their continuations, bound to the application object.
//
//   SRV_URL=http://compute01:8080/api SRV_USER=alice SRV_PASSWORD=secret service_operations NAME
//
// Creates a process NAME, lists the service's processes with their names, asks for the
// job's status and removes the process again. Exit status 0 when every step succeeded.

#include "ExampleConnection.h"

#include <client/Service.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QTextStream>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    QTextStream err(stderr);
    if (argc != 2) {
        err << "usage: service_operations NAME\n";
        return 2;
    }
    const QString name = QString::fromLocal8Bit(argv[1]);
    const auto fail = [&err](const Srv::Cli::ClientError& error) {
        err << error.errorString() << '\n';
        QCoreApplication::exit(1);
    };

    //! [operations]
    Srv::Cli::Service service(Example::address(), Srv::Cli::Service::Layout::ProcessOriented);
    service.setCredentials(Example::user(), Example::password());

    // A synchronous step: the wait runs timers and network events, no user input.
    Srv::Cli::ValueOperation<QString>* version = service.serviceVersion();
    if (!version->waitForFinished(QDeadlineTimer(10000))) {
        err << "the service does not answer: " << version->error().errorString() << '\n';
        return 1;
    }
    out << "service " << version->value() << '\n';
    delete version;

    // Asynchronous steps: each continuation starts the next one; none runs once `app`
    // is gone, and each operation is deleted after its continuation.
    const Srv::Cli::RemoteProcessConfiguration config(Srv::Cli::RemoteProcessConfiguration::Vorn, "demo", "1.0", "");
    service.createProcess(name, config)->then(&app, [&](const Srv::Cli::Process& process) {
        service.processes()->then(&app, [&, process](const QList<Srv::Cli::Process>& processes) {
            for (const Srv::Cli::Process& each : processes)
                out << "process " << each.id() << ' ' << each.name() << '\n';
            process.job().status()->then(&app, [&, process](const Srv::Cmn::RemoteJobStatus& status) {
                out << "job " << status.runningStatusText << '\n';
                process.remove()->then(&app, [] { QCoreApplication::exit(0); }, fail);
            }, fail);
        }, fail);
    }, fail);
    //! [operations]
    return app.exec();
}

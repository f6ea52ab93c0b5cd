// A minimal application built against the installed package.
#include <client/BaseAddress.h>
#include <client/ClientV2.h>
#include <client/JobWatcher.h>
#include <client/TestClient.h>
#include <common/ConnectionInfo.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QTextStream>

#if __cplusplus < 201703L
#error "the package did not raise the consumer to C++17"
#endif

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const Srv::Cmn::ConnectionInfo info(QStringLiteral("127.0.0.1"), 1, QStringLiteral("api"));
    const Srv::Cli::BaseAddress address = Srv::Cli::BaseAddress::fromConnection(info);
    Srv::Cli::TestClient probe(address, QString(), QString());
    // Port 1 on loopback is closed: the probe must answer false, not crash or hang.
    const bool up = probe.serviceIsUp();
    // The watcher's header, signals and symbols come with the package.
    Srv::Cli::ClientV2 single(address, QString());
    Srv::Cli::JobWatcher watcher(&single);
    QObject::connect(&watcher, &Srv::Cli::JobWatcher::jobEnded, &app, [](const Srv::Cmn::RemoteJobStatus&) {});
    QTextStream(stdout) << address.createUrl(QStringLiteral("/info")).toString() << ' '
                        << (up ? "up" : "down") << '\n';
    return up ? 1 : 0;
}

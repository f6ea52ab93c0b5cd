// The service through a proxy of the client's own: every request of the client goes
// through PROXY_HOST:PROXY_PORT (an HTTP proxy; https through CONNECT), and when the
// proxy asks for credentials they come from SRV_PROXY_USER and SRV_PROXY_PASSWORD, as
// an application would ask its user.
//
//   SRV_URL=http://compute01:8080/api SRV_USER=alice SRV_PASSWORD=secret
//   SRV_PROXY_USER=bob SRV_PROXY_PASSWORD=pw through_proxy PROXY_HOST PROXY_PORT
//
// Prints the service's version and the processes it has; exit status 0 when the service
// answered through the proxy, 1 otherwise.

#include "ExampleConnection.h"

#include <client/ClientError.h>
#include <client/GeneralClient.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QTextStream>
#include <QtNetwork/QAuthenticator>
#include <QtNetwork/QNetworkProxy>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    QTextStream err(stderr);
    const QStringList arguments = app.arguments();
    if (arguments.size() != 3) {
        err << "usage: through_proxy PROXY_HOST PROXY_PORT\n";
        return 2;
    }
    const QString proxyHost = arguments.at(1);
    const quint16 proxyPort = quint16(arguments.at(2).toUInt());

    Srv::Cli::GeneralClient client(Example::address(), Example::user(), Example::password());
    //! [proxy]
    client.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, proxyHost, proxyPort));
    // Asked on the client's thread while the request waits: fill in the credentials before
    // returning. Those given serve the client's later requests through that proxy.
    QObject::connect(&client, &Srv::Cli::ClientBase::proxyAuthenticationRequired,
                     [](const QNetworkProxy& proxy, QAuthenticator* authenticator) {
                         qInfo("the proxy %s asks for credentials", qPrintable(proxy.hostName()));
                         authenticator->setUser(Example::fromEnvironment("SRV_PROXY_USER"));
                         authenticator->setPassword(Example::fromEnvironment("SRV_PROXY_PASSWORD"));
                     });
    //! [proxy]
    try {
        out << "service version: " << client.getServiceVersion() << "\n";
        out << "processes: " << client.getProcessIdList().join(QLatin1Char(' ')) << "\n";
    } catch (const Srv::Cli::ClientError& error) {
        err << "the service did not answer through the proxy: " << error.toString() << "\n";
        return 1;
    }
    return 0;
}

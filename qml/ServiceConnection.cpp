/*
 * Turns separately settable connection properties into one Service and keeps the connected state,
 * version and last error for QML. A setter that changes a value goes through rebuild(), which
 * replaces the Service and resets the connected state, so connectToService() has to be called
 * again afterwards. Requests report through callbacks, which update this state and emit the
 * signals.
 */
#include "ServiceConnection.h"

#include <client/RemoteProcessConfiguration.h>


namespace Srv {
namespace Qml {

ServiceConnection::ServiceConnection(QObject* parent) : QObject(parent) { rebuild(); }

ServiceConnection::~ServiceConnection() = default;

void ServiceConnection::setUrl(const QUrl& url)
{
    // An equal value must not reach rebuild(), which would reset the connected state for nothing.
    if (url == serviceUrl)
        return;
    serviceUrl = url;
    rebuild();
}

void ServiceConnection::setLayout(Srv::Cli::Service::Layout layout)
{
    if (layout == serviceLayout)
        return;
    serviceLayout = layout;
    rebuild();
}

void ServiceConnection::setUser(const QString& user)
{
    if (user == userName)
        return;
    userName = user;
    rebuild();
}

void ServiceConnection::setPassword(const QString& password)
{
    if (password == userPassword)
        return;
    userPassword = password;
    rebuild();
}

void ServiceConnection::setTimeout(int milliseconds)
{
    if (milliseconds == timeoutMs)
        return;
    timeoutMs = milliseconds;
    rebuild();
}

// Slashes are stripped at both ends, so the path "/api/" becomes "api" and "/" becomes empty. A
// URL without a port gets 443 for https and 80 for any other scheme, a missing one included.
Srv::Cli::BaseAddress ServiceConnection::address() const
{
    const bool https = serviceUrl.scheme() == QLatin1String("https");
    QString path = serviceUrl.path();
    while (path.startsWith(QLatin1Char('/')))
        path.remove(0, 1);
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return Srv::Cli::BaseAddress(serviceUrl.host(), quint16(serviceUrl.port(https ? 443 : 80)), path, https);
}

// A Service holds its address and layout for life: new settings make a new one, and
// everything bound to service follows.
void ServiceConnection::rebuild()
{
    auto next = std::make_unique<Srv::Cli::Service>(address(), serviceLayout);
    next->setCredentials(userName, userPassword);
    next->setTimeout(timeoutMs);
    // The old Service outlives the signals below, so receivers can switch to the new one while
    // their old pointer is still valid. On the call from the constructor there is no old one and
    // this is null.
    std::unique_ptr<Srv::Cli::Service> previous = std::move(current);
    current = std::move(next);
    const bool wasConnected = connectedNow;
    connectedNow = false;
    version.clear();
    Q_EMIT settingsChanged();
    Q_EMIT serviceChanged();
    if (wasConnected)
        Q_EMIT connectedChanged();
    previous.reset();
}

void ServiceConnection::connectToService()
{
    Srv::Cli::Service* service = current.get();
    service->serviceVersion()->then(
        this,
        [this, service](const QString& text) {
            // A reply from a Service that rebuild() has since replaced says nothing about the
            // current settings. The captured pointer is only compared here, not dereferenced.
            if (service != current.get())
                return;
            connectedNow = true;
            version = text;
            setError(QString());
            Q_EMIT connectedChanged();
        },
        [this, service](const Srv::Cli::ClientError& failure) {
            if (service != current.get())
                return;
            const bool was = connectedNow;
            connectedNow = false;
            setError(failure.errorString());
            if (was)
                Q_EMIT connectedChanged();
        });
}

void ServiceConnection::createProcess(const QString& name, const QString& solver, const QString& baseProgram,
                                      const QString& version, const QString& params)
{
    current->createProcess(name, Srv::Cli::RemoteProcessConfiguration(solver, baseProgram, version, params))
        ->then(
            this,
            [this](const Srv::Cli::Process& process) {
                setError(QString());
                Q_EMIT processCreated(process.id(), process.name());
            },
            [this](const Srv::Cli::ClientError& failure) { setError(failure.errorString()); });
}

void ServiceConnection::setError(const QString& text)
{
    if (text == error)
        return;
    error = text;
    Q_EMIT errorStringChanged();
}

} // namespace Qml
} // namespace Srv

#pragma once

#include <client/BaseAddress.h>
#include <client/Operation.h>
#include <client/Process.h>
#include <client/ProgramStatus.h>
#include <client/RemoteProcessConfiguration.h>
#include <client/RetryPolicy.h>
#include <client/SrvClientExport.h>

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtNetwork/QAuthenticator>
#include <QtNetwork/QNetworkProxy>
#include <QtNetwork/QSslConfiguration>

#include <memory>

namespace Srv {
namespace Cli {

namespace Detail {
class OperationAccess;
struct ServicePrivate;
}

/// The computation service at one address, in either of its two layouts, behind one face.
///
/// A Service holds what every request needs (address, layout, credentials, transfer
/// timeout, retry policy, TLS settings) and makes the operations: each call sends its
/// request at once and returns an Operation, a child of the Service, that ends exactly
/// once from the event loop. Process, Job and FileArea name what the service holds;
/// their operations go through the Service that made them.
///
/// A Service belongs to the thread that created it, which must run a Qt event loop;
/// every signal of its operations is emitted there, and the thread never blocks on
/// them. Destroying the Service ends its running operations with failed() and
/// ClientError::Kind::Cancelled before it returns.
/// \code
/// Srv::Cli::Service service(Srv::Cli::BaseAddress(QUrl("http://lab:8080/")),
///                           Srv::Cli::Service::Layout::ProcessOriented);
/// service.setCredentials("alice", "secret");
/// service.serviceVersion()->then(this, [](const QString& version) { qInfo() << version; });
/// \endcode
class SRV_CLIENT_EXPORT Service : public QObject
{
    Q_OBJECT
public:
    /// How the service arranges its resources.
    enum class Layout {
        ProcessOriented, ///< many processes below "processes", each with its job and file area
        SingleProcess    ///< one process: "param", the job at the base path, "files"
    };
    Q_ENUM(Layout)

    /// A service at \a address in \a layout; no credentials, transfer timeout 30000 ms,
    /// no retries, Qt's default TLS settings.
    /// \param address where the service lives, base path included
    /// \param layout how the service arranges its resources
    /// \param parent the QObject parent
    Service(const BaseAddress& address, Layout layout, QObject* parent = nullptr);
    /// Ends every running operation with ClientError::Kind::Cancelled.
    ~Service() override;

    /// \return the layout given to the constructor
    Layout layout() const;

    /// Sends \a user and the lowercase hex MD5 digest of the UTF-8 bytes of \a password
    /// with every request made afterwards (HTTP Basic).
    /// \param user the user name; empty: no credentials
    /// \param password the password, kept only as its digest
    void setCredentials(const QString& user, const QString& password);
    /// Sends \a user and \a passwordDigest, stored as given, with every request made
    /// afterwards.
    /// \param user the user name; empty: no credentials
    /// \param passwordDigest the lowercase hex MD5 digest of the password
    void setCredentials(const QString& user, const QByteArray& passwordDigest);
    /// The same as the QString overload: \a password is the password's text in UTF-8, so
    /// that setCredentials("alice", "secret") means the plain-text password.
    /// \param user the user name; empty: no credentials
    /// \param password the password in UTF-8, kept only as its digest
    void setCredentials(const QString& user, const char* password);
    /// Sets the transfer timeout of requests made afterwards: one that moves no data for
    /// that long fails with ClientError::Kind::TimedOut.
    /// \param milliseconds the timeout; 0 switches it off
    void setTimeout(int milliseconds);
    /// \return the transfer timeout in milliseconds (0: none)
    int timeout() const;
    /// Sets when requests made afterwards are repeated after a failure on the way.
    /// \param policy the attempts and pauses (see RetryPolicy)
    void setRetryPolicy(const RetryPolicy& policy);
    /// \return the retry policy
    RetryPolicy retryPolicy() const;
    /// The TLS settings of https requests made afterwards; the service's certificate is
    /// always verified (see ClientBase::setSslConfiguration()).
    /// \param configuration the TLS settings
    void setSslConfiguration(const QSslConfiguration& configuration);
    /// \return the TLS settings of https requests
    QSslConfiguration sslConfiguration() const;
    /// Accepts the https service whose public key has the SHA-256 digest \a sha256Digest
    /// (see ClientBase::pinServerPublicKey()).
    /// \param sha256Digest the 32-byte digest of the accepted public key
    /// \return true when the key is pinned
    bool pinServerPublicKey(const QByteArray& sha256Digest);
    /// The proxy of every request made afterwards, as ClientBase::setProxy() sets it:
    /// QNetworkProxy::NoProxy connects directly, QNetworkProxy::DefaultProxy (the default)
    /// leaves the choice to the application's proxy settings. Replaces a factory given to
    /// setProxyFactory().
    /// \param proxy the proxy to use
    void setProxy(const QNetworkProxy& proxy);
    /// \return the proxy given to setProxy(); QNetworkProxy::DefaultProxy while none was
    ///         given or while a factory chooses
    QNetworkProxy proxy() const;
    /// Lets \a factory choose the proxy of every request made afterwards, as
    /// ClientBase::setProxyFactory() does. The Service takes ownership and deletes the
    /// previous factory; null goes back to QNetworkProxy::DefaultProxy.
    /// \param factory the factory, owned by the Service from now on
    void setProxyFactory(QNetworkProxyFactory* factory);
    /// \return the factory given to setProxyFactory(), owned by the Service; null while none
    QNetworkProxyFactory* proxyFactory() const;
    /// Aborts every running operation of this Service: each fails with
    /// ClientError::Kind::Cancelled.
    void abortAll();

    /// Asks for the service's version ("hostInfo" → "serviceVersion" of "info").
    /// \return the operation; its value is the version text
    ValueOperation<QString>* serviceVersion();
    /// Asks for the service's operating system ("hostInfo" → "operatingSystem" of "info").
    /// \return the operation; its value is the system's text
    ValueOperation<QString>* operatingSystem();
    /// Asks for every version of every program the service offers ("info").
    /// \return the operation; its value is the programs in the answer's order
    ValueOperation<QList<ProgramStatus>>* programStatusList();
    /// Lists the service's processes with their names ("processes"). The single-process
    /// layout has no process list: the operation fails with ClientError::Kind::Local.
    /// \return the operation; its value is the processes in the answer's order
    ValueOperation<QList<Process>>* processes();
    /// Makes a process named \a name running \a configuration ("processes"; "param" in
    /// the single-process layout, whose one process it sets up).
    /// \param name the process's name
    /// \param configuration what the process runs
    /// \return the operation; its value names the new process
    ValueOperation<Process>* createProcess(const QString& name, const RemoteProcessConfiguration& configuration);
    /// Names a process of this service without asking it.
    /// \param id the process's id, as processes() or createProcess() give it; ignored in
    ///        the single-process layout
    /// \param name the process's name
    /// \return the handle
    Process process(const QString& id, const QString& name);

Q_SIGNALS:
    /// A proxy of one of this Service's requests asks for credentials, as
    /// ClientBase::proxyAuthenticationRequired() says: connect with a direct connection
    /// (the default) and fill in \a authenticator; left empty, the request fails.
    /// \param proxy the proxy that asks
    /// \param authenticator where the credentials go; valid only during the emission
    void proxyAuthenticationRequired(const QNetworkProxy& proxy, QAuthenticator* authenticator);
    /// A request of this Service failed on the way and is sent again after a pause, as
    /// the retry policy says (see ClientBase::retryScheduled()).
    /// \param url the request's URL
    /// \param attempt the number of the coming attempt (2 for the first repetition)
    /// \param pauseMs the pause before it, in milliseconds
    /// \param reason why the previous attempt failed
    void retryScheduled(const QUrl& url, int attempt, int pauseMs, const QString& reason);
    /// abortAll() was called: emitted just before the requests of this Service in flight
    /// are aborted (their operations then fail with ClientError::Kind::Cancelled).
    void allAborted();

private:
    friend class Detail::OperationAccess;
    std::unique_ptr<Detail::ServicePrivate> d;
};

} // namespace Cli
} // namespace Srv

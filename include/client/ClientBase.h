#pragma once

#include <client/BaseAddress.h>
#include <client/ClientError.h>
#include <client/RequestHandle.h>
#include <client/RetryPolicy.h>
#include <client/SrvClientExport.h>

#include <QtCore/QByteArray>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QUrl>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkProxy>
#include <QtNetwork/QNetworkRequest>
#include <QtNetwork/QSslConfiguration>

#include <functional>
#include <memory>
#include <optional>

class QAuthenticator;
class QNetworkProxyFactory;
class QNetworkReply;
class QSslCertificate;

namespace Srv {
namespace Cli {

namespace Detail {
class RequestRunner;
}

/// Called with the finished reply of a successful asynchronous request. The reply
/// belongs to the client and is valid only during the call: read it, never keep or
/// delete it.
using SuccessCallback = std::function<void(QNetworkReply&)>;
/// Called with the error of a failed, cancelled or refused asynchronous request.
using ErrorCallback = std::function<void(const ClientError&)>;
/// Called as a transfer moves data: bytes of the body done so far, and the total
/// (-1 while unknown). Never goes backwards.
using ProgressCallback = std::function<void(qint64 bytesDone, qint64 bytesTotal)>;

/// Base of every client: one network manager, the service address, the credentials
/// and the transfer timeout.
///
/// Credentials go out as HTTP Basic: the user name and the lowercase hex MD5 digest of
/// the password's UTF-8 bytes.
///
/// At most five downloads and uploads of one client are on the wire at once; further
/// ones wait in order and start as others end (their transfer timeout starts when they
/// are sent). Job control, listings, service and process queries never wait behind them.
/// Every asynchronous operation returns a RequestHandle that aborts it alone.
///
/// \section client_rules Threads, ownership and callables
/// These rules hold for every client (GeneralClient, ProcessControlClient,
/// FileTransferClient, ClientV2, TestClient) and for everything built on them.
///
/// \par Thread affinity
/// A client belongs to the thread that created it, which must run a Qt event loop. Call
/// it, and destroy it, only from that thread: its callables run and its signals are
/// emitted there, never on another thread. The client's thread never waits for the
/// disk; file writes and renames of downloads happen on a worker thread, whose results
/// come back to the client's thread before any callable runs.
///
/// \par Synchronous operations
/// A synchronous operation (one without a callable) runs a nested event loop until its
/// reply has been decided, then returns the answer or throws ClientError. Everything
/// else on the thread goes on meanwhile: timers, other replies and their callables,
/// input events. A handler that runs there may call cancelAllRequests() or destroy the
/// client; the waiting call then throws ClientError with
/// QNetworkReply::OperationCanceledError (after a destruction, its caller must not touch
/// the client again).
///
/// \par Exactly once
/// An asynchronous operation returns at once and later runs exactly one of its two
/// callables, exactly once, from the event loop; never from inside the call that started
/// it, not even when it fails before anything is sent (a refused name, a local file that
/// cannot be opened). Progress callables run only before that one outcome. Either
/// callable may be empty; an operation that then does more than run nothing says so. A
/// request ends in its error callable with QNetworkReply::OperationCanceledError when
/// cancelAllRequests() or its RequestHandle aborts it, and when the client is destroyed:
/// then the error callables run from inside the destructor and must not use the client.
///
/// \par Ownership
/// The client owns its QNetworkAccessManager and every QNetworkReply; a SuccessCallback
/// gets a reply that is valid only during the call. The client keeps copies of the
/// callables until the request has ended and releases them then, so a lambda may own
/// what it captures. A callable may start new requests, cancel others or destroy its own
/// client. A client is a QObject without copy construction; give it a parent or hold it
/// by value or in a smart pointer, and watch it with QPointer where something else may
/// destroy it (JobWatcher does). A RequestHandle keeps neither the request nor the
/// client alive.
///
/// \par TLS
/// Over https the client verifies the service's certificate with its own TLS settings
/// (setSslConfiguration(), pinServerPublicKey()), or with Qt's process-wide defaults when
/// it has none; a refused certificate ends the request with
/// QNetworkReply::SslHandshakeFailedError and a description() naming the reason:
/// \code
/// QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
/// tls.addCaCertificates(QSslCertificate::fromPath("/etc/lab/ca.pem"));
/// client.setSslConfiguration(tls);  // this client only; the process's defaults stay
/// \endcode
class SRV_CLIENT_EXPORT ClientBase : public QObject
{
    Q_OBJECT

public:
    /// Default address, no credentials, no transfer timeout.
    ClientBase();
    /// Stores the MD5 hex digest of \a password; transfer timeout 30000 ms.
    /// \param address where the service lives
    /// \param user user name sent with every request; empty: no credentials
    /// \param password the password, stored only as its digest
    ClientBase(const BaseAddress& address, const QString& user, const QString& password);
    /// Stores \a passwordHash as given; transfer timeout 30000 ms.
    /// \param address where the service lives
    /// \param user user name sent with every request; empty: no credentials
    /// \param passwordHash the lowercase hex MD5 digest of the password
    ClientBase(const BaseAddress& address, const QString& user, const QByteArray& passwordHash);
    /// The same as the QString overload: \a password is the password's text in UTF-8, so that
    /// ClientBase(address, "alice", "secret") means the plain-text password.
    /// \param address where the service lives
    /// \param user user name sent with every request; empty: no credentials
    /// \param password the password in UTF-8, stored only as its digest
    ClientBase(const BaseAddress& address, const QString& user, const char* password);
    /// Aborts every request in flight (their error callables run now), then releases the
    /// network manager.
    ~ClientBase() override;

    /// Copies address, credentials, retry policy, TLS settings and proxy settings (the proxy,
    /// or the factory, then shared by both clients, and the proxy credentials the application
    /// gave) and sets the transfer timeout to 30000 ms; the requests in flight and the
    /// timeout of \a other are not copied.
    /// \param other the client whose address, credentials, retry policy, TLS and proxy settings are taken
    /// \return this client
    ClientBase& operator=(const ClientBase& other);

    /// Replaces the address for requests built afterwards.
    /// \param address where the service lives
    void setAddress(const BaseAddress& address);
    /// Replaces the user and stores the MD5 hex digest of \a password.
    /// \param user user name; an empty user sends no credentials
    /// \param password the password, stored only as its digest
    void setAuth(const QString& user, const QString& password);
    /// Replaces the user and the password digest, stored as given.
    /// \param user user name; an empty user sends no credentials
    /// \param passwordHash the lowercase hex MD5 digest of the password
    void setAuth(const QString& user, const QByteArray& passwordHash);
    /// The same as the QString overload: \a password is the password's text in UTF-8, so that
    /// setAuth("alice", "secret") means the plain-text password.
    /// \param user user name; an empty user sends no credentials
    /// \param password the password in UTF-8, stored only as its digest
    void setAuth(const QString& user, const char* password);
    /// Sets the transfer timeout: a request that moves no data for that long is aborted.
    /// Applies to requests issued afterwards. Once the whole body of an upload has gone out,
    /// the service has three times as long to answer (it may store the file first); an
    /// upload whose answer does not come in that time fails with
    /// QNetworkReply::TimeoutError and is never sent again.
    /// \param milliseconds the timeout; 0 switches it off
    void setTimeout(int milliseconds);
    /// \return the current transfer timeout in milliseconds (0: none)
    int timeout() const;
    /// Sets when and how often requests issued afterwards are repeated after a failure on
    /// the way. Copied by operator=.
    /// \param policy the attempts and pauses (see RetryPolicy; off by default)
    void setRetryPolicy(const RetryPolicy& policy);
    /// \return the current retry policy
    RetryPolicy retryPolicy() const;

    /// The TLS settings of this client's https requests, in place of Qt's process-wide
    /// default configuration: the certificate authorities it trusts (addCaCertificates()
    /// beside the system's, setCaCertificates() instead of them), protocols and ciphers,
    /// and a client certificate with its key (setLocalCertificate(), setPrivateKey()) for a
    /// service that asks for one. The service's certificate is always verified: a peer
    /// verify mode other than QSslSocket::VerifyPeer is replaced by it, so no configuration
    /// switches verification off. Applies to requests issued afterwards; connections opened
    /// under the previous settings are not used for them.
    /// \param configuration the TLS settings of this client's https requests
    void setSslConfiguration(const QSslConfiguration& configuration);
    /// The configuration given to setSslConfiguration(), or Qt's current default
    /// configuration while none was given; its verify mode is QSslSocket::VerifyPeer.
    /// \return the TLS settings of this client's https requests
    QSslConfiguration sslConfiguration() const;
    /// Accepts the https service whose certificate carries the public key of
    /// \a sha256Digest: the SHA-256 digest of the DER-encoded public key (SubjectPublicKeyInfo),
    /// 32 bytes, as publicKeyDigest() computes it and as "sha256//BASE64" writes it in
    /// base64. This is the way to accept a self-signed service. While any key is pinned,
    /// the trusted authorities are not consulted: the service is accepted only when its
    /// key is one of the pinned ones, and its certificate must still name the host and be
    /// within its validity period. Each call adds a key. Returns false, pinning nothing,
    /// when \a sha256Digest is not 32 bytes. Applies to requests issued afterwards.
    /// \param sha256Digest the SHA-256 digest of the accepted service's public key
    /// \return true when the key is pinned
    bool pinServerPublicKey(const QByteArray& sha256Digest);
    /// The pinned digests; empty while the service is judged by the trusted authorities.
    /// \return the digests given to pinServerPublicKey(), in that order
    QList<QByteArray> pinnedServerPublicKeys() const;
    /// Removes every pin: the trusted authorities judge the service again.
    void clearPinnedServerPublicKeys();
    /// The SHA-256 digest of the public key of \a certificate, as pinServerPublicKey()
    /// takes it (for an application that shows a key before pinning it).
    /// \param certificate the certificate whose public key is digested
    /// \return the 32-byte digest; empty for a null certificate
    static QByteArray publicKeyDigest(const QSslCertificate& certificate);
    /// The proxy of every request of this client issued afterwards: control requests,
    /// downloads, uploads and the requests sent once alike. QNetworkProxy::NoProxy
    /// connects directly whatever the environment says; QNetworkProxy::DefaultProxy (the
    /// default) leaves the choice to the application's proxy settings
    /// (QNetworkProxy::setApplicationProxy(), QNetworkProxyFactory) as Qt makes it. An
    /// HTTP proxy carries https requests through CONNECT and plain ones in absolute form;
    /// its credentials are the proxy's user() and password(), or those the application
    /// gives through proxyAuthenticationRequired(). Replaces a factory given to
    /// setProxyFactory(). Connections opened through the previous proxy are not used for
    /// later requests.
    /// \code
    /// client.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "proxy.lab.example", 3128));
    /// \endcode
    /// \param proxy the proxy to use
    void setProxy(const QNetworkProxy& proxy);
    /// The proxy given to setProxy(); QNetworkProxy::DefaultProxy while none was given or
    /// while a factory chooses.
    /// \return the client's proxy
    QNetworkProxy proxy() const;
    /// Lets \a factory choose the proxy of every request of this client issued afterwards
    /// (its first answer for the request's URL is used; none, or an empty list, connects
    /// directly). The client takes ownership and deletes the previous factory; null goes
    /// back to QNetworkProxy::DefaultProxy. Replaces a proxy given to setProxy(). Clients
    /// assigned from this one (operator=) share the factory; the last of them deletes it.
    /// \param factory the factory, owned by the client from now on
    void setProxyFactory(QNetworkProxyFactory* factory);
    /// \return the factory given to setProxyFactory(), owned by the client; null while none
    QNetworkProxyFactory* proxyFactory() const;
    /// Aborts every request of this client that is still in flight or waiting to be sent:
    /// each ends in its error callable with QNetworkReply::OperationCanceledError.
    void cancelAllRequests();

Q_SIGNALS:
    /// Emitted by cancelAllRequests() and the destructor; aborts the replies in flight.
    void signal_cancelAllRequests();
    /// Emitted when a failed request is to be repeated under the retry policy.
    /// \param url the request's URL
    /// \param attempt the attempt about to start (2 for the first repetition)
    /// \param pauseMs the pause before it, in milliseconds
    /// \param reason why the last attempt failed ("HTTP 503", or Qt's text for a
    ///        connection failure)
    void retryScheduled(const QUrl& url, int attempt, int pauseMs, const QString& reason);
    /// Emitted when \a proxy asks for credentials that the client does not have, on the
    /// client's thread, while the request waits. A slot connected directly fills in
    /// \a authenticator (setUser(), setPassword()); left empty, the request fails with
    /// QNetworkReply::ProxyAuthenticationRequiredError. The credentials given are then
    /// used for the later requests of this client through that proxy, those on the
    /// transfer thread included; the signal may come again after the proxy refused them,
    /// or once more for requests on connections of their own.
    /// \param proxy the proxy that asks
    /// \param authenticator where the credentials go; valid only during the emission
    void proxyAuthenticationRequired(const QNetworkProxy& proxy, QAuthenticator* authenticator);

protected:
    /// \return the network manager that sends this client's requests
    QNetworkAccessManager& manager();
    /// A request carrying the credentials header and nothing else.
    /// \param url the request's URL
    /// \return the request
    QNetworkRequest createRequest(const QUrl& url) const;
    /// \return the default transfer timeout, 30000 ms
    static int defaultTimeout();

    /// The address part followed by getRemoteBase(true) and \a path.
    /// \param path the resource under this client's prefix
    /// \return the URL of \a path
    virtual QUrl createUrl(const QString& path) const;
    /// This client's path prefix.
    /// \param withTrailingSlash whether the prefix ends with "/"
    /// \return "/" with the trailing slash, empty without it
    virtual QString getRemoteBase(bool withTrailingSlash) const;

    /// Waits in a nested event loop until \a reply has finished. Returns when it has
    /// succeeded; throws ClientError otherwise. The reply is not released: on success the
    /// caller reads it and calls deleteLater().
    /// \param reply a reply of manager(), still running
    void waitForReply(QNetworkReply* reply);
    /// Returns at once; when \a reply ends, exactly one of the callables runs (none when
    /// the chosen one is empty), then the reply is released. A successful reply with an
    /// empty \a onSuccess goes to \a onError with the code NoError.
    /// \param reply a reply of manager(), still running
    /// \param onSuccess runs with the reply when it succeeded
    /// \param onError runs with the error when it failed or was cancelled
    /// \return the handle that aborts the request
    RequestHandle handleReplyAsync(QNetworkReply* reply, const SuccessCallback& onSuccess,
                                   const ErrorCallback& onError);
    /// Throws the ClientError of \a reply: its body, HTTP status and error code.
    /// \param reply a finished, failed reply
    [[noreturn]] static void throwError(QNetworkReply& reply);

    /// \param text a path or name
    /// \return true when \a text holds one of % & # = + and so travels base64-encoded in
    ///         a path
    static bool needsBase64Encoding(const QString& text);
    /// Appends the query item key=value to \a url; existing items stay.
    /// \param url the URL to extend
    /// \param key the item's key
    /// \param value the item's value
    static void addQueryParam(QUrl& url, const QString& key, const QString& value);

    /// Reads the rest of the body of \a reply.
    /// \param reply a finished reply
    /// \return its error record: body, HTTP status and error code
    static ClientError errorFromReply(QNetworkReply& reply);
    /// Reports a failure found before any request was sent: \a onError runs once from the
    /// event loop after the caller has returned, or at once when the client's requests are
    /// cancelled (or the client is destroyed) before then.
    /// \param onError the callable to run
    /// \param error what it gets
    /// \return the handle; abort() ends the report as cancelled instead
    RequestHandle failLater(const ErrorCallback& onError, const ClientError& error);

private:
    friend class Detail::RequestRunner;

    void init();
    void tlsSettingsChanged();
    static QByteArray hashAndHex(const QString& text);
    static QString errorDescrFromReply(QNetworkReply& reply);

    std::unique_ptr<Detail::RequestRunner> runner;
    BaseAddress address;
    QString user;
    QByteArray passwordHash;
    RetryPolicy retry;
    std::optional<QSslConfiguration> tlsConfiguration; ///< none: Qt's default configuration
    QList<QByteArray> pinnedKeys;
};

} // namespace Cli
} // namespace Srv

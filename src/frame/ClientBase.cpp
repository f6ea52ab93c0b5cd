/*
 * Holds the address, credentials, TLS settings and retry policy of a client and hands the request
 * work to its RequestRunner. URLs come from createUrl(), requests from createRequest(); a reply is
 * then given to waitForReply(), which blocks and throws, or to handleReplyAsync(), which reports
 * through callbacks. Both paths go through runner->adopt(). Changed TLS settings go through
 * tlsSettingsChanged(), so that later requests do not reuse an old connection. Cancelling goes out
 * twice, as signal_cancelAllRequests for outside listeners and as a call to the runner.
 */
#include <client/ClientBase.h>

#include "frame/RequestRunner_p.h"
#include "frame/ServerTrust_p.h"
#include "frame/UrlQuery_p.h"

#include <QtCore/QCryptographicHash>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QSslSocket>

namespace Srv {
namespace Cli {

namespace {

// The result of a synchronous wait on a reply the caller made: the reply stays with the
// caller on success.
struct KeptReplyOutcome
{
    bool succeeded = false;
    std::optional<ClientError> failure;
};

// On success it notes the result and leaves the reply's body unread for the caller of
// waitForReply().
class KeptReplyExchange : public Detail::Exchange
{
public:
    explicit KeptReplyExchange(std::shared_ptr<KeptReplyOutcome> outcome) : outcome(std::move(outcome)) {}
    bool succeeded(QNetworkReply&) override
    {
        outcome->succeeded = true;
        return true;
    }
    bool failed(const ClientError& error) override
    {
        outcome->failure = error;
        return true;
    }

private:
    const std::shared_ptr<KeptReplyOutcome> outcome;
};

} // namespace

ClientBase::ClientBase() : runner(std::make_unique<Detail::RequestRunner>(*this)) {}

ClientBase::ClientBase(const BaseAddress& address, const QString& user, const QString& password)
    : runner(std::make_unique<Detail::RequestRunner>(*this)), address(address), user(user),
      passwordHash(hashAndHex(password))
{
    init();
}

// A string literal converts equally well to QString and QByteArray; this overload settles it as a
// password in UTF-8 rather than a ready hash.
ClientBase::ClientBase(const BaseAddress& address, const QString& user, const char* password)
    : ClientBase(address, user, QString::fromUtf8(password))
{
}

// Takes the hash in the form hashAndHex() gives, hex text and not raw digest bytes, and stores it
// unchanged.
ClientBase::ClientBase(const BaseAddress& address, const QString& user, const QByteArray& passwordHash)
    : runner(std::make_unique<Detail::RequestRunner>(*this)), address(address), user(user),
      passwordHash(passwordHash)
{
    init();
}

// Listeners of the signal, such as Poller and deliverLater(), are told first, while the client is
// still a ClientBase and its runner exists.
ClientBase::~ClientBase()
{
    Q_EMIT signal_cancelAllRequests();
    runner->shutDown();
}

ClientBase& ClientBase::operator=(const ClientBase& other)
{
    if (this != &other) {
        address = other.address;
        user = other.user;
        passwordHash = other.passwordHash;
        retry = other.retry;
        // Renewing the manager gives up reusable connections, so it happens only when the TLS
        // settings really differ.
        if (tlsConfiguration != other.tlsConfiguration || pinnedKeys != other.pinnedKeys) {
            tlsConfiguration = other.tlsConfiguration;
            pinnedKeys = other.pinnedKeys;
            tlsSettingsChanged();
        }
        runner->takeProxySettings(*other.runner);
    }
    // The timeout is not taken over: init() sets it to defaultTimeout(), 30000 ms, even on
    // self-assignment.
    init();
    return *this;
}

void ClientBase::init()
{
    runner->setTransferTimeout(defaultTimeout());
}

void ClientBase::setAddress(const BaseAddress& newAddress)
{
    address = newAddress;
}

void ClientBase::setAuth(const QString& newUser, const QString& password)
{
    user = newUser;
    passwordHash = hashAndHex(password);
}

void ClientBase::setAuth(const QString& newUser, const QByteArray& newPasswordHash)
{
    user = newUser;
    passwordHash = newPasswordHash;
}

void ClientBase::setAuth(const QString& newUser, const char* password)
{
    setAuth(newUser, QString::fromUtf8(password));
}

void ClientBase::setTimeout(int milliseconds)
{
    runner->setTransferTimeout(milliseconds);
}

int ClientBase::timeout() const
{
    return runner->transferTimeout();
}

void ClientBase::setRetryPolicy(const RetryPolicy& policy)
{
    retry = policy;
}

RetryPolicy ClientBase::retryPolicy() const
{
    return retry;
}

void ClientBase::setSslConfiguration(const QSslConfiguration& configuration)
{
    QSslConfiguration verifying = configuration;
    // Verification is forced before the comparison, so a configuration that differs only in its
    // verify mode counts as unchanged and keeps the connections.
    verifying.setPeerVerifyMode(QSslSocket::VerifyPeer);
    if (tlsConfiguration == verifying)
        return;
    tlsConfiguration = verifying;
    tlsSettingsChanged();
}

QSslConfiguration ClientBase::sslConfiguration() const
{
    // Until a configuration is set, the process-wide default is read on each call, so later
    // changes to it show here.
    if (tlsConfiguration)
        return *tlsConfiguration;
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    return configuration;
}

bool ClientBase::pinServerPublicKey(const QByteArray& sha256Digest)
{
    // The digest is 32 raw bytes; its 64-character hex form is refused. Pinning a known key again
    // returns true and leaves the connections alone.
    if (sha256Digest.size() != 32)
        return false;
    if (!pinnedKeys.contains(sha256Digest)) {
        pinnedKeys.append(sha256Digest);
        tlsSettingsChanged();
    }
    return true;
}

QList<QByteArray> ClientBase::pinnedServerPublicKeys() const
{
    return pinnedKeys;
}

void ClientBase::clearPinnedServerPublicKeys()
{
    if (pinnedKeys.isEmpty())
        return;
    pinnedKeys.clear();
    tlsSettingsChanged();
}

QByteArray ClientBase::publicKeyDigest(const QSslCertificate& certificate)
{
    return Detail::publicKeyDigest(certificate);
}

void ClientBase::tlsSettingsChanged()
{
    // Qt keeps a connection's TLS settings for the connection's life, and keeps idle
    // connections for reuse: requests under the new settings need connections of their own.
    runner->renewManager();
}

void ClientBase::setProxy(const QNetworkProxy& proxy)
{
    runner->setProxy(proxy);
}

QNetworkProxy ClientBase::proxy() const
{
    return runner->proxy();
}

void ClientBase::setProxyFactory(QNetworkProxyFactory* factory)
{
    runner->setProxyFactory(factory);
}

QNetworkProxyFactory* ClientBase::proxyFactory() const
{
    return runner->proxyFactory();
}

void ClientBase::cancelAllRequests()
{
    Q_EMIT signal_cancelAllRequests();
    runner->cancelAll();
}

QNetworkAccessManager& ClientBase::manager()
{
    return runner->manager();
}

QNetworkRequest ClientBase::createRequest(const QUrl& url) const
{
    return runner->request(url);
}

int ClientBase::defaultTimeout()
{
    return 30000;
}

// With base path "srv", "jobs" first becomes "/jobs" and the URL then ends in "/srv/jobs"; the
// slash from getRemoteBase() separates the two.
QUrl ClientBase::createUrl(const QString& path) const
{
    return address.createUrl(getRemoteBase(true) + path);
}

QString ClientBase::getRemoteBase(bool withTrailingSlash) const
{
    return withTrailingSlash ? QStringLiteral("/") : QString();
}

QByteArray ClientBase::hashAndHex(const QString& text)
{
    return QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex();
}

// Reading drains the reply: a second call finds no bytes and returns a null QString.
QString ClientBase::errorDescrFromReply(QNetworkReply& reply)
{
    if (reply.bytesAvailable() == 0)
        return QString();
    QByteArray body = reply.readAll();
    // The description ends at the first NUL byte, whatever the Qt version's
    // QString(QByteArray) would do with it.
    const int nul = body.indexOf('\0');
    if (nul >= 0)
        body.truncate(nul);
    return QString::fromUtf8(body);
}

ClientError ClientBase::errorFromReply(QNetworkReply& reply)
{
    // Body first, then status, then code. A refused TLS handshake has no body; its
    // reasons describe it.
    const QString body = errorDescrFromReply(reply);
    const QString tlsFailure = Detail::tlsFailureDescription(reply);
    const QString description = tlsFailure.isNull() ? body : tlsFailure;
    // The status travels as text, such as "404", which ClientError parses back; without an HTTP
    // answer the attribute is invalid and the text empty.
    const QString message = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toString();
    const QString reason = QString::fromLatin1(reply.attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray());
    return ClientError(reply.error(), message, description, reason);
}

void ClientBase::throwError(QNetworkReply& reply)
{
    throw errorFromReply(reply);
}

void ClientBase::waitForReply(QNetworkReply* reply)
{
    // Shared between this call and the exchange, which is handed to the runner, so the result can
    // still be read after the exchange is destroyed.
    auto outcome = std::make_shared<KeptReplyOutcome>();
    const RequestHandle handle = runner->adopt(reply, std::make_unique<KeptReplyExchange>(outcome), true);
    Detail::RequestRunner::wait(handle);
    if (outcome->failure)
        throw *outcome->failure;
    // Neither success nor failure was recorded: the wait ended without an answer, which counts as
    // a cancellation.
    if (!outcome->succeeded)
        throw Detail::cancelledError();
}

RequestHandle ClientBase::handleReplyAsync(QNetworkReply* reply, const SuccessCallback& onSuccess,
                                           const ErrorCallback& onError)
{
    return runner->adopt(reply, Detail::plainExchange(onSuccess, onError));
}

RequestHandle ClientBase::failLater(const ErrorCallback& onError, const ClientError& error)
{
    return runner->failLater(onError, error);
}

bool ClientBase::needsBase64Encoding(const QString& text)
{
    return Detail::needsBase64Encoding(text);
}

void ClientBase::addQueryParam(QUrl& url, const QString& key, const QString& value)
{
    Detail::addQueryParam(url, key, value);
}

} // namespace Cli
} // namespace Srv

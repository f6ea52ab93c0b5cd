#include <client/ClientBase.h>

#include <QtCore/QCryptographicHash>
#include <QtCore/QEventLoop>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtCore/QUrlQuery>
#include <QtNetwork/QNetworkReply>

#include <memory>
#include <optional>

namespace Srv {
namespace Cli {

ClientBase::ClientBase()
{
    // Redirects are reported to the caller as they are, never followed.
    networkManager.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

ClientBase::ClientBase(const BaseAddress& address, const QString& user, const QString& password)
    : address(address), user(user), passwordHash(hashAndHex(password))
{
    networkManager.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    init();
}

ClientBase::ClientBase(const BaseAddress& address, const QString& user, const QByteArray& passwordHash)
    : address(address), user(user), passwordHash(passwordHash)
{
    networkManager.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    init();
}

ClientBase::~ClientBase()
{
    Q_EMIT signal_cancelAllRequests();
}

ClientBase& ClientBase::operator=(const ClientBase& other)
{
    if (this != &other) {
        address = other.address;
        user = other.user;
        passwordHash = other.passwordHash;
    }
    init();
    return *this;
}

void ClientBase::init()
{
    networkManager.setTransferTimeout(defaultTimeout());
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

void ClientBase::setTimeout(int milliseconds)
{
    networkManager.setTransferTimeout(milliseconds);
}

int ClientBase::timeout() const
{
    return networkManager.transferTimeout();
}

void ClientBase::cancelAllRequests()
{
    Q_EMIT signal_cancelAllRequests();
}

QNetworkAccessManager& ClientBase::manager()
{
    return networkManager;
}

QNetworkRequest ClientBase::createRequest(const QUrl& url) const
{
    QNetworkRequest request(url);
    addAuthHeaderToRequest(request);
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    // Qt 6 allows HTTP/2 by default; the service speaks HTTP/1.1, as under Qt 5.
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
#endif
    return request;
}

int ClientBase::defaultTimeout()
{
    return 30000;
}

QUrl ClientBase::createUrl(const QString& path) const
{
    return address.createUrl(getRemoteBase(true) + path);
}

QString ClientBase::getRemoteBase(bool withTrailingSlash) const
{
    return withTrailingSlash ? QStringLiteral("/") : QString();
}

void ClientBase::addAuthHeaderToRequest(QNetworkRequest& request) const
{
    if (user.isEmpty())
        return;
    const QByteArray credentials = user.toLocal8Bit() + ':' + passwordHash;
    request.setRawHeader("Authorization", "Basic " + credentials.toBase64());
}

QByteArray ClientBase::hashAndHex(const QString& text)
{
    return QCryptographicHash::hash(text.toLocal8Bit(), QCryptographicHash::Md5).toHex();
}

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
    // Body first, then status, then code.
    const QString description = errorDescrFromReply(reply);
    const QString message = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toString();
    return ClientError(reply.error(), message, description);
}

void ClientBase::throwError(QNetworkReply& reply)
{
    throw errorFromReply(reply);
}

namespace {

// Counts the body bytes of a reply as Qt reports them; the last report comes before
// finished().
std::shared_ptr<qint64> countBodyBytes(QNetworkReply* reply, QObject* context)
{
    auto received = std::make_shared<qint64>(0);
    QObject::connect(reply, &QNetworkReply::downloadProgress, context,
                     [received](qint64 done, qint64) { *received = done; });
    return received;
}

// True when a reply that Qt calls successful brought fewer body bytes than its
// Content-Length announced: Qt 5 can report a connection reset in the middle of the
// body as a success. Qt drops the header itself when it decompresses a body.
bool bodyIsShort(QNetworkReply& reply, qint64 received)
{
    const QVariant length = reply.header(QNetworkRequest::ContentLengthHeader);
    if (!length.isValid())
        return false;
    const int status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status == 204 || status == 304 || (status >= 100 && status < 200))
        return false;
    return received < length.toLongLong();
}

} // namespace

ClientError ClientBase::shortBodyError(QNetworkReply& reply)
{
    const QString description = errorDescrFromReply(reply);
    const QString message = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toString();
    return ClientError(QNetworkReply::RemoteHostClosedError, message, description);
}

void ClientBase::waitForReply(QNetworkReply* reply)
{
    connect(this, &ClientBase::signal_cancelAllRequests, reply, &QNetworkReply::abort);

    // A handler run by the nested loop may destroy this client, and with it the reply.
    // The error is therefore recorded when the reply ends, and neither object is
    // touched after the loop unless it still exists.
    QPointer<QNetworkReply> watchedReply(reply);
    std::optional<ClientError> failure;
    QEventLoop loop;
    auto* guard = new QObject;
    const std::shared_ptr<qint64> received = countBodyBytes(reply, guard);
    auto decide = [guard, &loop, &failure, reply, received](QNetworkReply::NetworkError code) {
        delete guard;
        if (code != QNetworkReply::NoError) {
            failure = errorFromReply(*reply);
        } else if (bodyIsShort(*reply, *received)) {
            failure = shortBodyError(*reply);
            code = QNetworkReply::RemoteHostClosedError;
        }
        loop.exit(code);
    };
    connect(reply, &QNetworkReply::finished, guard, [decide, reply] { decide(reply->error()); });
    connect(reply, &QNetworkReply::errorOccurred, guard, decide);
    const int code = loop.exec(QEventLoop::AllEvents);
    if (code == QNetworkReply::NoError)
        return;
    if (failure)
        throw *failure;
    // The loop ended without the reply deciding (for example, the application quit).
    if (watchedReply)
        throwError(*watchedReply);
    throw ClientError(QNetworkReply::OperationCanceledError, QString(), QString());
}

void ClientBase::handleReplyAsync(QNetworkReply* reply, const SuccessCallback& onSuccess,
                                  const ErrorCallback& onError)
{
    connect(this, &ClientBase::signal_cancelAllRequests, reply, &QNetworkReply::abort);
    auto* guard = new QObject;
    QPointer<QNetworkReply> watchedReply(reply);
    const std::shared_ptr<qint64> received = countBodyBytes(reply, guard);
    auto dispatch = [guard, watchedReply, received, onSuccess, onError] {
        // Deleting the guard ends both connections: one run per reply.
        delete guard;
        if (!watchedReply)
            return;
        // A callable may destroy the client while the reply is still emitting this
        // signal. Taking the reply away from the manager keeps it alive until the
        // event loop releases it.
        QNetworkReply* const r = watchedReply.data();
        r->setParent(nullptr);
        // The outcome is final: no progress report may follow it.
        QObject::disconnect(r, &QNetworkReply::downloadProgress, nullptr, nullptr);
        QObject::disconnect(r, &QNetworkReply::uploadProgress, nullptr, nullptr);
        const bool shortBody = r->error() == QNetworkReply::NoError && bodyIsShort(*r, *received);
        if (r->error() == QNetworkReply::NoError && !shortBody && onSuccess) {
            onSuccess(*r);
        } else if (onError) {
            const ClientError error = shortBody ? shortBodyError(*r) : errorFromReply(*r);
            onError(error);
        }
        r->deleteLater();
    };
    connect(reply, &QNetworkReply::finished, guard, dispatch);
    connect(reply, &QNetworkReply::errorOccurred, guard,
            [dispatch](QNetworkReply::NetworkError) { dispatch(); });
}

void ClientBase::failLater(const ErrorCallback& onError, const ClientError& error)
{
    auto* pending = new QObject(this);
    auto delivered = std::make_shared<bool>(false);
    auto deliver = [pending, delivered, onError, error] {
        if (*delivered)
            return;
        *delivered = true;
        pending->deleteLater();
        if (onError)
            onError(error);
    };
    connect(this, &ClientBase::signal_cancelAllRequests, pending, deliver);
    QTimer::singleShot(0, pending, deliver);
}

bool ClientBase::needsBase64Encoding(const QString& text)
{
    for (const QChar c : {QLatin1Char('%'), QLatin1Char('&'), QLatin1Char('#'), QLatin1Char('='),
                          QLatin1Char('+')}) {
        if (text.contains(c, Qt::CaseSensitive))
            return true;
    }
    return false;
}

void ClientBase::addQueryParam(QUrl& url, const QString& key, const QString& value)
{
    QUrlQuery query(url);
    query.addQueryItem(key, value);
    url.setQuery(query);
}

} // namespace Cli
} // namespace Srv

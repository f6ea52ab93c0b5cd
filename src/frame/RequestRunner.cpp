#include "frame/RequestRunner_p.h"

#include "frame/ServerTrust_p.h"
#include "frame/TransferThread_p.h"

#include <QtCore/QDateTime>
#include <QtCore/QLocale>
#include <QtCore/QRandomGenerator>
#include <QtCore/QTimer>
#include <QtNetwork/QAuthenticator>
#include <QtNetwork/QNetworkProxyFactory>
#include <QtNetwork/QNetworkReply>

#include <algorithm>
#include <limits>

namespace Srv {
namespace Cli {
namespace Detail {

ClientError cancelledError()
{
    return ClientError(ClientError::Kind::Cancelled, QNetworkReply::OperationCanceledError, QString(), QString());
}

// ---- Exchange ---------------------------------------------------------------

Exchange::~Exchange() = default;

void Exchange::started(QNetworkReply&) {}

void Exchange::cancelFinishing() {}

void Exchange::abandon() {}

bool Exchange::prepareRetry(Sender&, const ClientError&)
{
    return true;
}

std::optional<ClientError> Exchange::refusedSuccess(QNetworkReply&)
{
    return std::nullopt;
}

bool Exchange::needsAnotherAttempt() const
{
    return false;
}

void Exchange::endRequest()
{
    if (const auto pending = request.lock())
        pending->end();
}

namespace {

// The callables of a request that ends with its reply.
class PlainExchange : public Exchange
{
public:
    PlainExchange(const SuccessCallback& onSuccess, const ErrorCallback& onError)
        : onSuccess(onSuccess), onError(onError)
    {
    }
    bool succeeded(QNetworkReply& reply) override
    {
        if (onSuccess)
            onSuccess(reply);
        else if (onError)
            onError(RequestRunner::replyError(reply));
        return true;
    }
    bool failed(const ClientError& error) override
    {
        if (onError)
            onError(error);
        return true;
    }

private:
    const SuccessCallback onSuccess;
    const ErrorCallback onError;
};

// Marks a request whose every final answer below 400 is a success.
constexpr QNetworkRequest::Attribute kAnyAnswerAttribute = QNetworkRequest::User;

int statusOf(const QNetworkReply& reply)
{
    return reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

// A request that asked for the identity encoding cannot use a compressed body: Qt leaves
// it compressed.
bool encodingIsAccepted(const QNetworkReply& reply)
{
    if (reply.request().rawHeader("Accept-Encoding") != "identity")
        return true;
    const QByteArray encoding = reply.rawHeader("Content-Encoding").trimmed().toLower();
    return encoding.isEmpty() || encoding == "identity";
}

bool statusIsAccepted(const QNetworkReply& reply)
{
    const int status = statusOf(reply);
    if (reply.request().attribute(kAnyAnswerAttribute).toBool())
        return status < 400;
    return status >= 200 && status < 300;
}

// A final answer outside 2xx that Qt reports without an error: a redirect (never
// followed), or an interim 1xx answer that Qt took for the final one.
ClientError unexpectedStatusError(QNetworkReply& reply)
{
    const ClientError fromReply = RequestRunner::replyError(reply);
    return ClientError(QNetworkReply::UnknownContentError, fromReply.message(), fromReply.description(),
                       fromReply.reasonPhrase());
}

ClientError encodingError(QNetworkReply& reply)
{
    return ClientError(QNetworkReply::UnknownContentError, RequestRunner::replyError(reply).message(),
                       QStringLiteral("the body arrived with Content-Encoding %1, not the identity encoding asked for")
                           .arg(QString::fromLatin1(reply.rawHeader("Content-Encoding"))));
}

// True when a reply that Qt calls successful brought fewer body bytes than its
// Content-Length announced: Qt 5 can report a connection reset in the middle of the
// body as a success. Qt drops the header when it decompresses a body, so requests whose
// bodies must be whole ask for the identity encoding.
bool bodyIsShort(QNetworkReply& reply, qint64 received)
{
    const QVariant length = reply.header(QNetworkRequest::ContentLengthHeader);
    if (!length.isValid())
        return false;
    const int status = statusOf(reply);
    if (status == 204 || status == 304 || (status >= 100 && status < 200))
        return false;
    return received < length.toLongLong();
}

ClientError shortBodyError(QNetworkReply& reply)
{
    const ClientError fromReply = RequestRunner::replyError(reply);
    return ClientError(QNetworkReply::RemoteHostClosedError, fromReply.message(), fromReply.description(),
                       fromReply.reasonPhrase());
}

// True when \a reply failed after its request may have reached the service, and the
// request is one that changes something there: the service may have done it.
bool fateIsUnknown(const QNetworkReply& reply)
{
    if (reply.attribute(kFateUnknownAttribute).toBool())
        return true;
    if (reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
        return false;
    const QNetworkAccessManager::Operation operation = reply.operation();
    if (operation != QNetworkAccessManager::PostOperation && operation != QNetworkAccessManager::DeleteOperation)
        return false;
    switch (reply.error()) {
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError: // the transfer timeout; a cancellation is excluded before
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyTimeoutError:
        return true;
    default:
        return false;
    }
}

QString fateUnknownDescription(const QNetworkReply& reply, const QString& description)
{
    const QString fate = reply.operation() == QNetworkAccessManager::PutOperation
        ? QStringLiteral("%1 - the whole body was sent, so the service may have stored it").arg(reply.errorString())
        : QStringLiteral("%1 - the connection ended before the answer, so the service may have carried out "
                         "the request")
              .arg(reply.errorString());
    return description.isEmpty() ? fate : description + QStringLiteral("; ") + fate;
}

} // namespace

void acceptAnyAnswer(QNetworkRequest& request)
{
    request.setAttribute(kAnyAnswerAttribute, true);
}

void requireIdentityEncoding(QNetworkRequest& request)
{
    request.setRawHeader("Accept-Encoding", "identity");
}

bool isSuccessStatus(const QNetworkReply& reply)
{
    return statusIsAccepted(reply);
}

ClientError unreadableAnswerError(const QNetworkReply& reply, const QByteArray& body)
{
    const int nul = body.indexOf('\0');
    return ClientError(QNetworkReply::UnknownContentError,
                       reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toString(),
                       QString::fromUtf8(nul < 0 ? body : body.left(nul)));
}

std::unique_ptr<Exchange> plainExchange(const SuccessCallback& onSuccess, const ErrorCallback& onError)
{
    return std::make_unique<PlainExchange>(onSuccess, onError);
}

// ---- PendingRequest ---------------------------------------------------------

PendingRequest::PendingRequest(RequestRunner* runner, Lane lane, Sender sender, std::unique_ptr<Exchange> exchange)
    : runner(runner), lane(lane), sender(std::move(sender)), exchange(std::move(exchange))
{
}

PendingRequest::~PendingRequest() = default;

RequestHandle PendingRequest::handle()
{
    return RequestHandle(weak_from_this());
}

void PendingRequest::end()
{
    if (currentState == State::Ended)
        return;
    currentState = State::Ended;
    // A reply decided by its error may still have its end queued; it must not reach the
    // manager after the client is gone.
    if (reply && reply->isRunning() && runner)
        runner->lingering.push_back(reply);
    if (reply && !(keepReply && succeededOutcome))
        reply->deleteLater();
    if (waiter)
        waiter->quit();
    RequestRunner* const r = runner;
    runner = nullptr;
    if (r)
        r->ended(this);
}

void PendingRequest::abort()
{
    if (runner)
        runner->cancel(shared_from_this(), false);
}

// ---- RequestHandle ----------------------------------------------------------

} // namespace Detail

RequestHandle::RequestHandle() = default;
RequestHandle::~RequestHandle() = default;
RequestHandle::RequestHandle(const RequestHandle& other) = default;
RequestHandle& RequestHandle::operator=(const RequestHandle& other) = default;

RequestHandle::RequestHandle(std::weak_ptr<Detail::PendingRequest> request) : request(std::move(request)) {}

void RequestHandle::abort() const
{
    if (const auto pending = request.lock())
        pending->abort();
}

bool RequestHandle::isActive() const
{
    const auto pending = request.lock();
    return pending && pending->state() != Detail::PendingRequest::State::Ended;
}

namespace Detail {

// ---- RequestRunner ----------------------------------------------------------

RequestRunner::RequestRunner(ClientBase& owner) : owner(owner), life(std::make_shared<ManagerLife>())
{
    life->manager = new QNetworkAccessManager;
    life->control = new QNetworkAccessManager;
    // Redirects are reported to the caller as they are, never followed.
    life->manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    life->control->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    equip(*life->manager);
    equip(*life->control);
}

RequestRunner::~RequestRunner()
{
    shutDown();
    *alive = false;
    retiredLives.push_back(life);
    for (const std::shared_ptr<ManagerLife>& managerLife : retiredLives) {
        managerLife->runnerGone = true;
        if (managerLife->replies == 0) {
            delete managerLife->manager;
            delete managerLife->control;
        } else {
            // Released replies wait for the event loop; the connections close now.
            managerLife->manager->clearConnectionCache();
            managerLife->control->clearConnectionCache();
            closeTransferConnections(*managerLife->manager);
            closeTransferConnections(*managerLife->control);
        }
    }
}

void RequestRunner::renewManager()
{
    if (!managerUsed)
        return;
    auto fresh = std::make_shared<ManagerLife>();
    fresh->manager = new QNetworkAccessManager;
    fresh->control = new QNetworkAccessManager;
    for (QNetworkAccessManager* manager : {fresh->manager, fresh->control}) {
        manager->setRedirectPolicy(life->manager->redirectPolicy());
        manager->setTransferTimeout(life->manager->transferTimeout());
        equip(*manager);
    }
    // Kept until the runner goes: queued calls and disk reports may still name them.
    // Their idle connections are of no use any more.
    if (life->replies == 0) {
        life->manager->clearConnectionCache();
        life->control->clearConnectionCache();
        closeTransferConnections(*life->manager);
        closeTransferConnections(*life->control);
    }
    retiredLives.push_back(life);
    life = fresh;
    managerUsed = false;
}

namespace {

// A factory that several managers may share: a manager deletes the factory it was given.
class SharedProxyFactory : public QNetworkProxyFactory
{
public:
    explicit SharedProxyFactory(std::shared_ptr<QNetworkProxyFactory> factory) : factory(std::move(factory)) {}
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override { return factory->queryProxy(query); }

private:
    const std::shared_ptr<QNetworkProxyFactory> factory;
};

QString proxyKey(const QNetworkProxy& proxy)
{
    return proxy.hostName() + QLatin1Char(':') + QString::number(proxy.port());
}

} // namespace

void RequestRunner::applyProxy(QNetworkAccessManager& manager) const
{
    // setProxy() drops a factory the manager had.
    if (clientProxyFactory)
        manager.setProxyFactory(new SharedProxyFactory(clientProxyFactory));
    else
        manager.setProxy(clientProxy);
}

void RequestRunner::equip(QNetworkAccessManager& manager)
{
    applyProxy(manager);
    // Emitted on the client's thread while Qt's HTTP thread waits for the answer.
    QObject::connect(&manager, &QNetworkAccessManager::proxyAuthenticationRequired, &owner,
                     [this, alive = alive](const QNetworkProxy& proxy, QAuthenticator* authenticator) {
                         if (!*alive)
                             return;
                         Q_EMIT owner.proxyAuthenticationRequired(proxy, authenticator);
                         if (*alive && !authenticator->user().isEmpty())
                             proxyCredentials.insert(proxyKey(proxy), qMakePair(authenticator->user(), authenticator->password()));
                     });
}

void RequestRunner::setProxy(const QNetworkProxy& proxy)
{
    clientProxy = proxy;
    clientProxyFactory.reset();
    proxyChanged();
}

void RequestRunner::setProxyFactory(QNetworkProxyFactory* factory)
{
    clientProxy = QNetworkProxy(QNetworkProxy::DefaultProxy);
    clientProxyFactory.reset(factory);
    proxyChanged();
}

void RequestRunner::takeProxySettings(const RequestRunner& other)
{
    proxyCredentials = other.proxyCredentials;
    if (clientProxy == other.clientProxy && clientProxyFactory == other.clientProxyFactory)
        return;
    clientProxy = other.clientProxy;
    clientProxyFactory = other.clientProxyFactory;
    proxyChanged();
}

void RequestRunner::proxyChanged()
{
    // Connections keep the proxy they were opened through; requests from now on need
    // connections of their own.
    if (managerUsed) {
        renewManager();
        return;
    }
    applyProxy(*life->manager);
    applyProxy(*life->control);
}

void RequestRunner::applyProxyCredentials(QNetworkRequest& request) const
{
    if (proxyCredentials.isEmpty())
        return;
    QVariantHash given;
    for (auto it = proxyCredentials.cbegin(); it != proxyCredentials.cend(); ++it)
        given.insert(it.key(), QStringList{it.value().first, it.value().second});
    request.setAttribute(kProxyCredentialsAttribute, given);
}

RequestRunner& RequestRunner::of(ClientBase& client)
{
    return *client.runner;
}

const RequestRunner& RequestRunner::of(const ClientBase& client)
{
    return *client.runner;
}

QNetworkRequest RequestRunner::request(const QUrl& url) const
{
    QNetworkRequest request(url);
    if (!owner.user.isEmpty()) {
        const QByteArray credentials = owner.user.toLocal8Bit() + ':' + owner.passwordHash;
        request.setRawHeader("Authorization", "Basic " + credentials.toBase64());
    }
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    // Qt 6 allows HTTP/2 by default; the service speaks HTTP/1.1, as under Qt 5.
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
#endif
    applyTls(request);
    applyProxyCredentials(request);
    return request;
}

void RequestRunner::setTransferTimeout(int milliseconds)
{
    life->manager->setTransferTimeout(milliseconds);
    life->control->setTransferTimeout(milliseconds);
}

void RequestRunner::applyTls(QNetworkRequest& request) const
{
    if (request.url().scheme() != QLatin1String("https"))
        return;
    if (!owner.tlsConfiguration && owner.pinnedKeys.isEmpty())
        return; // Qt's process-wide defaults
    request.setSslConfiguration(requestTlsConfiguration(
        owner.tlsConfiguration.value_or(QSslConfiguration::defaultConfiguration()), !owner.pinnedKeys.isEmpty()));
    // The same settings for a request on the transfer thread.
    request.setAttribute(kOwnTlsAttribute, bool(owner.tlsConfiguration));
    if (!owner.pinnedKeys.isEmpty())
        request.setAttribute(kPinsAttribute, QVariant::fromValue(owner.pinnedKeys));
}

void RequestRunner::watchTls(QNetworkReply& reply) const
{
    QNetworkReply* const watched = &reply;
    const QList<QByteArray> pins = owner.pinnedKeys;
    // Qt waits for this handler before it goes on with the handshake.
    QObject::connect(watched, &QNetworkReply::sslErrors, watched, [watched, pins](const QList<QSslError>& errors) {
        judgeCertificateErrors(*watched, errors, pins);
    });
}

QUrl RequestRunner::url(const QString& path) const
{
    return owner.createUrl(path);
}

RequestHandle RequestRunner::submit(Lane lane, Sender sender, std::unique_ptr<Exchange> exchange, Repeat repeat)
{
    auto pending = std::make_shared<PendingRequest>(this, lane, std::move(sender), std::move(exchange));
    pending->exchange->request = pending;
    pending->repeat = repeat;
    table.push_back(pending);
    sendOrQueue(pending);
    return pending->handle();
}

RequestHandle RequestRunner::submitHeld(Lane lane, Sender sender, std::unique_ptr<Exchange> exchange, Repeat repeat)
{
    auto pending = std::make_shared<PendingRequest>(this, lane, std::move(sender), std::move(exchange));
    pending->exchange->request = pending;
    pending->repeat = repeat;
    pending->held = true;
    table.push_back(pending);
    return pending->handle();
}

bool RequestRunner::release(const RequestHandle& handle)
{
    const auto pending = handle.request.lock();
    if (!pending || !pending->held || pending->currentState != PendingRequest::State::Queued || !pending->runner)
        return false;
    pending->held = false;
    pending->runner->sendOrQueue(pending);
    return true;
}

void RequestRunner::failHeld(const RequestHandle& handle, const ClientError& error)
{
    const auto pending = handle.request.lock();
    if (!pending || !pending->held || pending->currentState != PendingRequest::State::Queued || !pending->runner)
        return;
    pending->held = false;
    pending->currentState = PendingRequest::State::Finishing;
    if (pending->exchange->failed(error))
        pending->end();
}

RequestHandle RequestRunner::submit(Lane lane, Sender sender, const SuccessCallback& onSuccess,
                                    const ErrorCallback& onError, Repeat repeat)
{
    return submit(lane, std::move(sender), std::make_unique<PlainExchange>(onSuccess, onError), repeat);
}

void RequestRunner::sendOrQueue(const std::shared_ptr<PendingRequest>& pending)
{
    pending->currentState = PendingRequest::State::Queued;
    if (pending->lane == Lane::Bulk && (bulkOnWire >= kMaxBulkOnWire || !bulkQueue.empty()))
        bulkQueue.push_back(pending);
    else
        send(pending);
}

RequestHandle RequestRunner::adopt(QNetworkReply* reply, std::unique_ptr<Exchange> exchange, bool keepReplyOnSuccess)
{
    auto pending = std::make_shared<PendingRequest>(this, Lane::Control, [reply](QNetworkAccessManager&) { return reply; },
                                                    std::move(exchange));
    pending->exchange->request = pending;
    pending->keepReply = keepReplyOnSuccess;
    table.push_back(pending);
    send(pending);
    return pending->handle();
}

RequestHandle RequestRunner::failLater(const ErrorCallback& onError, const ClientError& error)
{
    // Queued without a sender: cancellation ends it at once, the event loop otherwise.
    auto pending = std::make_shared<PendingRequest>(this, Lane::Control, Sender(),
                                                    std::make_unique<PlainExchange>(SuccessCallback(), onError));
    table.push_back(pending);
    const std::weak_ptr<PendingRequest> weak = pending;
    QTimer::singleShot(0, life->manager, [weak, error] {
        const auto p = weak.lock();
        if (!p || p->state() != PendingRequest::State::Queued)
            return;
        p->currentState = PendingRequest::State::Finishing;
        if (p->exchange->failed(error))
            p->end();
    });
    return pending->handle();
}

void RequestRunner::send(const std::shared_ptr<PendingRequest>& pending)
{
    QNetworkReply* const reply = pending->sender(pending->lane == Lane::Control ? *life->control : *life->manager);
    if (!reply) {
        // A repeated attempt that can no longer be sent ends with the previous error.
        pending->currentState = PendingRequest::State::Finishing;
        if (pending->exchange->failed(pending->lastError ? *pending->lastError : cancelledError()))
            pending->end();
        return;
    }
    if (pending->attempt++ == 0)
        pending->sinceFirstAttempt.start();
    pending->bodyReceived = 0;
    // A repeatable request keeps its sender for the next attempt.
    if (pending->repeat == Repeat::Never || !owner.retry.isEnabled())
        pending->sender = Sender();
    managerUsed = true;
    watchTls(*reply);
    ++life->replies;
    const std::shared_ptr<ManagerLife> managerLife = life;
    QObject::connect(reply, &QObject::destroyed, [managerLife] {
        if (--managerLife->replies == 0 && managerLife->runnerGone) {
            managerLife->manager->deleteLater();
            managerLife->control->deleteLater();
        }
    });
    pending->reply = reply;
    pending->currentState = PendingRequest::State::OnWire;
    if (pending->lane == Lane::Bulk) {
        pending->holdsBulkSlot = true;
        ++bulkOnWire;
    }
    // The dispatcher's connections live as long as this guard: until the reply is
    // decided, or goes away undecided.
    auto* guard = new QObject(reply);
    pending->dispatchGuard = guard;
    const std::weak_ptr<PendingRequest> weak = pending;
    // Counts the body bytes as Qt reports them; the last report comes before finished().
    QObject::connect(reply, &QNetworkReply::downloadProgress, guard, [weak](qint64 done, qint64) {
        if (const auto p = weak.lock())
            p->bodyReceived = done;
    });
    auto decide = [weak] {
        const auto p = weak.lock();
        if (p && p->currentState == PendingRequest::State::OnWire && p->runner)
            p->runner->dispatch(p);
    };
    // finished() and errorOccurred() both decide; the state makes it once.
    QObject::connect(reply, &QNetworkReply::finished, guard, decide);
    QObject::connect(reply, &QNetworkReply::errorOccurred, guard, [decide](QNetworkReply::NetworkError) { decide(); });
    pending->exchange->started(*reply);
}

void RequestRunner::dispatch(const std::shared_ptr<PendingRequest>& pending)
{
    QNetworkReply* const r = pending->reply.data();
    pending->currentState = PendingRequest::State::Finishing;
    delete pending->dispatchGuard.data();
    // A callable may destroy the client while the reply is still emitting this signal.
    // Taking the reply away from the manager keeps it alive until it is released.
    r->setParent(nullptr);
    // The outcome is final: no progress report may follow it.
    QObject::disconnect(r, &QNetworkReply::downloadProgress, nullptr, nullptr);
    QObject::disconnect(r, &QNetworkReply::uploadProgress, nullptr, nullptr);

    // Only a final 2xx answer, whole and in an encoding the request accepts, is a success.
    std::optional<ClientError> failure;
    bool shortBody = false;
    if (r->error() != QNetworkReply::NoError) {
        failure = replyError(*r);
    } else if (!statusIsAccepted(*r)) {
        failure = unexpectedStatusError(*r);
    } else if (bodyIsShort(*r, pending->bodyReceived)) {
        failure = shortBodyError(*r);
        shortBody = true;
    } else if (!encodingIsAccepted(*r)) {
        failure = encodingError(*r);
    }
    if (!failure)
        failure = pending->exchange->refusedSuccess(*r);
    // Aborted after Qt had finished the reply but before it said so: still cancelled.
    if (!failure && pending->cancelRequested)
        failure = cancelledError();
    if (failure && !pending->cancelRequested && fateIsUnknown(*r))
        failure = ClientError(failure->kind(), QNetworkReply::NetworkError(failure->error()), failure->message(),
                              fateUnknownDescription(*r, failure->description()), failure->reasonPhrase());
    // The abort of a cancellation carries Qt's code of a cancellation, as its transfer
    // timeout does; only this request knows which it was.
    if (failure && pending->cancelRequested && failure->kind() == ClientError::Kind::TimedOut)
        failure = ClientError(ClientError::Kind::Cancelled, QNetworkReply::NetworkError(failure->error()),
                              failure->message(), failure->description(), failure->reasonPhrase());
    pending->succeededOutcome = !failure;

    // An attempt that moved body bytes was not a failing service: the budget of
    // attempts, pauses and time starts again from it.
    if (failure && pending->bodyReceived > 0 && pending->repeat == Repeat::Safe) {
        pending->attempt = 1;
        pending->sinceFirstAttempt.restart();
    }
    int pause = -1;
    if (failure && pending->exchange->needsAnotherAttempt())
        pause = pauseWithinPolicy(*pending, owner.retry.firstPause());
    else if (failure)
        pause = retryPause(*pending, *r, shortBody);
    if (pause >= 0 && pending->sender && pending->exchange->prepareRetry(pending->sender, *failure)) {
        pending->lastError = failure;
        const QVariant status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        const QString reason = status.isValid() && status.toInt() >= 300 ? QStringLiteral("HTTP %1").arg(status.toInt())
            : shortBody ? QStringLiteral("the body ended before its announced length")
                        : r->errorString();
        const QUrl url = r->url();
        const std::shared_ptr<bool> runnerAlive = alive;
        Q_EMIT owner.retryScheduled(url, pending->attempt + 1, pause, reason);
        if (!*runnerAlive || pending->currentState != PendingRequest::State::Finishing)
            return;
        if (pending->holdsBulkSlot) {
            pending->holdsBulkSlot = false;
            --bulkOnWire;
            startQueued();
        }
        // This attempt's reply goes; the request waits for the next one.
        if (r->isRunning())
            lingering.push_back(r);
        r->deleteLater();
        pending->reply = nullptr;
        retryLater(pending, pause);
        return;
    }

    if (pending->holdsBulkSlot) {
        pending->holdsBulkSlot = false;
        --bulkOnWire;
        // During cancellation the queued ones are about to be cancelled, not sent.
        if (!cancelling)
            startQueued();
    }
    // The exchange may destroy the client; the pending request stays alive here.
    const bool ended = failure ? pending->exchange->failed(*failure) : pending->exchange->succeeded(*r);
    if (ended)
        pending->end();
}

namespace {

bool retryableStatus(int status)
{
    return status == 408 || status == 429 || status == 502 || status == 503 || status == 504;
}

bool retryableConnectionFailure(QNetworkReply::NetworkError code)
{
    switch (code) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError: // Qt's transfer timeout; cancellation is excluded before
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyTimeoutError:
        return true;
    default:
        return false;
    }
}

// "Retry-After": delay seconds or an HTTP date; -1 when absent or unreadable.
qint64 retryAfterMs(QNetworkReply& reply)
{
    const QByteArray value = reply.rawHeader("Retry-After").trimmed();
    if (value.isEmpty())
        return -1;
    // Delay seconds saturate: a value beyond what milliseconds can count is the longest
    // pause there is (the policy's maxPause() then bounds it).
    if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        constexpr qint64 kLongest = std::numeric_limits<qint64>::max();
        qint64 ms = 0;
        for (const char c : value) {
            if (ms > (kLongest - (c - '0') * 1000) / 10)
                return kLongest;
            ms = ms * 10 + (c - '0') * 1000;
        }
        return ms;
    }
    QDateTime when = QLocale::c().toDateTime(QString::fromLatin1(value), QStringLiteral("ddd, dd MMM yyyy HH:mm:ss 'GMT'"));
    if (!when.isValid())
        return -1;
    when.setTimeSpec(Qt::UTC);
    return std::max<qint64>(0, QDateTime::currentDateTimeUtc().msecsTo(when));
}

} // namespace

int RequestRunner::retryPause(const PendingRequest& pending, QNetworkReply& reply, bool shortBody) const
{
    const RetryPolicy& policy = owner.retry;
    if (pending.repeat == Repeat::Never || !policy.isEnabled() || pending.cancelRequested || shuttingDown
        || pending.attempt >= policy.attempts())
        return -1;
    // A body that went out whole may have been stored: it is not sent again.
    if (reply.attribute(kFateUnknownAttribute).toBool())
        return -1;
    const QVariant status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // An answer that came (a status of 300 or more) decides, whatever happened to the
    // connection afterwards; a break during a 2xx body, or before any answer, is a
    // connection failure.
    const int code = status.isValid() ? status.toInt() : 0;
    const bool retryable = code >= 300 ? retryableStatus(code) : shortBody || retryableConnectionFailure(reply.error());
    if (!retryable)
        return -1;
    qint64 pause = retryAfterMs(reply);
    if (pause < 0) {
        double base = policy.firstPause();
        for (int i = 1; i < pending.attempt; ++i)
            base *= policy.growth();
        const double spread = policy.jitter() * (QRandomGenerator::global()->generateDouble() * 2.0 - 1.0);
        pause = qint64(base * (1.0 + spread));
    }
    return pauseWithinPolicy(pending, pause);
}

int RequestRunner::pauseWithinPolicy(const PendingRequest& pending, qint64 pauseMs) const
{
    const RetryPolicy& policy = owner.retry;
    if (pending.repeat == Repeat::Never || !policy.isEnabled() || pending.cancelRequested || shuttingDown
        || pending.attempt >= policy.attempts())
        return -1;
    pauseMs = std::clamp<qint64>(pauseMs, 0, policy.maxPause());
    if (pending.sinceFirstAttempt.elapsed() + pauseMs > policy.maxTotal())
        return -1;
    return int(pauseMs);
}

void RequestRunner::retryLater(const std::shared_ptr<PendingRequest>& pending, int pauseMs)
{
    pending->currentState = PendingRequest::State::Pausing;
    auto* timer = new QTimer(life->manager);
    timer->setSingleShot(true);
    pending->pause = timer;
    const std::weak_ptr<PendingRequest> weak = pending;
    QObject::connect(timer, &QTimer::timeout, timer, [weak, timer] {
        timer->deleteLater();
        const auto p = weak.lock();
        if (p && p->currentState == PendingRequest::State::Pausing && p->runner)
            p->runner->sendOrQueue(p);
    });
    timer->start(pauseMs);
}

ClientError RequestRunner::replyError(QNetworkReply& reply)
{
    ClientError error = ClientBase::errorFromReply(reply);
    // Qt gives its transfer timeout the code of a cancellation; the runner's own aborts
    // are told apart where the request is decided.
    if (error.error() == QNetworkReply::OperationCanceledError && error.httpStatus() == 0)
        error = ClientError(ClientError::Kind::TimedOut, QNetworkReply::OperationCanceledError, error.message(),
                            error.description(), error.reasonPhrase());
    return error;
}

void RequestRunner::ended(PendingRequest* pending)
{
    const auto it = std::find_if(table.begin(), table.end(),
                                 [pending](const std::shared_ptr<PendingRequest>& p) { return p.get() == pending; });
    if (it != table.end())
        table.erase(it);
    lingering.erase(std::remove_if(lingering.begin(), lingering.end(),
                                   [](const QPointer<QNetworkReply>& r) { return !r || !r->isRunning(); }),
                    lingering.end());
}

void RequestRunner::startQueued()
{
    while (bulkOnWire < kMaxBulkOnWire && !bulkQueue.empty()) {
        const auto next = bulkQueue.front().lock();
        bulkQueue.pop_front();
        if (next && next->currentState == PendingRequest::State::Queued)
            send(next);
    }
}

void RequestRunner::cancel(const std::shared_ptr<PendingRequest>& pending, bool forShutdown)
{
    pending->cancelRequested = true;
    switch (pending->currentState) {
    case PendingRequest::State::Queued:
    case PendingRequest::State::Pausing:
        delete pending->pause.data();
        pending->currentState = PendingRequest::State::Finishing;
        if (pending->exchange->failed(cancelledError()))
            pending->end();
        break;
    case PendingRequest::State::OnWire:
        // Qt decides the reply during abort(): the dispatcher runs the callable.
        if (pending->reply)
            pending->reply->abort();
        break;
    case PendingRequest::State::Finishing:
        if (forShutdown) {
            // A reply decided by its error may still have its end queued, which would reach
            // the manager after it is gone.
            if (pending->reply && pending->reply->isRunning())
                pending->reply->abort();
            pending->exchange->abandon();
            pending->end();
        } else {
            pending->exchange->cancelFinishing();
        }
        break;
    case PendingRequest::State::Ended:
        break;
    }
}

void RequestRunner::cancelAll()
{
    // In submission order; callables may submit or cancel more, or destroy the client.
    const std::shared_ptr<bool> runnerAlive = alive;
    std::vector<std::weak_ptr<PendingRequest>> snapshot(table.begin(), table.end());
    const bool outermost = !cancelling;
    cancelling = true;
    for (const auto& weak : snapshot) {
        if (!*runnerAlive)
            return;
        if (const auto p = weak.lock())
            cancel(p, shuttingDown);
    }
    // The last cancellation's callable may have destroyed the client.
    if (!*runnerAlive)
        return;
    if (outermost) {
        cancelling = false;
        // Callables may have submitted new transfers meanwhile.
        if (!shuttingDown)
            startQueued();
    }
}

void RequestRunner::shutDown()
{
    shuttingDown = true;
    cancelAll();
    // Aborted replies may have left their requests finishing their local side.
    cancelAll();
    for (const auto& p : table)
        p->runner = nullptr;
    table.clear();
    bulkQueue.clear();
    const std::vector<QPointer<QNetworkReply>> stillRunning = std::move(lingering);
    for (const QPointer<QNetworkReply>& r : stillRunning) {
        if (r && r->isRunning())
            r->abort();
    }
}

bool RequestRunner::wait(const RequestHandle& handle, QEventLoop::ProcessEventsFlags flags, QDeadlineTimer deadline)
{
    const std::shared_ptr<PendingRequest> pending = handle.request.lock();
    if (!pending || pending->state() == PendingRequest::State::Ended)
        return true;
    QEventLoop loop;
    pending->waiter = &loop;
    QTimer deadlineTimer;
    bool deadlinePassed = false;
    if (!deadline.isForever()) {
        deadlineTimer.setSingleShot(true);
        QObject::connect(&deadlineTimer, &QTimer::timeout, &loop, [&loop, &deadlinePassed] {
            deadlinePassed = true;
            loop.quit();
        });
        deadlineTimer.start(int(qBound(qint64(0), deadline.remainingTime(), qint64(std::numeric_limits<int>::max()))));
    }
    loop.exec(flags);
    if (deadlinePassed && pending->state() != PendingRequest::State::Ended)
        return false;
    // Ended by something else than the request (the application quits, for example):
    // the request must not outlive the call that waits for it.
    if (pending->state() != PendingRequest::State::Ended)
        pending->abort();
    if (pending->state() != PendingRequest::State::Ended && pending->runner) {
        pending->exchange->abandon();
        pending->end();
    }
    return true;
}

namespace {

// Keeps the outcome of a synchronous call: shared, so nothing refers into the caller's
// stack frame once the call has returned.
struct SyncOutcome
{
    bool decided = false;
    QByteArray body;
    std::optional<ClientError> error;
};

class SyncExchange : public Exchange
{
public:
    explicit SyncExchange(std::shared_ptr<SyncOutcome> outcome) : outcome(std::move(outcome)) {}
    bool succeeded(QNetworkReply& reply) override
    {
        outcome->decided = true;
        outcome->body = reply.readAll();
        return true;
    }
    bool failed(const ClientError& error) override
    {
        outcome->decided = true;
        outcome->error = error;
        return true;
    }

private:
    const std::shared_ptr<SyncOutcome> outcome;
};

} // namespace

QByteArray RequestRunner::run(Lane lane, Sender sender, QEventLoop::ProcessEventsFlags flags, Repeat repeat)
{
    auto outcome = std::make_shared<SyncOutcome>();
    const RequestHandle handle = submit(lane, std::move(sender), std::make_unique<SyncExchange>(outcome), repeat);
    wait(handle, flags);
    if (outcome->error)
        throw *outcome->error;
    if (!outcome->decided)
        throw cancelledError();
    return outcome->body;
}

} // namespace Detail
} // namespace Cli
} // namespace Srv

#pragma once

// Internal: the request machinery behind every client. One runner per client builds the
// requests (credentials, HTTP/2 off), sends them, keeps the table of pending requests
// that cancellation, destruction and request handles act on, holds back bulk transfers
// so that control requests always find a free connection, decides each reply exactly
// once, and waits for the synchronous calls in one nested event loop.

#include <client/ClientBase.h>
#include <client/RequestHandle.h>

#include <QtCore/QByteArray>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QElapsedTimer>
#include <QtCore/QHash>
#include <QtCore/QPair>
#include <QtCore/QEventLoop>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkProxy>
#include <QtNetwork/QNetworkRequest>

#include <deque>
#include <functional>
#include <list>
#include <optional>
#include <vector>
#include <memory>

class QNetworkReply;

namespace Srv {
namespace Cli {
namespace Detail {

class RequestRunner;

/// Which connections a request may take. At most kMaxBulkOnWire bulk transfers
/// (downloads and uploads) of one client are on the wire at once, the rest wait in
/// order. Control requests (job control, listings, service queries, processes) go
/// through a network manager of their own: their own connections, and, in Qt, their own
/// HTTP thread, so that they never wait behind the transfers' data.
enum class Lane { Control, Bulk };
constexpr int kMaxBulkOnWire = 5;

/// Whether a request may be sent again after a failure on the way (RetryPolicy): GETs,
/// the DELETE of a file or of the file area, the whole-file upload.
enum class Repeat { Never, Safe };

/// Puts the request on the wire through \a manager and returns its reply; a sender asked
/// again for a repeated attempt may return null when it cannot send any more.
using Sender = std::function<QNetworkReply*(QNetworkAccessManager& manager)>;

/// What one request does with its reply. The runner calls started() once the request
/// is on the wire, then exactly one of succeeded() and failed(). Either ends the request
/// (returns true: its callable has run) or leaves it finishing its local side (returns
/// false); a finishing exchange calls PendingRequest::end() once it has run its callable.
/// Runs on the client's thread only.
class Exchange
{
public:
    virtual ~Exchange();
    /// The request is on the wire; none of the reply's signals has been emitted yet.
    virtual void started(QNetworkReply& reply);
    /// The reply has succeeded (a final answer, its whole body).
    virtual bool succeeded(QNetworkReply& reply) = 0;
    /// The request has failed: the reply's error, or cancellation before it was sent.
    virtual bool failed(const ClientError& error) = 0;
    /// cancelAllRequests() or the request's handle reached it while it finishes.
    virtual void cancelFinishing();
    /// The client is being destroyed while the request finishes: run the error callable
    /// now or never. Nothing of the runner may be used afterwards.
    virtual void abandon();
    /// Another attempt is about to be made after \a error; the exchange may change how it
    /// is sent (\a sender) or refuse it (false: the request fails with \a error).
    virtual bool prepareRetry(Sender& sender, const ClientError& error);
    /// A reply that Qt and the runner take for a success may still be none for the
    /// exchange (a download's answer that does not fit what came before): its error.
    virtual std::optional<ClientError> refusedSuccess(QNetworkReply& reply);
    /// True when the exchange needs another attempt whatever the reply says.
    virtual bool needsAnotherAttempt() const;

protected:
    /// Ends the request of a finishing exchange once its callable has run.
    void endRequest();

private:
    friend class RequestRunner;
    std::weak_ptr<PendingRequest> request;
};

/// One request in the runner's table, from submission to its callable. Client thread only.
class PendingRequest : public std::enable_shared_from_this<PendingRequest>
{
public:
    enum class State { Queued, OnWire, Pausing, Finishing, Ended };

    PendingRequest(RequestRunner* runner, Lane lane, Sender sender, std::unique_ptr<Exchange> exchange);
    ~PendingRequest();

    State state() const { return currentState; }
    /// Ends a finishing request (see Exchange); does nothing once it has ended.
    void end();
    /// Aborts the request alone, as cancellation would.
    void abort();
    /// The reply stays with the caller when the request succeeds (a synchronous wait on a
    /// reply the caller made).
    void keepReplyOnSuccess() { keepReply = true; }

    RequestHandle handle();

private:
    friend class RequestRunner;

    RequestRunner* runner; ///< null once the request has ended or the runner is gone
    const Lane lane;
    Sender sender;
    std::unique_ptr<Exchange> exchange;
    State currentState = State::Queued;
    QPointer<QNetworkReply> reply;
    QPointer<QEventLoop> waiter; ///< a synchronous call waiting for this request
    QPointer<QObject> dispatchGuard;
    qint64 bodyReceived = 0;
    bool holdsBulkSlot = false;
    bool held = false;
    bool keepReply = false;
    Repeat repeat = Repeat::Never;
    bool cancelRequested = false;
    int attempt = 0;
    QElapsedTimer sinceFirstAttempt;
    QPointer<QTimer> pause;
    std::optional<ClientError> lastError;
    bool succeededOutcome = false;
};

/// The request machinery of one client; owned by ClientBase.
class RequestRunner
{
public:
    explicit RequestRunner(ClientBase& owner);
    ~RequestRunner();
    RequestRunner(const RequestRunner&) = delete;
    RequestRunner& operator=(const RequestRunner&) = delete;

    static RequestRunner& of(ClientBase& client);
    static const RequestRunner& of(const ClientBase& client);

    /// The manager of bulk transfers (and of replies that subclasses make themselves).
    QNetworkAccessManager& manager() { return *life->manager; }
    /// Applies to both of the client's managers.
    void setTransferTimeout(int milliseconds);
    int transferTimeout() const { return life->manager->transferTimeout(); }
    /// A request for \a url with the client's credentials header (the one request builder).
    QNetworkRequest request(const QUrl& url) const;
    /// The client's own URL of \a path (its createUrl()).
    QUrl url(const QString& path) const;

    /// Submits a request: sent at once (Control, or Bulk with a free slot) or queued.
    /// Never calls into \a exchange before returning.
    RequestHandle submit(Lane lane, Sender sender, std::unique_ptr<Exchange> exchange, Repeat repeat = Repeat::Never);
    /// The same with a plain exchange: \a onSuccess gets the reply (its body unread), or,
    /// when empty, a success goes to \a onError with the code NoError; \a onError gets any
    /// failure.
    RequestHandle submit(Lane lane, Sender sender, const SuccessCallback& onSuccess, const ErrorCallback& onError,
                         Repeat repeat = Repeat::Never);
    /// Submits a request that is not to be sent before release(): it waits for local work
    /// of its own (an upload's file being opened on the disk threads). Cancellation ends
    /// it as if it were queued.
    RequestHandle submitHeld(Lane lane, Sender sender, std::unique_ptr<Exchange> exchange, Repeat repeat);
    /// Sends (or queues) a held request; false when it has ended meanwhile.
    static bool release(const RequestHandle& handle);
    /// Ends a held request with \a error, as if it had failed on the wire.
    static void failHeld(const RequestHandle& handle, const ClientError& error);
    /// Takes a reply already sent through manager() into the table. With
    /// \a keepReplyOnSuccess the reply of a successful request is left to the caller.
    RequestHandle adopt(QNetworkReply* reply, std::unique_ptr<Exchange> exchange, bool keepReplyOnSuccess = false);
    /// A failure found before anything was sent: \a onError runs once from the event loop,
    /// or at once when the request is cancelled (or the client destroyed) before then.
    RequestHandle failLater(const ErrorCallback& onError, const ClientError& error);

    /// Waits in one nested event loop (processing \a flags) until the request of
    /// \a handle has ended. If the loop ends for another reason (the application quits),
    /// the request is aborted, so that it ends as cancelled before this returns. Safe when
    /// a handler destroys the client during the wait. When \a deadline passes first, the
    /// request is left running and false is returned; otherwise true.
    static bool wait(const RequestHandle& handle, QEventLoop::ProcessEventsFlags flags = QEventLoop::AllEvents,
                     QDeadlineTimer deadline = QDeadlineTimer(QDeadlineTimer::Forever));
    /// Submits a request and waits for it (wait()); returns the body of a successful
    /// reply, throws the ClientError of a failed one (OperationCanceledError when it was
    /// cancelled or the client destroyed).
    QByteArray run(Lane lane, Sender sender, QEventLoop::ProcessEventsFlags flags = QEventLoop::AllEvents,
                   Repeat repeat = Repeat::Never);
    /// The same, repeated per the client's retry policy.
    QByteArray run(Lane lane, Sender sender, Repeat repeat) { return run(lane, std::move(sender), QEventLoop::AllEvents, repeat); }

    /// The error record of a finished reply (ClientBase::errorFromReply()).
    static ClientError replyError(QNetworkReply& reply);

    /// True once the client is being destroyed: callables that run now should not start more.
    bool isShuttingDown() const { return shuttingDown; }

    /// Cancels every request: queued ones and finishing ones included.
    void cancelAll();
    /// Cancels every request for the client's destruction: every callable that runs,
    /// runs before this returns.
    void shutDown();
    /// The client's TLS settings changed: requests sent from now on go through a manager
    /// of their own, since Qt's connections keep the settings they were opened with. The
    /// requests in flight finish on the previous one.
    void renewManager();

    /// The client's proxy (ClientBase::setProxy()); replaces the factory.
    void setProxy(const QNetworkProxy& proxy);
    QNetworkProxy proxy() const { return clientProxy; }
    /// The client's proxy factory, owned from now on; replaces the proxy.
    void setProxyFactory(QNetworkProxyFactory* factory);
    QNetworkProxyFactory* proxyFactory() const { return clientProxyFactory.get(); }
    /// The proxy, the factory (shared) and the proxy credentials of \a other (operator=).
    void takeProxySettings(const RequestRunner& other);

private:
    friend class PendingRequest;

    /// Gives a new manager the client's settings and forwards its proxy questions.
    void equip(QNetworkAccessManager& manager);
    void applyProxy(QNetworkAccessManager& manager) const;
    void proxyChanged();
    /// The credentials the application gave for proxies, on requests for the transfer thread.
    void applyProxyCredentials(QNetworkRequest& request) const;
    /// The client's TLS settings on an https request.
    void applyTls(QNetworkRequest& request) const;
    /// Judges the service's certificate for the reply of a request being sent.
    void watchTls(QNetworkReply& reply) const;
    void send(const std::shared_ptr<PendingRequest>& pending);
    void sendOrQueue(const std::shared_ptr<PendingRequest>& pending);
    /// The pause before the next attempt after \a reply failed, or -1 for none.
    int retryPause(const PendingRequest& pending, QNetworkReply& reply, bool shortBody) const;
    /// The pause before an attempt the exchange asks for, or -1 when the policy allows none.
    int pauseWithinPolicy(const PendingRequest& pending, qint64 pauseMs) const;
    void retryLater(const std::shared_ptr<PendingRequest>& pending, int pauseMs);
    void dispatch(const std::shared_ptr<PendingRequest>& pending);
    void ended(PendingRequest* pending);
    void startQueued();
    void cancel(const std::shared_ptr<PendingRequest>& pending, bool shuttingDown);

    // Qt's replies reach their manager until they are destroyed, also from events queued
    // before: the manager outlives the runner until the last of its replies is gone.
    struct ManagerLife
    {
        QNetworkAccessManager* manager = nullptr; ///< bulk transfers, and replies made by subclasses
        QNetworkAccessManager* control = nullptr; ///< control requests: their own connections and HTTP thread
        int replies = 0;
        bool runnerGone = false;
    };

    ClientBase& owner;
    std::shared_ptr<ManagerLife> life;
    /// Managers of earlier TLS settings; they live as long as the current one.
    std::vector<std::shared_ptr<ManagerLife>> retiredLives;
    bool managerUsed = false;
    QNetworkProxy clientProxy{QNetworkProxy::DefaultProxy};
    std::shared_ptr<QNetworkProxyFactory> clientProxyFactory;
    /// "host:port" of a proxy -> the credentials the application gave for it.
    QHash<QString, QPair<QString, QString>> proxyCredentials;
    std::list<std::shared_ptr<PendingRequest>> table;
    std::deque<std::weak_ptr<PendingRequest>> bulkQueue;
    /// Replies of ended requests that Qt has not finished yet.
    std::vector<QPointer<QNetworkReply>> lingering;
    int bulkOnWire = 0;
    bool shuttingDown = false;
    bool cancelling = false;
    /// False once the runner is gone; checked after anything that may destroy the client.
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

/// The error of a request that was cancelled, or whose client went away.
ClientError cancelledError();

/// Marks \a request so that any final answer below 400 counts as its success, not only a
/// 2xx one: the service probes, for which a service that answers at all is up.
void acceptAnyAnswer(QNetworkRequest& request);

/// Asks for the body as the service stores it ("Accept-Encoding: identity"). Qt then
/// neither offers nor undoes a compression, so the length check counts the bytes that
/// came; a reply that arrives compressed all the same fails.
void requireIdentityEncoding(QNetworkRequest& request);

/// True when the status of \a reply makes it a success for its request: a final 2xx
/// answer, or any answer below 400 after acceptAnyAnswer().
bool isSuccessStatus(const QNetworkReply& reply);

/// The failure of a reply whose 2xx body cannot be read as the answer it should be: code
/// QNetworkReply::UnknownContentError, the status as text, \a body up to its first NUL.
ClientError unreadableAnswerError(const QNetworkReply& reply, const QByteArray& body);

/// The exchange of a request that ends with its reply: \a onSuccess gets the reply (its
/// body unread), or, when empty, a success goes to \a onError with the code NoError;
/// \a onError gets any failure. Either may be empty.
std::unique_ptr<Exchange> plainExchange(const SuccessCallback& onSuccess, const ErrorCallback& onError);

} // namespace Detail
} // namespace Cli
} // namespace Srv

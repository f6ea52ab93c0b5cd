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
#include <QtNetwork/QNetworkRequest>

#include <functional>
#include <memory>

class QNetworkReply;

namespace Srv {
namespace Cli {

namespace Detail {
class RequestRunner;
}

/// Called with the finished reply of a successful asynchronous request.
using SuccessCallback = std::function<void(QNetworkReply&)>;
/// Called with the error of a failed asynchronous request.
using ErrorCallback = std::function<void(const ClientError&)>;
/// Called as a transfer moves data: bytes of the body done so far, and the total
/// (-1 while unknown). Never goes backwards.
using ProgressCallback = std::function<void(qint64 bytesDone, qint64 bytesTotal)>;

/// Base of every client: one network manager, the service address, the credentials
/// and the transfer timeout.
///
/// Credentials go out as HTTP Basic: the user name and the lowercase hex MD5 digest of
/// the password. A client belongs to the thread that created it. Destroying it, or
/// calling cancelAllRequests(), aborts every request still in flight; their error
/// callables then run (or their synchronous waits throw).
///
/// At most five downloads and uploads of one client are on the wire at once; further
/// ones wait in order and start as others end (their transfer timeout starts when they
/// are sent). Job control, listings, service and process queries never wait behind them.
/// Every asynchronous operation returns a RequestHandle that aborts it alone.
class SRV_CLIENT_EXPORT ClientBase : public QObject
{
    Q_OBJECT

public:
    /// Default address, no credentials, no transfer timeout.
    ClientBase();
    /// Stores the MD5 hex digest of \a password; transfer timeout 30000 ms.
    ClientBase(const BaseAddress& address, const QString& user, const QString& password);
    /// Stores \a passwordHash as given; transfer timeout 30000 ms.
    ClientBase(const BaseAddress& address, const QString& user, const QByteArray& passwordHash);
    /// Aborts every request in flight, then releases the network manager.
    ~ClientBase() override;

    /// Copies address, credentials and retry policy and sets the transfer timeout to
    /// 30000 ms; the requests in flight and the timeout of \a other are not copied.
    ClientBase& operator=(const ClientBase& other);

    /// Replaces the address for requests built afterwards.
    void setAddress(const BaseAddress& address);
    /// Replaces the user and stores the MD5 hex digest of \a password. An empty user
    /// sends no credentials.
    void setAuth(const QString& user, const QString& password);
    /// Replaces the user and the password digest, stored as given.
    void setAuth(const QString& user, const QByteArray& passwordHash);
    /// Sets the transfer timeout in milliseconds: a request that moves no data for that
    /// long is aborted. 0 switches it off. Applies to requests issued afterwards.
    void setTimeout(int milliseconds);
    /// The current transfer timeout in milliseconds (0: none).
    int timeout() const;
    /// Sets when and how often requests issued afterwards are repeated after a failure on
    /// the way (see RetryPolicy; off by default). Copied by operator=.
    void setRetryPolicy(const RetryPolicy& policy);
    /// The current retry policy.
    RetryPolicy retryPolicy() const;
    /// Aborts every request of this client that is still in flight or waiting to be sent:
    /// each ends in its error callable with QNetworkReply::OperationCanceledError.
    void cancelAllRequests();

Q_SIGNALS:
    /// Emitted by cancelAllRequests() and the destructor; aborts the replies in flight.
    void signal_cancelAllRequests();
    /// Emitted when a failed request is to be repeated under the retry policy: its \a url,
    /// the \a attempt about to start (2 for the first repetition), the pause before it in
    /// milliseconds and why the last attempt failed ("HTTP 503", or Qt's text for a
    /// connection failure).
    void retryScheduled(const QUrl& url, int attempt, int pauseMs, const QString& reason);

protected:
    QNetworkAccessManager& manager();
    /// A request for \a url carrying the credentials header and nothing else.
    QNetworkRequest createRequest(const QUrl& url) const;
    /// 30000 ms.
    static int defaultTimeout();

    /// The address part followed by getRemoteBase(true) and \a path.
    virtual QUrl createUrl(const QString& path) const;
    /// This client's path prefix: "/" with the trailing slash, empty without it.
    virtual QString getRemoteBase(bool withTrailingSlash) const;

    /// Waits in a nested event loop until \a reply has finished. Returns when it has
    /// succeeded; throws ClientError otherwise. The reply is not released: on success the
    /// caller reads it and calls deleteLater().
    void waitForReply(QNetworkReply* reply);
    /// Returns at once; when \a reply ends, exactly one of the callables runs (none when
    /// the chosen one is empty), then the reply is released. A successful reply with an
    /// empty \a onSuccess goes to \a onError with the code NoError. The handle aborts it.
    RequestHandle handleReplyAsync(QNetworkReply* reply, const SuccessCallback& onSuccess,
                                   const ErrorCallback& onError);
    /// Throws the ClientError of \a reply: its body, HTTP status and error code.
    [[noreturn]] static void throwError(QNetworkReply& reply);

    /// True when \a text holds one of % & # = + and so travels base64-encoded in a path.
    static bool needsBase64Encoding(const QString& text);
    /// Appends the query item key=value to \a url; existing items stay.
    static void addQueryParam(QUrl& url, const QString& key, const QString& value);

    /// The error record of a finished \a reply; reads the rest of its body.
    static ClientError errorFromReply(QNetworkReply& reply);
    /// Reports a failure found before any request was sent: \a onError runs once from the
    /// event loop after the caller has returned, or at once when the client's requests are
    /// cancelled (or the client is destroyed) before then.
    RequestHandle failLater(const ErrorCallback& onError, const ClientError& error);

private:
    friend class Detail::RequestRunner;

    void init();
    static QByteArray hashAndHex(const QString& text);
    static QString errorDescrFromReply(QNetworkReply& reply);

    std::unique_ptr<Detail::RequestRunner> runner;
    BaseAddress address;
    QString user;
    QByteArray passwordHash;
    RetryPolicy retry;
};

} // namespace Cli
} // namespace Srv

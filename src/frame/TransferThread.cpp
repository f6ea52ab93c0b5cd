#include "frame/TransferThread_p.h"

#include "frame/ServerTrust_p.h"
#include "frame/ThreadRelay_p.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QCryptographicHash>
#include <QtCore/QHash>
#include <QtCore/QPointer>
#include <QtCore/QStringList>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkProxy>
#include <QtNetwork/QNetworkProxyFactory>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslConfiguration>
#include <QtNetwork/QSslKey>

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <unistd.h>

namespace Srv {
namespace Cli {
namespace Detail {

namespace {

using Clock = std::chrono::steady_clock;

// An answer's body reaches the reply in pieces of about this size: libcurl hands it over
// 16 KiB at a time, and one queued call per piece keeps the reply's thread free.
constexpr qint64 kPieceBytes = 1 << 20;
// A piece smaller than that goes out when its first byte has waited this long.
constexpr int kPieceWaitMs = 10;
// The least time between two reports of a body's progress.
constexpr qint64 kProgressIntervalMs = 100;

// One certificate problem found during the handshake, as OpenSSL reported it.
struct CertificateProblem
{
    int code = 0;
    QByteArray der;
};

// The connections that the requests of one manager, under one set of TLS settings, may
// reuse (a libcurl share handle holding a connection cache). Used on the transfer thread
// alone; when the last request that holds it is gone the transfer thread closes them.
struct ConnectionPool
{
    ConnectionPool();
    ~ConnectionPool();
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    CURLSH* share = nullptr;
};

} // namespace

// The final answer's status line and headers, as they reach the reply.
struct AnswerHead
{
    long status = 0;
    QByteArray reason;
    QList<QPair<QByteArray, QByteArray>> headers;
};

// Everything of one request that the transfer thread uses. Built on the client's thread,
// then used by the transfer thread alone until it posts the end; the reply reads the
// outcome only after that. The atomics are shared.
struct Transfer
{
    ~Transfer()
    {
        if (body.fd >= 0)
            ::close(body.fd);
        if (headers)
            curl_slist_free_all(headers);
    }

    // ---- set up on the client's thread
    QByteArray url;
    QByteArray verb;
    TransferBody body;
    ConnectionUse use = ConnectionUse::Shared;
    /// The connections of the client's manager under these TLS settings; released by the
    /// transfer thread once the easy handle is gone.
    std::shared_ptr<ConnectionPool> pool;
    curl_slist* headers = nullptr;
    QByteArray proxy;
    QByteArray proxyUser;
    QByteArray proxyPassword;
    long proxyType = CURLPROXY_HTTP;
    bool https = false;
    bool ownTls = false;
    QByteArray authorities; // PEM
    QByteArray certificate; // PEM
    QByteArray key; // PEM
    QByteArray pinnedKeys; // libcurl's "sha256//a;sha256//b"
    QList<QByteArray> pins;
    QString host;
    int idleLimitMs = 0;
    int answerLimitMs = 0;
    bool uploadsFile = false;
    std::shared_ptr<ThreadRelay> relay;
    /// Named only in the calls posted to it, which run on its thread while it exists.
    TransferReply* reply = nullptr;

    // ---- shared
    std::atomic<bool> cancelled{false};
    std::atomic<bool> progressPosted{false};
    std::atomic<qint64> sent{0};
    std::atomic<qint64> total{0};
    /// Body bytes handed to the reply and not read from it yet.
    std::atomic<qint64> held{0};
    /// The reply's read buffer size: the transfer pauses while held reaches it by a
    /// piece; 0 for no limit.
    std::atomic<qint64> readLimit{0};
    /// Set by the transfer thread just before it pauses the transfer for want of room.
    std::atomic<bool> waitingForRoom{false};

    // ---- the transfer thread's
    CURL* easy = nullptr;
    qint64 position = 0;
    qint64 lastSent = -1;
    qint64 lastReceived = -1;
    Clock::time_point lastActivity;
    bool answerOverdue = false;
    bool stalled = false;
    bool paused = false;      ///< by the write callback, until the reply has room again
    long headStatus = 0;      ///< of the answer whose headers are arriving
    bool headEnded = false;   ///< the final answer's head has arrived whole
    /// The final answer's head, not posted yet: it goes with the first piece, or with the
    /// end, or at the end of the round in which it arrived, so that a small answer reaches
    /// the reply in one queued call.
    std::optional<AnswerHead> headToPost;
    bool interimTaken = false; ///< an interim answer other than 100 was taken as the final one
    QByteArray pending;       ///< body bytes gathered for the next piece
    Clock::time_point pendingSince;
    std::vector<CertificateProblem> problems;
    QByteArray serviceCertificate;
    char errorText[CURL_ERROR_SIZE] = {};

    // ---- the outcome, read by the reply after the end was posted
    CURLcode result = CURLE_OK;
    long status = 0;
    long connectStatus = 0;
    QByteArray reason;
    QList<QPair<QByteArray, QByteArray>> answerHeaders;
    QString refusal;

    qint64 bodySize() const { return body.head.size() + body.fileSize + body.tail.size(); }
};

namespace {

// ---- the body and the answer -------------------------------------------------

size_t readBody(char* buffer, size_t size, size_t count, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    if (t->cancelled.load())
        return CURL_READFUNC_ABORT;
    const qint64 room = qint64(size * count);
    qint64 done = 0;
    const qint64 headSize = t->body.head.size();
    const qint64 fileEnd = headSize + t->body.fileSize;
    while (done < room && t->position < t->bodySize()) {
        if (t->position < headSize) {
            const qint64 n = std::min(room - done, headSize - t->position);
            std::memcpy(buffer + done, t->body.head.constData() + t->position, size_t(n));
            done += n;
            t->position += n;
        } else if (t->position < fileEnd) {
            const qint64 want = std::min(room - done, fileEnd - t->position);
            const ssize_t n = ::pread(t->body.fd, buffer + done, size_t(want), off_t(t->position - headSize));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) // the file shrank or cannot be read: the body cannot be completed
                return CURL_READFUNC_ABORT;
            done += n;
            t->position += n;
        } else {
            const qint64 offset = t->position - fileEnd;
            const qint64 n = std::min(room - done, qint64(t->body.tail.size()) - offset);
            std::memcpy(buffer + done, t->body.tail.constData() + offset, size_t(n));
            done += n;
            t->position += n;
        }
    }
    return size_t(done);
}

// libcurl rewinds the body when it sends the request again on a new connection.
int seekBody(void* user, curl_off_t offset, int origin)
{
    auto* t = static_cast<Transfer*>(user);
    if (origin != SEEK_SET || offset < 0 || offset > t->bodySize())
        return CURL_SEEKFUNC_CANTSEEK;
    t->position = offset;
    return CURL_SEEKFUNC_OK;
}

// Whether the reply holds too much unread body for another piece.
bool replyIsFull(const Transfer& t)
{
    const qint64 limit = t.readLimit.load();
    return limit > 0 && t.held.load() + t.pending.size() >= limit + kPieceBytes;
}

// Whether a paused transfer may go on: the reply has read down to its limit.
bool replyHasRoom(const Transfer& t)
{
    const qint64 limit = t.readLimit.load();
    return limit <= 0 || t.held.load() <= limit;
}

// Posts the head of the answer to the reply, if it has arrived and is not there yet.
void postHead(Transfer& t)
{
    if (!t.headToPost || !t.relay || t.cancelled.load())
        return;
    AnswerHead head = std::move(*t.headToPost);
    t.headToPost.reset();
    TransferReply* const reply = t.reply;
    t.relay->post([reply, head] { reply->takeHead(head.status, head.reason, head.headers); });
}

// The gathered body bytes, counted as held by the reply from now on.
QByteArray takePending(Transfer& t)
{
    QByteArray piece = std::move(t.pending);
    t.pending = QByteArray();
    t.held += piece.size();
    return piece;
}

// Posts the gathered body bytes to the reply, after its head.
void handOver(Transfer& t)
{
    if (t.pending.isEmpty() || !t.relay)
        return;
    postHead(t);
    QByteArray piece = takePending(t);
    TransferReply* const reply = t.reply;
    t.relay->post([reply, piece] { reply->takePiece(piece); });
}

size_t receiveAnswer(char* data, size_t size, size_t count, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    if (t->cancelled.load())
        return 0;
    if (replyIsFull(*t)) {
        // Announced before the second look, so that a read in between wakes the thread.
        t->waitingForRoom = true;
        if (replyIsFull(*t)) {
            t->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        t->waitingForRoom = false;
    }
    if (t->pending.isEmpty()) {
        t->pending.reserve(int(kPieceBytes));
        t->pendingSince = Clock::now();
    }
    t->pending.append(data, int(size * count));
    if (t->pending.size() >= kPieceBytes)
        handOver(*t);
    return size * count;
}

size_t receiveHeader(char* data, size_t size, size_t count, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    const QByteArray line = QByteArray(data, int(size * count)).trimmed();
    if (line.startsWith("HTTP/")) {
        // Each answer (an interim 1xx one, then the final one) starts its headers anew.
        t->answerHeaders.clear();
        const int first = line.indexOf(' ');
        const int second = first < 0 ? -1 : line.indexOf(' ', first + 1);
        t->reason = second < 0 ? QByteArray() : line.mid(second + 1);
        t->headStatus = first < 0 ? 0 : line.mid(first + 1, second < 0 ? -1 : second - first - 1).toLong();
    } else if (line.isEmpty()) {
        if (t->headStatus < 100 || t->headStatus == 100 || t->headEnded)
            return size * count;
        // Qt takes any other interim answer for the final one, with an empty body; so
        // does the transfer thread, and what follows it is not read.
        t->interimTaken = t->headStatus < 200;
        t->headEnded = true;
        // The final answer's head reaches the reply before any of its body.
        t->headToPost = AnswerHead{t->headStatus, t->reason, t->answerHeaders};
        if (t->interimTaken)
            return 0;
    } else if (const int colon = line.indexOf(':'); colon > 0) {
        t->answerHeaders.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    }
    return size * count;
}

int progressed(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent)
{
    auto* t = static_cast<Transfer*>(user);
    if (t->cancelled.load())
        return 1;
    const Clock::time_point now = Clock::now();
    // Waiting for the reply to be read is no stall of the service.
    if (t->paused)
        t->lastActivity = now;
    if (sent != t->lastSent || received != t->lastReceived) {
        const bool sentMore = sent != t->lastSent;
        t->lastSent = sent;
        t->lastReceived = received;
        t->lastActivity = now;
        t->sent.store(sent);
        // One report on its way at a time; it carries the latest count when it arrives. The
        // body received is reported with its pieces.
        if (sentMore && !t->progressPosted.exchange(true) && t->relay) {
            TransferReply* const reply = t->reply;
            t->relay->post([reply] { reply->reportProgress(); });
        }
    }
    const qint64 idle = std::chrono::duration_cast<std::chrono::milliseconds>(now - t->lastActivity).count();
    // Once an upload's whole body is out, its answer has a limit of its own.
    const bool awaitingStored = t->uploadsFile && sent >= t->bodySize() && received == 0;
    const int limit = awaitingStored ? t->answerLimitMs : t->idleLimitMs;
    if (limit > 0 && idle > limit) {
        (awaitingStored ? t->answerOverdue : t->stalled) = true;
        return 1;
    }
    return 0;
}

// ---- TLS: the service's certificate, judged as for Qt's replies ---------------

int transferIndex()
{
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

QByteArray derOf(X509* certificate)
{
    if (!certificate)
        return QByteArray();
    const int length = i2d_X509(certificate, nullptr);
    if (length <= 0)
        return QByteArray();
    QByteArray der(length, Qt::Uninitialized);
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    i2d_X509(certificate, &out);
    return der;
}

// Every problem of the chain is noted and the handshake goes on, so that all of them are
// named; libcurl then refuses the connection on the verification result. A key that is
// pinned answers the problems of the chain of trust alone.
int verifyCertificate(int preverified, X509_STORE_CTX* store)
{
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* t = ssl ? static_cast<Transfer*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), transferIndex())) : nullptr;
    if (!t)
        return preverified;
    t->serviceCertificate = derOf(X509_STORE_CTX_get0_cert(store));
    if (preverified)
        return 1;
    const int code = X509_STORE_CTX_get_error(store);
    t->problems.push_back({code, derOf(X509_STORE_CTX_get_current_cert(store))});
    if (!t->pins.isEmpty()) {
        const QSslCertificate own(t->serviceCertificate, QSsl::Der);
        const QList<QSslError> errors{QSslError(QSslError::SelfSignedCertificate, own)};
        const bool chainOnly = code == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT || code == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN
            || code == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT || code == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY
            || code == X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE || code == X509_V_ERR_CERT_UNTRUSTED;
        if (chainOnly && certificateRefusal(own, errors, t->host, t->pins).isNull())
            X509_STORE_CTX_set_error(store, X509_V_OK);
    }
    return 1;
}

// A resumed session brings no certificate chain, so verifyCertificate() does not run: the
// service's certificate and the verification result come from the session, for a refusal
// that names them as after a full handshake.
void noteResumedSession(const SSL* ssl, int where, int)
{
    if (!(where & SSL_CB_HANDSHAKE_DONE) || !SSL_session_reused(ssl))
        return;
    auto* t = static_cast<Transfer*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), transferIndex()));
    if (!t || !t->serviceCertificate.isEmpty())
        return;
    t->serviceCertificate = derOf(SSL_get0_peer_certificate(ssl));
    const long code = SSL_get_verify_result(ssl);
    if (code != X509_V_OK)
        t->problems.push_back({int(code), t->serviceCertificate});
}

CURLcode setUpTls(CURL*, void* context, void* user)
{
    auto* ctx = static_cast<SSL_CTX*>(context);
    SSL_CTX_set_ex_data(ctx, transferIndex(), user);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, verifyCertificate);
    SSL_CTX_set_info_callback(ctx, noteResumedSession);
    return CURLE_OK;
}

QSslError::SslError sslErrorOf(int code)
{
    switch (code) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        return QSslError::UnableToGetIssuerCertificate;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        return QSslError::UnableToGetLocalIssuerCertificate;
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        return QSslError::UnableToVerifyFirstCertificate;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        return QSslError::SelfSignedCertificate;
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        return QSslError::SelfSignedCertificateInChain;
    case X509_V_ERR_CERT_UNTRUSTED:
        return QSslError::CertificateUntrusted;
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return QSslError::CertificateExpired;
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return QSslError::CertificateNotYetValid;
    case X509_V_ERR_CERT_REVOKED:
        return QSslError::CertificateRevoked;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
        return QSslError::CertificateSignatureFailed;
    case X509_V_ERR_INVALID_CA:
        return QSslError::InvalidCaCertificate;
    case X509_V_ERR_INVALID_PURPOSE:
        return QSslError::InvalidPurpose;
    case X509_V_ERR_CERT_REJECTED:
        return QSslError::CertificateRejected;
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
        return QSslError::PathLengthExceeded;
    default:
        return QSslError::UnspecifiedError;
    }
}

bool nameMatches(const QString& pattern, const QString& host)
{
    const QString p = pattern.toLower();
    if (p == host)
        return true;
    // One wildcard label, on the left, never for an address.
    if (!p.startsWith(QLatin1String("*.")) || !QHostAddress(host).isNull())
        return false;
    const int dot = host.indexOf(QLatin1Char('.'));
    return dot > 0 && host.mid(dot) == p.mid(1);
}

bool certificateIsFor(const QSslCertificate& certificate, const QString& hostName)
{
    const QString host = hostName.toLower();
    const auto alternatives = certificate.subjectAlternativeNames();
    const QHostAddress address(host);
    if (!address.isNull()) {
        for (const QString& entry : alternatives.values(QSsl::IpAddressEntry)) {
            if (QHostAddress(entry) == address)
                return true;
        }
    }
    const QStringList dnsNames = alternatives.values(QSsl::DnsEntry);
    for (const QString& name : dnsNames) {
        if (nameMatches(name, host))
            return true;
    }
    if (!dnsNames.isEmpty() || !alternatives.values(QSsl::IpAddressEntry).isEmpty())
        return false;
    for (const QString& name : certificate.subjectInfo(QSslCertificate::CommonName)) {
        if (nameMatches(name, host))
            return true;
    }
    return false;
}

// The same words as for a refusal on Qt's side.
QString refusalOf(const Transfer& t)
{
    const QSslCertificate own(t.serviceCertificate, QSsl::Der);
    QList<QSslError> errors;
    if (!own.isNull() && !certificateIsFor(own, t.host))
        errors.append(QSslError(QSslError::HostNameMismatch, own));
    for (const CertificateProblem& problem : t.problems) {
        const QSslError error(sslErrorOf(problem.code), QSslCertificate(problem.der, QSsl::Der));
        if (error.error() == QSslError::UnspecifiedError) {
            // Qt's text for it is no better than OpenSSL's own.
            errors.append(QSslError(QSslError::UnspecifiedError, error.certificate()));
            continue;
        }
        errors.append(error);
    }
    if (errors.isEmpty() && t.pins.isEmpty())
        return QString();
    const QString refusal = certificateRefusal(own, errors, t.host, t.pins);
    return refusal;
}

// ---- the outcome as Qt names it -------------------------------------------------

QNetworkReply::NetworkError errorOfStatus(long status)
{
    switch (status) {
    case 400:
    case 418:
        return QNetworkReply::ProtocolInvalidOperationError;
    case 401:
        return QNetworkReply::AuthenticationRequiredError;
    case 403:
        return QNetworkReply::ContentAccessDenied;
    case 404:
        return QNetworkReply::ContentNotFoundError;
    case 405:
        return QNetworkReply::ContentOperationNotPermittedError;
    case 407:
        return QNetworkReply::ProxyAuthenticationRequiredError;
    case 409:
        return QNetworkReply::ContentConflictError;
    case 410:
        return QNetworkReply::ContentGoneError;
    case 500:
        return QNetworkReply::InternalServerError;
    case 501:
        return QNetworkReply::OperationNotImplementedError;
    case 503:
        return QNetworkReply::ServiceUnavailableError;
    default:
        if (status > 500)
            return QNetworkReply::UnknownServerError;
        if (status >= 400)
            return QNetworkReply::UnknownContentError;
        return QNetworkReply::NoError;
    }
}

QNetworkReply::NetworkError errorOfResult(const Transfer& t)
{
    const bool proxied = !t.proxy.isEmpty();
    switch (t.result) {
    case CURLE_OK:
        return errorOfStatus(t.status);
    case CURLE_COULDNT_RESOLVE_PROXY:
        return QNetworkReply::ProxyNotFoundError;
    case CURLE_COULDNT_RESOLVE_HOST:
        return QNetworkReply::HostNotFoundError;
    case CURLE_COULDNT_CONNECT:
        return proxied ? QNetworkReply::ProxyConnectionRefusedError : QNetworkReply::ConnectionRefusedError;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
        return QNetworkReply::SslHandshakeFailedError;
    case CURLE_OPERATION_TIMEDOUT:
        return QNetworkReply::TimeoutError;
    case CURLE_ABORTED_BY_CALLBACK:
        // The transfer timeout: Qt names it a cancellation.
        return t.answerOverdue ? QNetworkReply::TimeoutError : QNetworkReply::OperationCanceledError;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
        if (proxied && t.connectStatus == 407)
            return QNetworkReply::ProxyAuthenticationRequiredError;
        if (proxied && t.connectStatus != 0 && t.connectStatus != 200)
            return QNetworkReply::ProxyConnectionClosedError;
        return QNetworkReply::RemoteHostClosedError;
#if LIBCURL_VERSION_NUM >= 0x074900
    case CURLE_PROXY:
        return t.connectStatus == 407 ? QNetworkReply::ProxyAuthenticationRequiredError
                                      : QNetworkReply::ProxyConnectionClosedError;
#endif
    default:
        return QNetworkReply::UnknownNetworkError;
    }
}

// ---- the thread -------------------------------------------------------------------

class TransferThread
{
public:
    static TransferThread& instance()
    {
        static TransferThread thread;
        return thread;
    }

    void start(std::shared_ptr<Transfer> transfer)
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            incoming.push_back(std::move(transfer));
        }
        curl_multi_wakeup(multi);
    }

    void wake() { curl_multi_wakeup(multi); }

    /// Closes the connections of \a share on the transfer thread, once no request uses it.
    void retire(CURLSH* share)
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            retired.push_back(share);
        }
        curl_multi_wakeup(multi);
    }

    /// False once the thread has ended at the process's exit.
    static bool running() { return !ended.load(); }

private:
    TransferThread()
    {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        multi = curl_multi_init();
        worker = std::thread([this] { run(); });
    }

    ~TransferThread()
    {
        stopping = true;
        curl_multi_wakeup(multi);
        worker.join();
        ended = true;
        curl_multi_cleanup(multi);
    }

    void run()
    {
        while (!stopping) {
            takeIncoming();
            int running = 0;
            curl_multi_perform(multi, &running);
            finishDone();
            dropCancelled();
            closeRetired();
            const bool gathering = resumeAndHandOver();
            curl_multi_poll(multi, nullptr, 0, active.empty() ? 1000 : gathering ? kPieceWaitMs : 100, nullptr);
        }
        for (const auto& t : active) {
            curl_multi_remove_handle(multi, t->easy);
            curl_easy_cleanup(t->easy);
            t->easy = nullptr;
            t->pool.reset();
        }
        active.clear();
        closeRetired();
    }

    void closeRetired()
    {
        std::vector<CURLSH*> closing;
        {
            const std::lock_guard<std::mutex> lock(mutex);
            closing.swap(retired);
        }
        std::vector<CURLSH*> inUse;
        for (CURLSH* share : closing) {
            if (curl_share_cleanup(share) == CURLSHE_IN_USE)
                inUse.push_back(share);
        }
        if (!inUse.empty()) {
            const std::lock_guard<std::mutex> lock(mutex);
            retired.insert(retired.end(), inUse.begin(), inUse.end());
        }
    }

    void takeIncoming()
    {
        std::deque<std::shared_ptr<Transfer>> fresh;
        {
            const std::lock_guard<std::mutex> lock(mutex);
            fresh.swap(incoming);
        }
        for (auto& t : fresh) {
            if (t->cancelled.load()) {
                t->pool.reset();
                continue;
            }
            t->easy = makeEasy(*t);
            t->lastActivity = Clock::now();
            curl_multi_add_handle(multi, t->easy);
            active.push_back(std::move(t));
        }
    }

    CURL* makeEasy(Transfer& t)
    {
        CURL* easy = curl_easy_init();
        curl_easy_setopt(easy, CURLOPT_PRIVATE, &t);
        curl_easy_setopt(easy, CURLOPT_URL, t.url.constData());
        curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.errorText);
        curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t.headers);
        if (t.verb == "GET")
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        else
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, t.verb.constData());
        if (t.bodySize() > 0 || (t.verb != "DELETE" && t.verb != "GET")) {
            if (t.verb == "PUT") {
                curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
                curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, curl_off_t(t.bodySize()));
            } else {
                curl_easy_setopt(easy, CURLOPT_POST, 1L);
                curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(t.bodySize()));
            }
            curl_easy_setopt(easy, CURLOPT_READFUNCTION, readBody);
            curl_easy_setopt(easy, CURLOPT_READDATA, &t);
            curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, seekBody);
            curl_easy_setopt(easy, CURLOPT_SEEKDATA, &t);
            curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, 1024L * 1024L);
        }
        curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 512L * 1024L);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, receiveAnswer);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, receiveHeader);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, progressed);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long(t.idleLimitMs > 0 ? t.idleLimitMs : 0));
        // The proxy is the one Qt would use; none means none, whatever the environment says.
        curl_easy_setopt(easy, CURLOPT_PROXY, t.proxy.constData());
        if (!t.proxy.isEmpty()) {
            curl_easy_setopt(easy, CURLOPT_PROXYTYPE, t.proxyType);
            curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
            if (!t.proxyUser.isEmpty()) {
                curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, t.proxyUser.constData());
                curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, t.proxyPassword.constData());
            }
        }
        if (t.use == ConnectionUse::Own || !t.pool) {
            curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
            curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
        } else {
            // The client's own connections: kept open between its requests, closed with it.
            curl_easy_setopt(easy, CURLOPT_SHARE, t.pool->share);
        }
        if (t.https) {
            curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
            curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
            curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, setUpTls);
            curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &t);
            if (!t.authorities.isEmpty()) {
                curl_blob blob{t.authorities.data(), size_t(t.authorities.size()), CURL_BLOB_NOCOPY};
                curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
            }
            if (!t.certificate.isEmpty() && !t.key.isEmpty()) {
                curl_blob certificate{t.certificate.data(), size_t(t.certificate.size()), CURL_BLOB_NOCOPY};
                curl_blob key{t.key.data(), size_t(t.key.size()), CURL_BLOB_NOCOPY};
                curl_easy_setopt(easy, CURLOPT_SSLCERT_BLOB, &certificate);
                curl_easy_setopt(easy, CURLOPT_SSLCERTTYPE, "PEM");
                curl_easy_setopt(easy, CURLOPT_SSLKEY_BLOB, &key);
                curl_easy_setopt(easy, CURLOPT_SSLKEYTYPE, "PEM");
            }
            if (!t.pinnedKeys.isEmpty())
                curl_easy_setopt(easy, CURLOPT_PINNEDPUBLICKEY, t.pinnedKeys.constData());
        }
        return easy;
    }

    void finishDone()
    {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            Transfer* done = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &done);
            const auto it = std::find_if(active.begin(), active.end(),
                                         [done](const std::shared_ptr<Transfer>& t) { return t.get() == done; });
            if (it == active.end())
                continue;
            const std::shared_ptr<Transfer> t = *it;
            active.erase(it);
            t->result = message->data.result;
            curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->status);
            curl_easy_getinfo(t->easy, CURLINFO_HTTP_CONNECTCODE, &t->connectStatus);
            if (t->interimTaken) {
                t->result = CURLE_OK;
                t->status = t->headStatus;
            } else if (t->result == CURLE_OK && !t->headEnded) {
                // The connection closed within the head: no answer, as Qt sees it.
                t->result = CURLE_PARTIAL_FILE;
                t->status = 0;
                std::strcpy(t->errorText, "Connection closed");
            }
            curl_multi_remove_handle(multi, t->easy);
            curl_easy_cleanup(t->easy);
            t->easy = nullptr;
            t->pool.reset();
            // The local file is closed before the outcome is known on the client's side.
            if (t->body.fd >= 0) {
                ::close(t->body.fd);
                t->body.fd = -1;
            }
            if (t->https && (t->result == CURLE_PEER_FAILED_VERIFICATION || t->result == CURLE_SSL_PINNEDPUBKEYNOTMATCH))
                t->refusal = refusalOf(*t);
            if (t->cancelled.load() || !t->relay)
                continue;
            // What is left of the answer goes in one call: a small answer arrives whole.
            std::optional<AnswerHead> head = std::move(t->headToPost);
            t->headToPost.reset();
            const QByteArray piece = takePending(*t);
            const std::shared_ptr<ThreadRelay> relay = std::move(t->relay);
            TransferReply* const reply = t->reply;
            relay->post([reply, head, piece] { reply->takeEnd(head, piece); });
        }
    }

    // Lets paused transfers go on where the reply has room again, and hands over the
    // pieces that have waited long enough. True while a piece is being gathered.
    bool resumeAndHandOver()
    {
        const Clock::time_point now = Clock::now();
        bool gathering = false;
        for (const std::shared_ptr<Transfer>& t : active) {
            if (t->paused && replyHasRoom(*t)) {
                t->paused = false;
                t->waitingForRoom = false;
                t->lastActivity = now;
                // libcurl hands the held-back bytes to the write callback from here.
                curl_easy_pause(t->easy, CURLPAUSE_CONT);
            }
            if (!t->pending.isEmpty() && now - t->pendingSince >= std::chrono::milliseconds(kPieceWaitMs))
                handOver(*t);
            // A head that came without its end goes out now, as the download decides on it.
            postHead(*t);
            gathering = gathering || !t->pending.isEmpty();
        }
        return gathering;
    }

    void dropCancelled()
    {
        for (auto it = active.begin(); it != active.end();) {
            if ((*it)->cancelled.load()) {
                curl_multi_remove_handle(multi, (*it)->easy);
                curl_easy_cleanup((*it)->easy);
                (*it)->easy = nullptr;
                (*it)->pool.reset();
                (*it)->relay.reset();
                it = active.erase(it);
            } else {
                ++it;
            }
        }
    }

    CURLM* multi = nullptr;
    std::thread worker;
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::deque<std::shared_ptr<Transfer>> incoming;
    std::vector<CURLSH*> retired;
    std::vector<std::shared_ptr<Transfer>> active;
    static std::atomic<bool> ended;
};

std::atomic<bool> TransferThread::ended{false};

ConnectionPool::ConnectionPool()
{
    TransferThread::instance(); // libcurl is set up
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    // A second connection resumes the TLS session of the first instead of a full
    // handshake. A pool holds one set of TLS settings, so a session is only offered under
    // the trust it was verified with; libcurl checks the host name and the pinned keys
    // again on a resumed session, and OpenSSL keeps the verification result of the full
    // handshake in the session.
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

ConnectionPool::~ConnectionPool()
{
    if (TransferThread::running())
        TransferThread::instance().retire(share);
    else
        curl_share_cleanup(share);
}

// Holds a manager's pools, one per set of TLS settings; goes with the manager, or when the
// manager's connections are cleared.
class ConnectionPools : public QObject
{
public:
    explicit ConnectionPools(QNetworkAccessManager* manager) : QObject(manager)
    {
        setObjectName(QStringLiteral("srv-transfer-connections"));
    }

    static ConnectionPools* of(QNetworkAccessManager& manager, bool create)
    {
        auto* pools = static_cast<ConnectionPools*>(
            manager.findChild<QObject*>(QStringLiteral("srv-transfer-connections"), Qt::FindDirectChildrenOnly));
        if (!pools && create)
            pools = new ConnectionPools(&manager);
        return pools;
    }

    std::shared_ptr<ConnectionPool> take(const QByteArray& tlsKey)
    {
        std::shared_ptr<ConnectionPool>& pool = byTls[tlsKey];
        if (!pool)
            pool = std::make_shared<ConnectionPool>();
        return pool;
    }

    void clear() { byTls.clear(); }

private:
    QHash<QByteArray, std::shared_ptr<ConnectionPool>> byTls;
};

QByteArray pemOf(const QList<QSslCertificate>& certificates)
{
    QByteArray pem;
    for (const QSslCertificate& certificate : certificates)
        pem += certificate.toPem();
    return pem;
}

} // namespace

void closeTransferConnections(QNetworkAccessManager& manager)
{
    if (ConnectionPools* pools = ConnectionPools::of(manager, false))
        pools->clear();
}

// ---- the reply --------------------------------------------------------------------

QNetworkReply* sendOnTransferThread(QNetworkAccessManager& manager, const QNetworkRequest& request,
                                    const QByteArray& verb, TransferBody body, ConnectionUse use)
{
    auto* reply = new TransferReply(&manager);
    auto t = std::make_shared<Transfer>();
    const QUrl url = request.url();
    // The request line Qt's HTTP stack would send: the path normalised as Qt does.
    QUrl target = url;
    QUrl::FormattingOptions format(QUrl::RemoveFragment | QUrl::RemoveUserInfo | QUrl::FullyEncoded);
    if (target.path().isEmpty())
        target.setPath(QStringLiteral("/"));
    else
        format |= QUrl::NormalizePathSegments;
    t->url = target.toEncoded(format);
    t->verb = verb;
    t->body = std::move(body);
    t->use = use;
    t->host = url.host().toLower();
    // The request's own headers, and none of libcurl's defaults besides Host and the length.
    for (const QByteArray& name : request.rawHeaderList())
        t->headers = curl_slist_append(t->headers, (name + ": " + request.rawHeader(name)).constData());
    t->headers = curl_slist_append(t->headers, "Accept:");
    t->headers = curl_slist_append(t->headers, "Expect:");

    QNetworkProxy proxy = manager.proxy();
    if (proxy.type() == QNetworkProxy::DefaultProxy) {
        const QNetworkProxyQuery query(url);
        const QList<QNetworkProxy> proxies = manager.proxyFactory() ? manager.proxyFactory()->queryProxy(query)
                                                                    : QNetworkProxyFactory::proxyForQuery(query);
        proxy = proxies.value(0, QNetworkProxy(QNetworkProxy::NoProxy));
    }
    if (proxy.type() == QNetworkProxy::HttpProxy || proxy.type() == QNetworkProxy::Socks5Proxy
        || (proxy.type() == QNetworkProxy::HttpCachingProxy && url.scheme() == QLatin1String("http"))) {
        QString host = proxy.hostName();
        if (host.contains(QLatin1Char(':')))
            host = QLatin1Char('[') + host + QLatin1Char(']');
        t->proxy = (host + QLatin1Char(':') + QString::number(proxy.port())).toUtf8();
        t->proxyType = proxy.type() == QNetworkProxy::Socks5Proxy ? long(CURLPROXY_SOCKS5_HOSTNAME) : long(CURLPROXY_HTTP);
        t->proxyUser = proxy.user().toUtf8();
        t->proxyPassword = proxy.password().toUtf8();
        if (t->proxyUser.isEmpty()) {
            const QStringList given = request.attribute(kProxyCredentialsAttribute)
                                          .toHash()
                                          .value(proxy.hostName() + QLatin1Char(':') + QString::number(proxy.port()))
                                          .toStringList();
            t->proxyUser = given.value(0).toUtf8();
            t->proxyPassword = given.value(1).toUtf8();
        }
    }

    if (url.scheme() == QLatin1String("https")) {
        t->https = true;
        t->pins = request.attribute(kPinsAttribute).value<QList<QByteArray>>();
        QByteArrayList pinTexts;
        for (const QByteArray& pin : t->pins)
            pinTexts.append("sha256//" + pin.toBase64());
        t->pinnedKeys = pinTexts.join(';');
        t->ownTls = request.attribute(kOwnTlsAttribute).toBool() || !t->pins.isEmpty();
        if (request.attribute(kOwnTlsAttribute).toBool()) {
            const QSslConfiguration configuration = request.sslConfiguration();
            t->authorities = pemOf(configuration.caCertificates());
            if (!configuration.localCertificate().isNull() && !configuration.privateKey().isNull()) {
                t->certificate = configuration.localCertificate().toPem();
                t->key = configuration.privateKey().toPem();
            }
        }
    }

    if (use == ConnectionUse::Shared) {
        // A connection keeps the trust it was opened with: only requests under the same
        // settings share one. libcurl itself tells proxies and their credentials apart.
        QCryptographicHash tlsKey(QCryptographicHash::Sha256);
        for (const QByteArray* part : {&t->authorities, &t->certificate, &t->key, &t->pinnedKeys}) {
            tlsKey.addData(QByteArray::number(part->size()) + ':');
            tlsKey.addData(*part);
        }
        tlsKey.addData(t->ownTls ? "own" : "default");
        t->pool = ConnectionPools::of(manager, true)->take(tlsKey.result());
    }

    const int timeout = manager.transferTimeout();
    t->idleLimitMs = timeout;
    t->uploadsFile = t->body.fd >= 0;
    t->answerLimitMs = timeout > 0 ? int(std::min<qint64>(qint64(timeout) * kAnswerLimitFactor, INT_MAX)) : 0;
    t->total = t->bodySize();

    reply->setRequest(request);
    reply->setUrl(url);
    reply->setOperation(verb == "GET"    ? QNetworkAccessManager::GetOperation
                        : verb == "PUT"  ? QNetworkAccessManager::PutOperation
                        : verb == "POST" ? QNetworkAccessManager::PostOperation
                        : verb == "DELETE" ? QNetworkAccessManager::DeleteOperation
                                           : QNetworkAccessManager::CustomOperation);
    reply->open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    // Reports arrive on the reply's thread, and none once the reply is gone.
    reply->relay = ThreadRelay::create(reply);
    t->relay = reply->relay;
    t->reply = reply;
    reply->transfer = t;
    TransferThread::instance().start(std::move(t));
    return reply;
}

TransferReply::TransferReply(QObject* parent) : QNetworkReply(parent)
{
    progressChoke.start();
}

TransferReply::~TransferReply()
{
    if (transfer && !isFinished()) {
        transfer->cancelled = true;
        TransferThread::instance().wake();
    }
}

void TransferReply::abort()
{
    if (isFinished())
        return;
    transfer->cancelled = true;
    TransferThread::instance().wake();
    setError(OperationCanceledError, QStringLiteral("Operation canceled"));
    Q_EMIT errorOccurred(OperationCanceledError);
    setFinished(true);
    Q_EMIT finished();
}

qint64 TransferReply::bytesAvailable() const
{
    return QNetworkReply::bytesAvailable() + buffered;
}

void TransferReply::setReadBufferSize(qint64 size)
{
    QNetworkReply::setReadBufferSize(size);
    transfer->readLimit = size;
    if (transfer->waitingForRoom.load())
        TransferThread::instance().wake();
}

qint64 TransferReply::readData(char* data, qint64 maxSize)
{
    qint64 done = 0;
    while (done < maxSize && !pieces.empty()) {
        const QByteArray& piece = pieces.front();
        const qint64 n = std::min<qint64>(maxSize - done, piece.size() - pieceOffset);
        std::memcpy(data + done, piece.constData() + pieceOffset, size_t(n));
        done += n;
        pieceOffset += n;
        if (pieceOffset == piece.size()) {
            pieces.pop_front();
            pieceOffset = 0;
        }
    }
    if (done == 0)
        return isFinished() ? -1 : 0;
    consumed(done);
    return done;
}

QByteArray TransferReply::readPiece()
{
    if (pieces.empty())
        return QByteArray();
    QByteArray piece = std::move(pieces.front());
    pieces.pop_front();
    if (pieceOffset > 0)
        piece = piece.mid(int(pieceOffset));
    pieceOffset = 0;
    consumed(piece.size());
    return piece;
}

void TransferReply::consumed(qint64 n)
{
    buffered -= n;
    transfer->held -= n;
    // A transfer paused for want of room goes on once the reply has read down to its limit.
    if (transfer->waitingForRoom.load()) {
        const qint64 limit = transfer->readLimit.load();
        if (limit <= 0 || transfer->held.load() <= limit)
            TransferThread::instance().wake();
    }
}

void TransferReply::reportProgress()
{
    if (isFinished())
        return;
    transfer->progressPosted = false;
    const qint64 sent = transfer->sent.load();
    if (sent > 0)
        Q_EMIT uploadProgress(sent, transfer->total.load());
}

void TransferReply::takeHead(long status, const QByteArray& reason, const QList<QPair<QByteArray, QByteArray>>& headers)
{
    if (isFinished() || headTaken)
        return;
    applyHead(status, reason, headers);
    Q_EMIT metaDataChanged();
}

void TransferReply::applyHead(long status, const QByteArray& reason, const QList<QPair<QByteArray, QByteArray>>& headers)
{
    headTaken = true;
    setAttribute(QNetworkRequest::HttpStatusCodeAttribute, int(status));
    setAttribute(QNetworkRequest::HttpReasonPhraseAttribute, reason);
    for (const auto& header : headers) {
        const QByteArray existing = rawHeader(header.first);
        setRawHeader(header.first, existing.isEmpty() ? header.second : existing + ", " + header.second);
    }
    if (hasRawHeader("Content-Length"))
        setHeader(QNetworkRequest::ContentLengthHeader, rawHeader("Content-Length").toLongLong());
    if (hasRawHeader("Content-Type"))
        setHeader(QNetworkRequest::ContentTypeHeader, QString::fromLatin1(rawHeader("Content-Type")));
}

void TransferReply::takePiece(const QByteArray& piece)
{
    if (isFinished()) {
        transfer->held -= piece.size();
        return;
    }
    pieces.push_back(piece);
    buffered += piece.size();
    received += piece.size();
    const QVariant length = header(QNetworkRequest::ContentLengthHeader);
    const QPointer<TransferReply> self(this);
    Q_EMIT readyRead();
    // At most one report in kProgressIntervalMs, the first one that long after the start,
    // as Qt's replies report.
    if (self && !isFinished() && progressChoke.elapsed() >= kProgressIntervalMs) {
        progressChoke.restart();
        Q_EMIT downloadProgress(received, length.isValid() ? length.toLongLong() : -1);
    }
}

void TransferReply::takeEnd(const std::optional<AnswerHead>& head, const QByteArray& piece)
{
    const QPointer<TransferReply> self(this);
    if (head)
        takeHead(head->status, head->reason, head->headers);
    if (self && !piece.isEmpty())
        takePiece(piece);
    if (self)
        complete();
}

void TransferReply::complete()
{
    Transfer& t = *transfer;
    if (t.status > 0 && !headTaken)
        applyHead(t.status, t.reason, t.answerHeaders);
    if (t.answerOverdue)
        setAttribute(kFateUnknownAttribute, true);
    const NetworkError code = errorOfResult(t);
    if (!t.refusal.isEmpty())
        keepTlsRefusal(*this, t.refusal);
    if (t.sent.load() > 0)
        Q_EMIT uploadProgress(t.sent.load(), t.total.load());
    if (received > 0)
        Q_EMIT downloadProgress(received, received);
    if (code != NoError) {
        QString text;
        if (t.result == CURLE_OK)
            text = QStringLiteral("Error transferring %1 - server replied: %2")
                       .arg(url().toString(), QString::fromLatin1(t.reason));
        else if (t.answerOverdue)
            text = QStringLiteral("the service gave no answer within %1 s after the whole body was sent")
                       .arg(t.answerLimitMs / 1000);
        else if (t.stalled || (t.result == CURLE_ABORTED_BY_CALLBACK))
            text = QStringLiteral("Operation canceled");
        else
            text = QString::fromUtf8(t.errorText[0] ? t.errorText : curl_easy_strerror(t.result));
        setError(code, text);
        Q_EMIT errorOccurred(code);
    }
    setFinished(true);
    Q_EMIT finished();
}

} // namespace Detail
} // namespace Cli
} // namespace Srv

#pragma once

// Internal: the transfer thread. One thread of the process drives a libcurl multi handle
// that carries the requests Qt's HTTP stack is poor at: bulk uploads (Qt feeds its socket
// 16 KiB at a time through queued signals between two threads), downloads to a file (whose
// data events would share the client's thread with its other answers) and the requests
// that must be on the wire at most once (Qt sends a request again, on a new connection, when the
// connection it used closes before the answer). A request sent here comes back as a
// QNetworkReply of the library's own that the request runner decides like any of Qt's:
// progress, the answer and the end arrive on the thread that made it, by queued calls.
// The transfer thread never touches a client; cancellation reaches it by a flag.

#include <QtCore/QByteArray>
#include <QtCore/QElapsedTimer>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>

#include <deque>
#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace Srv {
namespace Cli {
namespace Detail {

struct Transfer;
struct AnswerHead;
class ThreadRelay;

/// The body of a request sent on the transfer thread: \a head, then \a fileSize bytes of
/// the open file \a fd from its start (the transfer thread owns the descriptor and closes
/// it before the reply finishes; -1 for none), then \a tail.
struct TransferBody
{
    QByteArray head;
    int fd = -1;
    qint64 fileSize = 0;
    QByteArray tail;
};

/// Whether the request may use a connection that was used before. A request that must be
/// sent at most once takes a connection of its own: only on a reused connection does
/// libcurl send a request again when the connection turns out closed. Shared connections
/// belong to the manager that sends the request (and to its TLS settings): they stay open
/// between its requests and close when the manager goes or closeTransferConnections()
/// is called; no other manager uses them.
enum class ConnectionUse { Shared, Own };

/// Closes the idle transfer-thread connections of \a manager on the transfer thread, and
/// those in use once their requests end; later requests open new ones.
void closeTransferConnections(QNetworkAccessManager& manager);

/// How long the answer to a file's upload may take once its whole body has gone out, in
/// transfer timeouts: a service may store a large file before it answers. Without a
/// transfer timeout there is no limit either. Every other request, and an upload while its
/// body moves, is aborted after one transfer timeout without progress, as Qt does.
constexpr int kAnswerLimitFactor = 3;

/// Marks a reply whose request may have been carried out although it failed: the body had
/// gone out, and the answer did not come in time. Such a request is never repeated.
constexpr QNetworkRequest::Attribute kFateUnknownAttribute = QNetworkRequest::Attribute(QNetworkRequest::User + 1);
/// The client's pinned keys (a QByteArrayList of SHA-256 digests) on an https request.
constexpr QNetworkRequest::Attribute kPinsAttribute = QNetworkRequest::Attribute(QNetworkRequest::User + 2);
/// Set on an https request that carries the client's own TLS configuration.
constexpr QNetworkRequest::Attribute kOwnTlsAttribute = QNetworkRequest::Attribute(QNetworkRequest::User + 3);
/// The credentials the application gave for proxies (a QVariantHash from "host:port" to
/// the QStringList {user, password}), used where the proxy carries none of its own.
constexpr QNetworkRequest::Attribute kProxyCredentialsAttribute = QNetworkRequest::Attribute(QNetworkRequest::User + 10);

/// Sends \a verb (GET, PUT, POST or DELETE) on \a request with \a body through the
/// transfer thread: the request's URL, its headers as they are, the client's TLS settings
/// on it, the proxy that \a manager would use, \a manager's transfer timeout. The reply is
/// a child of \a manager.
QNetworkReply* sendOnTransferThread(QNetworkAccessManager& manager, const QNetworkRequest& request,
                                    const QByteArray& verb, TransferBody body, ConnectionUse use);

/// The reply of a request on the transfer thread. Its head (status and headers) arrives
/// first, with metaDataChanged(), then its body in pieces of about 1 MiB, each with
/// readyRead() (and downloadProgress(), at most every 100 ms); it finishes on its own thread, or with an error as
/// Qt's own replies name them. With a read buffer size set, the transfer waits while
/// about that much and one piece more are unread, as Qt holds back its socket.
class TransferReply : public QNetworkReply
{
    Q_OBJECT

public:
    ~TransferReply() override;

    void abort() override;
    qint64 bytesAvailable() const override;
    bool isSequential() const override { return true; }
    void setReadBufferSize(qint64 size) override;
    /// The next piece of the body as it came (the rest of it when partly read), without a
    /// copy; empty when none is there.
    QByteArray readPiece();

    /// The transfer thread's reports, posted to the reply's thread.
    void reportProgress();
    void takeHead(long status, const QByteArray& reason, const QList<QPair<QByteArray, QByteArray>>& headers);
    void takePiece(const QByteArray& piece);
    /// The end of the transfer, with the head (when not taken yet) and the body's last piece.
    void takeEnd(const std::optional<AnswerHead>& head, const QByteArray& piece);
    void complete();

protected:
    qint64 readData(char* data, qint64 maxSize) override;

private:
    friend QNetworkReply* sendOnTransferThread(QNetworkAccessManager&, const QNetworkRequest&, const QByteArray&,
                                               TransferBody, ConnectionUse);
    explicit TransferReply(QObject* parent);
    void applyHead(long status, const QByteArray& reason, const QList<QPair<QByteArray, QByteArray>>& headers);
    /// \a n bytes of the body were read.
    void consumed(qint64 n);

    std::shared_ptr<Transfer> transfer;
    /// Brings the transfer thread's reports; the end is the last of them.
    std::shared_ptr<ThreadRelay> relay;
    std::deque<QByteArray> pieces; ///< the body not read yet
    qint64 pieceOffset = 0;        ///< read of the first piece
    qint64 buffered = 0;           ///< bytes in pieces, unread
    qint64 received = 0;           ///< body bytes taken so far
    bool headTaken = false;
    QElapsedTimer progressChoke; ///< since the last report of the body's progress
};

} // namespace Detail
} // namespace Cli
} // namespace Srv

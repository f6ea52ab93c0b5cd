#include <client/FileFetch.h>

#include "frame/RequestRunner_p.h"
#include "frame/TransferThread_p.h"
#include "frame/UrlQuery_p.h"
#include "operations/Overlap_p.h"
#include "service/Service_p.h"

#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtNetwork/QNetworkReply>

namespace Srv {
namespace Cli {

namespace Detail {

struct FileFetchPrivate
{
    qint64 firstByte = 0;
    qint64 position = 0;       ///< the next byte to hand on
    qint64 fileSize = -1;
    QByteArray version;
    bool replaced = false;
    bool held = false;
    bool headSeen = false;
    bool bodyHeld = false;     ///< an answer that is no success keeps its body
    qint64 received = 0;       ///< body bytes of this attempt, the tail's included
    qint64 bodySize = -1;
    RecentBytes recent;        ///< the known tail, then the last bytes handed on
    OverlapProof proof;        ///< of the attempt on the wire
    QPointer<QNetworkReply> reply;
};

} // namespace Detail

namespace {

// The largest piece handed on at once; also the reply's read buffer, which holds the
// transfer back while the caller does not take its bytes.
constexpr qint64 kPieceBytes = 1 << 20;

} // namespace

FileFetch::FileFetch(QObject* parent)
    : Operation(parent), f(std::make_unique<Detail::FileFetchPrivate>())
{
}

FileFetch::~FileFetch()
{
    // Ended here, while this is still a FileFetch: the request's last callables look at it.
    Detail::OperationAccess::abandon(*this);
}

qint64 FileFetch::firstByte() const { return f->firstByte; }
qint64 FileFetch::fileSize() const { return f->fileSize; }
QByteArray FileFetch::version() const { return f->version; }
qint64 FileFetch::position() const { return f->position; }
bool FileFetch::isReplaced() const { return f->replaced; }
bool FileFetch::isHeld() const { return f->held; }

namespace Detail {

// Hands on what the reply holds: all of it at the body's end, else while not held.
// Returns false once the answer was refuted, or the fetch ended meanwhile.
bool OperationAccess::takeFetchBytes(FileFetch& q, QNetworkReply& reply, bool all)
{
    FileFetchPrivate& d = *q.f;
    if (d.replaced || d.bodyHeld)
        return !d.replaced;
    if (!d.headSeen) {
        d.headSeen = true;
        const int status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // Any other answer's body becomes the error's description.
        if (reply.error() != QNetworkReply::NoError || status < 200 || status >= 300) {
            d.bodyHeld = true;
            reply.setReadBufferSize(0);
            return true;
        }
        const qint64 askedFrom = d.position - d.proof.size();
        const QVariant length = reply.header(QNetworkRequest::ContentLengthHeader);
        d.bodySize = length.isValid() ? length.toLongLong() : -1;
        const QByteArray range = reply.rawHeader("Content-Range");
        const int slash = range.lastIndexOf('/');
        bool known = false;
        const qint64 total = slash >= 0 ? range.mid(slash + 1).trimmed().toLongLong(&known) : 0;
        d.fileSize = known ? total : d.bodySize >= 0 ? askedFrom + d.bodySize : -1;
        d.version = fileValidator(reply);
        const QPointer<FileFetch> self(&q);
        Q_EMIT q.headReceived();
        if (!self || !q.isRunning())
            return false;
    }
    const QPointer<FileFetch> self(&q);
    while (reply.bytesAvailable() > 0 && (all || !d.held)) {
        QByteArray piece = reply.read(kPieceBytes);
        if (piece.isEmpty())
            break;
        d.received += piece.size();
        if (d.proof.isPending()) {
            if (d.proof.feed(piece) == OverlapProof::Verdict::Refuted)
                return false;
            if (piece.isEmpty())
                continue;
        }
        const qint64 offset = d.position;
        d.position += piece.size();
        d.recent.add(piece);
        Q_EMIT q.dataArrived(piece, offset);
        if (!self || !q.isRunning())
            return false;
        Q_EMIT q.progressChanged(d.received, d.bodySize);
        if (!self || !q.isRunning())
            return false;
    }
    return true;
}

// The answer is no continuation: nothing more is handed on, the transfer is ended.
void OperationAccess::replaceFetch(FileFetch& fetch, QNetworkReply& reply)
{
    fetch.f->replaced = true;
    QNetworkReply* const ending = &reply;
    QTimer::singleShot(0, ending, [ending] {
        if (ending->isRunning())
            ending->abort();
    });
    finish(&fetch);
}

void OperationAccess::releaseFetch(FileFetch& fetch)
{
    const QPointer<QNetworkReply> reply = fetch.f->reply;
    if (!fetch.isRunning() || fetch.d->destroying || !reply)
        return;
    const QPointer<FileFetch> self(&fetch);
    if (!takeFetchBytes(fetch, *reply, false) && self && fetch.isRunning() && reply)
        replaceFetch(fetch, *reply);
}

FileFetch* OperationAccess::startFetch(const Origin& origin, const std::function<QUrl(ClientBase&)>& fileUrl,
                                       qint64 fromByte, const QByteArray& knownTail)
{
    auto* operation = new FileFetch(origin.owner);
    operation->f->firstByte = fromByte;
    operation->f->position = fromByte;
    operation->f->recent.add(knownTail.right(int(std::min<qint64>(knownTail.size(), kOverlapBytes))));
    const QPointer<FileFetch> guard(operation);
    auto running = [guard] { return guard && !guard->d->destroying && guard->isRunning(); };
    auto replace = [guard](QNetworkReply& reply) { replaceFetch(*guard, reply); };
    launch(origin, operation, [guard, running, replace, fileUrl](ClientBase& sender, const ErrorCallback& onError) {
        const QPointer<ClientBase> client(&sender);
        // Every attempt asks from the first byte not handed on, proving the bytes before it.
        auto send = [guard, running, replace, client, fileUrl](QNetworkAccessManager& manager) -> QNetworkReply* {
            if (!running() || !client)
                return nullptr;
            FileFetchPrivate& d = *guard->f;
            d.headSeen = false;
            d.bodyHeld = false;
            d.received = 0;
            // No If-Range: a growing file is a new version with every growth, so only its
            // bytes can tell a growth from a replacement.
            const QByteArray overlap = d.recent.overlap();
            d.proof = OverlapProof(overlap, QByteArray());
            QUrl url = fileUrl(*client);
            addQueryParam(url, QStringLiteral("fromByte"), QString::number(d.position - overlap.size(), 10));
            QNetworkRequest request = RequestRunner::of(*client).request(url);
            // The bytes as stored: Qt cannot tell a decompressed body cut short from a whole one.
            requireIdentityEncoding(request);
            d.proof.prepare(request);
            QNetworkReply* reply =
                sendOnTransferThread(manager, request, "GET", TransferBody(), ConnectionUse::Shared);
            // Set before the body arrives, so that the transfer waits for the reader.
            reply->setReadBufferSize(kPieceBytes);
            d.reply = reply;
            QObject::connect(reply, &QIODevice::readyRead, guard.data(), [guard, running, replace, reply] {
                if (running() && guard->f->reply == reply && !takeFetchBytes(*guard, *reply, false) && running())
                    replace(*reply);
            });
            return reply;
        };
        auto onBody = [guard, running, replace](QNetworkReply& reply) {
            if (!running())
                return;
            if (!takeFetchBytes(*guard, reply, true)) {
                if (running())
                    replace(reply);
                return;
            }
            if (guard->f->proof.isPending()) {
                guard->f->proof.finish();
                replace(reply);
                return;
            }
            finish(guard.data());
        };
        auto onFailure = [running, onError](const ClientError& error) {
            if (running())
                onError(error);
        };
        return RequestRunner::of(sender).submit(Lane::Bulk, send, onBody, onFailure, Repeat::Safe);
    });
    return operation;
}

} // namespace Detail

void FileFetch::setHeld(bool held)
{
    f->held = held;
    if (!held)
        Detail::OperationAccess::releaseFetch(*this);
}

} // namespace Cli
} // namespace Srv

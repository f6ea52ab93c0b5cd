/*
 * Keeps the tail of the bytes already received and checks that a continued answer begins with that
 * same tail. RecentBytes collects pieces and yields the overlap; OverlapProof is given it, adds
 * the version condition to the request, checks the reply's head, then consumes the body through
 * feed() until the verdict is settled, with finish() closing the body.
 */
#include "operations/Overlap_p.h"

#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>

#include <algorithm>
#include <cstring>

namespace Srv {
namespace Cli {
namespace Detail {

void RecentBytes::add(const QByteArray& piece)
{
    if (piece.isEmpty())
        return;
    pieces.push_back(piece);
    held += piece.size();
    // A front piece goes only if the rest still covers the overlap. With 40000-byte pieces, a
    // third makes 120000 and drops the first, since 80000 remain; the next stays, as 40000 would
    // be less than 65536.
    while (!pieces.empty() && held - pieces.front().size() >= kOverlapBytes) {
        held -= pieces.front().size();
        pieces.pop_front();
    }
}

void RecentBytes::clear()
{
    pieces.clear();
    held = 0;
}

QByteArray RecentBytes::overlap() const
{
    const qint64 wanted = std::min(held, kOverlapBytes);
    QByteArray result;
    result.reserve(int(wanted));
    // With 80000 held, 14464 bytes are skipped and 65536 returned.
    qint64 skip = held - wanted;
    for (const QByteArray& piece : pieces) {
        if (skip >= piece.size()) {
            skip -= piece.size();
            continue;
        }
        result.append(piece.constData() + skip, int(piece.size() - skip));
        skip = 0;
    }
    return result;
}

QByteArray fileValidator(const QNetworkReply& reply)
{
    const QByteArray tag = reply.rawHeader("ETag");
    return tag.isEmpty() ? reply.rawHeader("Last-Modified") : tag;
}

// With nothing to compare, the proof holds from the start.
OverlapProof::OverlapProof(QByteArray expected, QByteArray validator)
    : expected(std::move(expected)), validator(std::move(validator)),
      state(this->expected.isEmpty() ? Verdict::Proved : Verdict::Pending)
{
}

void OverlapProof::prepare(QNetworkRequest& request) const
{
    if (!validator.isEmpty())
        request.setRawHeader("If-Range", validator);
}

bool OverlapProof::headFits(const QNetworkReply& reply) const
{
    if (validator.isEmpty())
        return true;
    const QByteArray answered = fileValidator(reply);
    // A reply that names no version passes here; the byte comparison still decides.
    return answered.isEmpty() || answered == validator;
}

OverlapProof::Verdict OverlapProof::feed(QByteArray& data)
{
    if (state != Verdict::Pending)
        return state;
    const qint64 n = std::min<qint64>(expected.size() - matched, data.size());
    if (std::memcmp(expected.constData() + matched, data.constData(), size_t(n)) != 0) {
        state = Verdict::Refuted;
        return state;
    }
    matched += n;
    // Only matched bytes are removed, so on Proved data holds just new bytes; a short piece leaves
    // the verdict Pending.
    data.remove(0, int(n));
    if (matched == expected.size())
        state = Verdict::Proved;
    return state;
}

OverlapProof::Verdict OverlapProof::finish()
{
    if (state == Verdict::Pending)
        state = Verdict::Refuted;
    return state;
}

} // namespace Detail
} // namespace Cli
} // namespace Srv

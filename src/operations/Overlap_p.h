#pragma once

// Internal: the proof that bytes asked for from an offset continue what is already here.
// Every continuation (a resumed download, the mirror's append, the follower) asks from a
// little before the end of what it has and compares that overlap before it keeps any new
// byte; where the service named a version of the file, If-Range asks for that version.

#include <QtCore/QByteArray>

#include <deque>

class QNetworkReply;
class QNetworkRequest;

namespace Srv {
namespace Cli {
namespace Detail {

/// How many bytes before the end of what is here a continuation asks for again.
constexpr qint64 kOverlapBytes = 64 * 1024;

/// The last bytes handed on, up to kOverlapBytes, kept as the pieces they came in
/// (shared with them, never copied).
class RecentBytes
{
public:
    void add(const QByteArray& piece);
    void clear();
    qint64 size() const { return held; }
    /// The last min(size(), kOverlapBytes) bytes.
    QByteArray overlap() const;

private:
    std::deque<QByteArray> pieces;
    qint64 held = 0;
};

/// The version a file answer names: its ETag, else its Last-Modified; empty when none.
QByteArray fileValidator(const QNetworkReply& reply);

/// Compares the first bytes of an answer with the bytes expected there.
class OverlapProof
{
public:
    enum class Verdict { Pending, Proved, Refuted };

    OverlapProof() = default;
    /// \a expected: the bytes the answer must begin with; \a validator: the version the
    /// earlier answer named (may be empty).
    OverlapProof(QByteArray expected, QByteArray validator);

    /// The overlap's length: how far before the end of what is here the request asks.
    qint64 size() const { return expected.size(); }
    /// The overlap's bytes not compared yet.
    qint64 remaining() const { return expected.size() - matched; }
    bool isPending() const { return state == Verdict::Pending; }
    Verdict verdict() const { return state; }

    /// Adds If-Range to \a request when a version is known.
    void prepare(QNetworkRequest& request) const;
    /// False when the answer's head names another version than the one asked for: the
    /// body is then no continuation (a service honouring If-Range sends the whole file).
    bool headFits(const QNetworkReply& reply) const;
    /// Compares the next body bytes \a data; what lies beyond the overlap stays in \a data.
    Verdict feed(QByteArray& data);
    /// The body has ended: an overlap that did not arrive whole is refuted.
    Verdict finish();

private:
    QByteArray expected;
    QByteArray validator;
    qint64 matched = 0;
    Verdict state = Verdict::Proved;
};

} // namespace Detail
} // namespace Cli
} // namespace Srv

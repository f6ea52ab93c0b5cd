/*
 * Turns each value of an enum into a script that plays one faulty or unusual HTTP peer on a raw
 * connection. The caller picks a value, scriptFor() returns a lambda for it, and that lambda
 * drives the connection it is given by sending, pausing, reading, hanging or resetting. The
 * lambdas capture nothing, so a script keeps no state between connections. Replies are written as
 * literal bytes, with small helpers building the heads and the compressed bodies, so a head can
 * announce more than is sent.
 */
#pragma once

// The broken servers and networks that the hostile tests play with RawService: one
// script per misbehaviour, for the request frame and the file clients alike.

#include "support/RawService.h"
#include "support/TestService.h"

#include <QtCore/QByteArray>
#include <QtCore/QMetaType>

namespace SrvTest {

enum class Misbehaviour {
    // Replies.
    NotHttp,
    StopsMidHeader,
    ShortBodyThenClose,
    ResetMidBody,
    TrickleOneBytePerSecond,
    TrickleSlowerThanTimeout,
    ThousandsOfHeaders,
    AcceptsNeverAnswers,
    HugeHeaderLine,
    ChunkedCutMidChunk,
    Redirect,
    InterimAnswerFirst,
    CompressedCutShort,
    CompressedAlthoughIdentityAsked,
    // Uploads: what happens to the request body.
    ResetWhileReceiving,
    NeverReads,
    ReadsThenNeverAnswers,
    ReadsThenNotHttp,
};

// The length is only announced, never checked against what follows: okHead(1000) with 100 bytes
// after it leaves the client 900 short.
inline QByteArray okHead(long long length)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: "
        + QByteArray::number(length) + "\r\n\r\n";
}

/// A body in the deflate content coding (a zlib stream), as a compressing server sends it.
inline QByteArray deflated(const QByteArray& plain)
{
    // qCompress() puts a four-byte uncompressed length before the zlib stream; it is Qt's own and
    // would break decoding as HTTP deflate, so it is cut off.
    return qCompress(plain).mid(4);
}

// The length counts compressed bytes, as Content-Length does for an encoded body, so pass the size
// of deflated()'s result.
inline QByteArray deflatedHead(long long length)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Encoding: deflate\r\n"
           "Content-Length: "
        + QByteArray::number(length) + "\r\n\r\n";
}

inline RawService::Script scriptFor(Misbehaviour kind)
{
    switch (kind) {
    case Misbehaviour::NotHttp:
        return [](RawConnection& c) { c.send("SSH-2.0-not-http\r\n\r\nwhatever\r\n"); };
    case Misbehaviour::StopsMidHeader:
        return [](RawConnection& c) { c.send("HTTP/1.1 200 OK\r\nContent-Type: text/pl"); };
    case Misbehaviour::ShortBodyThenClose:
        return [](RawConnection& c) { c.send(okHead(1000) + TestService::pattern(0, 100)); };
    case Misbehaviour::ResetMidBody:
        return [](RawConnection& c) {
            // Announces 1048576 bytes and sends 65536. The pause lets these arrive first, since a
            // reset can discard data still in transit.
            c.send(okHead(1 << 20) + TestService::pattern(0, 64 * 1024));
            c.pause(100);
            c.reset();
        };
    case Misbehaviour::TrickleOneBytePerSecond:
        return [](RawConnection& c) {
            c.send(okHead(4));
            // The loop ends early once pause() returns false. Otherwise all four announced bytes
            // arrive, so the reply is slow but complete.
            for (int i = 0; i < 4 && c.pause(900); ++i)
                c.send("x");
        };
    case Misbehaviour::TrickleSlowerThanTimeout:
        return [](RawConnection& c) {
            c.send(okHead(4));
            for (int i = 0; i < 4 && c.pause(3000); ++i)
                c.send("x");
        };
    case Misbehaviour::ThousandsOfHeaders:
        return [](RawConnection& c) {
            QByteArray head = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n";
            for (int i = 0; i < 5000; ++i)
                head += "X-Filler-" + QByteArray::number(i) + ": value\r\n";
            // Each filler line ends its own line, so this leading CRLF forms the blank line that
            // closes the head.
            c.send(head + "\r\nok");
        };
    case Misbehaviour::AcceptsNeverAnswers:
    case Misbehaviour::NeverReads:
        return [](RawConnection& c) { c.hang(); };
    case Misbehaviour::HugeHeaderLine:
        return [](RawConnection& c) {
            c.send("HTTP/1.1 200 OK\r\nX-Huge: " + QByteArray(4 << 20, 'h') + "\r\nContent-Length: 2\r\n\r\nok");
        };
    case Misbehaviour::ChunkedCutMidChunk:
        return [](RawConnection& c) {
            // The chunk size is hexadecimal: 400 promises 1024 bytes, but 10 follow, with no
            // terminating chunk.
            c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" + QByteArray(10, 'x'));
        };
    case Misbehaviour::Redirect:
        return [](RawConnection& c) {
            c.send("HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 5\r\n\r\nmoved");
        };
    case Misbehaviour::InterimAnswerFirst:
        return [](RawConnection& c) {
            c.send("HTTP/1.1 102 Processing\r\n\r\n" + okHead(2) + "ok");
            c.pause(200);
        };
    case Misbehaviour::CompressedCutShort:
        return [](RawConnection& c) {
            const QByteArray body = deflated(TestService::pattern(0, 256 * 1024));
            // The head gives the full compressed size while half is sent, so both the length and
            // the zlib stream end early.
            c.send(deflatedHead(body.size()) + body.left(body.size() / 2));
            c.pause(100);
        };
    case Misbehaviour::CompressedAlthoughIdentityAsked:
        return [](RawConnection& c) {
            const QByteArray body = deflated(TestService::pattern(0, 256 * 1024));
            c.send(deflatedHead(body.size()) + body);
            c.pause(100);
        };
    case Misbehaviour::ResetWhileReceiving:
        return [](RawConnection& c) {
            c.readSome(256 * 1024);
            c.reset();
        };
    case Misbehaviour::ReadsThenNeverAnswers:
        return [](RawConnection& c) {
            c.readBody();
            c.hang();
        };
    case Misbehaviour::ReadsThenNotHttp:
        return [](RawConnection& c) {
            c.readBody();
            c.send("SSH-2.0-not-http\r\n\r\n");
        };
    }
    // Reached only for a value outside the enumerators, as each has a case above.
    return {};
}

} // namespace SrvTest

// Must stand at global scope with the qualified name; it lets the enum be held in a QVariant, as
// QtTest data rows need.
Q_DECLARE_METATYPE(SrvTest::Misbehaviour)

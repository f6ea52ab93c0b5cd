#pragma once

// The connection side of srvd: the HTTP library's request handling on connections that
// srvd keeps itself, plain or TLS (OpenSSL's non-blocking API in the same loop).
//
// One poller thread waits on every open connection and hands a connection to a worker
// only once a request's whole header has arrived, so a client that is slow to send its
// header, or sends nothing, costs no worker. Over TLS the handshake happens in the
// poller too, under the same deadline as the header that follows it. A header that does
// not arrive in time, a body that stops moving and an idle connection are dropped; when
// too many connections are open, the one that has waited longest for a request goes
// first. Requests pipelined on one connection are answered in order. Chunked bodies are
// counted against the payload limit as they arrive; an answer that leaves a body unread
// closes the connection and says so in one "Connection: close" header, after which the
// poller reads and drops what the client still sends for a while (bounded in time and
// bytes), so that a client still sending its body can read the answer. Bodies are
// compressed only from a minimum size on.
//
// The post-routing handler is taken for this; do not set another.

#include <httplib.h>

#include <cstddef>
#include <memory>
#include <string>

namespace srvd {

struct ConnectionLimits
{
    int workers = 16;                  ///< requests handled at once
    int headerTimeoutMs = 10000;       ///< from a request's first byte to the end of its header
    int idleTimeoutMs = 5000;          ///< an open connection without a request
    int readTimeoutMs = 10000;         ///< a body that stops moving
    int writeTimeoutMs = 10000;        ///< a client that stops reading the answer
    size_t maxConnections = 512;       ///< open at once
    size_t maxHeaderBytes = 64 * 1024; ///< request line and header fields
};

/// The PEM files of HTTPS; both empty: plain HTTP.
struct TlsFiles
{
    std::string certificate; ///< the certificate, then its chain
    std::string key;         ///< its private key, unencrypted
};

/// Smaller bodies go out uncompressed whatever the client accepts.
constexpr size_t kMinCompressedBytes = 1024;

class HttpServer : public httplib::Server
{
public:
    /// Serves HTTPS with \a tls (TLS 1.2 or newer), plain HTTP without. Throws
    /// std::runtime_error naming the file that cannot be used.
    explicit HttpServer(const ConnectionLimits& limits, const TlsFiles& tls = TlsFiles());
    ~HttpServer() override;

    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    /// Closes every connection and ends the poller and the workers; call after
    /// listen_after_bind() has returned (the destructor does it too).
    void closeConnections();

private:
    class Hub;
    class Tls;

    bool process_and_close_socket(socket_t sock) override;

    std::unique_ptr<Tls> tls_;
    std::unique_ptr<Hub> hub_;
};

} // namespace srvd

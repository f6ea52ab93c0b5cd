#pragma once

// The connection side of srvd: the HTTP library's request handling on connections that
// srvd keeps itself.
//
// One poller thread waits on every open connection and hands a connection to a worker
// only once a request's whole header has arrived, so a client that is slow to send its
// header, or sends nothing, costs no worker. A header that does not arrive in time, a
// body that stops moving and an idle connection are dropped; when too many connections
// are open, the one that has waited longest for a request goes first. Requests
// pipelined on one connection are answered in order. Chunked bodies are counted against
// the payload limit as they arrive; an answer that leaves a body unread closes the
// connection and says so in one "Connection: close" header.
//
// The post-routing handler is taken for this; do not set another.

#include <httplib.h>

#include <cstddef>
#include <memory>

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

class HttpServer : public httplib::Server
{
public:
    explicit HttpServer(const ConnectionLimits& limits);
    ~HttpServer() override;

    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    /// Closes every connection and ends the poller and the workers; call after
    /// listen_after_bind() has returned (the destructor does it too).
    void closeConnections();

private:
    class Hub;

    bool process_and_close_socket(socket_t sock) override;

    std::unique_ptr<Hub> hub_;
};

} // namespace srvd

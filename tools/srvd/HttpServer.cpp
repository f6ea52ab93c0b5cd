#include "HttpServer.h"

#include "Text.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace srvd {

namespace {

using Clock = std::chrono::steady_clock;

// What a read or write that could not go on waits for.
enum class Wait { None, Readable, Writable, Closed, Failed };

// An open connection and what has arrived on it but is not yet consumed. The socket is
// non-blocking; over TLS every byte goes through ssl.
struct Connection
{
    Connection(int socket, SSL* session)
        : fd(socket)
        , ssl(session)
    {
    }
    ~Connection()
    {
        if (ssl) {
            // A close notification where the session still allows one (if the socket
            // takes it now), so that a client reading to the end sees a clean end.
            if (handshaken && !broken && !draining) {
                ERR_clear_error();
                SSL_shutdown(ssl);
            }
            SSL_free(ssl);
        }
        ::close(fd);
    }

    int fd;
    SSL* ssl; ///< null: plain HTTP
    bool handshaken = false;
    bool broken = false; ///< the TLS session failed: nothing more may be sent on it
    std::string buffer;
    size_t offset = 0; ///< first unconsumed byte of buffer
    size_t served = 0; ///< requests answered
    bool partial = false; ///< part of the next request (or of the handshake) has arrived
    short events = POLLIN; ///< what the poller waits for
    bool draining = false; ///< answered and shut for writing: what arrives is dropped
    unsigned long long drainLeft = 0; ///< of the body, if its length is known, else of what is dropped at all
    bool bodyDrained = false;         ///< only what may follow the body is still dropped
    Clock::time_point drainEnd;
    unsigned long long waitingSince = 0; ///< order in which connections began to wait
    Clock::time_point deadline;

    size_t available() const { return buffer.size() - offset; }

    /// Bytes that arrived and were decrypted but not yet taken: no poll shows them.
    bool holdsDecrypted() const { return ssl && handshaken && SSL_pending(ssl) > 0; }

    void consume(size_t count)
    {
        offset += count;
        if (offset == buffer.size()) {
            buffer.clear();
            offset = 0;
        }
    }

    /// Leading empty lines before a request are skipped; then: the length of the
    /// request line and header fields with their blank line, or 0 while incomplete.
    size_t headerLength()
    {
        while (available() >= 2 && buffer.compare(offset, 2, "\r\n") == 0)
            consume(2);
        const size_t end = buffer.find("\r\n\r\n", offset);
        return end == std::string::npos ? 0 : end + 4 - offset;
    }

    /// Over TLS: one step of the handshake; true once it is done.
    bool handshake(Wait& wait)
    {
        ERR_clear_error();
        const int result = SSL_accept(ssl);
        if (result == 1) {
            handshaken = true;
            return true;
        }
        wait = failure(result);
        return false;
    }

    /// Reads what has arrived, without waiting: the byte count, or 0 and what to wait
    /// for.
    size_t receive(char* data, size_t size, Wait& wait)
    {
        if (!ssl) {
            ssize_t got;
            do {
                got = ::recv(fd, data, size, MSG_DONTWAIT);
            } while (got < 0 && errno == EINTR);
            if (got > 0)
                return static_cast<size_t>(got);
            wait = got == 0 ? Wait::Closed : (errno == EAGAIN || errno == EWOULDBLOCK) ? Wait::Readable : Wait::Failed;
            return 0;
        }
        ERR_clear_error();
        const int got = SSL_read(ssl, data, static_cast<int>(std::min<size_t>(size, INT_MAX)));
        if (got > 0)
            return static_cast<size_t>(got);
        wait = failure(got);
        return 0;
    }

    /// Sends what the socket takes now: the byte count, or 0 and what to wait for.
    size_t send(const char* data, size_t size, Wait& wait)
    {
        if (!ssl) {
            ssize_t sent;
            do {
                sent = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
            } while (sent < 0 && errno == EINTR);
            if (sent > 0)
                return static_cast<size_t>(sent);
            wait = sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? Wait::Writable : Wait::Failed;
            return 0;
        }
        ERR_clear_error();
        const int sent = SSL_write(ssl, data, static_cast<int>(std::min<size_t>(size, INT_MAX)));
        if (sent > 0)
            return static_cast<size_t>(sent);
        wait = failure(sent);
        return 0;
    }

    /// Stops sending. Over TLS nothing more is sent at all: a TLS client still sending
    /// takes a close notification, and also the socket's half-close, as the end of the
    /// connection and drops the answer it has not yet read.
    void shutWrite()
    {
        if (!ssl)
            ::shutdown(fd, SHUT_WR);
    }

private:
    Wait failure(int result)
    {
        switch (SSL_get_error(ssl, result)) {
        case SSL_ERROR_WANT_READ:
            return Wait::Readable;
        case SSL_ERROR_WANT_WRITE:
            return Wait::Writable;
        case SSL_ERROR_ZERO_RETURN:
            return Wait::Closed;
        default:
            ERR_clear_error();
            broken = true;
            return Wait::Failed;
        }
    }
};

// What the connection side knows of the request being handled, for the post-routing
// handler on the same thread.
struct RequestState
{
    enum class Body { None, Length, Chunked };

    size_t headerLength = 0;
    Body body = Body::None;
    unsigned long long contentLength = 0;
    unsigned long long maxBody = 0;
    unsigned long long consumed = 0; ///< header and body bytes handed to the HTTP library
    bool overLimit = false;
    bool closeAfter = false;
    bool bodyUnread = false;
    bool hasAcceptEncoding = false;
    std::string acceptEncoding; ///< taken off the request: srvd decides on compression itself

    unsigned long long bodyConsumed() const { return consumed > headerLength ? consumed - headerLength : 0; }
};

thread_local RequestState* currentRequest = nullptr;

// Compresses a body held in memory for a client that accepts it (what \a acceptEncoding,
// taken off the request, says), as the HTTP library would, but only from
// kMinCompressedBytes on: below that the work costs both ends more than the bytes saved.
void compress(const httplib::Request& request, httplib::Response& response, const std::string& acceptEncoding)
{
    if (response.body.size() < kMinCompressedBytes || response.has_header("Content-Encoding")
        || !request.ranges.empty())
        return;
    httplib::Request accepting;
    accepting.headers.emplace("Accept-Encoding", acceptEncoding);
    std::unique_ptr<httplib::detail::compressor> compressor;
    std::string encoding;
    switch (httplib::detail::encoding_type(accepting, response)) {
    case httplib::detail::EncodingType::Gzip:
        compressor = std::make_unique<httplib::detail::gzip_compressor>();
        encoding = "gzip";
        break;
    case httplib::detail::EncodingType::Brotli:
        compressor = std::make_unique<httplib::detail::brotli_compressor>();
        encoding = "br";
        break;
    case httplib::detail::EncodingType::None:
        return;
    }
    std::string compressed;
    const auto append = [&compressed](const char* data, size_t size) {
        compressed.append(data, size);
        return true;
    };
    if (!compressor->compress(response.body.data(), response.body.size(), true, append))
        return;
    response.body.swap(compressed);
    response.set_header("Content-Encoding", encoding);
    response.headers.erase("Content-Length");
    response.set_header("Content-Length", std::to_string(response.body.size()));
}

bool waitFor(int fd, short events, int timeoutMs)
{
    pollfd entry{fd, events, 0};
    int result;
    do {
        result = ::poll(&entry, 1, timeoutMs);
    } while (result < 0 && errno == EINTR);
    return result > 0;
}

// The framing of a request's body, read from its header block the way the HTTP library
// reads it: the first field of a name counts, Transfer-Encoding "chunked" before
// Content-Length.
void readFraming(const std::string& header, RequestState& state)
{
    bool haveLength = false;
    bool haveEncoding = false;
    size_t start = header.find("\r\n");
    while (start != std::string::npos && start + 2 < header.size()) {
        start += 2;
        const size_t end = header.find("\r\n", start);
        const std::string line = header.substr(start, end - start);
        start = end;
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        const std::string name = toLowerAscii(line.substr(0, colon));
        size_t from = colon + 1;
        while (from < line.size() && (line[from] == ' ' || line[from] == '\t'))
            ++from;
        std::string value = line.substr(from);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.pop_back();
        if (name == "content-length" && !haveLength) {
            haveLength = true;
            state.contentLength = std::strtoull(value.c_str(), nullptr, 10);
        } else if (name == "transfer-encoding" && !haveEncoding) {
            haveEncoding = true;
            if (toLowerAscii(value) == "chunked")
                state.body = RequestState::Body::Chunked;
        }
    }
    if (state.body != RequestState::Body::Chunked && haveLength)
        state.body = RequestState::Body::Length;
}

// The HTTP library's view of one request on a connection: the header from the buffer,
// then exactly the body the framing announces, never a byte of the next request.
class ConnectionStream : public httplib::Stream
{
public:
    ConnectionStream(Connection& connection, RequestState& state, const ConnectionLimits& limits)
        : connection_(connection)
        , state_(state)
        , limits_(limits)
    {
    }

    bool is_readable() const override
    {
        return connection_.available() > 0 || connection_.holdsDecrypted()
            || waitFor(connection_.fd, POLLIN, limits_.readTimeoutMs);
    }

    bool is_writable() const override { return waitFor(connection_.fd, POLLOUT, limits_.writeTimeoutMs); }

    ssize_t read(char* data, size_t size) override
    {
        size_t allowed = size;
        if (state_.consumed < state_.headerLength) {
            allowed = std::min<unsigned long long>(size, state_.headerLength - state_.consumed);
        } else {
            const unsigned long long body = state_.bodyConsumed();
            switch (state_.body) {
            case RequestState::Body::None:
                return 0;
            case RequestState::Body::Length:
                // Over the limit the library answers 413 without the body.
                if (state_.contentLength > state_.maxBody)
                    return -1;
                if (body >= state_.contentLength)
                    return 0;
                allowed = std::min<unsigned long long>(size, state_.contentLength - body);
                break;
            case RequestState::Body::Chunked:
                if (body >= state_.maxBody) {
                    state_.overLimit = true;
                    return -1;
                }
                allowed = std::min<unsigned long long>(size, state_.maxBody - body);
                break;
            }
        }
        if (connection_.available() == 0) {
            char chunk[64 * 1024];
            for (;;) {
                Wait wait = Wait::None;
                const size_t got = connection_.receive(chunk, sizeof chunk, wait);
                if (got > 0) {
                    connection_.buffer.append(chunk, got);
                    break;
                }
                if (wait == Wait::Closed)
                    return 0;
                if (wait == Wait::Failed
                    || !waitFor(connection_.fd, wait == Wait::Writable ? POLLOUT : POLLIN, limits_.readTimeoutMs))
                    return -1;
            }
        }
        const size_t count = std::min(allowed, connection_.available());
        connection_.buffer.copy(data, count, connection_.offset);
        connection_.consume(count);
        state_.consumed += count;
        return static_cast<ssize_t>(count);
    }

    ssize_t write(const char* data, size_t size) override
    {
        size_t written = 0;
        while (written < size) {
            Wait wait = Wait::None;
            const size_t sent = connection_.send(data + written, size - written, wait);
            if (sent > 0) {
                written += sent;
                continue;
            }
            if (wait != Wait::Readable && wait != Wait::Writable)
                return -1;
            if (!waitFor(connection_.fd, wait == Wait::Writable ? POLLOUT : POLLIN, limits_.writeTimeoutMs))
                return -1;
        }
        return static_cast<ssize_t>(written);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override
    {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (::getpeername(connection_.fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            describe(address, length, ip, port);
    }

    void get_local_ip_and_port(std::string& ip, int& port) const override
    {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (::getsockname(connection_.fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            describe(address, length, ip, port);
    }

    socket_t socket() const override { return connection_.fd; }

private:
    static void describe(const sockaddr_storage& address, socklen_t length, std::string& ip, int& port)
    {
        char host[NI_MAXHOST];
        char service[NI_MAXSERV];
        if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host, service,
                          sizeof service, NI_NUMERICHOST | NI_NUMERICSERV)
            == 0) {
            ip = host;
            port = std::atoi(service);
        }
    }

    Connection& connection_;
    RequestState& state_;
    const ConnectionLimits& limits_;
};

// Accepted sockets are handed over on the accepting thread: taking them in costs
// nothing, so no queue is needed in front of the poller.
class InlineQueue : public httplib::TaskQueue
{
public:
    void enqueue(std::function<void()> task) override { task(); }
    void shutdown() override {}
};

} // namespace

// The server's TLS context: certificate, key and the protocol floor, shared by every
// connection.
class HttpServer::Tls
{
public:
    explicit Tls(const TlsFiles& files)
        : context_(SSL_CTX_new(TLS_server_method()))
    {
        if (!context_)
            throw std::runtime_error("cannot set up TLS: " + openSslError());
        // An encrypted key would make OpenSSL ask for its passphrase on the terminal.
        SSL_CTX_set_default_passwd_cb(context_, [](char*, int, int, void*) { return 0; });
        SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
        SSL_CTX_set_options(context_, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
        // Idle connections keep no buffers; a write may go on from where it stopped.
        SSL_CTX_set_mode(context_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER
                                       | SSL_MODE_RELEASE_BUFFERS);
        if (SSL_CTX_use_certificate_chain_file(context_, files.certificate.c_str()) != 1) {
            const std::string reason = openSslError();
            SSL_CTX_free(context_);
            throw std::runtime_error("cannot use the TLS certificate " + files.certificate + ": " + reason);
        }
        if (SSL_CTX_use_PrivateKey_file(context_, files.key.c_str(), SSL_FILETYPE_PEM) != 1
            || SSL_CTX_check_private_key(context_) != 1) {
            const std::string reason = openSslError();
            SSL_CTX_free(context_);
            throw std::runtime_error("cannot use the TLS key " + files.key + " with " + files.certificate + ": "
                                     + reason);
        }
    }
    ~Tls() { SSL_CTX_free(context_); }

    Tls(const Tls&) = delete;
    Tls& operator=(const Tls&) = delete;

    /// A server session on \a fd, or null when OpenSSL cannot make one.
    SSL* session(int fd) const
    {
        SSL* ssl = SSL_new(context_);
        if (ssl && SSL_set_fd(ssl, fd) != 1) {
            SSL_free(ssl);
            ssl = nullptr;
        }
        ERR_clear_error();
        return ssl;
    }

private:
    // The oldest error OpenSSL has queued, as text; clears the queue.
    static std::string openSslError()
    {
        const unsigned long code = ERR_get_error();
        ERR_clear_error();
        if (code == 0)
            return "unknown reason";
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        return text;
    }

    SSL_CTX* context_;
};

class HttpServer::Hub
{
public:
    Hub(HttpServer& server, const ConnectionLimits& limits, const Tls* tls)
        : server_(server)
        , limits_(limits)
        , tls_(tls)
    {
        if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
            throw std::system_error(errno, std::generic_category(), "cannot create a pipe");
        poller_ = std::thread([this] { poll(); });
        for (int i = 0; i < std::max(1, limits_.workers); ++i)
            workers_.emplace_back([this] { work(); });
    }

    ~Hub()
    {
        stop();
        ::close(wake_[0]);
        ::close(wake_[1]);
    }

    void add(int fd)
    {
        const int flags = ::fcntl(fd, F_GETFL);
        SSL* ssl = nullptr;
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 || (tls_ && !(ssl = tls_->session(fd)))) {
            ::close(fd);
            return;
        }
        auto connection = std::make_unique<Connection>(fd, ssl);
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_)
            return;
        ++open_;
        connection->waitingSince = ++waits_;
        incoming_.push_back(std::move(connection));
        wake();
    }

    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_ && !poller_.joinable())
                return;
            stopping_ = true;
            // Workers blocked on a slow client return at once.
            for (int fd : active_)
                ::shutdown(fd, SHUT_RDWR);
            wake();
        }
        readyChanged_.notify_all();
        if (poller_.joinable())
            poller_.join();
        for (std::thread& worker : workers_) {
            if (worker.joinable())
                worker.join();
        }
        incoming_.clear();
        ready_.clear();
    }

private:
    using ConnectionPtr = std::unique_ptr<Connection>;

    // After an answer that leaves a body unread: how long and how much of what the
    // client still sends is read and dropped before the close (a body that stops moving
    // for the read timeout ends it too).
    static constexpr std::chrono::seconds kLingerTime{30};
    static constexpr unsigned long long kLingerBytes = 4ULL << 30;
    // Once the body is in, how long the connection stays for bytes sent after it (closing
    // while any are unread would reset the connection and lose the answer).
    static constexpr std::chrono::milliseconds kLingerAfterBody{200};

    // A lingering connection's next deadline after bytes arrived.
    Clock::time_point lingerDeadline(const Connection& connection, Clock::time_point now) const
    {
        const std::chrono::milliseconds gap(connection.bodyDrained ? kLingerAfterBody.count() : limits_.readTimeoutMs);
        return std::min(connection.drainEnd, now + gap);
    }

    void wake()
    {
        const char byte = 0;
        [[maybe_unused]] const ssize_t ignored = ::write(wake_[1], &byte, 1);
    }

    void closeOne(ConnectionPtr connection)
    {
        connection.reset();
        std::lock_guard<std::mutex> lock(mutex_);
        --open_;
    }

    enum class Step { Wait, Hand, Close };

    // What a poll event (or bytes already decrypted) brings on a connection waiting for
    // a request: the handshake goes on, or the request's header grows.
    Step advance(Connection& connection, Clock::time_point now)
    {
        char chunk[16 * 1024];
        if (connection.draining) {
            // At most 1 MiB at a time: a fast sender must not keep the poller from the
            // other connections. Over TLS the bytes are decrypted, so that the end of an
            // announced body is known exactly.
            for (int round = 0; round < 64; ++round) {
                Wait wait = Wait::None;
                const size_t got = connection.receive(chunk, sizeof chunk, wait);
                if (got == 0) {
                    if (wait != Wait::Readable && wait != Wait::Writable)
                        return Step::Close;
                    connection.events = wait == Wait::Writable ? POLLOUT : POLLIN;
                    break;
                }
                if (got >= connection.drainLeft) {
                    if (connection.bodyDrained)
                        return Step::Close;
                    // All of the body is in: the client reads the answer now.
                    connection.bodyDrained = true;
                    connection.drainLeft = kLingerBytes;
                } else {
                    connection.drainLeft -= got;
                }
                connection.deadline = lingerDeadline(connection, now);
            }
            return Step::Wait;
        }
        if (!connection.partial) {
            connection.partial = true;
            connection.deadline = now + std::chrono::milliseconds(limits_.headerTimeoutMs);
        }
        Wait wait = Wait::None;
        if (connection.ssl && !connection.handshaken && !connection.handshake(wait)) {
            if (wait != Wait::Readable && wait != Wait::Writable)
                return Step::Close;
            connection.events = wait == Wait::Writable ? POLLOUT : POLLIN;
            return Step::Wait;
        }
        for (;;) {
            const size_t got = connection.receive(chunk, sizeof chunk, wait);
            if (got == 0) {
                if (wait != Wait::Readable && wait != Wait::Writable)
                    return Step::Close;
                connection.events = wait == Wait::Writable ? POLLOUT : POLLIN;
                break;
            }
            connection.buffer.append(chunk, got);
            if (connection.headerLength() > 0)
                return Step::Hand;
            if (connection.available() > limits_.maxHeaderBytes)
                return Step::Close;
        }
        // Empty lines alone are no request yet; a handshake that is done is no request
        // either, but its deadline stays.
        if (connection.available() == 0 && !connection.ssl)
            connection.partial = false;
        return Step::Wait;
    }

    // Every connection that waits for a request, or lingers before its close, lives
    // here, on the poller's thread.
    void poll()
    {
        std::vector<ConnectionPtr> waiting;
        std::vector<pollfd> entries;
        for (;;) {
            const Clock::time_point now = Clock::now();
            size_t open;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stopping_)
                    break;
                for (ConnectionPtr& connection : incoming_) {
                    connection->events = POLLIN;
                    if (!connection->draining) {
                        connection->partial = connection->available() > 0;
                        connection->deadline = now
                            + std::chrono::milliseconds(connection->partial ? limits_.headerTimeoutMs
                                                                            : limits_.idleTimeoutMs);
                    }
                    waiting.push_back(std::move(connection));
                }
                incoming_.clear();
                open = open_;
            }
            // Too many open: the lingering ones, then the ones that have waited longest
            // for a request go.
            if (open > limits_.maxConnections && !waiting.empty()) {
                std::sort(waiting.begin(), waiting.end(), [](const ConnectionPtr& a, const ConnectionPtr& b) {
                    return std::make_pair(!a->draining, a->waitingSince)
                        < std::make_pair(!b->draining, b->waitingSince);
                });
                const size_t excess = std::min(open - limits_.maxConnections, waiting.size());
                for (size_t i = 0; i < excess; ++i)
                    closeOne(std::move(waiting[i]));
                waiting.erase(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(excess));
            }

            entries.assign(1, pollfd{wake_[0], POLLIN, 0});
            Clock::time_point next = now + std::chrono::seconds(1);
            for (const ConnectionPtr& connection : waiting) {
                entries.push_back(pollfd{connection->fd, connection->events, 0});
                next = std::min(next, connection->holdsDecrypted() ? now : connection->deadline);
            }
            const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
            if (::poll(entries.data(), entries.size(), static_cast<int>(std::max<long long>(0, timeout) + 1)) < 0
                && errno != EINTR)
                break;
            if (entries[0].revents & POLLIN) {
                char drain[256];
                while (::read(wake_[0], drain, sizeof drain) > 0) {
                }
            }

            const Clock::time_point after = Clock::now();
            std::vector<ConnectionPtr> still;
            for (size_t i = 0; i < waiting.size(); ++i) {
                ConnectionPtr& connection = waiting[i];
                if (entries[i + 1].revents != 0 || connection->holdsDecrypted()) {
                    const Step step = advance(*connection, after);
                    if (step == Step::Close) {
                        closeOne(std::move(connection));
                        continue;
                    }
                    if (step == Step::Hand) {
                        hand(std::move(connection));
                        continue;
                    }
                }
                if (after >= connection->deadline) {
                    closeOne(std::move(connection));
                    continue;
                }
                still.push_back(std::move(connection));
            }
            waiting.swap(still);
        }
        for (ConnectionPtr& connection : waiting)
            closeOne(std::move(connection));
    }

    void hand(ConnectionPtr connection)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ready_.push_back(std::move(connection));
        }
        readyChanged_.notify_one();
    }

    enum class After { KeepOpen, Close, Linger };

    void work()
    {
        for (;;) {
            ConnectionPtr connection;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                readyChanged_.wait(lock, [this] { return stopping_ || !ready_.empty(); });
                if (stopping_)
                    return;
                connection = std::move(ready_.front());
                ready_.pop_front();
                active_.insert(connection->fd);
            }
            const After after = serve(*connection);
            if (after == After::Linger) {
                // Closing with unread data in the socket resets the connection, which can
                // destroy the answer before the client has read it: stop sending, and
                // let the poller read on for a while.
                connection->shutWrite();
                const Clock::time_point now = Clock::now();
                connection->draining = true;
                connection->drainEnd = now + kLingerTime;
                connection->deadline = lingerDeadline(*connection, now);
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                active_.erase(connection->fd);
                if (after != After::Close && !stopping_) {
                    connection->waitingSince = ++waits_;
                    incoming_.push_back(std::move(connection));
                    wake();
                    continue;
                }
            }
            closeOne(std::move(connection));
        }
    }

    // Answers the requests whose header is complete; says what becomes of the
    // connection.
    After serve(Connection& connection)
    {
        for (;;) {
            const size_t headerLength = connection.headerLength();
            if (headerLength == 0)
                return After::KeepOpen;
            RequestState state;
            state.headerLength = headerLength;
            state.maxBody = server_.payload_max_length_;
            readFraming(connection.buffer.substr(connection.offset, headerLength), state);
            const bool last = connection.served + 1 >= server_.keep_alive_max_count_;
            bool closed = false;
            ConnectionStream stream(connection, state, limits_);
            currentRequest = &state;
            const bool answered = server_.process_request(stream, last, closed, [&state](httplib::Request& request) {
                // Taken off so that the HTTP library compresses nothing by itself.
                const auto found = request.headers.find("Accept-Encoding");
                if (found != request.headers.end()) {
                    state.hasAcceptEncoding = true;
                    state.acceptEncoding = found->second;
                    request.headers.erase("Accept-Encoding");
                }
                // A body announced over the limit gets its 413 at once instead of a
                // "100 Continue" that would have the client send it all first.
                if (state.body == RequestState::Body::Length && state.contentLength > state.maxBody)
                    request.headers.erase("Expect");
            });
            currentRequest = nullptr;
            ++connection.served;
            if (state.body == RequestState::Body::Length && state.bodyConsumed() < state.contentLength)
                state.bodyUnread = true;
            if (!answered || closed || last || state.closeAfter || state.bodyUnread) {
                if (!answered || !state.bodyUnread)
                    return After::Close;
                // What is still to come of the body; what has arrived but was not read
                // is dropped with the buffer.
                connection.drainLeft = kLingerBytes;
                if (state.body == RequestState::Body::Length) {
                    const unsigned long long rest = state.contentLength - state.bodyConsumed();
                    if (rest > connection.available())
                        connection.drainLeft
                            = std::min<unsigned long long>(kLingerBytes, rest - connection.available());
                    else
                        connection.bodyDrained = true;
                }
                connection.buffer.clear();
                connection.offset = 0;
                return After::Linger;
            }
        }
    }

    HttpServer& server_;
    const ConnectionLimits limits_;
    const Tls* const tls_;
    int wake_[2] = {-1, -1};

    std::mutex mutex_; ///< guards everything below
    bool stopping_ = false;
    size_t open_ = 0;
    unsigned long long waits_ = 0;
    std::vector<ConnectionPtr> incoming_; ///< for the poller: new, back from a worker, or lingering
    std::deque<ConnectionPtr> ready_;     ///< a whole header has arrived
    std::set<int> active_;                ///< in a worker
    std::condition_variable readyChanged_;

    std::thread poller_;
    std::vector<std::thread> workers_;
};

HttpServer::HttpServer(const ConnectionLimits& limits, const TlsFiles& tls)
{
    if (!tls.certificate.empty())
        tls_ = std::make_unique<Tls>(tls);
    new_task_queue = [] { return new InlineQueue; };
    // What the "Keep-Alive" header of an answer announces.
    set_keep_alive_timeout(std::max(1, limits.idleTimeoutMs / 1000));
    set_post_routing_handler([](const httplib::Request& request, httplib::Response& response) {
        RequestState* state = currentRequest;
        if (!state)
            return;
        if (state->overLimit && response.status != 413) {
            response.status = 413;
            response.body = "the body is too large";
            response.headers.erase("Content-Encoding");
            response.headers.erase("Content-Type");
            response.headers.erase("Content-Length");
            response.set_header("Content-Type", "text/plain; charset=utf-8");
            response.set_header("Content-Length", std::to_string(response.body.size()));
        }
        // Answers written before routing (a refused "Expect: 100-continue") carry none.
        if (!response.body.empty() && !response.has_header("Content-Length"))
            response.set_header("Content-Length", std::to_string(response.body.size()));
        if (state->body == RequestState::Body::Length && state->bodyConsumed() < state->contentLength)
            state->bodyUnread = true;
        // A refused chunked body may be left unread too: where it ends is unknown.
        if (state->body == RequestState::Body::Chunked && response.status >= 400)
            state->bodyUnread = true;
        bool close = state->overLimit || state->bodyUnread;
        const auto range = response.headers.equal_range("Connection");
        for (auto it = range.first; it != range.second; ++it)
            close = close || toLowerAscii(it->second) == "close";
        if (close) {
            response.headers.erase("Connection");
            response.headers.erase("Keep-Alive");
            response.set_header("Connection", "close");
            state->closeAfter = true;
        }
        if (state->hasAcceptEncoding)
            compress(request, response, state->acceptEncoding);
    });
    hub_ = std::make_unique<Hub>(*this, limits, tls_.get());
}

HttpServer::~HttpServer()
{
    closeConnections();
}

void HttpServer::closeConnections()
{
    if (hub_)
        hub_->stop();
}

bool HttpServer::process_and_close_socket(socket_t sock)
{
    hub_->add(sock);
    return true;
}

} // namespace srvd

#include "HttpServer.h"

#include "Text.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace srvd {

namespace {

using Clock = std::chrono::steady_clock;

// An open connection and what has arrived on it but is not yet consumed.
struct Connection
{
    explicit Connection(int socket)
        : fd(socket)
    {
    }
    ~Connection() { ::close(fd); }

    int fd;
    std::string buffer;
    size_t offset = 0; ///< first unconsumed byte of buffer
    size_t served = 0; ///< requests answered
    bool partial = false; ///< part of the next request's header has arrived
    unsigned long long waitingSince = 0; ///< order in which connections began to wait
    Clock::time_point deadline;

    size_t available() const { return buffer.size() - offset; }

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

    unsigned long long bodyConsumed() const { return consumed > headerLength ? consumed - headerLength : 0; }
};

thread_local RequestState* currentRequest = nullptr;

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
        return connection_.available() > 0 || waitFor(connection_.fd, POLLIN, limits_.readTimeoutMs);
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
            if (!waitFor(connection_.fd, POLLIN, limits_.readTimeoutMs))
                return -1;
            char chunk[64 * 1024];
            ssize_t got;
            do {
                got = ::recv(connection_.fd, chunk, sizeof chunk, 0);
            } while (got < 0 && errno == EINTR);
            if (got <= 0)
                return got;
            connection_.buffer.append(chunk, static_cast<size_t>(got));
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
            const ssize_t sent = ::send(connection_.fd, data + written, size - written, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent > 0) {
                written += static_cast<size_t>(sent);
            } else if (sent < 0 && errno == EINTR) {
                continue;
            } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (!waitFor(connection_.fd, POLLOUT, limits_.writeTimeoutMs))
                    return -1;
            } else {
                return -1;
            }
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

class HttpServer::Hub
{
public:
    Hub(HttpServer& server, const ConnectionLimits& limits)
        : server_(server)
        , limits_(limits)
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
        auto connection = std::make_unique<Connection>(fd);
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

    // Every connection that waits for a request lives here, on the poller's thread.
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
                    connection->partial = connection->available() > 0;
                    connection->deadline = now
                        + std::chrono::milliseconds(connection->partial ? limits_.headerTimeoutMs : limits_.idleTimeoutMs);
                    waiting.push_back(std::move(connection));
                }
                incoming_.clear();
                open = open_;
            }
            // Too many open: the ones that have waited longest for a request go.
            if (open > limits_.maxConnections && !waiting.empty()) {
                std::sort(waiting.begin(), waiting.end(),
                          [](const ConnectionPtr& a, const ConnectionPtr& b) { return a->waitingSince < b->waitingSince; });
                const size_t excess = std::min(open - limits_.maxConnections, waiting.size());
                for (size_t i = 0; i < excess; ++i)
                    closeOne(std::move(waiting[i]));
                waiting.erase(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(excess));
            }

            entries.assign(1, pollfd{wake_[0], POLLIN, 0});
            Clock::time_point next = now + std::chrono::seconds(1);
            for (const ConnectionPtr& connection : waiting) {
                entries.push_back(pollfd{connection->fd, POLLIN, 0});
                next = std::min(next, connection->deadline);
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
                if (entries[i + 1].revents != 0) {
                    char chunk[16 * 1024];
                    const ssize_t got = ::recv(connection->fd, chunk, sizeof chunk, MSG_DONTWAIT);
                    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                        closeOne(std::move(connection));
                        continue;
                    }
                    if (got > 0) {
                        connection->buffer.append(chunk, static_cast<size_t>(got));
                        if (!connection->partial) {
                            connection->partial = true;
                            connection->deadline = after + std::chrono::milliseconds(limits_.headerTimeoutMs);
                        }
                        if (connection->headerLength() > 0) {
                            hand(std::move(connection));
                            continue;
                        }
                        if (connection->available() > limits_.maxHeaderBytes) {
                            closeOne(std::move(connection));
                            continue;
                        }
                        // Empty lines alone are no request yet.
                        if (connection->available() == 0)
                            connection->partial = false;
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
            const bool keep = serve(*connection);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                active_.erase(connection->fd);
                if (keep && !stopping_) {
                    connection->waitingSince = ++waits_;
                    incoming_.push_back(std::move(connection));
                    wake();
                    continue;
                }
            }
            closeOne(std::move(connection));
        }
    }

    // Answers the requests whose header is complete; true when the connection stays
    // open for the next one.
    bool serve(Connection& connection)
    {
        for (;;) {
            const size_t headerLength = connection.headerLength();
            if (headerLength == 0)
                return true;
            RequestState state;
            state.headerLength = headerLength;
            state.maxBody = server_.payload_max_length_;
            readFraming(connection.buffer.substr(connection.offset, headerLength), state);
            const bool last = connection.served + 1 >= server_.keep_alive_max_count_;
            bool closed = false;
            ConnectionStream stream(connection, state, limits_);
            currentRequest = &state;
            const bool answered = server_.process_request(stream, last, closed, nullptr);
            currentRequest = nullptr;
            ++connection.served;
            if (state.body == RequestState::Body::Length && state.bodyConsumed() < state.contentLength)
                state.bodyUnread = true;
            if (!answered || closed || last || state.closeAfter || state.bodyUnread) {
                if (answered && state.bodyUnread)
                    lingerBeforeClose(connection.fd);
                return false;
            }
        }
    }

    // Closing with unread data in the socket resets the connection, which can destroy
    // the answer before the client has read it: stop sending, and read on for a moment.
    void lingerBeforeClose(int fd)
    {
        ::shutdown(fd, SHUT_WR);
        const Clock::time_point until = Clock::now() + std::chrono::seconds(1);
        char chunk[64 * 1024];
        while (Clock::now() < until && waitFor(fd, POLLIN, 100)) {
            if (::recv(fd, chunk, sizeof chunk, 0) <= 0)
                break;
        }
    }

    HttpServer& server_;
    const ConnectionLimits limits_;
    int wake_[2] = {-1, -1};

    std::mutex mutex_; ///< guards everything below
    bool stopping_ = false;
    size_t open_ = 0;
    unsigned long long waits_ = 0;
    std::vector<ConnectionPtr> incoming_; ///< for the poller: new, or back from a worker
    std::deque<ConnectionPtr> ready_;     ///< a whole header has arrived
    std::set<int> active_;                ///< in a worker
    std::condition_variable readyChanged_;

    std::thread poller_;
    std::vector<std::thread> workers_;
};

HttpServer::HttpServer(const ConnectionLimits& limits)
{
    new_task_queue = [] { return new InlineQueue; };
    // What the "Keep-Alive" header of an answer announces.
    set_keep_alive_timeout(std::max(1, limits.idleTimeoutMs / 1000));
    set_post_routing_handler([](const httplib::Request&, httplib::Response& response) {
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
    });
    hub_ = std::make_unique<Hub>(*this, limits);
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

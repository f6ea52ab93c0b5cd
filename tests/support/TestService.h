#pragma once

// A real HTTP/1.1 server on 127.0.0.1 for the tests: it runs on its own threads inside
// the test process, answers as a test scripts it and records every request it receives.

#include <client/BaseAddress.h>

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace SrvTest {

/// One part of a multipart/form-data body, as the server parsed it.
struct FormPart
{
    std::string name;
    std::string filename;
    std::string contentType;
    std::string content;
};

/// A request as it arrived.
struct Request
{
    std::string method;
    std::string target; ///< the raw request target: path and query as sent
    std::string path;   ///< the raw path: target up to '?'
    std::string query;  ///< the raw query: target after '?', empty without one
    std::multimap<std::string, std::string> headers; ///< keys in lower case
    std::string body;   ///< raw body; empty for multipart bodies, see parts
    std::vector<FormPart> parts;
    std::chrono::steady_clock::time_point received;

    bool hasHeader(const std::string& name) const;
    /// The first value of header \a name (any case); empty when missing.
    std::string header(const std::string& name) const;
    /// The value of query item \a key as sent (not decoded); empty when missing.
    std::string queryItem(const std::string& key) const;

    QString qTarget() const { return QString::fromStdString(target); }
    QString qPath() const { return QString::fromStdString(path); }
    QString qQuery() const { return QString::fromStdString(query); }
    QByteArray qBody() const { return QByteArray::fromStdString(body); }
    QByteArray qHeader(const std::string& name) const { return QByteArray::fromStdString(header(name)); }
};

/// What the service answers.
struct Reply
{
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    int delayMs = 0;          ///< wait this long before answering
    bool hang = false;        ///< never answer (until the service stops)
    long long cutAfter = -1;  ///< announce the whole body, send this many bytes, then close
    long long generatedSize = -1; ///< send this many pattern bytes (see pattern()) instead of body
    long long generatedOffset = 0; ///< first pattern byte of a generated body
    size_t chunkSize = 0;     ///< with chunkDelayMs: send the body in chunks of this size ...
    int chunkDelayMs = 0;     ///< ... with this pause before each chunk

    static Reply json(std::string body, int status = 200);
    static Reply text(std::string body, int status = 200);
    static Reply withStatus(int status, std::string body = std::string());
};

class TestService
{
public:
    using Handler = std::function<Reply(const Request&)>;

    /// Starts listening on 127.0.0.1, on a free port.
    TestService();
    /// Starts listening on the loopback address \a host ("::1"), on a free port; port() is
    /// 0 when it cannot be bound.
    explicit TestService(const std::string& host);
    /// Releases every hanging answer and stops.
    ~TestService();
    TestService(const TestService&) = delete;
    TestService& operator=(const TestService&) = delete;

    quint16 port() const { return listenPort; }
    /// The service's address with \a basePath, plain HTTP.
    Srv::Cli::BaseAddress address(const QString& basePath = QString()) const;

    /// Answers \a method on the raw path \a path (no query) with \a reply.
    void route(const std::string& method, const std::string& path, const Reply& reply);
    /// Answers every request without a route through \a handler (runs on a server thread).
    void setHandler(Handler handler);
    /// Answers requests with neither route nor handler; a 404 until set.
    void setDefaultReply(const Reply& reply);
    /// Forgets the routes, the handler and the recorded requests.
    void reset();

    std::vector<Request> requests() const;
    size_t requestCount() const;
    /// The last request received; an empty Request when there is none.
    Request lastRequest() const;
    void clearRequests();
    /// Waits until at least \a count requests have arrived; false on timeout.
    bool waitForRequests(size_t count, int timeoutMs = 10000) const;

    /// The byte at position \a index of the pattern that generated bodies send.
    static char patternByte(long long index);
    /// \a size pattern bytes starting at \a offset.
    static QByteArray pattern(long long offset, long long size);

private:
    void serve(const Request& request, void* response);
    bool sleepUnlessStopping(int ms);

    std::unique_ptr<httplib::Server> server;
    std::unique_ptr<std::thread> thread;
    quint16 listenPort = 0;
    std::string listenHost;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    bool stopping = false;
    std::map<std::pair<std::string, std::string>, Reply> routes;
    Handler handler;
    Reply defaultReply;
    std::vector<Request> received;
};

} // namespace SrvTest

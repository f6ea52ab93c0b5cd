/*
 * Answers HTTP requests with replies that a test prepared, and keeps the requests for the test to
 * inspect. One entry function copies an httplib request into a Request and calls serve, which
 * records it and picks the route for its method and path, else the handler, else the default
 * reply. One mutex guards these settings, the recorded requests and the stopping flag, as the test
 * and the server's threads share them. The condition variable changed signals both a new request
 * and the stop, which ends hanging and delayed answers early.
 */
#include "TestService.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <thread>

namespace SrvTest {

namespace {

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

} // namespace

bool Request::hasHeader(const std::string& name) const
{
    return headers.find(lower(name)) != headers.end();
}

std::string Request::header(const std::string& name) const
{
    const auto it = headers.find(lower(name));
    return it == headers.end() ? std::string() : it->second;
}

std::string Request::queryItem(const std::string& key) const
{
    // For "a=1&b" the items are "a=1" and "b"; "b" has no equals sign and yields an empty string,
    // the same as a missing key. The first match wins, and values stay percent-encoded as sent.
    size_t start = 0;
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos)
            end = query.size();
        const std::string item = query.substr(start, end - start);
        const size_t eq = item.find('=');
        if (item.substr(0, eq) == key)
            return eq == std::string::npos ? std::string() : item.substr(eq + 1);
        start = end + 1;
    }
    return std::string();
}

Reply Reply::json(std::string body, int status)
{
    Reply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

Reply Reply::text(std::string body, int status)
{
    Reply reply = json(std::move(body), status);
    reply.contentType = "text/plain";
    return reply;
}

Reply Reply::withStatus(int status, std::string body)
{
    return text(std::move(body), status);
}

TestService::TestService()
    : TestService("127.0.0.1")
{
}

TestService::TestService(const std::string& host)
    : server(std::make_unique<httplib::Server>()), listenHost(host)
{
    defaultReply = Reply::withStatus(404, "no route");
    // Hanging and slow answers must not starve the others.
    server->new_task_queue = [] { return new httplib::ThreadPool(64); };
    server->set_keep_alive_timeout(2);
    server->set_payload_max_length(size_t(1) << 34);

    auto entry = [this](const httplib::Request& in, httplib::Response& out) {
        Request request;
        request.method = in.method;
        request.target = in.target;
        // The target is split by hand to keep it as sent: "/a%20b?x=1" gives path "/a%20b" and
        // query "x=1". Routes are matched against that encoded path.
        const size_t q = in.target.find('?');
        request.path = in.target.substr(0, q);
        request.query = q == std::string::npos ? std::string() : in.target.substr(q + 1);
        for (const auto& header : in.headers)
            request.headers.emplace(lower(header.first), header.second);
        request.body = in.body;
        for (const auto& file : in.files)
            request.parts.push_back({file.second.name, file.second.filename,
                                     file.second.content_type, file.second.content});
        request.received = std::chrono::steady_clock::now();
        serve(request, &out);
    };
    // httplib sends HEAD requests to the Get handlers as well; they arrive with the method "HEAD"
    // and need a route of that name.
    server->Get(".*", entry);
    server->Post(".*", entry);
    server->Put(".*", entry);
    server->Delete(".*", entry);
    server->Patch(".*", entry);
    server->Options(".*", entry);

    // When the bind fails no thread is started, and the destructor tells this by the null thread.
    const int bound = server->bind_to_any_port(host);
    if (bound <= 0)
        return;
    listenPort = quint16(bound);
    thread = std::make_unique<std::thread>([this] { server->listen_after_bind(); });
    // stop() has no effect on a server that is not running yet, so a service destroyed right away
    // would wait for its thread for ever.
    while (!server->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestService::~TestService()
{
    {
        // Set under the mutex, so that a thread between its check of stopping and its wait cannot
        // miss the wake-up. It comes before server->stop(), since the pool's threads must leave
        // their waits before the join can finish.
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    changed.notify_all();
    if (!thread)
        return;
    server->stop();
    thread->join();
}

Srv::Cli::BaseAddress TestService::address(const QString& basePath) const
{
    return Srv::Cli::BaseAddress(QString::fromStdString(listenHost), listenPort, basePath, false);
}

void TestService::route(const std::string& method, const std::string& path, const Reply& reply)
{
    std::lock_guard<std::mutex> lock(mutex);
    routes[{method, path}] = reply;
}

void TestService::setHandler(Handler newHandler)
{
    std::lock_guard<std::mutex> lock(mutex);
    handler = std::move(newHandler);
}

void TestService::setDefaultReply(const Reply& reply)
{
    std::lock_guard<std::mutex> lock(mutex);
    defaultReply = reply;
}

void TestService::reset()
{
    std::lock_guard<std::mutex> lock(mutex);
    routes.clear();
    handler = nullptr;
    defaultReply = Reply::withStatus(404, "no route");
    received.clear();
}

std::vector<Request> TestService::requests() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return received;
}

size_t TestService::requestCount() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return received.size();
}

Request TestService::lastRequest() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return received.empty() ? Request() : received.back();
}

void TestService::clearRequests()
{
    std::lock_guard<std::mutex> lock(mutex);
    received.clear();
}

bool TestService::waitForRequests(size_t count, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(mutex);
    // A request counts on arrival, before its answer goes out. All kept requests count, not just
    // those that came since the call.
    return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                            [&] { return received.size() >= count; });
}

// Index 256 gives (1792 + 1) & 0xff = 1, while index 0 gives 0; the multiple of 7 alone would
// repeat every 256 bytes.
char TestService::patternByte(long long index)
{
    // Not periodic at any power of two, so a misplaced chunk shows.
    return char((index * 7 + index / 251) & 0xff);
}

QByteArray TestService::pattern(long long offset, long long size)
{
    QByteArray bytes(int(size), Qt::Uninitialized);
    for (long long i = 0; i < size; ++i)
        bytes[int(i)] = patternByte(offset + i);
    return bytes;
}

bool TestService::sleepUnlessStopping(int ms)
{
    std::unique_lock<std::mutex> lock(mutex);
    // A new request wakes this wait too, but the predicate puts it back to sleep until the time is
    // up or the service stops.
    return !changed.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping; });
}

void TestService::serve(const Request& request, void* response)
{
    auto& out = *static_cast<httplib::Response*>(response);
    Reply reply;
    Handler currentHandler;
    {
        std::lock_guard<std::mutex> lock(mutex);
        received.push_back(request);
        const auto it = routes.find({request.method, request.path});
        if (it != routes.end())
            reply = it->second;
        else if (handler)
            currentHandler = handler;
        else
            reply = defaultReply;
    }
    changed.notify_all();
    // Called without the mutex, so a handler may use route() or requests(), which lock it. Several
    // threads can be in the handler at once.
    if (currentHandler)
        reply = currentHandler(request);

    if (reply.hang) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return stopping; });
        out.status = 503;
        return;
    }
    if (reply.delayMs > 0 && !sleepUnlessStopping(reply.delayMs)) {
        out.status = 503;
        return;
    }

    out.status = reply.status;
    for (const auto& header : reply.headers)
        out.set_header(header.first.c_str(), header.second);

    const bool generated = reply.generatedSize >= 0;
    const long long total = generated ? reply.generatedSize : (long long)reply.body.size();
    if (total == 0) {
        out.set_content(std::string(), reply.contentType.c_str());
        return;
    }
    // Every body goes out through a content provider with its length, which the server
    // never compresses: the client sees the same bytes whatever encodings it offers (Qt 6
    // offers brotli, Qt 5 does not).
    const long long limit = reply.cutAfter >= 0 ? std::min(reply.cutAfter, total) : total;
    const size_t chunk = reply.chunkSize > 0 ? reply.chunkSize : size_t(256 * 1024);
    // The provider runs after serve has returned, so it holds its own copy of reply.
    out.set_content_provider(
        size_t(total), reply.contentType.c_str(),
        [this, reply, limit, chunk, generated](size_t offset, size_t, httplib::DataSink& sink) {
            if ((long long)offset >= limit)
                return false; // close the connection short of the announced length
            if (reply.chunkDelayMs > 0 && !sleepUnlessStopping(reply.chunkDelayMs))
                return false;
            // With 1000 bytes, cutAfter 300 and chunkSize 256 the writes are 256 and 44 bytes; the
            // next call finds offset 300 at the limit and ends the connection, though 1000 were
            // announced.
            const size_t n = size_t(std::min<long long>((long long)chunk, limit - (long long)offset));
            if (generated) {
                // generatedOffset places the body within a larger pattern: 1000 with offset 256
                // starts at pattern byte 1256.
                const QByteArray bytes = pattern(reply.generatedOffset + (long long)offset, (long long)n);
                return sink.write(bytes.constData(), bytes.size());
            }
            return sink.write(reply.body.data() + offset, n);
        });
}

} // namespace SrvTest

#pragma once

// A small HTTP proxy on 127.0.0.1, on threads of the test process: it tunnels CONNECT
// requests (https through a proxy) and forwards requests in absolute form (plain http
// through a proxy, one request per connection), optionally only for Basic credentials,
// and records the request line of every request it carried.

#include <QtCore/QByteArray>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace SrvTest {

class ProxyService
{
public:
    /// Listens on a free port; with \a credentials ("user:password") a request without
    /// them gets 407.
    explicit ProxyService(const QByteArray& credentials = QByteArray());
    ~ProxyService();
    ProxyService(const ProxyService&) = delete;
    ProxyService& operator=(const ProxyService&) = delete;

    quint16 port() const { return listenPort; }
    /// The request lines of the requests carried, in order ("CONNECT host:port HTTP/1.1",
    /// "PUT http://host:port/path HTTP/1.1").
    std::vector<std::string> requestLines() const;
    /// Requests turned away for want of credentials.
    int refused() const { return refusals.load(); }

private:
    void acceptLoop();
    void serve(int client);

    const QByteArray credentials;
    int listenFd = -1;
    quint16 listenPort = 0;
    std::atomic<bool> stopping{false};
    std::atomic<int> refusals{0};
    std::thread acceptor;
    mutable std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<std::thread> workers;
};

} // namespace SrvTest

#pragma once

// A loopback TCP server that speaks broken HTTP on purpose: a test scripts, byte for
// byte, what each connection receives after its request head has arrived. It plays the
// misbehaving servers and networks that an HTTP library cannot be made to imitate.

#include <QtCore/QByteArray>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace SrvTest {

/// One accepted connection, as a script sees it.
class RawConnection
{
public:
    explicit RawConnection(int fd, const std::atomic<bool>& stopping);

    /// The request head (request line and headers, up to the empty line).
    const std::string& head() const { return requestHead; }
    /// Reads the request body announced by Content-Length (if any); false on a broken connection.
    bool readBody(std::string* body = nullptr);
    /// Reads and drops up to \a bytes of the request body; returns how many arrived.
    long long readSome(long long bytes);
    /// Sends \a bytes; false once the peer has gone.
    bool send(const QByteArray& bytes);
    /// Pauses; false when the service is stopping.
    bool pause(int ms);
    /// Closes with a TCP reset instead of an orderly close.
    void reset();
    /// Keeps the connection open, silent, until the service stops.
    void hang();

    bool readHead();

private:
    /// Waits briefly for input and appends what arrived to \a into: the byte count, 0 when
    /// nothing arrived yet, -1 once the connection is broken or closed.
    long long receiveSome(std::string& into);

    int fd;
    const std::atomic<bool>& stopping;
    std::string requestHead;
    std::string buffered;
    bool wasReset = false;
    friend class RawService;
};

class RawService
{
public:
    using Script = std::function<void(RawConnection&)>;

    /// Listens on 127.0.0.1, on a free port; every connection runs \a script.
    explicit RawService(Script script);
    ~RawService();
    RawService(const RawService&) = delete;
    RawService& operator=(const RawService&) = delete;

    quint16 port() const { return listenPort; }
    int connections() const { return accepted.load(); }

private:
    void acceptLoop();

    Script script;
    int listenFd = -1;
    quint16 listenPort = 0;
    std::atomic<bool> stopping{false};
    std::atomic<int> accepted{0};
    std::thread acceptor;
    std::mutex mutex;
    std::vector<std::thread> workers;
};

} // namespace SrvTest

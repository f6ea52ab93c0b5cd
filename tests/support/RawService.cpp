/*
 * Runs a test's script against each accepted connection, on a thread per connection, once the
 * request head is in. Reads go through receiveSome, which waits at most 50 ms, so the loops around
 * it notice the stopping flag that the service shares with its connections. What arrives beyond
 * the head stays in buffered, and readBody and readSome take it from there first. The destructor
 * joins the script threads, so a script must return once the service is stopping.
 */
#include "RawService.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace SrvTest {

RawConnection::RawConnection(int fd, const std::atomic<bool>& stopping)
    : fd(fd), stopping(stopping)
{
}

namespace {

// Waits up to 50 ms for input; -1 on error, 0 on timeout, 1 when readable.
int waitReadable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, 50);
    return r < 0 ? -1 : r;
}

} // namespace

long long RawConnection::receiveSome(std::string& into)
{
    char chunk[65536];
    const int ready = waitReadable(fd);
    if (ready <= 0)
        return ready;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    // An orderly close, where recv returns 0, becomes -1 too, because 0 already means that nothing
    // has come yet.
    if (n <= 0)
        return -1;
    into.append(chunk, size_t(n));
    return n;
}

bool RawConnection::readHead()
{
    while (!stopping) {
        const size_t end = buffered.find("\r\n\r\n");
        if (end != std::string::npos) {
            requestHead = buffered.substr(0, end + 4);
            buffered.erase(0, end + 4);
            return true;
        }
        if (receiveSome(buffered) < 0)
            return false;
    }
    return false;
}

bool RawConnection::readBody(std::string* body)
{
    long long length = 0;
    std::string lower = requestHead;
    for (char& c : lower)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    // The 17 below is the length of this search text, line break included. A head without the
    // header leaves length at 0, and the call succeeds without waiting.
    const size_t pos = lower.find("\r\ncontent-length:");
    if (pos != std::string::npos)
        length = std::atoll(lower.c_str() + pos + 17);
    std::string received = buffered;
    buffered.clear();
    while ((long long)received.size() < length && !stopping) {
        if (receiveSome(received) < 0)
            return false;
    }
    // A broken connection returned above and left the caller's string untouched; when the service
    // stops early, the caller gets what came so far and the result is false.
    if (body)
        *body = received;
    return (long long)received.size() >= length;
}

long long RawConnection::readSome(long long bytes)
{
    long long got = (long long)buffered.size();
    buffered.clear();
    std::string dropped;
    // Whole chunks are counted, so the result can exceed bytes: asked for 1000, it may return
    // 65536.
    while (got < bytes && !stopping) {
        const long long n = receiveSome(dropped);
        if (n < 0)
            break;
        got += n;
        dropped.clear();
    }
    return got;
}

bool RawConnection::send(const QByteArray& bytes)
{
    const char* data = bytes.constData();
    size_t left = size_t(bytes.size());
    while (left > 0) {
        const ssize_t n = ::send(fd, data, left, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        left -= size_t(n);
    }
    return true;
}

bool RawConnection::pause(int ms)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        if (stopping)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return !stopping;
}

void RawConnection::reset()
{
    // Lingering for zero seconds makes close drop unsent data and send a reset. Nothing is sent
    // here yet: the reset goes out when the worker closes the descriptor after the script.
    linger option{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
    wasReset = true;
}

void RawConnection::hang()
{
    while (!stopping)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

RawService::RawService(Script script)
    : script(std::move(script))
{
    listenFd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int yes = 1;
    ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listenFd, 64);
    socklen_t len = sizeof addr;
    ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
    listenPort = ntohs(addr.sin_port);
    acceptor = std::thread([this] { acceptLoop(); });
}

RawService::~RawService()
{
    stopping = true;
    // Once the acceptor has ended, no worker can be added to the list.
    acceptor.join();
    std::lock_guard<std::mutex> lock(mutex);
    for (std::thread& worker : workers)
        worker.join();
    ::close(listenFd);
}

void RawService::acceptLoop()
{
    while (!stopping) {
        if (waitReadable(listenFd) <= 0)
            continue;
        const int fd = ::accept(listenFd, nullptr, nullptr);
        if (fd < 0)
            continue;
        // Counted on accept, so a peer that never completes its head is included although its
        // script does not run.
        ++accepted;
        std::lock_guard<std::mutex> lock(mutex);
        workers.emplace_back([this, fd] {
            RawConnection connection(fd, stopping);
            if (connection.readHead())
                script(connection);
            ::close(fd);
        });
    }
}

} // namespace SrvTest

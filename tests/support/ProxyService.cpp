/*
 * Accepts connections on one thread and serves each on a thread of its own: it reads the request
 * head, checks the credentials, records the request line, then either opens a tunnel or rewrites
 * and forwards the request. Both ways end in relay, which copies bytes between client and service
 * until one side closes. Waits for input are polls of at most 100 ms, so that the stopping flag
 * set by the destructor is noticed soon.
 */
#include "support/ProxyService.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace SrvTest {

namespace {

bool sendAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        // One call may take only part of the data, hence the loop. Without MSG_NOSIGNAL a peer
        // that has gone could end the whole test process with SIGPIPE.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

bool sendAll(int fd, const std::string& text)
{
    return sendAll(fd, text.data(), text.size());
}

int connectTo(const std::string& hostPort)
{
    // The last colon splits off the port: "localhost:8443" gives "localhost" and 8443. inet_pton
    // takes numeric IPv4 addresses only, hence the mapping of localhost; another host name yields
    // -1, which serve answers with 502.
    const size_t colon = hostPort.rfind(':');
    if (colon == std::string::npos)
        return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(quint16(std::atoi(hostPort.c_str() + colon + 1)));
    const std::string host = hostPort.substr(0, colon);
    if (::inet_pton(AF_INET, host == "localhost" ? "127.0.0.1" : host.c_str(), &addr.sin_addr) != 1)
        return -1;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Copies both ways until either side closes or the proxy stops.
void relay(int a, int b, const std::atomic<bool>& stopping)
{
    char buffer[256 * 1024];
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    while (!stopping) {
        if (::poll(fds, 2, 100) <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            // A hang-up is read as well: recv first hands over what is still queued, then returns
            // 0, which ends the relay.
            const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
            if (n <= 0 || !sendAll(fds[1 - i].fd, buffer, size_t(n)))
                return;
        }
    }
}

} // namespace

ProxyService::ProxyService(const QByteArray& credentials) : credentials(credentials)
{
    listenFd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int yes = 1;
    ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listenFd, 64);
    // Port 0 in addr let the system choose a free port; getsockname reads back which.
    socklen_t len = sizeof addr;
    ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
    listenPort = ntohs(addr.sin_port);
    acceptor = std::thread([this] { acceptLoop(); });
}

ProxyService::~ProxyService()
{
    stopping = true;
    // Joined before the workers, so that none is added while they are joined in turn.
    acceptor.join();
    const std::lock_guard<std::mutex> lock(mutex);
    for (std::thread& worker : workers)
        worker.join();
    ::close(listenFd);
}

std::vector<std::string> ProxyService::requestLines() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return lines;
}

void ProxyService::acceptLoop()
{
    while (!stopping) {
        pollfd pfd{listenFd, POLLIN, 0};
        if (::poll(&pfd, 1, 50) <= 0)
            continue;
        const int fd = ::accept(listenFd, nullptr, nullptr);
        if (fd < 0)
            continue;
        const std::lock_guard<std::mutex> lock(mutex);
        // serve returns from many places, so the descriptor is closed once here for all of them.
        workers.emplace_back([this, fd] {
            serve(fd);
            ::close(fd);
        });
    }
}

void ProxyService::serve(int client)
{
    std::string head;
    char buffer[65536];
    while (head.find("\r\n\r\n") == std::string::npos && !stopping) {
        pollfd pfd{client, POLLIN, 0};
        if (::poll(&pfd, 1, 100) <= 0)
            continue;
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0)
            return;
        head.append(buffer, size_t(n));
    }
    const size_t end = head.find("\r\n\r\n") + 4;
    // Bytes that were read together with the head belong to the body or the tunnel; they are kept
    // to be passed on, or the service would miss them.
    std::string rest = head.substr(end);
    head.resize(end);
    const std::string line = head.substr(0, head.find("\r\n"));

    std::string lower = head;
    for (char& c : lower)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    // The base64 text is lower-cased because the searched head was. The head keeps its empty line,
    // so the closing line break matches even when this is the last header.
    if (!credentials.isEmpty()
        && lower.find("\r\nproxy-authorization: basic " + credentials.toBase64().toLower().toStdString() + "\r\n")
            == std::string::npos) {
        ++refusals;
        sendAll(client, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"test\"\r\n"
                        "Content-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    {
        // Recorded before the service is contacted, so a request answered with 502 is listed too,
        // while one refused with 407 is not.
        const std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(line);
    }
    const size_t firstSpace = line.find(' ');
    const size_t secondSpace = line.find(' ', firstSpace + 1);
    if (firstSpace == std::string::npos || secondSpace == std::string::npos)
        return;
    const std::string method = line.substr(0, firstSpace);
    const std::string target = line.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    if (method == "CONNECT") {
        const int service = connectTo(target);
        if (service < 0) {
            sendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        sendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n");
        // Data sent right behind the CONNECT head goes first, to keep the byte order of the
        // tunnel.
        if (rest.empty() || sendAll(service, rest))
            relay(client, service, stopping);
        ::close(service);
        return;
    }
    // "http://host:port/path": forwarded in origin form, the proxy's own headers dropped.
    // One request per connection: the service is asked to close after its answer, which
    // then says so to the client, so that the next request comes on a connection of its own.
    const size_t authority = target.find("://");
    if (authority == std::string::npos)
        return;
    const size_t pathStart = target.find('/', authority + 3);
    const std::string hostPort = target.substr(authority + 3, pathStart - authority - 3);
    const std::string path = pathStart == std::string::npos ? "/" : target.substr(pathStart);
    std::string forwarded = method + ' ' + path + line.substr(secondSpace) + "\r\n";
    size_t at = head.find("\r\n") + 2;
    // The last two bytes are the empty line, so the walk ends there; a head without headers skips
    // the loop.
    while (at < head.size() - 2) {
        const size_t next = head.find("\r\n", at);
        const std::string header = head.substr(at, next - at);
        std::string name = header.substr(0, header.find(':'));
        for (char& c : name)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        if (name != "proxy-authorization" && name != "proxy-connection" && name != "connection")
            forwarded += header + "\r\n";
        at = next + 2;
    }
    forwarded += "Connection: close\r\n\r\n" + rest;
    const int service = connectTo(hostPort);
    if (service < 0) {
        sendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
        return;
    }
    if (sendAll(service, forwarded))
        relay(client, service, stopping);
    ::close(service);
}

} // namespace SrvTest

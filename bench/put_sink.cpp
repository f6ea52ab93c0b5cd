// put_sink: the upload counterpart of the static file server, fast enough never to be the
// limit of a loopback upload. Each connection has a thread; a request's body (announced by
// Content-Length) is dropped unparsed, in reads of up to 1 MiB that Linux discards without
// copying (MSG_TRUNC), and only then answered, so
// an upload is timed to its end. A PUT is answered as the service answers a stored upload,
// {"stored": ["<last path segment>"]}; any other method gets a 404. Keep-alive,
// "Expect: 100-continue" and pipelined heads are handled; a chunked body is refused (411).
//
// Usage: put_sink PORT   (listens on 127.0.0.1:PORT until SIGTERM or SIGINT)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kReadSize = 1 << 20;
constexpr size_t kMaxHead = 64 * 1024;
#ifdef __linux__
constexpr int kDiscard = MSG_TRUNC;
#else
constexpr int kDiscard = 0;
#endif

bool sendAll(int fd, const std::string& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += size_t(n);
    }
    return true;
}

std::string lowered(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// The value of header \a name (lower case) in \a head, or empty.
std::string headerValue(const std::string& head, const std::string& name)
{
    const std::string low = lowered(head);
    const std::string key = "\r\n" + name + ":";
    const size_t at = low.find(key);
    if (at == std::string::npos)
        return std::string();
    size_t begin = at + key.size();
    const size_t end = head.find("\r\n", begin);
    while (begin < end && (head[begin] == ' ' || head[begin] == '\t'))
        ++begin;
    return head.substr(begin, end - begin);
}

std::string jsonEscaped(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        if (static_cast<unsigned char>(c) >= 0x20)
            out += c;
    }
    return out;
}

std::string answer(int status, const char* reason, const std::string& type, const std::string& body)
{
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + type
        + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

void serve(int fd)
{
    std::vector<char> buffer(kReadSize);
    std::string pending; // bytes read past the previous request
    for (;;) {
        // The head, up to the empty line.
        size_t headEnd;
        while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
            if (pending.size() > kMaxHead)
                return;
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0)
                return;
            pending.append(buffer.data(), size_t(n));
        }
        const std::string head = pending.substr(0, headEnd + 2);
        pending.erase(0, headEnd + 4);

        const std::string method = head.substr(0, head.find(' '));
        const size_t targetBegin = method.size() + 1;
        std::string target = head.substr(targetBegin, head.find(' ', targetBegin) - targetBegin);
        target = target.substr(0, target.find('?'));
        if (!lowered(headerValue(head, "transfer-encoding")).empty()) {
            sendAll(fd, answer(411, "Length Required", "text/plain", "a Content-Length is required"));
            return;
        }
        const unsigned long long length = std::strtoull(headerValue(head, "content-length").c_str(), nullptr, 10);
        if (lowered(headerValue(head, "expect")) == "100-continue" && !sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n"))
            return;

        // The body: what came with the head, then large reads until it is all in.
        unsigned long long left = length;
        const size_t already = size_t(std::min<unsigned long long>(left, pending.size()));
        pending.erase(0, already);
        left -= already;
        while (left > 0) {
            // Linux drops TCP data read with MSG_TRUNC without copying it out.
            const ssize_t n =
                ::recv(fd, buffer.data(), size_t(std::min<unsigned long long>(left, buffer.size())), kDiscard);
            if (n <= 0)
                return;
            left -= (unsigned long long)n;
        }

        std::string reply;
        if (method == "PUT") {
            const std::string name = target.substr(target.rfind('/') + 1);
            reply = answer(200, "OK", "application/json", "{\"stored\": [\"" + jsonEscaped(name) + "\"]}");
        } else {
            reply = answer(404, "Not Found", "text/plain", "no such resource: " + target);
        }
        if (!sendAll(fd, reply))
            return;
        if (lowered(headerValue(head, "connection")) == "close")
            return;
    }
}

volatile std::sig_atomic_t stopping = 0;

void stopOnSignal(int)
{
    stopping = 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: put_sink PORT\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 128) != 0) {
        std::fprintf(stderr, "put_sink: cannot listen on 127.0.0.1:%d\n", port);
        return 1;
    }
    // Without SA_RESTART, so that accept() returns on a signal and the loop ends.
    struct sigaction action {};
    action.sa_handler = stopOnSignal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    while (!stopping) {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0)
            continue;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        std::thread([fd] {
            serve(fd);
            ::close(fd);
        }).detach();
    }
    ::close(listener);
    return 0;
}

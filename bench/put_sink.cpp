// put_sink: answers PUT requests only after it has read every byte of their body, so an
// upload is timed to its end (a server that answers first would let the client stop
// early). Multipart bodies are read part by part, other bodies as they arrive; nothing
// is kept. The answer is {"received": <bytes of part data or body>}.
//
// Usage: put_sink PORT   (listens on 127.0.0.1:PORT until SIGTERM or SIGINT)

#include <httplib.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

namespace {

httplib::Server* runningServer = nullptr;

void stopOnSignal(int)
{
    if (runningServer)
        runningServer->stop();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: put_sink PORT\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    httplib::Server server;
    server.set_payload_max_length(std::numeric_limits<size_t>::max());
    server.Put(".*", [](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
        unsigned long long received = 0;
        bool complete = false;
        if (req.is_multipart_form_data()) {
            // The single-receiver form must not be used on multipart bodies.
            complete = reader([](const httplib::MultipartFormData&) { return true; },
                              [&received](const char*, size_t length) {
                                  received += length;
                                  return true;
                              });
        } else {
            complete = reader([&received](const char*, size_t length) {
                received += length;
                return true;
            });
        }
        if (!complete) {
            res.status = 400;
            return;
        }
        res.set_content("{\"received\": " + std::to_string(received) + "}", "application/json");
    });
    runningServer = &server;
    std::signal(SIGTERM, stopOnSignal);
    std::signal(SIGINT, stopOnSignal);
    if (!server.listen("127.0.0.1", port)) {
        std::fprintf(stderr, "put_sink: cannot listen on 127.0.0.1:%d\n", port);
        return 1;
    }
    return 0;
}

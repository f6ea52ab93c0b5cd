// srvd: the reference service of the remote computation protocol.
//
//   srvd --config FILE [--data-dir DIR] [--port N] [--bind ADDRESS] [--port-file FILE]
//        [--tls-cert FILE --tls-key FILE] [--verbose]

#include "Config.h"
#include "HttpServer.h"
#include "Service.h"

#include <httplib.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <algorithm>
#include <chrono>
#include <thread>

namespace {

const char* const kUsage =
    "usage: srvd --config FILE [--data-dir DIR] [--port N] [--bind ADDRESS] [--port-file FILE]\n"
    "            [--tls-cert FILE --tls-key FILE] [--verbose]\n"
    "\n"
    "Serves the process-oriented layout under the configuration's \"basePath\" and the\n"
    "single-process layout under its \"singleBasePath\". Port 0 picks a free port;\n"
    "--port-file writes the bound port there once the service listens.\n"
    "--bind takes a host name or address: 127.0.0.1, ::1 or [::1], 0.0.0.0, :: (IPv6 and,\n"
    "where the system allows it, IPv4).\n"
    "--tls-cert (PEM: the certificate, then its chain) and --tls-key (PEM, unencrypted)\n"
    "serve HTTPS instead of plain HTTP (\"tlsCert\", \"tlsKey\" in the configuration).\n"
    "The command line overrides the configuration file.\n";

// Exit status 2 marks a wrong command line; a start that fails later returns 1 from main().
[[noreturn]] void usageError(const std::string& message)
{
    std::cerr << "srvd: " << message << "\n" << kUsage;
    std::exit(2);
}

bool writePortFile(const std::string& file, int port)
{
    // Written whole and renamed, so a reader never sees a half-written number.
    const std::string temporary = file + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << port << "\n";
        // The flush brings a failed write, such as on a full disk, to light while false can still
        // be returned; the end of the block then closes the file before the rename.
        if (!out.flush())
            return false;
    }
    // On POSIX, rename() replaces the port file of an earlier run in one step. The temporary lies
    // beside the target because rename() does not cross file systems.
    return std::rename(temporary.c_str(), file.c_str()) == 0;
}

// "[::1]" is how an IPv6 address is written in a URL; the socket API wants "::1".
std::string hostWithoutBrackets(const std::string& host)
{
    // The size test keeps front() and back() off an empty string. "[::1]" has 5 characters and
    // gives substr(1, 3), "::1".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        return host.substr(1, host.size() - 2);
    return host;
}

// "127.0.0.1:8080", "[::1]:8080".
std::string hostAndPort(const std::string& host, int port)
{
    // The host comes here without brackets, so a colon in it marks an IPv6 address; "::1:8080"
    // could not be read back without them.
    const bool ipv6 = host.find(':') != std::string::npos;
    return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Plain HTTP, or HTTPS with the configuration's certificate and key, on srvd's own
// connection handling. Throws std::runtime_error naming the file that cannot be used.
std::unique_ptr<httplib::Server> makeServer(const srvd::Config& config, const srvd::ConnectionLimits& limits)
{
    return std::make_unique<srvd::HttpServer>(limits, srvd::TlsFiles{config.tlsCertFile, config.tlsKeyFile});
}

} // namespace

int main(int argc, char** argv)
{
    std::string configFile;
    std::string dataDir;
    std::string portFile;
    std::string bind;
    std::string tlsCert;
    std::string tlsKey;
    // Stands for "not given on the command line"; 0 cannot, because it asks for a free port.
    int port = -1;
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Moves i on to the argument it returns, so the loop continues after the value: for
        // "--port 80" at i = 1 it returns argv[2] and leaves i at 2.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                usageError(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        } else if (arg == "--config") {
            configFile = value();
        } else if (arg == "--data-dir") {
            dataDir = value();
        } else if (arg == "--port-file") {
            portFile = value();
        } else if (arg == "--bind") {
            bind = value();
        } else if (arg == "--tls-cert") {
            tlsCert = value();
        } else if (arg == "--tls-key") {
            tlsKey = value();
        } else if (arg == "--port") {
            const std::string text = value();
            char* end = nullptr;
            const long number = std::strtol(text.c_str(), &end, 10);
            // On an empty text strtol() leaves end at the final '\0', which looks like success,
            // hence the separate test. "80x" stops at the 'x' and is refused, and a number too
            // large for a long comes back as LONG_MAX, above the range.
            if (text.empty() || *end != '\0' || number < 0 || number > 65535)
                usageError("--port must be a number from 0 to 65535");
            port = static_cast<int>(number);
        } else if (arg == "--verbose") {
            verbose = true;
        } else {
            usageError("unknown argument " + arg);
        }
    }
    if (configFile.empty())
        usageError("--config is required");
    // The two results differ exactly when one of the pair is given without the other.
    if (tlsCert.empty() != tlsKey.empty())
        usageError("--tls-cert and --tls-key go together");

    srvd::Config config;
    try {
        config = srvd::loadConfig(configFile);
    } catch (const std::exception& e) {
        std::cerr << "srvd: " << e.what() << "\n";
        return 1;
    }
    // The command line is applied after the file is loaded, so that it wins. A relative path
    // counts from the directory srvd was started in.
    if (!dataDir.empty())
        config.dataDir = std::filesystem::absolute(dataDir).string();
    if (port >= 0)
        config.port = port;
    if (!bind.empty())
        config.bind = bind;
    // Done after both sources are merged, so brackets from the file and from --bind are both
    // removed.
    config.bind = hostWithoutBrackets(config.bind);
    // The check above guarantees the key is there too, so the pair is replaced as a whole and a
    // certificate from one source is not joined to a key from the other.
    if (!tlsCert.empty()) {
        config.tlsCertFile = std::filesystem::absolute(tlsCert).string();
        config.tlsKeyFile = std::filesystem::absolute(tlsKey).string();
    }
    if (config.dataDir.empty()) {
        std::cerr << "srvd: no data directory: give --data-dir or \"dataDir\"\n";
        return 1;
    }

    // Stop signals are taken by one thread with sigwait; every other thread (the
    // server's pool included) inherits the blocked mask. Jobs get a clean mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    // Has to come before the service and the server are built, since a thread takes its mask from
    // the thread that creates it. In a thread without the mask, a stop signal would end the
    // process by its default action.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    // Every open connection and every process's file area holds a descriptor.
    struct rlimit files;
    // Raising the soft limit up to the hard one needs no privilege. If it fails, srvd runs with
    // the limit it has.
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }

    try {
        // Declared before the server, so it is destroyed after it and outlives whatever install()
        // registers there.
        srvd::Service service(config);
        srvd::ConnectionLimits limits;
        // hardware_concurrency() may return 0 when the count is unknown, which the floor of 16
        // covers. 4 hardware threads give max(16, 8) = 16, and 12 give 24.
        limits.workers = config.threads > 0 ? config.threads
                                            : std::max(16, static_cast<int>(std::thread::hardware_concurrency()) * 2);
        limits.headerTimeoutMs = config.headerTimeoutMs;
        limits.idleTimeoutMs = config.idleTimeoutMs;
        limits.readTimeoutMs = config.readTimeoutMs;
        limits.writeTimeoutMs = config.readTimeoutMs;
        limits.maxConnections = static_cast<size_t>(config.maxConnections);
        const std::unique_ptr<httplib::Server> serverOwner = makeServer(config, limits);
        httplib::Server& server = *serverOwner;
        service.install(server);
        if (verbose) {
            server.set_logger([](const httplib::Request& request, const httplib::Response& response) {
                std::fprintf(stderr, "srvd: %s %s -> %d\n", request.method.c_str(), request.target.c_str(),
                             response.status);
            });
        }
        // The HTTP library listens with a backlog of 5: many clients connecting at once
        // would see connections dropped. Remember the socket and widen the backlog.
        int listenSocket = -1;
        // Takes the place of the library's own socket options, so address reuse has to be set
        // here; without it a restart could fail to bind while old connections linger. It runs
        // during the bind below, which fills listenSocket.
        server.set_socket_options([&listenSocket](socket_t sock) {
            const int yes = 1;
            ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
            listenSocket = sock;
        });
        int boundPort = config.port;
        if (config.port == 0) {
            boundPort = server.bind_to_any_port(config.bind);
        } else if (!server.bind_to_port(config.bind, config.port)) {
            boundPort = -1;
        }
        if (boundPort <= 0) {
            std::cerr << "srvd: cannot listen on " << hostAndPort(config.bind, config.port) << ": "
                      << std::strerror(errno) << "\n";
            return 1;
        }
        if (listenSocket >= 0)
            ::listen(listenSocket, SOMAXCONN);
        // Comes after the bind, because with port 0 the number is not known earlier.
        if (!portFile.empty() && !writePortFile(portFile, boundPort)) {
            std::cerr << "srvd: cannot write the port file " << portFile << "\n";
            return 1;
        }
        std::cerr << "srvd: listening on " << hostAndPort(config.bind, boundPort)
                  << (config.tlsCertFile.empty() ? " (HTTP)" : " (HTTPS)") << ", data in " << config.dataDir
                  << (config.users.empty() ? ", no authentication" : "") << "\n";

        std::thread([&server, stopSignals] {
            int received = 0;
            sigwait(&stopSignals, &received);
            // A signal that arrives before the accept loop runs must still end it.
            while (!server.is_running())
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            server.stop();
        }).detach();
        // Blocks until the server stops. The connections are closed next and the service is shut
        // down last.
        server.listen_after_bind();
        if (auto* ownConnections = dynamic_cast<srvd::HttpServer*>(&server))
            ownConnections->closeConnections();
        service.shutdown();
    } catch (const std::exception& e) {
        std::cerr << "srvd: " << e.what() << "\n";
        return 1;
    }
    std::cerr << "srvd: stopped\n";
    return 0;
}

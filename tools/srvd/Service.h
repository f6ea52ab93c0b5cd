#pragma once

// The HTTP side of the service: both layouts (see Router.h) on one httplib::Server. It
// admits requests, routes them and hands them to the process and file handlers.

#include "Auth.h"
#include "Config.h"
#include "FileHandlers.h"
#include "ProcessHandlers.h"
#include "ProcessRegistry.h"
#include "Router.h"

#include <optional>
#include <string>

namespace httplib {
class Server;
struct Request;
struct Response;
class ContentReader;
} // namespace httplib

namespace srvd {

class Service
{
public:
    /// Creates the data directory's "processes" and "single" folders when missing.
    explicit Service(Config config);
    ~Service();

    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    /// Installs the routes, the payload limit and the admission check on \a server:
    /// credentials are checked, and bodies refused where a route takes none, before any
    /// body is read.
    void install(httplib::Server& server);

    /// Kills (or cancels) every job that still runs; called when the service stops.
    void shutdown();

private:
    void handle(const httplib::Request& request, httplib::Response& response,
                const httplib::ContentReader* reader);
    bool authorized(const httplib::Request& request, httplib::Response& response) const;
    bool admit(const httplib::Request& request, httplib::Response& response) const;
    std::optional<Route> routeOf(const httplib::Request& request, httplib::Response& response) const;
    void handleProcessRoute(const Route& route, const httplib::Request& request, httplib::Response& response,
                            const httplib::ContentReader* reader);

    Config config_;
    Authenticator authenticator_;
    Router router_;
    ProcessRegistry registry_;
    ProcessHandlers processes_;
    FileHandlers files_;
};

} // namespace srvd

/*
 * Sits between httplib and the process and file handlers. A request meets admit() first, which
 * checks credentials, then the path, then whether the route takes a body; handle() afterwards
 * routes it a second time, because admit() passes nothing on. Service-wide and process routes go
 * straight to processes_, while job and file routes first look up their process in
 * handleProcessRoute(). The lambdas given to the server hold a pointer to the Service, so it must
 * outlive the server's use of them.
 */
#include "Service.h"

#include "Replies.h"
#include "Text.h"

#include <httplib.h>

namespace srvd {

namespace {

// The library matches the decoded path, and a dot would not match a line break: with this pattern
// a name holding %0A still reaches the router.
const char* const kAnyPath = R"([\s\S]*)";

std::string rawPathOf(const httplib::Request& request)
{
    // The target is still percent-encoded, so a question mark inside a name does not end it:
    // files/a%3Fb?x=1 becomes files/a%3Fb.
    const std::string& target = request.target.empty() ? request.path : request.target;
    return target.substr(0, target.find('?'));
}

} // namespace

// Members are built in the order the header declares them: config_ takes the argument before the
// others read it, and registry_ exists before the handlers that refer to it.
Service::Service(Config config)
    : config_(std::move(config))
    , authenticator_(config_.users)
    , router_(config_.basePath, config_.singleBasePath)
    , processes_(config_, registry_)
    , files_(registry_)
{
}

Service::~Service()
{
    shutdown();
}

void Service::install(httplib::Server& server)
{
    server.Get(kAnyPath, [this](const httplib::Request& request, httplib::Response& response) {
        handle(request, response, nullptr);
    });
    // Bodies of POST (creation bodies, small) are read by the HTTP library, but only
    // once admit() has let the request through.
    server.Post(kAnyPath, [this](const httplib::Request& request, httplib::Response& response) {
        handle(request, response, nullptr);
    });
    server.Delete(kAnyPath, [this](const httplib::Request& request, httplib::Response& response) {
        handle(request, response, nullptr);
    });
    // With this overload the body is still unread when the handler runs, so a non-null reader
    // later means that a body may be pending.
    server.Put(kAnyPath, [this](const httplib::Request& request, httplib::Response& response,
                                const httplib::ContentReader& reader) { handle(request, response, &reader); });
    server.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
        return admit(request, response) ? httplib::Server::HandlerResponse::Unhandled
                                        : httplib::Server::HandlerResponse::Handled;
    });
    // For a client that waits before sending its body: 100 asks for it, while 401, 404 or 413 is
    // the final answer.
    server.set_expect_100_continue_handler([this](const httplib::Request& request, httplib::Response& response) {
        return admit(request, response) ? 100 : response.status;
    });
    server.set_exception_handler([](const httplib::Request&, httplib::Response& response, std::exception_ptr error) {
        std::string text = "internal error";
        try {
            if (error)
                std::rethrow_exception(error);
        } catch (const std::exception& e) {
            text += std::string(": ") + e.what();
        } catch (...) {
        }
        sendText(response, 500, text);
    });
    if (config_.maxBodyBytes > 0)
        server.set_payload_max_length(config_.maxBodyBytes);
    server.set_keep_alive_max_count(100);
    server.set_tcp_nodelay(true);
}

void Service::shutdown()
{
    processes_.killAllJobs();
}

bool Service::authorized(const httplib::Request& request, httplib::Response& response) const
{
    if (authenticator_.accepts(request.get_header_value("Authorization")))
        return true;
    response.set_header("WWW-Authenticate", "Basic realm=\"srvd\", charset=\"UTF-8\"");
    sendText(response, 401, "authentication required");
    return false;
}

std::optional<Route> Service::routeOf(const httplib::Request& request, httplib::Response& response) const
{
    const std::string rawPath = rawPathOf(request);
    auto found = router_.route(request.method, rawPath);
    if (!found)
        sendText(response, 404, "no such resource: " + rawPath);
    return found;
}

bool Service::admit(const httplib::Request& request, httplib::Response& response) const
{
    // A body that is refused is never read: the connection closes after the answer.
    const std::string length = request.get_header_value("Content-Length");
    // A missing length or "0" means no body, "10" means one; a transfer encoding gives no length
    // beforehand, so it counts as a body.
    const bool carriesBody = request.has_header("Transfer-Encoding")
        || length.find_first_not_of('0') != std::string::npos;
    auto refuse = [&] {
        // The unread bytes would otherwise be taken for the next request on a kept connection.
        if (carriesBody)
            response.set_header("Connection", "close");
        return false;
    };
    if (!authorized(request, response))
        return refuse();
    const auto found = routeOf(request, response);
    if (!found)
        return refuse();
    // A method the resource does not take lands here too: PUT on processes with a body gets 413,
    // with an empty one the 405 of handle().
    if (carriesBody && !found->takesBody()) {
        sendText(response, 413, request.method + " " + rawPathOf(request) + " takes no body");
        return refuse();
    }
    return true;
}

void Service::handle(const httplib::Request& request, httplib::Response& response,
                     const httplib::ContentReader* reader)
{
    // Credentials were checked by admit(), before any body was read.
    const auto found = routeOf(request, response);
    if (!found)
        return;
    using Action = Route::Action;
    switch (found->action) {
    case Action::ServiceInfo:
        return processes_.serviceInfo(response);
    case Action::LongRunning:
        return sendText(response, 200, "ok");
    case Action::ListProcesses:
        return processes_.listProcesses(response);
    case Action::CreateProcess:
        return processes_.createProcess(request, response);
    case Action::ProcessInfo:
        return processes_.processInfo(percentDecode(found->processSegment), response);
    case Action::RemoveProcess:
        return processes_.removeProcess(percentDecode(found->processSegment), response);
    case Action::SingleInfo:
        return processes_.singleInfo(response);
    case Action::SetSingle:
        return processes_.setSingle(request, response);
    case Action::RemoveSingle:
        return processes_.removeSingle(response);
    default:
        break;
    }
    if (found->resource == Route::Resource::Job || found->resource == Route::Resource::Files)
        return handleProcessRoute(*found, request, response, reader);
    // Only MethodNotAllowed on the other resources gets this far.
    sendMethodNotAllowed(response, request.method);
}

// A job or files route: the missing process is answered first, then a name that cannot
// be decoded, then a method the route does not take.
void Service::handleProcessRoute(const Route& route, const httplib::Request& request, httplib::Response& response,
                                 const httplib::ContentReader* reader)
{
    // The shared pointer keeps the process and its FileArea object alive to the end of the
    // request, even if it is removed from the registry meanwhile.
    const ProcessPtr process = processes_.processOf(route);
    if (!process) {
        if (reader)
            response.set_header("Connection", "close");
        return sendText(response, 404, route.single ? "no process: set one up with POST param first"
                                                    : "no such process: " + percentDecode(route.processSegment));
    }
    std::optional<std::string> name;
    if (route.resource == Route::Resource::Files) {
        // An empty name is a value as well: it stands for the whole area, and only a missing one
        // ends the request here.
        name = FileHandlers::fileNameOf(route, request, response, reader != nullptr);
        if (!name)
            return;
    }
    using Action = Route::Action;
    switch (route.action) {
    case Action::JobStatus:
        return processes_.jobStatus(process, response);
    case Action::StartJob:
        return processes_.startJob(process, response);
    case Action::StopJob:
        return processes_.stopJob(process, request, response);
    case Action::GetFile:
        return files_.get(*process->area, *name, request, response);
    case Action::DeleteFile:
        return files_.remove(*process->area, *name, response);
    case Action::PutFile:
        // PutFile comes only from PUT, whose handler in install() passes a reader, so the pointer
        // is not null here.
        return files_.upload(process, *name, request, response, *reader);
    default:
        return sendMethodNotAllowed(response, request.method);
    }
}

} // namespace srvd

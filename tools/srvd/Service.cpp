#include "Service.h"

#include "Job.h"
#include "Text.h"

#include <httplib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <random>
#include <string_view>
#include <thread>

namespace srvd {

namespace fs = std::filesystem;

namespace {

const char* const kAnyPath = R"([\s\S]*)";

void sendJson(httplib::Response& response, const nlohmann::json& body, int status = 200)
{
    response.status = status;
    response.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
}

void sendText(httplib::Response& response, int status, const std::string& text)
{
    response.status = status;
    response.set_content(text, "text/plain; charset=utf-8");
}

std::string systemError(const std::string& what, int error)
{
    return what + ": " + std::strerror(error);
}

bool writeAll(int fd, const char* data, size_t length)
{
    while (length > 0) {
        const ssize_t written = ::write(fd, data, length);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

// For the paths where a job must go but the request has nothing left to report to.
void killLogged(const std::shared_ptr<JobHandle>& job)
{
    try {
        job->kill();
    } catch (const SchedulerError& e) {
        std::cerr << (std::string("srvd: ") + e.what() + "\n") << std::flush;
    }
}

std::string randomId()
{
    static thread_local std::mt19937_64 generator(std::random_device{}());
    static const char digits[] = "0123456789abcdef";
    std::string id;
    for (int i = 0; i < 16; ++i)
        id.push_back(digits[generator() % 16]);
    return id;
}

// Walks the raw request path segment by segment; runs of slashes count as one
// separator, except in what follows "files/", which is a file name as sent.
class PathCursor
{
public:
    explicit PathCursor(std::string_view path)
        : rest_(path)
    {
    }

    /// The next raw segment, or no value at the end.
    std::optional<std::string_view> next()
    {
        skipSlashes();
        if (rest_.empty())
            return std::nullopt;
        const size_t end = std::min(rest_.find('/'), rest_.size());
        const std::string_view segment = rest_.substr(0, end);
        rest_.remove_prefix(end);
        return segment;
    }

    /// Only slashes (or nothing) remain.
    bool atEnd() const { return rest_.find_first_not_of('/') == std::string_view::npos; }

    /// After a "files" segment: the raw file name, everything after the one "/" that
    /// follows; empty for the area itself.
    std::string_view fileName() const { return rest_.empty() ? rest_ : rest_.substr(1); }

private:
    void skipSlashes()
    {
        while (!rest_.empty() && rest_.front() == '/')
            rest_.remove_prefix(1);
    }

    std::string_view rest_;
};

bool matchBase(PathCursor& cursor, const std::vector<std::string>& base)
{
    for (const std::string& expected : base) {
        const auto segment = cursor.next();
        if (!segment || percentDecode(*segment) != expected)
            return false;
    }
    return true;
}

std::string rawPathOf(const httplib::Request& request)
{
    const std::string& target = request.target.empty() ? request.path : request.target;
    return target.substr(0, target.find('?'));
}

} // namespace

struct Service::Route
{
    enum Kind { Info, LongRunning, Processes, Process, ProcessJob, ProcessFiles, Param, SingleJob, SingleFiles };
    Kind kind;
    std::string segment;  ///< raw "<id>" or "<id>-<name>"
    std::string fileName; ///< raw, not yet decoded
};

nlohmann::json Service::Process::info() const
{
    return {{"id", id}, {"name", name}, {"type", type}, {"params", params}, {"baseProgram", baseProgram},
            {"version", version}};
}

Service::Service(Config config)
    : config_(std::move(config))
    , authenticator_(config_.users)
{
    const fs::path data = fs::absolute(config_.dataDir);
    fs::create_directories(data / "processes");
    fs::create_directories(data / "single");
    processesDir_ = fs::canonical(data / "processes").string();
    singleDir_ = fs::canonical(data / "single").string();
    runner_ = makeJobRunner(config_);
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
    server.Put(kAnyPath, [this](const httplib::Request& request, httplib::Response& response,
                                const httplib::ContentReader& reader) { handle(request, response, &reader); });
    server.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
        return admit(request, response) ? httplib::Server::HandlerResponse::Unhandled
                                        : httplib::Server::HandlerResponse::Handled;
    });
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
    std::vector<ProcessPtr> all;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& entry : processes_)
            all.push_back(entry.second);
        if (single_)
            all.push_back(single_);
    }
    for (const ProcessPtr& process : all) {
        if (const auto job = jobOf(process))
            killLogged(job);
    }
}

bool Service::authorized(const httplib::Request& request, httplib::Response& response) const
{
    if (authenticator_.accepts(request.get_header_value("Authorization")))
        return true;
    response.set_header("WWW-Authenticate", "Basic realm=\"srvd\", charset=\"UTF-8\"");
    sendText(response, 401, "authentication required");
    return false;
}

bool Service::admit(const httplib::Request& request, httplib::Response& response) const
{
    // A body that is refused is never read: the connection closes after the answer.
    const std::string length = request.get_header_value("Content-Length");
    const bool carriesBody = request.has_header("Transfer-Encoding")
        || length.find_first_not_of('0') != std::string::npos;
    auto refuse = [&] {
        if (carriesBody)
            response.set_header("Connection", "close");
        return false;
    };
    if (!authorized(request, response))
        return refuse();
    const auto found = route(rawPathOf(request));
    if (!found) {
        sendText(response, 404, "no such resource: " + rawPathOf(request));
        return refuse();
    }
    const std::string& method = request.method;
    const bool takesBody = (method == "POST" && (found->kind == Route::Processes || found->kind == Route::Param))
        || (method == "PUT" && (found->kind == Route::ProcessFiles || found->kind == Route::SingleFiles));
    if (carriesBody && !takesBody) {
        sendText(response, 413, method + " " + rawPathOf(request) + " takes no body");
        return refuse();
    }
    return true;
}

std::optional<Service::Route> Service::route(const std::string& rawPath) const
{
    // The longer base first, so that one base may lie inside the other.
    const bool singleFirst = config_.singleBasePath.size() >= config_.basePath.size();
    for (const bool single : {singleFirst, !singleFirst}) {
        PathCursor cursor(rawPath);
        if (!matchBase(cursor, single ? config_.singleBasePath : config_.basePath))
            continue;
        const auto first = cursor.next();
        if (!first)
            return single ? std::optional<Route>(Route{Route::SingleJob, {}, {}}) : std::nullopt;
        const std::string top = percentDecode(*first);
        if (top == "info" && cursor.atEnd())
            return Route{Route::Info, {}, {}};
        if (top == "longrunning" && cursor.atEnd())
            return Route{Route::LongRunning, {}, {}};
        if (single) {
            if (top == "param" && cursor.atEnd())
                return Route{Route::Param, {}, {}};
            if (top == "files")
                return Route{Route::SingleFiles, {}, std::string(cursor.fileName())};
            return std::nullopt;
        }
        if (top != "processes")
            return std::nullopt;
        const auto segment = cursor.next();
        if (!segment)
            return Route{Route::Processes, {}, {}};
        if (cursor.atEnd())
            return Route{Route::Process, std::string(*segment), {}};
        const auto sub = cursor.next();
        const std::string subName = percentDecode(*sub);
        if (subName == "job" && cursor.atEnd())
            return Route{Route::ProcessJob, std::string(*segment), {}};
        if (subName == "files")
            return Route{Route::ProcessFiles, std::string(*segment), std::string(cursor.fileName())};
        return std::nullopt;
    }
    return std::nullopt;
}

void Service::handle(const httplib::Request& request, httplib::Response& response,
                     const httplib::ContentReader* reader)
{
    // Credentials were checked by admit(), before any body was read.
    const auto found = route(rawPathOf(request));
    if (!found) {
        sendText(response, 404, "no such resource: " + rawPathOf(request));
        return;
    }
    const std::string& method = request.method;
    auto methodNotAllowed = [&] { sendText(response, 405, "method " + method + " not allowed here"); };
    switch (found->kind) {
    case Route::Info:
        return method == "GET" ? serviceInfo(response) : methodNotAllowed();
    case Route::LongRunning:
        return method == "GET" ? sendText(response, 200, "ok") : methodNotAllowed();
    case Route::Processes:
        if (method == "GET")
            return listProcesses(response);
        if (method == "POST")
            return createProcess(request, response);
        return methodNotAllowed();
    case Route::Process:
        if (method == "GET" || method == "DELETE")
            return processInfo(percentDecode(found->segment), method, response);
        return methodNotAllowed();
    case Route::Param:
        return singleParam(request, response);
    case Route::ProcessJob:
    case Route::ProcessFiles:
    case Route::SingleJob:
    case Route::SingleFiles: {
        const bool single = found->kind == Route::SingleJob || found->kind == Route::SingleFiles;
        ProcessPtr process;
        if (single) {
            std::lock_guard<std::mutex> lock(mutex_);
            process = single_;
        } else {
            process = findProcess(found->segment);
        }
        if (!process) {
            if (reader)
                response.set_header("Connection", "close");
            return sendText(response, 404, single ? "no process: set one up with POST param first"
                                                  : "no such process: " + percentDecode(found->segment));
        }
        if (found->kind == Route::ProcessJob || found->kind == Route::SingleJob)
            return job(process, request, response);
        return files(process, found->fileName, request, response, reader);
    }
    }
}

void Service::serviceInfo(httplib::Response& response) const
{
    struct utsname system;
    std::string operatingSystem = "unknown";
    if (::uname(&system) == 0)
        operatingSystem = std::string(system.sysname) + " " + system.release;
    nlohmann::json softwares = config_.softwares;
    if (softwares.is_null()) {
        softwares = nlohmann::json::array();
        for (const auto& [kind, argv] : config_.solvers) {
            const bool usable = ::access(argv[0].c_str(), X_OK) == 0;
            softwares.push_back(
                {{"software", kind},
                 {"programs",
                  {{{"name", fs::path(argv[0]).filename().string()},
                    {"versions", {{{"version", config_.serviceVersion}, {"status", usable ? "available" : "missing"}}}}}}}});
        }
    }
    sendJson(response, {{"hostInfo",
                         {{"serviceVersion", config_.serviceVersion},
                          {"operatingSystem", operatingSystem},
                          {"softwares", softwares}}}});
}

void Service::listProcesses(httplib::Response& response) const
{
    nlohmann::json names = nlohmann::json::array();
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& id : order_) {
        const ProcessPtr& process = processes_.at(id);
        names.push_back({{"id", process->id}, {"name", process->name}});
    }
    sendJson(response, {{"processNames", names}});
}

std::optional<nlohmann::json> Service::readCreationBody(const httplib::Request& request,
                                                        httplib::Response& response) const
{
    const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        sendText(response, 400, "the body must be a JSON object");
        return std::nullopt;
    }
    for (const char* key : {"name", "type", "params", "baseProgram", "version"}) {
        if (body.contains(key) && !body[key].is_string()) {
            sendText(response, 400, std::string("\"") + key + "\" must be a string");
            return std::nullopt;
        }
    }
    const std::string type = body.value("type", "");
    if (type != "Vorn" && type != "Quilex") {
        sendText(response, 400, "\"type\" must be \"Vorn\" or \"Quilex\"");
        return std::nullopt;
    }
    return body;
}

Service::ProcessPtr Service::makeProcess(const nlohmann::json& body, const std::string& id,
                                         const std::string& areaDir) const
{
    auto process = std::make_shared<Process>();
    process->id = id;
    process->name = body.value("name", "");
    process->type = body.value("type", "");
    process->params = body.value("params", "");
    process->baseProgram = body.value("baseProgram", "");
    process->version = body.value("version", "");
    process->area = std::make_unique<FileArea>(areaDir);
    return process;
}

void Service::createProcess(const httplib::Request& request, httplib::Response& response)
{
    const auto body = readCreationBody(request, response);
    if (!body)
        return;
    std::string id;
    std::string areaDir;
    for (int attempt = 0; attempt < 16 && areaDir.empty(); ++attempt) {
        id = randomId();
        const std::string candidate = processesDir_ + "/" + id;
        if (::mkdir(candidate.c_str(), 0755) == 0)
            areaDir = candidate;
        else if (errno != EEXIST)
            return sendText(response, 500, systemError("cannot create the file area " + candidate, errno));
    }
    if (areaDir.empty())
        return sendText(response, 500, "cannot find a free process id");
    ProcessPtr process = makeProcess(*body, id, areaDir);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        processes_[id] = process;
        order_.push_back(id);
    }
    sendJson(response, {{"id", id}});
}

std::shared_ptr<JobHandle> Service::jobOf(const ProcessPtr& process) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return process->job;
}

// A job that cannot be cancelled keeps its process: the removal can be asked again, and
// no job runs on in an area that is gone.
bool Service::cancelBeforeRemoval(const ProcessPtr& process, httplib::Response& response) const
{
    const auto job = jobOf(process);
    if (!job || !job->running())
        return true;
    try {
        job->kill();
        return true;
    } catch (const SchedulerError& e) {
        sendText(response, 503, e.what());
        return false;
    }
}

void Service::removeArea(const ProcessPtr& process) const
{
    if (const auto job = jobOf(process))
        killLogged(job);
    // Through the area's own handle: a symlink the job left in it is removed, never
    // followed.
    try {
        process->area->clear();
    } catch (const std::exception&) {
    }
    ::rmdir(process->area->root().c_str());
}

void Service::processInfo(const std::string& id, const std::string& method, httplib::Response& response)
{
    if (method == "DELETE") {
        ProcessPtr current;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto found = processes_.find(id);
            if (found != processes_.end())
                current = found->second;
        }
        if (current && !cancelBeforeRemoval(current, response))
            return;
    }
    ProcessPtr process;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = processes_.find(id);
        if (found != processes_.end()) {
            process = found->second;
            if (method == "DELETE") {
                process->removed = true;
                processes_.erase(found);
                order_.erase(std::remove(order_.begin(), order_.end(), id), order_.end());
            }
        }
    }
    if (!process)
        return sendText(response, 404, "no such process: " + id);
    if (method == "GET")
        return sendJson(response, process->info());
    removeArea(process);
    sendText(response, 200, "removed");
}

void Service::singleParam(const httplib::Request& request, httplib::Response& response)
{
    if (request.method == "GET") {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!single_)
            return sendText(response, 404, "no process");
        return sendJson(response, single_->info());
    }
    if (request.method == "DELETE") {
        ProcessPtr current;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            current = single_;
        }
        if (current && !cancelBeforeRemoval(current, response))
            return;
        ProcessPtr process;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            process.swap(single_);
            if (process)
                process->removed = true;
        }
        if (!process)
            return sendText(response, 404, "no process");
        if (const auto job = jobOf(process))
            killLogged(job);
        process->area->clear();
        return sendText(response, 200, "removed");
    }
    if (request.method != "POST")
        return sendText(response, 405, "method " + request.method + " not allowed here");
    const auto body = readCreationBody(request, response);
    if (!body)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (single_ && single_->jobRunning())
        return sendText(response, 409, "the process's job is running");
    // A new process starts with an empty file area, as in the other layout, and
    // nothing the old job left running.
    if (single_) {
        single_->removed = true;
        if (single_->job)
            killLogged(single_->job);
    }
    FileArea(singleDir_).clear();
    single_ = makeProcess(*body, "single", singleDir_);
    sendJson(response, single_->info());
}

Service::ProcessPtr Service::findProcess(const std::string& rawSegment) const
{
    // Ids hold no "-"; the name may, and arrives with its own "-" unescaped.
    const size_t dash = rawSegment.find('-');
    if (dash == std::string::npos)
        return nullptr;
    const std::string id = percentDecode(std::string_view(rawSegment).substr(0, dash));
    const std::string name = percentDecode(std::string_view(rawSegment).substr(dash + 1));
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = processes_.find(id);
    if (found == processes_.end() || found->second->name != name)
        return nullptr;
    return found->second;
}

void Service::job(const ProcessPtr& process, const httplib::Request& request, httplib::Response& response)
{
    if (request.method == "GET") {
        const auto current = jobOf(process);
        if (!current)
            return sendJson(response, Job::idleStatus());
        try {
            return sendJson(response, current->status());
        } catch (const SchedulerError& e) {
            return sendText(response, 503, e.what());
        }
    }
    if (request.method == "POST") {
        std::vector<std::string> argv;
        std::shared_ptr<JobHandle> previous;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (process->removed)
                return sendText(response, 404, "the process has been removed");
            if (process->jobRunning())
                return sendText(response, 409, "the job is already running");
            const auto solver = config_.solvers.find(process->type);
            if (solver == config_.solvers.end())
                return sendText(response, 500, "no solver configured for " + process->type);
            argv = solver->second;
            for (std::string& param : splitWhitespace(process->params))
                argv.push_back(std::move(param));
            process->starting = true;
            previous = process->job;
        }
        // What the previous run left behind would share the area with the new one, and
        // could no longer be stopped.
        if (previous)
            killLogged(previous);
        // Started without the lock: a submission to a scheduler may take a while, and
        // no other request waits for it.
        std::shared_ptr<JobHandle> started;
        std::string failure;
        try {
            started = runner_->start(argv, process->area->root());
        } catch (const std::exception& e) {
            failure = e.what();
        }
        bool removed = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            process->starting = false;
            removed = process->removed;
            if (started && !removed)
                process->job = started;
        }
        if (!started)
            return sendText(response, 500, failure);
        if (removed) {
            killLogged(started);
            return sendText(response, 404, "the process has been removed");
        }
        try {
            return sendJson(response, started->status());
        } catch (const SchedulerError&) {
            return sendText(response, 200, "started");
        }
    }
    if (request.method == "DELETE") {
        const auto current = jobOf(process);
        if (!current)
            return sendText(response, 200, "the job is not running");
        // Also after the job has ended: what it left running.
        const bool running = current->running();
        try {
            current->stop(request.get_param_value("force") == "true");
        } catch (const SchedulerError& e) {
            return sendText(response, 503, e.what());
        }
        return sendText(response, 200, running ? "stopping" : "the job is not running");
    }
    sendText(response, 405, "method " + request.method + " not allowed here");
}

void Service::files(const ProcessPtr& process, const std::string& rawName, const httplib::Request& request,
                    httplib::Response& response, const httplib::ContentReader* reader)
{
    std::string name = percentDecode(rawName);
    if (request.get_param_value("base64") == "true") {
        const auto decoded = base64Decode(name);
        if (!decoded) {
            if (reader)
                response.set_header("Connection", "close");
            return sendText(response, 400, "the file name is not valid base64");
        }
        name = *decoded;
    }
    if (request.method == "PUT")
        return upload(process, name, request, response, reader);
    if (request.method != "GET" && request.method != "DELETE")
        return sendText(response, 405, "method " + request.method + " not allowed here");

    const FileArea& area = *process->area;
    if (name.empty()) {
        if (request.method == "GET")
            return sendJson(response, area.list());
        area.clear();
        return sendText(response, 200, "cleared");
    }
    const auto segments = FileArea::split(name);
    if (!segments)
        return sendText(response, 400, "refused file name: " + name);
    if (segments->empty())
        return sendText(response, 400, "not a file name: " + name);
    if (request.method == "GET")
        return download(area, *segments, name, request, response);
    const int removed = area.remove(*segments);
    if (removed == -ENOENT || removed == -ENOTDIR)
        return sendText(response, 404, "no such file: " + name);
    if (removed == -ELOOP)
        return sendText(response, 400, "refused file name: " + name);
    if (removed < 0)
        return sendText(response, 500, systemError("cannot delete " + name, -removed));
    sendText(response, 200, "deleted");
}

void Service::download(const FileArea& area, const std::vector<std::string>& segments, const std::string& name,
                       const httplib::Request& request, httplib::Response& response)
{
    // O_NONBLOCK: opening a FIFO a job left must not hang the request.
    const int fd = area.open(segments, O_RDONLY | O_NONBLOCK);
    if (fd == -ENOENT || fd == -ENOTDIR)
        return sendText(response, 404, "no such file: " + name);
    if (fd == -ELOOP)
        return sendText(response, 400, "refused file name: " + name);
    if (fd < 0)
        return sendText(response, 500, systemError("cannot open " + name, -fd));
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return sendText(response, 400, "not a regular file: " + name);
    }
    long long fromByte = 0;
    if (request.has_param("fromByte")) {
        const std::string text = request.get_param_value("fromByte");
        char* end = nullptr;
        errno = 0;
        fromByte = std::strtoll(text.c_str(), &end, 10);
        if (text.empty() || *end != '\0' || errno != 0 || fromByte < 0) {
            ::close(fd);
            return sendText(response, 400, "\"fromByte\" must be a non-negative whole number");
        }
    }
    const long long size = static_cast<long long>(info.st_size);
    const long long start = std::min(fromByte, size);
    const size_t length = static_cast<size_t>(size - start);
    response.status = 200;
    if (length == 0) {
        ::close(fd);
        response.set_content(std::string(), "application/octet-stream");
        return;
    }
    // Streamed from the file: a large file is never held in memory.
    response.set_content_provider(
        length, "application/octet-stream",
        [fd, start](size_t offset, size_t wanted, httplib::DataSink& sink) {
            char buffer[64 * 1024];
            const size_t chunk = std::min(wanted, sizeof buffer);
            const ssize_t got = ::pread(fd, buffer, chunk, static_cast<off_t>(start + static_cast<long long>(offset)));
            if (got <= 0)
                return false;
            return sink.write(buffer, static_cast<size_t>(got));
        },
        [fd](bool) { ::close(fd); });
}

namespace {

// One file being received: written to a temporary beside its destination, through the
// handle of the destination's directory, and renamed into place by commit() only when
// the whole upload has arrived, so a reader never sees half a file and a refused
// upload stores nothing.
class IncomingFile
{
public:
    IncomingFile(const FileArea& area, std::string name)
        : area_(area)
        , name_(std::move(name))
    {
    }
    ~IncomingFile() { discard(); }
    IncomingFile(const IncomingFile&) = delete;
    IncomingFile& operator=(const IncomingFile&) = delete;

    const std::string& name() const { return name_; }

    /// On failure sets \a status and \a error.
    bool open(const std::vector<std::string>& segments, int& status, std::string& error)
    {
        baseName_ = segments.back();
        directory_.assign(segments.begin(), segments.end() - 1);
        const int dir = area_.openDirectory(directory_, true, &createdLevels_);
        if (dir < 0) {
            status = dir == -ELOOP ? 400 : 500;
            error = dir == -ELOOP ? "refused file name: " + name_ : systemError("cannot create the directory of " + name_, -dir);
            return false;
        }
        dirFd_ = dir;
        struct stat info;
        if (::fstatat(dirFd_, baseName_.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0
            && (S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode))) {
            status = 400;
            error = (S_ISDIR(info.st_mode) ? "is a directory: " : "refused file name: ") + name_;
            return false;
        }
        for (int attempt = 0; attempt < 16 && fd_ < 0; ++attempt) {
            temporary_ = kUploadTemporaryPrefix + randomId();
            fd_ = ::openat(dirFd_, temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd_ < 0 && errno != EEXIST)
                break;
        }
        if (fd_ < 0) {
            status = 500;
            error = systemError("cannot create a file for " + name_, errno);
            temporary_.clear();
            return false;
        }
        return true;
    }

    bool write(const char* data, size_t length) { return fd_ >= 0 && writeAll(fd_, data, length); }

    /// The data is complete: the file is closed, its temporary stays until commit().
    bool finish(std::string& error)
    {
        if (fd_ < 0)
            return true;
        const bool done = ::fchmod(fd_, 0644) == 0 && ::close(fd_) == 0;
        fd_ = -1;
        if (!done)
            error = systemError("cannot store " + name_, errno);
        return done;
    }

    bool commit(std::string& error)
    {
        if (::renameat(dirFd_, temporary_.c_str(), dirFd_, baseName_.c_str()) != 0) {
            error = systemError("cannot store " + name_, errno);
            return false;
        }
        temporary_.clear();
        createdLevels_ = 0;
        return true;
    }

    /// Removes the temporary and the directories made for it (files that share them
    /// are discarded first: in the reverse order of their opening).
    void discard()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
        if (!temporary_.empty())
            ::unlinkat(dirFd_, temporary_.c_str(), 0);
        temporary_.clear();
        if (dirFd_ >= 0)
            ::close(dirFd_);
        dirFd_ = -1;
        for (; createdLevels_ > 0; --createdLevels_) {
            area_.removeEmptyDirectory(directory_);
            directory_.pop_back();
        }
    }

private:
    const FileArea& area_;
    std::vector<std::string> directory_;
    size_t createdLevels_ = 0;
    std::string name_;
    std::string baseName_;
    std::string temporary_;
    int dirFd_ = -1;
    int fd_ = -1;
};

// Each part of an upload holds its temporary open until the upload is complete.
constexpr size_t kMaxParts = 64;

} // namespace

void Service::upload(const ProcessPtr& process, const std::string& name, const httplib::Request& request,
                     httplib::Response& response, const httplib::ContentReader* reader)
{
    const auto segments = FileArea::split(name);
    if (!segments) {
        response.set_header("Connection", "close");
        return sendText(response, 400, "refused file name: " + name);
    }
    // A name ending in "/" (or none) is a directory: each part is stored under its own
    // name there. Otherwise the URL names the file itself.
    const bool toDirectory = name.empty() || name.back() == '/';
    int failStatus = 0;
    std::string failText;
    auto fail = [&](int status, const std::string& text) {
        if (failStatus == 0) {
            failStatus = status;
            failText = text;
        }
        return false;
    };
    const std::string removedText = "the process has been removed";

    std::vector<std::unique_ptr<IncomingFile>> files;
    IncomingFile* current = nullptr;
    int parts = 0;
    auto finishPart = [&]() {
        std::string error;
        if (current && !current->finish(error))
            return fail(500, error);
        current = nullptr;
        return true;
    };
    auto startPart = [&](const std::vector<std::string>& target, const std::string& fileName) {
        if (target.empty())
            return fail(400, "refused file name: " + fileName);
        if (files.size() >= kMaxParts)
            return fail(400, "an upload takes at most " + std::to_string(kMaxParts) + " parts");
        auto file = std::make_unique<IncomingFile>(*process->area, fileName);
        int status = 0;
        std::string error;
        {
            // The removal of the process cannot come between the check and the
            // temporary: it sets the flag first and clears the area after.
            std::lock_guard<std::mutex> lock(mutex_);
            if (process->removed)
                return fail(404, removedText);
            if (!file->open(target, status, error))
                return fail(status, error);
        }
        current = file.get();
        files.push_back(std::move(file));
        return true;
    };
    auto receive = [&](const char* data, size_t length) {
        if (process->removed)
            return fail(404, removedText);
        return (current && current->write(data, length))
            || fail(500, "cannot write " + (current ? current->name() : name) + ": " + std::strerror(errno));
    };

    bool read = false;
    if (request.is_multipart_form_data()) {
        read = (*reader)(
            [&](const httplib::MultipartFormData& part) {
                if (!finishPart())
                    return false;
                ++parts;
                if (!toDirectory && parts > 1)
                    return fail(400, "a file URL takes one part");
                if (!toDirectory)
                    return startPart(*segments, name);
                const std::string partName = decodePartName(part.name);
                const auto target = FileArea::split(name + partName);
                if (partName.empty() || partName.find('/') != std::string::npos || partName == "." || partName == ".."
                    || !target)
                    return fail(400, "refused part name: " + partName);
                return startPart(*target, name + partName);
            },
            receive);
    } else if (!toDirectory) {
        ++parts;
        read = startPart(*segments, name) && (*reader)(receive);
    } else {
        fail(400, "an upload to a directory needs a multipart/form-data body");
    }
    if (read)
        read = finishPart();
    if (failStatus == 0 && !read) {
        // httplib has already set 413 for a body over the limit.
        if (response.status >= 400)
            failStatus = response.status, failText = response.status == 413 ? "the body is too large" : "bad body";
        else
            fail(400, "malformed multipart body");
    }
    if (failStatus == 0 && parts == 0)
        fail(400, "the upload holds no part");
    std::vector<std::string> stored;
    if (failStatus == 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (process->removed)
            fail(404, removedText);
        for (size_t i = 0; failStatus == 0 && i < files.size(); ++i) {
            std::string error;
            if (files[i]->commit(error))
                stored.push_back(files[i]->name());
            else
                fail(500, error);
        }
    }
    if (failStatus != 0) {
        while (!files.empty())
            files.pop_back(); // removes every temporary, and the directories made for them
        response.set_header("Connection", "close");
        return sendText(response, failStatus, failText);
    }
    sendJson(response, {{"stored", stored}});
}

} // namespace srvd

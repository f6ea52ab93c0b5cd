#include "ProcessHandlers.h"

#include "Job.h"
#include "Replies.h"
#include "Text.h"

#include <httplib.h>

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string_view>

namespace srvd {

namespace fs = std::filesystem;

namespace {

// For the paths where a job must go but the request has nothing left to report to.
void killLogged(const std::shared_ptr<JobHandle>& job)
{
    try {
        job->kill();
    } catch (const SchedulerError& e) {
        std::cerr << (std::string("srvd: ") + e.what() + "\n") << std::flush;
    }
}

std::optional<nlohmann::json> readCreationBody(const httplib::Request& request, httplib::Response& response)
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

ProcessPtr makeProcess(const nlohmann::json& body, const std::string& id, const std::string& areaDir)
{
    return std::make_shared<Process>(id, body, std::make_unique<FileArea>(areaDir));
}

} // namespace

ProcessHandlers::ProcessHandlers(const Config& config, ProcessRegistry& registry)
    : config_(config)
    , registry_(registry)
{
    const fs::path data = fs::absolute(config_.dataDir);
    fs::create_directories(data / "processes");
    fs::create_directories(data / "single");
    processesDir_ = fs::canonical(data / "processes").string();
    singleDir_ = fs::canonical(data / "single").string();
    runner_ = makeJobRunner(config_);
}

ProcessHandlers::~ProcessHandlers() = default;

void ProcessHandlers::serviceInfo(httplib::Response& response) const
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

void ProcessHandlers::listProcesses(httplib::Response& response) const
{
    sendJson(response, {{"processNames", registry_.names()}});
}

void ProcessHandlers::createProcess(const httplib::Request& request, httplib::Response& response)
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
    registry_.add(makeProcess(*body, id, areaDir));
    sendJson(response, {{"id", id}});
}

void ProcessHandlers::processInfo(const std::string& id, httplib::Response& response) const
{
    const ProcessPtr process = registry_.find(id);
    if (!process)
        return sendText(response, 404, "no such process: " + id);
    sendJson(response, process->info());
}

// A job that cannot be cancelled keeps its process: the removal can be asked again, and
// no job runs on in an area that is gone.
bool ProcessHandlers::cancelBeforeRemoval(const ProcessPtr& process, httplib::Response& response) const
{
    const auto job = registry_.jobOf(process);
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

// Once a process is marked removed, no job starts and no upload creates a file in its
// area: what is under way ends here, so that clearing the area leaves nothing behind.
void ProcessHandlers::endJobAndFileUses(const ProcessPtr& process) const
{
    if (const auto job = registry_.jobOf(process))
        killLogged(job);
    registry_.waitForFileUses(process);
}

void ProcessHandlers::removeProcess(const std::string& id, httplib::Response& response)
{
    if (const ProcessPtr current = registry_.find(id); current && !cancelBeforeRemoval(current, response))
        return;
    const ProcessPtr process = registry_.take(id);
    if (!process)
        return sendText(response, 404, "no such process: " + id);
    endJobAndFileUses(process);
    // Through the area's own handle: a symlink the job left in it is removed, never
    // followed.
    try {
        process->area->clear();
    } catch (const std::exception&) {
    }
    ::rmdir(process->area->root().c_str());
    sendText(response, 200, "removed");
}

void ProcessHandlers::singleInfo(httplib::Response& response) const
{
    const ProcessPtr process = registry_.single();
    if (!process)
        return sendText(response, 404, "no process");
    sendJson(response, process->info());
}

void ProcessHandlers::setSingle(const httplib::Request& request, httplib::Response& response)
{
    const auto body = readCreationBody(request, response);
    if (!body)
        return;
    ProcessRegistry::SingleChange change(registry_);
    if (const ProcessPtr& old = change.current()) {
        if (!registry_.retireIdle(old))
            return sendText(response, 409, "the process's job is running");
        // Nothing the old job left running stays.
        endJobAndFileUses(old);
    }
    // A new process starts with an empty file area, as in the other layout.
    ProcessPtr next = makeProcess(*body, "single", singleDir_);
    next->area->clear();
    change.install(next);
    sendJson(response, next->info());
}

void ProcessHandlers::removeSingle(httplib::Response& response)
{
    if (const ProcessPtr current = registry_.single(); current && !cancelBeforeRemoval(current, response))
        return;
    ProcessRegistry::SingleChange change(registry_);
    const ProcessPtr process = change.current();
    if (!process)
        return sendText(response, 404, "no process");
    registry_.retire(process);
    change.install(nullptr);
    endJobAndFileUses(process);
    process->area->clear();
    sendText(response, 200, "removed");
}

ProcessPtr ProcessHandlers::processOf(const Route& route) const
{
    if (route.single)
        return registry_.single();
    // Ids hold no "-"; the name may, and arrives with its own "-" unescaped.
    const std::string_view segment = route.processSegment;
    const size_t dash = segment.find('-');
    if (dash == std::string::npos)
        return nullptr;
    ProcessPtr process = registry_.find(percentDecode(segment.substr(0, dash)));
    if (!process || process->name != percentDecode(segment.substr(dash + 1)))
        return nullptr;
    return process;
}

void ProcessHandlers::jobStatus(const ProcessPtr& process, httplib::Response& response) const
{
    const auto current = registry_.jobOf(process);
    if (!current)
        return sendJson(response, Job::idleStatus());
    try {
        sendJson(response, current->status());
    } catch (const SchedulerError& e) {
        sendText(response, 503, e.what());
    }
}

void ProcessHandlers::startJob(const ProcessPtr& process, httplib::Response& response)
{
    std::shared_ptr<JobHandle> previous;
    switch (registry_.claimJobStart(process, previous)) {
    case ProcessRegistry::JobClaim::Removed:
        return sendText(response, 404, "the process has been removed");
    case ProcessRegistry::JobClaim::Running:
        return sendText(response, 409, "the job is already running");
    case ProcessRegistry::JobClaim::Claimed:
        break;
    }
    const auto solver = config_.solvers.find(process->type);
    if (solver == config_.solvers.end()) {
        registry_.finishJobStart(process, nullptr);
        return sendText(response, 500, "no solver configured for " + process->type);
    }
    std::vector<std::string> argv = solver->second;
    for (std::string& param : splitWhitespace(process->params))
        argv.push_back(std::move(param));
    // What the previous run left behind would share the area with the new one, and
    // could no longer be stopped.
    if (previous)
        killLogged(previous);
    // A submission to a scheduler may take a while: the claim, not the lock, keeps a
    // second start and the removal's cleanup apart from it.
    std::shared_ptr<JobHandle> started;
    std::string failure;
    try {
        started = runner_->start(argv, process->area->root());
    } catch (const std::exception& e) {
        failure = e.what();
    }
    const bool kept = registry_.finishJobStart(process, started);
    if (!started)
        return sendText(response, 500, failure);
    if (!kept) {
        killLogged(started);
        return sendText(response, 404, "the process has been removed");
    }
    try {
        sendJson(response, started->status());
    } catch (const SchedulerError&) {
        sendText(response, 200, "started");
    }
}

void ProcessHandlers::stopJob(const ProcessPtr& process, const httplib::Request& request,
                              httplib::Response& response)
{
    const auto current = registry_.jobOf(process);
    if (!current)
        return sendText(response, 200, "the job is not running");
    // Also after the job has ended: what it left running.
    const bool running = current->running();
    try {
        current->stop(request.get_param_value("force") == "true");
    } catch (const SchedulerError& e) {
        return sendText(response, 503, e.what());
    }
    sendText(response, 200, running ? "stopping" : "the job is not running");
}

void ProcessHandlers::killAllJobs()
{
    for (const ProcessPtr& process : registry_.all()) {
        if (const auto job = registry_.jobOf(process))
            killLogged(job);
    }
}

} // namespace srvd

#include "ProcessHandlers.h"

#include "Job.h"
#include "Replies.h"
#include "Text.h"

#include <httplib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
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

ProcessPtr makeProcess(const nlohmann::json& body, const std::string& id, const std::string& areaDir,
                       std::int64_t key)
{
    return std::make_shared<Process>(id, body, std::make_unique<FileArea>(areaDir), key);
}

void log(const std::string& message)
{
    std::cerr << ("srvd: " + message + "\n") << std::flush;
}

// A rename or a new entry in \a dir is on disk once this returns.
void syncDirectory(const std::string& dir)
{
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        const int error = errno;
        if (fd >= 0)
            ::close(fd);
        throw std::runtime_error(systemError("cannot sync " + dir, error));
    }
    ::close(fd);
}

// A removed process's area is first renamed to this in the same folder; it is emptied
// after the registry has forgotten the process, or renamed back at start if the
// registry still holds the row.
const char* const kRemovedPrefix = ".srvd-removed-";

std::string removedName(std::int64_t key)
{
    return kRemovedPrefix + std::to_string(key);
}

// Empties and removes a directory through its own handle: symlinks in it are removed,
// never followed.
void removeTree(const std::string& dir)
{
    try {
        FileArea(dir).clear();
    } catch (const std::exception& e) {
        log(e.what());
    }
    ::rmdir(dir.c_str());
}

} // namespace

ProcessHandlers::ProcessHandlers(const Config& config, ProcessRegistry& registry)
    : config_(config)
    , registry_(registry)
{
    const fs::path data = fs::absolute(config_.dataDir);
    fs::create_directories(data / "processes");
    dataDir_ = fs::canonical(data).string();
    processesDir_ = fs::canonical(data / "processes").string();
    // Made by restore() if missing: a missing one may be the single process's area, renamed
    // for a removal that the registry never recorded.
    singleDir_ = dataDir_ + "/single";
    runner_ = makeJobRunner(config_);
    store_ = std::make_shared<Store>(dataDir_ + "/registry.sqlite");
    restore();
}

// What a stop left: every process of the registry comes back with its area and its last
// job; a job recorded as running is found again by the runner; an area renamed for a
// removal that was never recorded goes back, any other such area and every upload
// temporary goes. Areas the registry does not know are left alone.
void ProcessHandlers::restore()
{
    using namespace std::chrono;
    const long long startNs = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    // After a stop of its own srvd left nothing half done, and any upload temporary that a
    // request still in flight then left is never listed: the areas are swept while
    // requests are served. After a crash they are swept before.
    const bool stoppedCleanly = store_->takeStop();
    std::vector<ProcessPtr> restored;
    std::set<std::string> known;
    for (const Store::Row& row : store_->load()) {
        const std::string parent = row.single ? dataDir_ : processesDir_;
        const std::string areaDir = row.single ? singleDir_ : processesDir_ + "/" + row.id;
        const std::string removed = parent + "/" + removedName(row.key);
        if (::access(areaDir.c_str(), F_OK) != 0) {
            // The row is older than the area: a creation stopped between the two (the area
            // was new and empty), or a removal before it reached the registry.
            if (::rename(removed.c_str(), areaDir.c_str()) != 0)
                fs::create_directories(areaDir);
        }
        known.insert(row.single ? "single" : row.id);
        ProcessPtr process = makeProcess(row.body, row.id, areaDir, row.key);
        restored.push_back(process);
        if (row.job.is_object()) {
            std::shared_ptr<JobHandle> job;
            const nlohmann::json status = row.job.value("status", nlohmann::json::object());
            if (!row.job.value("starting", false) && status.value("runningStatus", "") == "NotRunning") {
                job = endedJob(row.job);
            } else {
                job = runner_->resume(row.job, areaDir);
                if (job->running())
                    watchJob(process, job);
                else
                    store_->setJob(process->key, job->record());
            }
            std::shared_ptr<JobHandle> none;
            registry_.claimJobStart(process, none);
            registry_.finishJobStart(process, job);
        }
        if (row.single)
            ProcessRegistry::SingleChange(registry_).install(process);
        else
            registry_.add(process);
    }
    if (!registry_.single()) {
        // A removal of the single process may have stopped before its area came back.
        fs::create_directories(singleDir_);
        restored.push_back(makeProcess(nlohmann::json::object(), "single", singleDir_, 0));
    }
    const auto sweep = [this, restored = std::move(restored), startNs] {
        for (const ProcessPtr& process : restored) {
            if (stopping_)
                return;
            if (const int count = process->area->removeUploadTemporaries(startNs))
                log("removed " + std::to_string(count) + " unfinished upload(s) in " + process->area->root());
        }
    };
    if (stoppedCleanly)
        sweeper_ = std::thread(sweep);
    else
        sweep();
    int unknown = 0;
    for (const std::string& parent : {dataDir_, processesDir_}) {
        for (const auto& entry : fs::directory_iterator(parent)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(kRemovedPrefix, 0) == 0)
                removeTree(entry.path().string());
            else if (parent == processesDir_ && entry.is_directory() && !known.count(name))
                ++unknown;
        }
    }
    if (unknown > 0)
        log(std::to_string(unknown) + " file area(s) in " + processesDir_
            + " belong to no process of the registry (made by an older srvd?): left alone");
}

// The job's end reaches the registry on disk before anyone can read it.
void ProcessHandlers::watchJob(const ProcessPtr& process, const std::shared_ptr<JobHandle>& job) const
{
    job->watchEnd([store = store_, key = process->key](const nlohmann::json& record) {
        try {
            store->setJob(key, record);
        } catch (const std::exception& e) {
            log(e.what());
        }
    });
}

// Renames the area of \a process, which is marked removed and whose job and uploads have
// ended, out of the way in \a parent: the new name, or "" if it could not be moved.
std::string ProcessHandlers::retireArea(const ProcessPtr& process, const std::string& parent) const
{
    const std::string removed = parent + "/" + removedName(process->key);
    if (::rename(process->area->root().c_str(), removed.c_str()) != 0)
        return std::string();
    syncDirectory(parent);
    return removed;
}

ProcessHandlers::~ProcessHandlers()
{
    stopping_ = true;
    if (sweeper_.joinable())
        sweeper_.join();
}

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
    // The row first: an area is never left without one, and a row whose area is missing
    // at start gets it back empty, as it was made.
    std::string id;
    std::string areaDir;
    std::int64_t key = 0;
    for (int attempt = 0; attempt < 16 && areaDir.empty(); ++attempt) {
        id = randomId();
        const std::string candidate = processesDir_ + "/" + id;
        if (::access(candidate.c_str(), F_OK) == 0 || registry_.find(id))
            continue;
        key = store_->add(id, *body);
        if (::mkdir(candidate.c_str(), 0755) == 0) {
            areaDir = candidate;
        } else {
            const int error = errno;
            store_->remove(key);
            if (error != EEXIST)
                return sendText(response, 500, systemError("cannot create the file area " + candidate, error));
        }
    }
    if (areaDir.empty())
        return sendText(response, 500, "cannot find a free process id");
    registry_.add(makeProcess(*body, id, areaDir, key));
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
    const std::string retired = retireArea(process, processesDir_);
    store_->remove(process->key);
    // Through the area's own handle: a symlink the job left in it is removed, never
    // followed.
    try {
        process->area->clear();
    } catch (const std::exception&) {
    }
    ::rmdir((retired.empty() ? process->area->root() : retired).c_str());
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
    const ProcessPtr old = change.current();
    std::string retired;
    if (old) {
        if (!registry_.retireIdle(old))
            return sendText(response, 409, "the process's job is running");
        // Nothing the old job left running stays.
        endJobAndFileUses(old);
        retired = retireArea(old, dataDir_);
    } else {
        // A new process starts with an empty file area, as in the other layout.
        FileArea(singleDir_).clear();
    }
    const std::int64_t key = store_->replaceSingle(*body);
    fs::create_directories(singleDir_);
    ProcessPtr next = makeProcess(*body, "single", singleDir_, key);
    if (old && retired.empty())
        next->area->clear();
    change.install(next);
    if (!retired.empty())
        removeTree(retired);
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
    const std::string retired = retireArea(process, dataDir_);
    store_->remove(process->key);
    fs::create_directories(singleDir_);
    if (retired.empty())
        process->area->clear();
    else
        removeTree(retired);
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
    // second start and the removal's cleanup apart from it. The registry on disk learns
    // of the start before it is made, so that a job started just before a crash is
    // found again, and of the job itself before the answer.
    std::shared_ptr<JobHandle> started;
    std::string failure;
    try {
        store_->setJob(process->key, runner_->startingRecord());
        try {
            started = runner_->start(argv, process->area->root());
        } catch (const std::exception& e) {
            failure = e.what();
            store_->setJob(process->key, previous ? previous->record() : nlohmann::json());
        }
        if (started)
            store_->setJob(process->key, started->record());
    } catch (const std::exception& e) {
        failure = e.what();
        if (started) {
            killLogged(started);
            started.reset();
        }
    }
    const bool kept = registry_.finishJobStart(process, started);
    if (!started)
        return sendText(response, 500, failure);
    if (!kept) {
        killLogged(started);
        return sendText(response, 404, "the process has been removed");
    }
    watchJob(process, started);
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
        if (const auto job = registry_.jobOf(process)) {
            try {
                job->stopWithService();
            } catch (const SchedulerError& e) {
                log(e.what());
            }
        }
    }
    try {
        store_->recordStop();
    } catch (const std::exception& e) {
        log(e.what());
    }
}

} // namespace srvd

#pragma once

// The HTTP side of the service: both layouts on one httplib::Server.
//
// Process-oriented layout, under the base path:
//   GET info, GET longrunning, GET|POST processes, GET|DELETE processes/<id>,
//   GET|POST|DELETE processes/<id>-<name>/job/,
//   GET|PUT|DELETE processes/<id>-<name>/files/[<name>]
// Single-process layout, under the single base path:
//   GET info, GET longrunning, POST|GET|DELETE param, GET|POST|DELETE (the root: the job),
//   GET|PUT|DELETE files[/<name>]
// Repeated slashes count as one, except inside a file name.

#include "Auth.h"
#include "Config.h"
#include "FileArea.h"
#include "JobRunner.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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
    struct Process
    {
        std::string id;
        std::string name;
        std::string type;
        std::string params;
        std::string baseProgram;
        std::string version;
        std::unique_ptr<FileArea> area;
        std::shared_ptr<JobHandle> job; ///< guarded by Service::mutex_
        /// Set under Service::mutex_: no job starts and no upload stores a file after
        /// removal; read without the lock by uploads in flight, which then give up.
        std::atomic<bool> removed{false};
        bool starting = false;    ///< guarded by Service::mutex_; a job is being started

        nlohmann::json info() const;
        bool jobRunning() const { return starting || (job && job->running()); }
    };
    using ProcessPtr = std::shared_ptr<Process>;

    struct Route;

    void handle(const httplib::Request& request, httplib::Response& response,
                const httplib::ContentReader* reader);
    bool authorized(const httplib::Request& request, httplib::Response& response) const;
    bool admit(const httplib::Request& request, httplib::Response& response) const;
    std::optional<Route> route(const std::string& rawPath) const;

    void serviceInfo(httplib::Response& response) const;
    void listProcesses(httplib::Response& response) const;
    void createProcess(const httplib::Request& request, httplib::Response& response);
    void processInfo(const std::string& id, const std::string& method, httplib::Response& response);
    void singleParam(const httplib::Request& request, httplib::Response& response);
    void job(const ProcessPtr& process, const httplib::Request& request, httplib::Response& response);
    void files(const ProcessPtr& process, const std::string& rawName, const httplib::Request& request,
               httplib::Response& response, const httplib::ContentReader* reader);
    void download(const FileArea& area, const std::vector<std::string>& segments, const std::string& name,
                  const httplib::Request& request, httplib::Response& response);
    void upload(const ProcessPtr& process, const std::string& name, const httplib::Request& request,
                httplib::Response& response, const httplib::ContentReader* reader);

    std::optional<nlohmann::json> readCreationBody(const httplib::Request& request,
                                                   httplib::Response& response) const;
    ProcessPtr makeProcess(const nlohmann::json& body, const std::string& id, const std::string& areaDir) const;
    ProcessPtr findProcess(const std::string& rawSegment) const;
    void removeArea(const ProcessPtr& process) const;
    bool cancelBeforeRemoval(const ProcessPtr& process, httplib::Response& response) const;
    std::shared_ptr<JobHandle> jobOf(const ProcessPtr& process) const;

    Config config_;
    Authenticator authenticator_;
    std::unique_ptr<JobRunner> runner_;
    std::string processesDir_;
    std::string singleDir_;

    mutable std::mutex mutex_; ///< guards processes_, order_, single_
    std::map<std::string, ProcessPtr> processes_;
    std::vector<std::string> order_;
    ProcessPtr single_;
};

} // namespace srvd

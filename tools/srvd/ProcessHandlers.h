#pragma once

// The handlers of the service's description, of processes in both layouts and of their
// jobs. What they share lives in the ProcessRegistry; jobs are started and stopped
// through the JobRunner, which they own, never under the registry's lock.

#include "Config.h"
#include "JobRunner.h"
#include "ProcessRegistry.h"
#include "Router.h"
#include "Store.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace httplib {
struct Request;
struct Response;
} // namespace httplib

namespace srvd {

class ProcessHandlers
{
public:
    /// Creates the data directory's "processes" folder (the areas of new processes) and
    /// "single" (the single process's area) when missing, and the runner of \a config;
    /// opens the registry on disk and brings back what it holds (see restore()). Throws
    /// std::runtime_error when any of them cannot be set up.
    ProcessHandlers(const Config& config, ProcessRegistry& registry);
    ~ProcessHandlers();

    ProcessHandlers(const ProcessHandlers&) = delete;
    ProcessHandlers& operator=(const ProcessHandlers&) = delete;

    void serviceInfo(httplib::Response& response) const;
    void listProcesses(httplib::Response& response) const;
    void createProcess(const httplib::Request& request, httplib::Response& response);
    /// \a id is decoded.
    void processInfo(const std::string& id, httplib::Response& response) const;
    void removeProcess(const std::string& id, httplib::Response& response);

    void singleInfo(httplib::Response& response) const;
    void setSingle(const httplib::Request& request, httplib::Response& response);
    void removeSingle(httplib::Response& response);

    /// The process a job or files route names (the single one, or "<id>-<name>" with both
    /// parts matching), or null.
    ProcessPtr processOf(const Route& route) const;

    void jobStatus(const ProcessPtr& process, httplib::Response& response) const;
    void startJob(const ProcessPtr& process, httplib::Response& response);
    void stopJob(const ProcessPtr& process, const httplib::Request& request, httplib::Response& response);

    /// The service stops: kills every local job that still runs and records its end; a
    /// scheduler's jobs go on.
    void killAllJobs();

private:
    bool cancelBeforeRemoval(const ProcessPtr& process, httplib::Response& response) const;
    void endJobAndFileUses(const ProcessPtr& process) const;
    void restore();
    void watchJob(const ProcessPtr& process, const std::shared_ptr<JobHandle>& job) const;
    std::string retireArea(const ProcessPtr& process, const std::string& parent) const;

    const Config& config_;
    ProcessRegistry& registry_;
    std::string dataDir_;
    std::string processesDir_;
    std::string singleDir_;
    std::shared_ptr<Store> store_;
    std::unique_ptr<JobRunner> runner_;
    std::atomic<bool> stopping_{false};
    std::thread sweeper_; ///< removes what uploads left after a stop, while requests are served
};

} // namespace srvd

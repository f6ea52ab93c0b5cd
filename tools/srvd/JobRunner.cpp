#include "JobRunner.h"

#include "Job.h"
#include "SlurmRunner.h"

#include <filesystem>

namespace srvd {

namespace {

class LocalRunner : public JobRunner
{
public:
    std::shared_ptr<JobHandle> start(const std::vector<std::string>& argv, const std::string& workDir) override
    {
        return Job::start(argv, workDir);
    }

    nlohmann::json startingRecord() const override { return Job::startingRecord(); }

    std::shared_ptr<JobHandle> resume(const nlohmann::json& record, const std::string& workDir) override
    {
        if (record.value("runner", "") == "local")
            return endedJob(Job::endLeftover(record, workDir));
        return endedJob(unknownOutcome(record, "the service no longer runs jobs through Slurm: the job's outcome is unknown"));
    }
};

class EndedJob : public JobHandle
{
public:
    explicit EndedJob(nlohmann::json record)
        : record_(std::move(record))
    {
    }

    bool running() const override { return false; }
    void stop(bool) override {}
    void kill() override {}
    nlohmann::json status() const override { return record_.value("status", Job::idleStatus()); }
    nlohmann::json record() const override { return record_; }
    void watchEnd(std::function<void(const nlohmann::json&)>) override {}
    void stopWithService() override {}

private:
    const nlohmann::json record_;
};

} // namespace

nlohmann::json unknownOutcome(const nlohmann::json& record, const std::string& why)
{
    nlohmann::json ended = record;
    ended.erase("starting");
    nlohmann::json& status = ended["status"];
    if (!status.is_object())
        status = Job::idleStatus();
    status["runningStatus"] = "NotRunning";
    status["errorStatus"] = why;
    return ended;
}

std::shared_ptr<JobHandle> endedJob(const nlohmann::json& record)
{
    return std::make_shared<EndedJob>(record);
}

std::unique_ptr<JobRunner> makeJobRunner(const Config& config)
{
    if (config.runner == Config::Runner::Slurm) {
        const auto scriptDir = std::filesystem::absolute(config.dataDir) / "slurm";
        return std::make_unique<SlurmRunner>(config.slurm, scriptDir.string());
    }
    return std::make_unique<LocalRunner>();
}

} // namespace srvd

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
};

} // namespace

std::unique_ptr<JobRunner> makeJobRunner(const Config& config)
{
    if (config.runner == Config::Runner::Slurm) {
        const auto scriptDir = std::filesystem::absolute(config.dataDir) / "slurm";
        return std::make_unique<SlurmRunner>(config.slurm, scriptDir.string());
    }
    return std::make_unique<LocalRunner>();
}

} // namespace srvd

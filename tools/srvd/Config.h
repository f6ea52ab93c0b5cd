#pragma once

// The service's configuration file (JSON), e.g.
//   {"bind": "127.0.0.1", "port": 0, "dataDir": "data", "basePath": "",
//    "singleBasePath": "single", "maxBodyBytes": 1073741824, "threads": 16,
//    "headerTimeoutMs": 10000, "idleTimeoutMs": 5000, "readTimeoutMs": 10000,
//    "maxConnections": 512,
//    "solvers": {"Vorn": ["solver.sh"], "Quilex": ["/opt/q/bin/quilex", "--batch"]},
//    "users": {"alice": "<md5 hex of alice's password>"},
//    "serviceVersion": "1.0", "softwares": [...],
//    "tlsCert": "server.pem", "tlsKey": "server.key",
//    "runner": "local"}
// or, to hand the jobs to a Slurm cluster,
//    "runner": "slurm",
//    "slurm": {"partition": "batch", "sbatchOptions": ["--mem=4G"], "timeLimit": "2:00:00",
//              "pollIntervalMs": 1000, "commandTimeoutMs": 10000}
// Relative solver programs, a relative "dataDir" and relative TLS files are taken
// relative to the directory of the configuration file. With "tlsCert" and "tlsKey" the
// service speaks HTTPS only; without them plain HTTP.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace srvd {

/// How jobs reach a Slurm cluster.
struct SlurmSettings
{
    std::string partition;                  ///< empty: the cluster's default partition
    std::vector<std::string> sbatchOptions; ///< more options for sbatch, each "--name=value"
    std::string timeLimit;                  ///< sbatch --time; empty: the partition's limit
    int pollIntervalMs = 1000;              ///< how often the states of unfinished jobs are read
    int commandTimeoutMs = 10000;           ///< a Slurm command still running then is killed
};

struct Config
{
    enum class Runner { Local, Slurm };

    std::string bind = "127.0.0.1";
    int port = 0;                       ///< 0: any free port
    std::string dataDir;                ///< holds the process file areas
    std::vector<std::string> basePath;  ///< segments of the process-oriented layout's base
    std::vector<std::string> singleBasePath{"single"}; ///< segments of the single-process layout's base
    std::uint64_t maxBodyBytes = 0;     ///< 0: no limit of the service's own
    int threads = 0;                    ///< 0: a default from the number of cores
    int headerTimeoutMs = 10000;        ///< from a request's first byte to the end of its header
    int idleTimeoutMs = 5000;           ///< an open connection without a request
    int readTimeoutMs = 10000;          ///< a body (or an answer being sent) that stops moving
    int maxConnections = 512;           ///< open at once; beyond, the longest waiting is closed
    std::map<std::string, std::vector<std::string>> solvers; ///< solver kind -> argv prefix
    std::map<std::string, std::string> users; ///< user -> lowercase md5 hex; empty: no authentication
    std::string serviceVersion = "1.0";
    nlohmann::json softwares;           ///< "softwares" of the service information; null: derived from solvers
    Runner runner = Runner::Local;      ///< who runs the jobs: child processes, or Slurm
    SlurmSettings slurm;
    std::string tlsCertFile;            ///< PEM: the server's certificate, then its chain; empty: plain HTTP
    std::string tlsKeyFile;             ///< PEM: the certificate's private key
};

/// Reads \a file. Throws std::runtime_error with a message naming the file and the
/// problem.
Config loadConfig(const std::string& file);

/// Splits a base path into its non-empty segments ("a//b/" -> a, b).
std::vector<std::string> pathSegments(const std::string& path);

} // namespace srvd

#pragma once

// The service's configuration file (JSON), e.g.
//   {"bind": "127.0.0.1", "port": 0, "dataDir": "data", "basePath": "",
//    "singleBasePath": "single", "maxBodyBytes": 1073741824, "threads": 16,
//    "solvers": {"Vorn": ["solver.sh"], "Quilex": ["/opt/q/bin/quilex", "--batch"]},
//    "users": {"alice": "<md5 hex of alice's password>"},
//    "serviceVersion": "1.0", "softwares": [...]}
// Relative solver programs and a relative "dataDir" are taken relative to the
// directory of the configuration file.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace srvd {

struct Config
{
    std::string bind = "127.0.0.1";
    int port = 0;                       ///< 0: any free port
    std::string dataDir;                ///< holds the process file areas
    std::vector<std::string> basePath;  ///< segments of the process-oriented layout's base
    std::vector<std::string> singleBasePath{"single"}; ///< segments of the single-process layout's base
    std::uint64_t maxBodyBytes = 0;     ///< 0: no limit of the service's own
    int threads = 0;                    ///< 0: a default from the number of cores
    std::map<std::string, std::vector<std::string>> solvers; ///< solver kind -> argv prefix
    std::map<std::string, std::string> users; ///< user -> lowercase md5 hex; empty: no authentication
    std::string serviceVersion = "1.0";
    nlohmann::json softwares;           ///< "softwares" of the service information; null: derived from solvers
};

/// Reads \a file. Throws std::runtime_error with a message naming the file and the
/// problem.
Config loadConfig(const std::string& file);

/// Splits a base path into its non-empty segments ("a//b/" -> a, b).
std::vector<std::string> pathSegments(const std::string& path);

} // namespace srvd

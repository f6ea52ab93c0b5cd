/*
 * Turns the JSON configuration file into a Config, refusing it with an exception at the first
 * member that breaks a rule. Absent members keep their defaults, and unknown top-level members are
 * ignored. Relative paths are resolved against the directory of the configuration file, so the
 * result doesn't depend on where that file is loaded from. The small helpers each check one kind
 * of value and report through the same function, which puts the file name before the reason.
 */
#include "Config.h"

#include "Text.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace srvd {

namespace fs = std::filesystem;

namespace {

// Being noreturn, it serves as a guard: code after a failed check can rely on the value.
[[noreturn]] void fail(const std::string& file, const std::string& what)
{
    throw std::runtime_error(file + ": " + what);
}

// Only an absent key gives the fallback. A null or a number is an error, and an empty string is
// returned as it stands.
std::string stringMember(const nlohmann::json& object, const char* key, const std::string& fallback,
                         const std::string& file)
{
    const auto found = object.find(key);
    if (found == object.end())
        return fallback;
    if (!found->is_string())
        fail(file, std::string("\"") + key + "\" must be a string");
    return found->get<std::string>();
}

// Uppercase digits are refused, so callers lower the text first.
bool isLowerHexDigest(const std::string& text)
{
    if (text.size() != 32)
        return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// The fallback is returned unchecked, and the message takes the key to be inside "slurm".
int boundedInt(const nlohmann::json& object, const char* key, int fallback, int low, int high,
               const std::string& file)
{
    const auto found = object.find(key);
    if (found == object.end())
        return fallback;
    // Compared as long long before narrowing: 4294967346 is refused here, where a 32-bit int would
    // wrap it to 50.
    if (!found->is_number_integer() || found->get<long long>() < low || found->get<long long>() > high)
        fail(file, "\"slurm\": \"" + std::string(key) + "\" must be a number from " + std::to_string(low) + " to "
                 + std::to_string(high));
    return found->get<int>();
}

SlurmSettings slurmSettings(const nlohmann::json& root, const std::string& file)
{
    SlurmSettings settings;
    const auto found = root.find("slurm");
    if (found == root.end())
        return settings;
    if (!found->is_object())
        fail(file, "\"slurm\" must be an object");
    const nlohmann::json& slurm = *found;
    settings.partition = stringMember(slurm, "partition", "", file);
    settings.timeLimit = stringMember(slurm, "timeLimit", "", file);
    if (slurm.contains("sbatchOptions")) {
        const auto& options = slurm["sbatchOptions"];
        if (!options.is_array())
            fail(file, "\"slurm\": \"sbatchOptions\" must be an array of strings");
        // "--mem=4G" passes, "-" is too short and "job.sh" lacks the dash. An option and its value
        // must share one item, since "4G" alone would be refused.
        for (const auto& option : options) {
            // Each item is one option: a bare word would be taken for the batch script.
            if (!option.is_string() || option.get<std::string>().size() < 2 || option.get<std::string>()[0] != '-')
                fail(file, "\"slurm\": each of \"sbatchOptions\" must be one option such as \"--mem=4G\"");
            settings.sbatchOptions.push_back(option.get<std::string>());
        }
    }
    settings.pollIntervalMs = boundedInt(slurm, "pollIntervalMs", settings.pollIntervalMs, 50, 3600000, file);
    settings.commandTimeoutMs = boundedInt(slurm, "commandTimeoutMs", settings.commandTimeoutMs, 100, 600000, file);
    return settings;
}

} // namespace

// Empty segments vanish, so leading, trailing and doubled slashes make no difference: "/api//v1/"
// gives "api" and "v1". Both "" and "/" give an empty list.
std::vector<std::string> pathSegments(const std::string& path)
{
    std::vector<std::string> segments;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        if (end > start)
            segments.push_back(path.substr(start, end - start));
        // Steps over the slash; after the last segment this passes path.size() and ends the loop.
        start = end + 1;
    }
    return segments;
}

Config loadConfig(const std::string& file)
{
    std::ifstream in(file);
    if (!in)
        fail(file, "cannot open");
    // With exceptions switched off, a syntax error comes back as a discarded value, so the message
    // can name the file.
    const nlohmann::json root = nlohmann::json::parse(in, nullptr, false);
    if (root.is_discarded())
        fail(file, "not valid JSON");
    if (!root.is_object())
        fail(file, "must hold a JSON object");

    // Made absolute first, because a bare file name has an empty parent path.
    const fs::path configDir = fs::absolute(fs::path(file)).parent_path();
    Config config;
    config.bind = stringMember(root, "bind", config.bind, file);
    if (root.contains("port")) {
        if (!root["port"].is_number_integer() || root["port"].get<int>() < 0 || root["port"].get<int>() > 65535)
            fail(file, "\"port\" must be a number from 0 to 65535");
        config.port = root["port"].get<int>();
    }
    const std::string dataDir = stringMember(root, "dataDir", "", file);
    // An empty value must not get here, as it would resolve to the configuration directory itself.
    // With that directory at /etc/srvd, "../data" becomes /etc/data, while an absolute path
    // replaces the directory altogether.
    if (!dataDir.empty())
        config.dataDir = (configDir / dataDir).lexically_normal().string();
    config.basePath = pathSegments(stringMember(root, "basePath", "", file));
    config.singleBasePath = pathSegments(stringMember(root, "singleBasePath", "single", file));
    // Segments are compared rather than text, so "/single/" and "single" count as equal. An absent
    // "basePath" is the empty list, the root.
    if (config.basePath == config.singleBasePath)
        fail(file, "\"basePath\" and \"singleBasePath\" must differ");
    if (root.contains("maxBodyBytes")) {
        // The parser stores non-negative integers as unsigned, so this test refuses negative
        // numbers and fractions alike; 0 is accepted.
        if (!root["maxBodyBytes"].is_number_unsigned())
            fail(file, "\"maxBodyBytes\" must be a non-negative number");
        config.maxBodyBytes = root["maxBodyBytes"].get<std::uint64_t>();
    }
    if (root.contains("threads")) {
        if (!root["threads"].is_number_unsigned() || root["threads"].get<int>() > 1024)
            fail(file, "\"threads\" must be a number from 0 to 1024");
        config.threads = root["threads"].get<int>();
    }
    // Four members share one rule, each paired with the field it fills. The upper bound fits an
    // int, so the narrowing after the check loses nothing.
    for (const auto& [key, target] : {std::pair<const char*, int*>{"headerTimeoutMs", &config.headerTimeoutMs},
                                      {"idleTimeoutMs", &config.idleTimeoutMs},
                                      {"readTimeoutMs", &config.readTimeoutMs},
                                      {"maxConnections", &config.maxConnections}}) {
        if (!root.contains(key))
            continue;
        if (!root[key].is_number_unsigned() || root[key].get<std::uint64_t>() < 1
            || root[key].get<std::uint64_t>() > 86400000)
            fail(file, std::string("\"") + key + "\" must be a number from 1 to 86400000");
        *target = root[key].get<int>();
    }
    if (root.contains("solvers")) {
        const auto& solvers = root["solvers"];
        if (!solvers.is_object())
            fail(file, "\"solvers\" must be an object");
        for (const auto& [kind, argv] : solvers.items()) {
            if (kind != "Vorn" && kind != "Quilex")
                fail(file, "unknown solver kind \"" + kind + "\" (known: Vorn, Quilex)");
            if (!argv.is_array() || argv.empty())
                fail(file, "solver \"" + kind + "\" must be a non-empty array of strings");
            std::vector<std::string> args;
            for (const auto& arg : argv) {
                if (!arg.is_string())
                    fail(file, "solver \"" + kind + "\" must be a non-empty array of strings");
                args.push_back(arg.get<std::string>());
            }
            // Only the program is resolved, not its arguments. A bare name counts as relative too,
            // so it means a file beside the configuration and isn't looked up in PATH.
            if (fs::path(args[0]).is_relative())
                args[0] = (configDir / args[0]).lexically_normal().string();
            config.solvers[kind] = std::move(args);
        }
    }
    if (root.contains("users")) {
        const auto& users = root["users"];
        if (!users.is_object())
            fail(file, "\"users\" must be an object");
        for (const auto& [user, digest] : users.items()) {
            // A colon ends the user name in Basic credentials, so a name holding one could never
            // be matched.
            if (user.empty() || user.find(':') != std::string::npos)
                fail(file, "user names must be non-empty and hold no ':'");
            if (!digest.is_string() || !isLowerHexDigest(toLowerAscii(digest.get<std::string>())))
                fail(file, "the digest of user \"" + user + "\" must be 32 hex digits (MD5 of the password)");
            // Stored in lowercase because Authenticator lowers the received digest before
            // comparing.
            config.users[user] = toLowerAscii(digest.get<std::string>());
        }
    }
    config.serviceVersion = stringMember(root, "serviceVersion", config.serviceVersion, file);
    if (root.contains("softwares")) {
        if (!root["softwares"].is_array())
            fail(file, "\"softwares\" must be an array");
        // Taken over as it is; the items aren't checked here.
        config.softwares = root["softwares"];
    }
    const std::string runner = stringMember(root, "runner", "local", file);
    if (runner == "slurm")
        config.runner = Config::Runner::Slurm;
    else if (runner != "local")
        fail(file, "unknown runner \"" + runner + "\" (known: local, slurm)");
    // Checked whichever runner is chosen, so a faulty "slurm" object is refused even with the
    // local one.
    config.slurm = slurmSettings(root, file);
    const std::string tlsCert = stringMember(root, "tlsCert", "", file);
    const std::string tlsKey = stringMember(root, "tlsKey", "", file);
    // True when exactly one of the two is given; with neither, both paths stay as Config sets
    // them.
    if (tlsCert.empty() != tlsKey.empty())
        fail(file, "\"tlsCert\" and \"tlsKey\" go together");
    if (!tlsCert.empty()) {
        config.tlsCertFile = (configDir / tlsCert).lexically_normal().string();
        config.tlsKeyFile = (configDir / tlsKey).lexically_normal().string();
    }
    return config;
}

} // namespace srvd

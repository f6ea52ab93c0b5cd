#include "FileArea.h"

#include "Config.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace srvd {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> canonical(const std::string& path)
{
    char buffer[PATH_MAX];
    if (!::realpath(path.c_str(), buffer))
        return std::nullopt;
    return std::string(buffer);
}

long long milliseconds(const struct timespec& time)
{
    return static_cast<long long>(time.tv_sec) * 1000 + time.tv_nsec / 1000000;
}

} // namespace

bool isAcceptableName(const std::string& name)
{
    if (!name.empty() && name.front() == '/')
        return false;
    if (name.find('\\') != std::string::npos || name.find('\0') != std::string::npos)
        return false;
    for (const std::string& segment : pathSegments(name)) {
        if (segment == "..")
            return false;
    }
    return true;
}

FileArea::FileArea(const std::string& root)
{
    const auto resolved = canonical(root);
    if (!resolved)
        throw std::runtime_error("cannot resolve file area " + root);
    root_ = *resolved;
}

bool FileArea::inside(const std::string& path) const
{
    return path == root_ || (path.size() > root_.size() && path.compare(0, root_.size(), root_) == 0
                             && path[root_.size()] == '/');
}

std::optional<std::string> FileArea::resolve(const std::string& name) const
{
    if (!isAcceptableName(name))
        return std::nullopt;
    std::string path = root_;
    bool existing = true;
    for (const std::string& segment : pathSegments(name)) {
        if (segment == ".")
            continue;
        const std::string candidate = path + "/" + segment;
        if (!existing) {
            path = candidate;
            continue;
        }
        struct stat info;
        if (::lstat(candidate.c_str(), &info) != 0) {
            if (errno != ENOENT && errno != ENOTDIR)
                return std::nullopt;
            existing = false;
            path = candidate;
            continue;
        }
        if (S_ISLNK(info.st_mode)) {
            // A dangling link is refused too: writing through it could create a file
            // wherever it points.
            const auto target = canonical(candidate);
            if (!target || !inside(*target))
                return std::nullopt;
            path = *target;
        } else {
            path = candidate;
        }
    }
    return path;
}

nlohmann::json FileArea::list() const
{
    struct Entry
    {
        std::string name;
        long long size;
        long long mTime;
        long long cTime;
    };
    std::vector<Entry> entries;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root_, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        struct stat info;
        if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode))
            continue;
        entries.push_back({it->path().lexically_relative(root_).generic_string(), static_cast<long long>(info.st_size),
                           milliseconds(info.st_mtim), milliseconds(info.st_ctim)});
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    nlohmann::json files = nlohmann::json::array();
    for (const Entry& entry : entries) {
        files.push_back({{"fileName", entry.name}, {"size", entry.size}, {"mTime", entry.mTime}, {"cTime", entry.cTime}});
    }
    return {{"files", files}};
}

void FileArea::clear() const
{
    for (const auto& entry : fs::directory_iterator(root_))
        fs::remove_all(entry.path());
}

} // namespace srvd

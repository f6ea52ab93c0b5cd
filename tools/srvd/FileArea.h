#pragma once

// One process's file area: a directory under the data directory. Every name a request
// carries is resolved here, and nothing outside the area is ever reached: absolute
// names, ".." segments, backslashes, NUL bytes and symlinks that lead out are refused.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace srvd {

class FileArea
{
public:
    /// \a root must exist; it is canonicalised once here.
    explicit FileArea(const std::string& root);

    const std::string& root() const { return root_; }

    /// The path in the area that \a name (relative, "/"-separated) denotes, or no value
    /// when the name is refused. Components that exist are resolved through symlinks,
    /// and each must stay inside the area; components that do not exist yet are
    /// appended as they are. The empty name is the area itself.
    std::optional<std::string> resolve(const std::string& name) const;

    /// The file-list reply: {"files": [{"fileName", "size", "mTime", "cTime"}, ...]},
    /// regular files only, recursively, names relative with "/", sorted; times in
    /// milliseconds since the epoch. Symlinks are neither listed nor followed.
    nlohmann::json list() const;

    /// Removes everything inside the area (not the area itself); symlinks are removed,
    /// never followed. Throws std::filesystem::filesystem_error.
    void clear() const;

private:
    bool inside(const std::string& canonical) const;

    std::string root_;
};

/// True if \a name is acceptable as a relative name at all (see FileArea::resolve).
bool isAcceptableName(const std::string& name);

} // namespace srvd

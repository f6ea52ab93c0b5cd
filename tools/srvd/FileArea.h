#pragma once

// One process's file area: a directory under the data directory, held open. Every file
// operation is resolved relative to that handle, one component after the other and
// never through a symlink, so a job that swaps a directory of its area for a symlink
// while a request runs cannot redirect the request outside. Absolute names, ".."
// segments, backslashes and NUL bytes are refused before anything is opened.

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace srvd {

class FileArea
{
public:
    /// Opens \a root, which must exist. Throws std::system_error.
    explicit FileArea(const std::string& root);
    ~FileArea();

    FileArea(const FileArea&) = delete;
    FileArea& operator=(const FileArea&) = delete;

    const std::string& root() const { return root_; }

    /// The segments of \a name ("/"-separated; empty and "." segments dropped), or no
    /// value when the name is refused. No segments: the area itself.
    static std::optional<std::vector<std::string>> split(const std::string& name);

    /// Opens \a segments below the area with \a flags (O_NOFOLLOW and O_CLOEXEC are
    /// added), no component a symlink: a descriptor, or -errno (-ELOOP for a symlink on
    /// the way, -ENOENT or -ENOTDIR for a missing one).
    int open(const std::vector<std::string>& segments, int flags, mode_t mode = 0) const;

    /// Opens the directory \a segments, creating missing levels when \a create (their
    /// number in \a created, the last ones of \a segments): a descriptor or -errno as
    /// open().
    int openDirectory(const std::vector<std::string>& segments, bool create, size_t* created = nullptr) const;

    /// Syncs the directory \a segments to disk (its entries, as fsync does): 0 or -errno
    /// as open().
    int syncDirectory(const std::vector<std::string>& segments) const;

    /// Removes the directory \a segments if it is empty: 0 or -errno.
    int removeEmptyDirectory(const std::vector<std::string>& segments) const;

    /// Removes the file or whole directory \a segments (non-empty): 0 or -errno. A
    /// symlink named by \a segments is refused (-ELOOP); symlinks inside a directory
    /// being removed are removed, never followed.
    int remove(const std::vector<std::string>& segments) const;

    /// The file-list reply: {"files": [{"fileName", "size", "mTime", "cTime"}, ...]},
    /// regular files only, recursively, names relative with "/", sorted; times in
    /// milliseconds since the epoch. Symlinks are neither listed nor followed, and
    /// names that could not be asked for again (see isAddressableName) are left out
    /// with everything below them.
    nlohmann::json list() const;

    /// Removes everything inside the area (not the area itself); symlinks are removed,
    /// never followed. Throws std::system_error.
    void clear() const;

    /// Removes the upload temporaries (see kUploadTemporaryPrefix) that a stopped service
    /// left anywhere in the area, last written before \a beforeNs (nanoseconds since the
    /// epoch), never following a symlink: their number.
    int removeUploadTemporaries(long long beforeNs) const;

private:
    std::string root_;
    int fd_ = -1;
};

/// True if \a name is acceptable as a relative name at all (see FileArea::split).
bool isAcceptableName(const std::string& name);

/// The start of the names of upload temporaries: srvd's own, never listed.
inline constexpr char kUploadTemporaryPrefix[] = ".srvd-upload-";

/// True if a directory entry called \a entry can be listed: valid UTF-8 (the listing
/// is JSON text), no backslash (refused in names), and none of srvd's own upload
/// temporaries (a half-written file that a client must not fetch as a result).
bool isAddressableName(const std::string& entry);

/// Whether names are resolved by the kernel in one step (openat2, the default while the
/// kernel offers it) or one component after the other; both refuse the same names.
void useOpenat2(bool use);

} // namespace srvd

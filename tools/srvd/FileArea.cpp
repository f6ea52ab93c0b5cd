/*
 * Resolves client-supplied names below a directory held open and lists, opens, creates and removes
 * what they name, without following a symlink below that directory. A name is first cut into
 * segments by split(); the segments then go to openBeneath(), which asks the kernel to resolve
 * them in one step or walks them one directory at a time. Listing, clearing and the sweep of
 * upload temporaries recurse from the area's own descriptor, each level opened through the handle
 * of the one above. Internal helpers report failure as -errno; only the constructor and clear()
 * turn it into an exception. The choice between kernel and manual walk is one process-wide flag
 * shared by every area.
 */
#include "FileArea.h"

#include "Config.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <utility>

namespace srvd {

namespace {

// Deeper trees are neither listed nor removed: the walks recurse once per level.
constexpr int kMaxDepth = 256;

// The fraction is cut, not rounded: 12 s and 345678901 ns give 12000 + 345 = 12345.
long long milliseconds(const struct timespec& time)
{
    return static_cast<long long>(time.tv_sec) * 1000 + time.tv_nsec / 1000000;
}

// Closes a descriptor on every path out of a scope.
class Descriptor
{
public:
    explicit Descriptor(int fd = -1)
        : fd_(fd)
    {
    }
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }
    // Hands ownership to the caller, since the destructor then finds -1. It also passes on a
    // -errno stored here by a failed openDirectory().
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1)
    {
        // The value may be -1 or a stored -errno, neither of which may reach close().
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// With O_DIRECTORY a symlink reads as "not a directory"; it is told apart here, so
// that a symlink on the way is always -ELOOP.
int notDirectoryOrLink(int dirFd, const char* name)
{
    struct stat info;
    if (::fstatat(dirFd, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode))
        return -ELOOP;
    // Also the answer when the entry vanished before fstatat could look at it.
    return -ENOTDIR;
}

int openDirectoryAt(int dirFd, const char* name)
{
    const int fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0)
        return fd;
    return errno == ENOTDIR ? notDirectoryOrLink(dirFd, name) : -errno;
}

// Which component of segments is not a directory: -ELOOP for a symlink, else -ENOTDIR.
int whyNotDirectory(int dirFd, const std::vector<std::string>& segments)
{
    Descriptor current;
    int at = dirFd;
    for (const std::string& segment : segments) {
        const int next = openDirectoryAt(at, segment.c_str());
        // The kernel has just reported a non-directory, so a component missing now means the tree
        // changed in between; that is still answered as -ENOTDIR.
        if (next < 0)
            return next == -ENOENT ? -ENOTDIR : next;
        // The next level is already open when reset() closes the one above. The caller's dirFd is
        // held only in "at", never in "current", so it stays open.
        current.reset(next);
        at = next;
    }
    return -ENOTDIR;
}

// The kernel walks the whole relative path at once and refuses any symlink and any
// step out of dirFd; where it cannot (before Linux 5.6, or filtered away), the walk
// is done here one component at a time with O_NOFOLLOW, which is as safe because the
// segments hold no "..".
std::atomic<bool> withoutOpenat2{false};

int openBeneath(int dirFd, const std::vector<std::string>& segments, int flags, mode_t mode)
{
    flags |= O_NOFOLLOW | O_CLOEXEC;
    if (!withoutOpenat2.load(std::memory_order_relaxed)) {
        std::string path;
        for (const std::string& segment : segments)
            path += (path.empty() ? "" : "/") + segment;
        struct open_how how = {};
        how.flags = static_cast<unsigned long long>(flags);
        // openat2 rejects a non-zero mode without O_CREAT with EINVAL, where openat ignores it.
        how.mode = (flags & O_CREAT) ? mode : 0;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        const long fd = ::syscall(SYS_openat2, dirFd, path.c_str(), &how, sizeof how);
        if (fd >= 0)
            return static_cast<int>(fd);
        if (errno == ENOTDIR)
            return whyNotDirectory(dirFd, segments);
        if (errno != ENOSYS && errno != EPERM)
            return -errno;
        // From here on every call in the process goes straight to the manual walk, until
        // useOpenat2(true) clears the flag.
        withoutOpenat2.store(true, std::memory_order_relaxed);
    }
    Descriptor current;
    int at = dirFd;
    // Stops before the last segment, which is opened below with the caller's flags. With one
    // segment the loop does not run and the name is opened directly in dirFd. The list must not be
    // empty, because back() is used; the callers handle that case first.
    for (size_t i = 0; i + 1 < segments.size(); ++i) {
        const int next = openDirectoryAt(at, segments[i].c_str());
        if (next < 0)
            return next;
        current.reset(next);
        at = next;
    }
    const int fd = ::openat(at, segments.back().c_str(), flags, mode);
    if (fd >= 0)
        return fd;
    return errno == ENOTDIR ? notDirectoryOrLink(at, segments.back().c_str()) : -errno;
}

// The names in a directory, read once: removing while reading could skip entries.
std::vector<std::string> entriesOf(int dirFd)
{
    std::vector<std::string> names;
    // Opening "." gives a read position of its own; a dup of dirFd would share one, and a second
    // listing could start at the end. fdopendir takes this descriptor over and closedir closes it,
    // while dirFd remains the caller's.
    const int own = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (own < 0)
        return names;
    DIR* dir = ::fdopendir(own);
    if (!dir) {
        ::close(own);
        return names;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

// Declared ahead because clearAt() and removeAt() call each other, one level deeper on each round.
int removeAt(int dirFd, const std::string& name, int depth);

int clearAt(int dirFd, int depth)
{
    if (depth > kMaxDepth)
        return -ELOOP;
    int result = 0;
    for (const std::string& name : entriesOf(dirFd)) {
        const int removed = removeAt(dirFd, name, depth);
        // An entry that is already gone counts as removed. Other failures do not stop the loop: as
        // much as possible is deleted and the first error is the one returned.
        if (removed < 0 && removed != -ENOENT && result == 0)
            result = removed;
    }
    return result;
}

int removeAt(int dirFd, const std::string& name, int depth)
{
    // Tried as a non-directory first, which removes files, FIFOs and symlinks themselves; Linux
    // answers EISDIR for a directory.
    if (::unlinkat(dirFd, name.c_str(), 0) == 0)
        return 0;
    if (errno != EISDIR)
        return -errno;
    // A directory: emptied through its own handle, so a symlink swapped in for it is
    // removed itself instead of being followed.
    const int fd = openDirectoryAt(dirFd, name.c_str());
    if (fd == -ELOOP || fd == -ENOTDIR)
        return ::unlinkat(dirFd, name.c_str(), 0) == 0 ? 0 : -errno;
    if (fd < 0)
        return fd;
    const int cleared = clearAt(fd, depth + 1);
    ::close(fd);
    // If emptying failed, its error says more than the "not empty" that follows from it. If the
    // directory could be removed after all, the earlier error no longer matters.
    if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0)
        return cleared < 0 ? cleared : -errno;
    return 0;
}

struct Entry
{
    std::string name;
    long long size;
    long long mTime;
    // The time of the last status change (st_ctim), not of creation.
    long long cTime;
};

// The prefix is the path from the area down to dirFd, empty or ending in "/": with prefix "out/"
// the entry "log.txt" is listed as "out/log.txt".
void listAt(int dirFd, const std::string& prefix, int depth, std::vector<Entry>& entries)
{
    for (const std::string& name : entriesOf(dirFd)) {
        // Tested before the type, so a directory with such a name is not entered either.
        if (!isAddressableName(name))
            continue;
        struct stat info;
        if (::fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISREG(info.st_mode)) {
            entries.push_back({prefix + name, static_cast<long long>(info.st_size), milliseconds(info.st_mtim),
                               milliseconds(info.st_ctim)});
        } else if (S_ISDIR(info.st_mode) && depth < kMaxDepth) {
            const int fd = openDirectoryAt(dirFd, name.c_str());
            if (fd >= 0) {
                listAt(fd, prefix + name + "/", depth + 1, entries);
                ::close(fd);
            }
        }
    }
}

int removeTemporariesAt(int dirFd, long long beforeNs, int depth)
{
    int removed = 0;
    for (const std::string& name : entriesOf(dirFd)) {
        struct stat info;
        if (::fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        // 1700000000 s becomes 1.7e18 ns, well inside the 9.2e18 a signed 64-bit value holds.
        const long long written = static_cast<long long>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
        // rfind from position 0 is a "starts with" test. The comparison is strict: a temporary
        // written exactly at beforeNs stays, as does anything newer.
        if (S_ISREG(info.st_mode) && name.rfind(kUploadTemporaryPrefix, 0) == 0 && written < beforeNs) {
            if (::unlinkat(dirFd, name.c_str(), 0) == 0)
                ++removed;
        } else if (S_ISDIR(info.st_mode) && depth < kMaxDepth) {
            const int fd = openDirectoryAt(dirFd, name.c_str());
            if (fd >= 0) {
                removed += removeTemporariesAt(fd, beforeNs, depth + 1);
                ::close(fd);
            }
        }
    }
    return removed;
}

} // namespace

bool isAcceptableName(const std::string& name)
{
    // The empty name and "." pass as well: split() gives them an empty list, not a missing value.
    return FileArea::split(name).has_value();
}

bool isAddressableName(const std::string& entry)
{
    if (entry.find('\\') != std::string::npos || entry.rfind(kUploadTemporaryPrefix, 0) == 0)
        return false;
    // UTF-8 as RFC 3629 has it: shortest forms only, no surrogates, at most U+10FFFF.
    const auto* bytes = reinterpret_cast<const unsigned char*>(entry.data());
    const size_t size = entry.size();
    for (size_t i = 0; i < size;) {
        const unsigned char lead = bytes[i];
        size_t length = 0;
        // The range allowed for the second byte; some lead bytes narrow it below. Later bytes
        // always use 0x80 to 0xbf.
        unsigned int low = 0x80;
        unsigned int high = 0xbf;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xc2 && lead <= 0xdf) {
            length = 2;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            length = 3;
            // E0 80 80 would be an overlong form, so the second byte starts at A0. After ED it
            // ends at 9F, because ED A0 80 would be the surrogate U+D800.
            if (lead == 0xe0)
                low = 0xa0;
            else if (lead == 0xed)
                high = 0x9f;
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            length = 4;
            // F0 90 80 80 is U+10000, the first code point that needs four bytes, and F4 8F BF BF
            // is U+10FFFF, the last one there is.
            if (lead == 0xf0)
                low = 0x90;
            else if (lead == 0xf4)
                high = 0x8f;
        } else {
            // Stray continuation bytes, C0 and C1 (only overlong forms) and F5 upwards (beyond
            // U+10FFFF).
            return false;
        }
        // A sequence cut off by the end of the name: E2 82 alone needs 3 bytes but has 2. The
        // check also keeps the loop below inside the string.
        if (i + length > size)
            return false;
        for (size_t k = 1; k < length; ++k) {
            const unsigned int next = bytes[i + k];
            if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xbf))
                return false;
        }
        i += length;
    }
    return true;
}

void useOpenat2(bool use)
{
    withoutOpenat2.store(!use, std::memory_order_relaxed);
}

FileArea::FileArea(const std::string& root)
    : root_(root)
{
    fd_ = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0)
        throw std::system_error(errno, std::generic_category(), "cannot open file area " + root);
}

FileArea::~FileArea()
{
    ::close(fd_);
}

std::optional<std::vector<std::string>> FileArea::split(const std::string& name)
{
    // Has to be tested here: pathSegments() drops empty segments, so "/etc" would otherwise pass
    // as "etc".
    if (!name.empty() && name.front() == '/')
        return std::nullopt;
    // A NUL would end the name early once c_str() hands it to the kernel, so a different file than
    // the one checked would be opened.
    if (name.find('\\') != std::string::npos || name.find('\0') != std::string::npos)
        return std::nullopt;
    std::vector<std::string> segments;
    for (std::string& segment : pathSegments(name)) {
        // Refused, not resolved: "a/../b" fails although it would stay inside, while "a/./b//c"
        // gives a, b, c.
        if (segment == "..")
            return std::nullopt;
        if (segment != ".")
            segments.push_back(std::move(segment));
    }
    return segments;
}

int FileArea::open(const std::vector<std::string>& segments, int flags, mode_t mode) const
{
    if (segments.empty())
        return -EISDIR;
    return openBeneath(fd_, segments, flags, mode);
}

int FileArea::openDirectory(const std::vector<std::string>& segments, bool create, size_t* created) const
{
    if (created)
        *created = 0;
    if (segments.empty()) {
        // A fresh descriptor, so that the caller can close it as any other result while fd_ stays
        // with the area.
        const int fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        return fd >= 0 ? fd : -errno;
    }
    const int fd = openBeneath(fd_, segments, O_RDONLY | O_DIRECTORY, 0);
    if (fd != -ENOENT || !create)
        return fd;
    // Level by level from the area, each through the handle of the one above.
    Descriptor current(openDirectory({}, false));
    for (const std::string& segment : segments) {
        if (::mkdirat(current.get(), segment.c_str(), 0755) == 0) {
            // With only "a" present, "a/b/c" counts 2. IncomingFile relies on the number to sync
            // the new levels, or to remove them when the upload fails.
            if (created)
                ++*created;
        } else if (errno != EEXIST) {
            // EEXIST is no failure: the level was there or another request has just made it.
            // Whether it is a real directory shows when it is opened next.
            return -errno;
        }
        const int next = openDirectoryAt(current.get(), segment.c_str());
        if (next < 0)
            return next;
        current.reset(next);
    }
    return current.release();
}

int FileArea::remove(const std::vector<std::string>& segments) const
{
    if (segments.empty())
        return -EINVAL;
    // For a single segment the parent list is empty, which opens the area itself.
    Descriptor parent(openDirectory(std::vector<std::string>(segments.begin(), segments.end() - 1), false));
    if (parent.get() < 0)
        return parent.release();
    struct stat info;
    if (::fstatat(parent.get(), segments.back().c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return -errno;
    // removeAt() would delete the link itself, so the refusal has to come before it.
    if (S_ISLNK(info.st_mode))
        return -ELOOP;
    return removeAt(parent.get(), segments.back(), 0);
}

int FileArea::syncDirectory(const std::vector<std::string>& segments) const
{
    Descriptor directory(openDirectory(segments, false));
    if (directory.get() < 0)
        return directory.release();
    return ::fsync(directory.get()) == 0 ? 0 : -errno;
}

int FileArea::removeEmptyDirectory(const std::vector<std::string>& segments) const
{
    if (segments.empty())
        return -EINVAL;
    Descriptor parent(openDirectory(std::vector<std::string>(segments.begin(), segments.end() - 1), false));
    if (parent.get() < 0)
        return parent.release();
    // The kernel refuses a directory that still has entries, so a level that another upload has
    // begun to use survives the cleanup of a failed one.
    return ::unlinkat(parent.get(), segments.back().c_str(), AT_REMOVEDIR) == 0 ? 0 : -errno;
}

nlohmann::json FileArea::list() const
{
    std::vector<Entry> entries;
    listAt(fd_, std::string(), 0, entries);
    // Directory order is arbitrary. Whole paths are compared byte by byte, so "a.txt" comes before
    // "a/b", as "." sorts before "/".
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    // Made an array explicitly, so that an empty area answers [] and not null.
    nlohmann::json files = nlohmann::json::array();
    for (const Entry& entry : entries) {
        files.push_back({{"fileName", entry.name}, {"size", entry.size}, {"mTime", entry.mTime}, {"cTime", entry.cTime}});
    }
    return {{"files", files}};
}

void FileArea::clear() const
{
    const int result = clearAt(fd_, 0);
    if (result < 0)
        throw std::system_error(-result, std::generic_category(), "cannot clear " + root_);
}

int FileArea::removeUploadTemporaries(long long beforeNs) const
{
    return removeTemporariesAt(fd_, beforeNs, 0);
}

} // namespace srvd

#pragma once

// Internal: local file work beneath a local directory. Every directory and file below the
// local root is opened from a descriptor of its parent without following links, so a
// link placed in the local directory can never lead a write elsewhere. The root itself is
// the user's choice and is opened as named. Used on the disk threads only.

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>

namespace Srv {
namespace Cli {
namespace Detail {

/// A file descriptor closed with the object. Move-only.
class UniqueFd
{
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : descriptor(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : descriptor(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return descriptor; }
    bool isValid() const { return descriptor >= 0; }
    int release();
    void reset(int fd = -1);

private:
    int descriptor = -1;
};

/// Where a local name lives: \a root is the directory part of localDir + name as far as
/// it belongs to the local directory text (followed as named), \a dirs the directories
/// beneath it and \a base the file's own name (never followed).
struct LocalPlace
{
    QString root;     ///< the local root directory, ending with "/" unless empty (the working directory)
    QStringList dirs; ///< directories beneath the root, outermost first
    QString base;     ///< the file's name in its directory

    /// The place as one path, for messages and for comparing two places.
    QString path() const;
    /// The path of the file's directory.
    QString dirPath() const;
};

/// Splits \a localDir + \a fileName: the part of \a localDir up to its last "/" is the
/// root; everything after it, \a fileName included, lies beneath.
LocalPlace localPlace(const QString& localDir, const QString& fileName);

/// The system's words for \a errorNumber ("No space left on device").
QString systemReason(int errorNumber);

/// Opens the root directory \a root (the working directory when empty); -1 and \a reason.
UniqueFd openRoot(const QString& root, QString* reason);

/// Called for a directory \a name missing in \a parentFd, \a path being its whole path:
/// makes it (true) or gives the reason (false).
using MakeDirectory = std::function<bool(int parentFd, const QString& name, const QString& path, QString* reason)>;
/// Called for every directory of the chain that existed, with its whole path.
using SeenDirectory = std::function<void(const QString& path)>;

/// Opens the directory \a place.dirs beneath \a rootFd, one level at a time without
/// following links. A missing level is made by \a make when given, else fails. On failure
/// \a reason names the level: "sub is a symbolic link", "sub is not a directory", or the
/// system's reason, and \a failedPath its whole path.
UniqueFd openDirectories(int rootFd, const LocalPlace& place, const MakeDirectory& make, const SeenDirectory& seen,
                         QString* reason, QString* failedPath);

/// Opens \a name in the directory \a dirFd with \a flags (O_NOFOLLOW and O_CLOEXEC added);
/// a link there fails with "<name> is a symbolic link" in \a reason.
UniqueFd openInDirectory(int dirFd, const QString& name, int flags, int mode, QString* reason);

/// Writes all of \a data to \a fd; false and the system's reason otherwise.
bool writeAll(int fd, const char* data, qint64 length, QString* reason);
/// Reads up to \a length bytes at \a offset; fewer only at the end of the file. False
/// and the system's reason on failure.
bool readAt(int fd, char* data, qint64 length, qint64 offset, qint64* got, QString* reason);

} // namespace Detail
} // namespace Cli
} // namespace Srv

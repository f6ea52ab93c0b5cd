/*
 * Resolves and opens local files one directory level at a time, and reads and writes them whole.
 * localPlace() splits a name into a root, directories and a base; openRoot() opens the root,
 * openDirectories() walks down from it, and openInDirectory() opens the file in the last
 * directory. Descriptors travel as UniqueFd, and failures come back as an invalid descriptor or
 * false with a reason text.
 */
#include "operations/LocalTree_p.h"

#include <QtCore/QFile>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Srv {
namespace Cli {
namespace Detail {

// Ownership moves: other is left at -1, so its destructor closes nothing, and the descriptor held
// here before is closed.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept
{
    if (this != &other)
        reset(other.release());
    return *this;
}

int UniqueFd::release()
{
    const int fd = descriptor;
    descriptor = -1;
    return fd;
}

void UniqueFd::reset(int fd)
{
    if (descriptor >= 0)
        ::close(descriptor);
    descriptor = fd;
}

QString LocalPlace::path() const
{
    return dirPath() + base;
}

QString LocalPlace::dirPath() const
{
    QString text = root;
    for (const QString& dir : dirs)
        text += dir + QLatin1Char('/');
    return text;
}

// For localDir "/data/out/run_" and fileName "sub/a.txt" the root is "/data/out/", dirs is
// "run_sub" and base is "a.txt": text after the last slash is a prefix of the first name, not a
// directory. Repeated slashes collapse, and base stays empty when no part is left.
LocalPlace localPlace(const QString& localDir, const QString& fileName)
{
    LocalPlace place;
    const int cut = localDir.lastIndexOf(QLatin1Char('/'));
    place.root = cut < 0 ? QString() : localDir.left(cut + 1);
    QStringList parts = (localDir.mid(cut + 1) + fileName).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (!parts.isEmpty())
        place.base = parts.takeLast();
    place.dirs = parts;
    return place;
}

QString systemReason(int errorNumber)
{
    return qt_error_string(errorNumber);
}

UniqueFd openRoot(const QString& root, QString* reason)
{
    const QByteArray name = root.isEmpty() ? QByteArray(".") : QFile::encodeName(root);
    UniqueFd fd(::open(name.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.isValid())
        *reason = systemReason(errno);
    return fd;
}

namespace {

QString refusal(int errorNumber, const QString& name)
{
    if (errorNumber == ELOOP)
        return QStringLiteral("%1 is a symbolic link").arg(name);
    if (errorNumber == ENOTDIR)
        return QStringLiteral("%1 is not a directory").arg(name);
    return systemReason(errorNumber);
}

bool isLink(int dirFd, const QByteArray& name)
{
    struct stat info;
    return ::fstatat(dirFd, name.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
}

} // namespace

UniqueFd openDirectories(int rootFd, const LocalPlace& place, const MakeDirectory& make, const SeenDirectory& seen,
                         QString* reason, QString* failedPath)
{
    // Works on a duplicate, so the caller keeps rootFd, and a place without directories still
    // returns a descriptor of its own.
    UniqueFd current(::fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
    if (!current.isValid()) {
        *reason = systemReason(errno);
        *failedPath = place.root;
        return UniqueFd();
    }
    QString path = place.root;
    for (const QString& dir : place.dirs) {
        path += dir;
        const QByteArray name = QFile::encodeName(dir);
        const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        UniqueFd next(::openat(current.get(), name.constData(), flags));
        if (!next.isValid() && errno == ENOENT && make) {
            if (!make(current.get(), dir, path, reason)) {
                *failedPath = path;
                return UniqueFd();
            }
            // Reopened with the same flags, so a link that has appeared under this name since is
            // still refused.
            next.reset(::openat(current.get(), name.constData(), flags));
        } else if (next.isValid() && seen) {
            seen(path);
        }
        if (!next.isValid()) {
            // Saved first, because the fstatat() call in isLink() may overwrite errno.
            const int error = errno;
            // O_DIRECTORY may win over O_NOFOLLOW: a link to a file says ENOTDIR.
            *reason = refusal(error == ENOTDIR && isLink(current.get(), name) ? ELOOP : error, dir);
            *failedPath = path;
            return UniqueFd();
        }
        // The move closes the parent, so only one level stays open between steps.
        current = std::move(next);
        path += QLatin1Char('/');
    }
    return current;
}

// The system uses mode only when flags ask for a file to be created.
UniqueFd openInDirectory(int dirFd, const QString& name, int flags, int mode, QString* reason)
{
    const QByteArray encoded = QFile::encodeName(name);
    UniqueFd fd(::openat(dirFd, encoded.constData(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd.isValid())
        *reason = refusal(errno, name);
    return fd;
}

bool writeAll(int fd, const char* data, qint64 length, QString* reason)
{
    while (length > 0) {
        const ssize_t written = ::write(fd, data, size_t(length));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            *reason = systemReason(errno);
            return false;
        }
        // write() may accept only part: of 100 bytes with 60 written, the loop goes on with the
        // remaining 40.
        data += written;
        length -= written;
    }
    return true;
}

// pread() leaves the descriptor's file position alone. Asking for 100 bytes at offset 950 of a
// 1000-byte file succeeds with *got at 50, so callers must check *got as well as the result.
bool readAt(int fd, char* data, qint64 length, qint64 offset, qint64* got, QString* reason)
{
    *got = 0;
    while (*got < length) {
        const ssize_t n = ::pread(fd, data + *got, size_t(length - *got), off_t(offset + *got));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            *reason = systemReason(errno);
            return false;
        }
        if (n == 0)
            break;
        *got += n;
    }
    return true;
}

} // namespace Detail
} // namespace Cli
} // namespace Srv

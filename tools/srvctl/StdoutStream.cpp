#include "StdoutStream.h"

#include <QtCore/QSocketNotifier>

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Srvctl {

namespace {

// As many of the last bytes as a continuation needs to prove itself.
constexpr int kRecentBytes = 64 * 1024;

} // namespace

StdoutStream::StdoutStream()
{
    std::fflush(stdout);
    descriptor = STDOUT_FILENO;
    struct stat info = {};
    // A regular file takes every write at once.
    if (::fstat(STDOUT_FILENO, &info) != 0 || !S_ISREG(info.st_mode)) {
        // A description of its own, opened anew: O_NONBLOCK on it reaches neither stderr
        // (often the same pipe or terminal) nor the shell that shares standard output.
        ownDescriptor = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (ownDescriptor >= 0) {
            descriptor = ownDescriptor;
        } else {
            // A socket cannot be opened anew: standard output itself becomes non-blocking,
            // unless stderr shares its description and would lose lines to it.
            const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
            const int errorFlags = ::fcntl(STDERR_FILENO, F_GETFL);
            if (flags >= 0 && (flags & O_NONBLOCK) == 0 && ::fcntl(STDOUT_FILENO, F_SETFL, flags | O_NONBLOCK) == 0) {
                restoredFlags = flags;
                if (errorFlags >= 0 && (errorFlags & O_NONBLOCK) == 0
                    && (::fcntl(STDERR_FILENO, F_GETFL) & O_NONBLOCK) != 0) {
                    ::fcntl(STDOUT_FILENO, F_SETFL, flags);
                    restoredFlags = -1;
                }
            }
        }
    }
    writable = std::make_unique<QSocketNotifier>(descriptor, QSocketNotifier::Write);
    writable->setEnabled(false);
    connect(writable.get(), &QSocketNotifier::activated, this, [this] {
        writeQueued();
        if (errorNumber != 0)
            Q_EMIT failed();
        else if (pending.empty())
            Q_EMIT drained();
    });
}

StdoutStream::~StdoutStream()
{
    writable.reset();
    if (ownDescriptor >= 0)
        ::close(ownDescriptor);
    if (restoredFlags >= 0)
        ::fcntl(STDOUT_FILENO, F_SETFL, restoredFlags);
}

void StdoutStream::write(const QByteArray& bytes)
{
    if (errorNumber != 0 || bytes.isEmpty())
        return;
    pending.push_back(bytes);
    pendingBytes += bytes.size();
    // Behind bytes that wait for the notifier, new ones wait too.
    if (!writable->isEnabled())
        writeQueued();
}

qint64 StdoutStream::queued() const
{
    return pendingBytes;
}

qint64 StdoutStream::written() const
{
    return total;
}

QByteArray StdoutStream::lastWritten(int size) const
{
    return recent.right(size);
}

int StdoutStream::error() const
{
    return errorNumber;
}

void StdoutStream::writeQueued()
{
    while (!pending.empty()) {
        const QByteArray& front = pending.front();
        const char* const from = front.constData() + frontWritten;
        const ssize_t count = ::write(descriptor, from, size_t(front.size() - frontWritten));
        if (count < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                writable->setEnabled(true);
                return;
            }
            errorNumber = errno;
            pending.clear();
            pendingBytes = 0;
            break;
        }
        if (count >= kRecentBytes) {
            recent = QByteArray(from + count - kRecentBytes, kRecentBytes);
        } else {
            recent.append(from, int(count));
            if (recent.size() > kRecentBytes)
                recent.remove(0, recent.size() - kRecentBytes);
        }
        total += count;
        pendingBytes -= count;
        frontWritten += count;
        if (frontWritten == front.size()) {
            pending.pop_front();
            frontWritten = 0;
        }
    }
    writable->setEnabled(false);
}

} // namespace Srvctl

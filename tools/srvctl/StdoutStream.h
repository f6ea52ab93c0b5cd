#pragma once

// Bytes to standard output without ever waiting for it on the event loop: what the output
// cannot take at once (a full pipe, a slow terminal) stays queued here and goes out as a
// notifier finds the descriptor writable again, so that a caller that holds its source
// while bytes are queued keeps its memory bounded.

#include <QtCore/QByteArray>
#include <QtCore/QObject>

#include <deque>
#include <memory>

class QSocketNotifier;

namespace Srvctl {

class StdoutStream : public QObject
{
    Q_OBJECT
public:
    /// Flushes stdio's stdout and takes standard output over until destroyed.
    StdoutStream();
    /// Restores standard output's descriptor as it was; queued bytes are dropped.
    ~StdoutStream() override;

    /// Queues \a bytes after those queued before and writes what the output takes now.
    void write(const QByteArray& bytes);
    /// \return the bytes queued and not written yet
    qint64 queued() const;
    /// \return the bytes written so far
    qint64 written() const;
    /// \return the last bytes written, at most \a size of them
    QByteArray lastWritten(int size) const;
    /// \return the errno of the write that failed; 0 while none has
    int error() const;

Q_SIGNALS:
    /// Every queued byte has been written.
    void drained();
    /// A write failed; error() tells why. Nothing more is written.
    void failed();

private:
    void writeQueued();

    int descriptor = -1;
    int ownDescriptor = -1; ///< standard output opened anew, when it could be
    int restoredFlags = -1; ///< standard output's flags to restore, when they were changed
    std::deque<QByteArray> pending;
    qint64 frontWritten = 0; ///< bytes of pending.front() already written
    qint64 pendingBytes = 0;
    qint64 total = 0;
    QByteArray recent;       ///< the last bytes written
    int errorNumber = 0;
    std::unique_ptr<QSocketNotifier> writable;
};

} // namespace Srvctl

#pragma once

#include <client/ClientError.h>
#include <client/SrvClientExport.h>

#include <QtCore/QByteArray>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QUrl>

#include <functional>
#include <memory>

namespace Srv {
namespace Cli {

class ClientV2;
class FileArea;
class FileTransferClient;

/// Follows a file of a process's file area while it grows: a solver's log, a results file
/// written as the job runs.
///
/// At every interval it lists the file area and, when the file has grown, fetches the
/// bytes added since the last fetch (a GET with "fromByte"); one request at a time, all
/// asynchronous. Each fetch asks from up to 64 KiB before the end of what was handed on
/// and hands on new bytes only once those bytes came back unchanged (no If-Range: each
/// growth is a new version of the file). The bytes arrive in order through dataArrived(),
/// in pieces of at most 1 MiB as they come off the wire; with a local path they are also
/// appended to that file as they come (on the library's disk threads; the reading pauses
/// while 8 MiB wait for the disk). A file that becomes shorter than what was fetched, or
/// whose earlier bytes changed (replaced, or cut), is fetched again from its first byte,
/// after restarted(). A file not listed yet is waited for. Single failures are retried at
/// the next interval; maxFailures() failures in a row end the following with failed().
/// The follower stops when told, when its client is destroyed (without a signal), or, after
/// finishAfterLastFetch(), once one more fetch has brought the rest (finished()). It uses
/// the client's requests, so cancelAllRequests() on the client also fails its fetch in
/// flight (counted as a failure). It lives on its client's thread (\ref client_rules).
/// \code
/// auto* log = new Srv::Cli::FileFollower(&files, "stdout.txt", window);
/// connect(log, &Srv::Cli::FileFollower::dataArrived, view, [view](const QByteArray& bytes) {
///     view->insertPlainText(QString::fromUtf8(bytes));
/// });
/// connect(watcher, &Srv::Cli::JobWatcher::jobEnded, log, &Srv::Cli::FileFollower::finishAfterLastFetch);
/// log->start();
/// \endcode
class SRV_CLIENT_EXPORT FileFollower : public QObject
{
    Q_OBJECT

public:
    /// Follows a file in the file area of a process.
    /// \param client the client of the process's files; held by QPointer, not owned
    /// \param fileName the remote name, relative to the file area
    /// \param parent the follower's QObject parent
    FileFollower(FileTransferClient* client, const QString& fileName, QObject* parent = nullptr);
    /// Follows a file in the file area of the single-process layout.
    /// \param client the single-process client; held by QPointer, not owned
    /// \param fileName the remote name, relative to the file area
    /// \param parent the follower's QObject parent
    FileFollower(ClientV2* client, const QString& fileName, QObject* parent = nullptr);
    /// Follows the file \a fileName of \a area, a file area of a Service in either layout
    /// or of a layout client, through the requests of that Service or client (the two
    /// constructors above are this one with the client's FileArea); the follower stops once
    /// the Service or client is gone, and Service::abortAll() fails its fetch in flight as
    /// cancelAllRequests() does.
    /// \param area the file area that holds the file
    /// \param fileName the remote name, relative to the file area
    /// \param parent the follower's QObject parent
    FileFollower(const FileArea& area, const QString& fileName, QObject* parent = nullptr);
    ~FileFollower() override;

    /// \return the pause between the end of one check and the start of the next, in
    ///         milliseconds; 1000 by default
    int interval() const;
    /// \param milliseconds the pause between the end of one check and the start of the next
    void setInterval(int milliseconds);
    /// \return the failures in a row that end the following; 3 by default
    int maxFailures() const;
    /// \param failures the failures in a row that end the following (at least 1)
    void setMaxFailures(int failures);
    /// \return the local file kept equal to what was fetched; empty (the default): none
    QString localPath() const;
    /// A local file kept equal to what was fetched: created empty (or emptied) by start(),
    /// appended to as bytes arrive, emptied again on restarted().
    /// \param path the local file; empty: none
    void setLocalPath(const QString& path);

    /// \return the bytes of the remote file fetched so far, the offset of the next fetch
    qint64 position() const;
    /// \return true between start() and the end of the following
    bool isActive() const;

public Q_SLOTS:
    /// Starts following from the file's first byte; the first check runs at once.
    void start();
    /// Stops; a fetch in flight is abandoned. No signal follows.
    void stop();
    /// Runs one more check that starts after this call, then stops with finished(). Meant
    /// for a JobWatcher's end of the job: what the job wrote last is fetched before the end.
    void finishAfterLastFetch();

Q_SIGNALS:
    /// New bytes of the remote file, in order, in pieces of at most 1 MiB.
    /// \param bytes the bytes
    /// \param offset the position of the first in the remote file
    void dataArrived(const QByteArray& bytes, qint64 offset);
    /// The remote file became shorter than what was fetched, or its earlier bytes changed:
    /// fetching starts again from 0.
    void restarted();
    /// maxFailures() checks in a row failed; the follower has stopped.
    /// \param error the last failure
    void failed(const Srv::Cli::ClientError& error);
    /// The last check after finishAfterLastFetch() has ended; the follower has stopped.
    void finished();

private:
    struct State;
    void check();
    void checkLater();
    void checkEnded(bool succeeded, const ClientError* error);

    std::unique_ptr<State> d;
};

} // namespace Cli
} // namespace Srv

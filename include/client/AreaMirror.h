#pragma once

#include <client/ClientError.h>
#include <client/SrvClientExport.h>

#include <QtCore/QMap>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <memory>

namespace Srv {
namespace Cli {

class ClientV2;
class FileArea;
class FileTransferClient;

/// Brings the client's local directory up to the state of its file area, moving as few
/// bytes as it can.
///
/// start() lists the file area, looks at the local directory on the library's disk threads
/// and then, per remote file: a file missing locally is downloaded whole; a local file that
/// is smaller than the remote one is taken to have grown only when the remote file still
/// begins with its bytes: the request asks from up to 64 KiB before the local end, and
/// only when those bytes come back as they are here are the rest appended (else the file
/// is downloaded whole and counted as fetched). The mirror keeps a small record,
/// ".srvclient-mirror" in the local directory, of the remote size and modification time
/// each local copy was made from: a copy that is still as the mirror left it is skipped
/// while the remote file shows the same size and time, and downloaded whole when that
/// time changed in either direction. A copy the record does not know is skipped when it
/// has the remote size and the remote time is not later than its own; any other file is
/// downloaded whole. A symbolic link in the local directory on the way to a file fails
/// that file ("... is a symbolic link"); nothing is written where it leads.
/// Every file is put in place as the file clients do (whole or not at all); names that
/// lead out of the local directory are refused as everywhere else. Local files the area
/// does not list (the record aside) stay, unless setRemovesExtraFiles(true). progress()
/// reports the bytes moved over the whole set; finished() gives the summary. The transfers go
/// through the client, so its bulk-transfer limit and retry policy apply, and
/// cancelAllRequests() or cancel() fail the ones still running. It lives on its client's
/// thread (\ref client_rules).
class SRV_CLIENT_EXPORT AreaMirror : public QObject
{
    Q_OBJECT

public:
    /// What one run did.
    struct Summary
    {
        QStringList fetched;  ///< downloaded whole
        QStringList appended; ///< only their new bytes
        QStringList skipped;  ///< already up to date
        QStringList removed;  ///< local files the area does not list (setRemovesExtraFiles())
        QMap<QString, QString> failed; ///< name -> why (ClientError::description() or the status)
        qint64 bytesMoved = 0; ///< body bytes received
        bool listingFailed = false; ///< the file area could not be listed: nothing was done
    };

    /// Mirrors the file area of a process into the client's local directory: the mirror
    /// of client->fileArea() into localDir() as it is when a run starts (a "/" is added
    /// when it lacks one).
    /// \param client the client of the process's files; held by QPointer, not owned
    /// \param parent the mirror's QObject parent
    explicit AreaMirror(FileTransferClient* client, QObject* parent = nullptr);
    /// Mirrors the single-process file area into the client's local directory, as the
    /// constructor above does.
    /// \param client the single-process client; held by QPointer, not owned
    /// \param parent the mirror's QObject parent
    explicit AreaMirror(ClientV2* client, QObject* parent = nullptr);
    /// Mirrors \a area, a file area of a Service in either layout or of a layout client,
    /// into \a localDirectory, through the requests of that Service or client (its
    /// credentials, retry policy and TLS settings). Once it is gone, start() does nothing
    /// and a run in progress ends with the files it had not completed failed.
    /// \param area the file area to mirror
    /// \param localDirectory the local directory to bring up to it
    /// \param parent the mirror's QObject parent
    AreaMirror(const FileArea& area, const QString& localDirectory, QObject* parent = nullptr);
    ~AreaMirror() override;

    /// \return whether local files that the area does not list are removed; false by
    ///         default
    bool removesExtraFiles() const;
    /// \param remove whether local files that the area does not list are removed
    void setRemovesExtraFiles(bool remove);
    /// \return true between start() and finished()
    bool isActive() const;

public Q_SLOTS:
    /// Starts one run; does nothing while one is active.
    void start();
    /// Aborts the transfers of the run; finished() follows with them as failed.
    void cancel();

Q_SIGNALS:
    /// Bytes moved so far over the whole run, and the total planned.
    /// \param bytesDone body bytes received so far
    /// \param bytesTotal body bytes the run plans to receive
    void progress(qint64 bytesDone, qint64 bytesTotal);
    /// The run has ended.
    /// \param summary what it fetched, appended, skipped, removed and failed
    void finished(const Srv::Cli::AreaMirror::Summary& summary);

private:
    struct State;
    std::unique_ptr<State> d;
};

} // namespace Cli
} // namespace Srv

#pragma once

// The service as srvctl drives it, in either layout, through the library's layout-neutral
// Service. Every operation is synchronous and throws Srv::Cli::ClientError on failure:
// each runs the library's operation in a local event loop until it has ended.

#include <client/AreaMirror.h>
#include <client/BaseAddress.h>
#include <client/ClientError.h>
#include <client/JobWatchOptions.h>
#include <client/Process.h>
#include <client/ProgramStatus.h>
#include <client/RemoteProcessConfiguration.h>
#include <client/RetryPolicy.h>
#include <client/Service.h>
#include <common/FileInfo.h>
#include <common/RemoteJobStatus.h>

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtNetwork/QNetworkProxy>
#include <QtNetwork/QSslCertificate>

#include <functional>
#include <memory>
#include <optional>

namespace Srvctl {

class StdoutStream;

struct Connection
{
    Srv::Cli::BaseAddress address;
    QString user;     ///< empty: no credentials
    QString password;
    Srv::Cli::RetryPolicy retry;
    std::optional<int> transferTimeoutMs; ///< none: the library's default; 0: no timeout
    QList<QSslCertificate> caCertificates; ///< trusted instead of the system's; empty: the system's
    QList<QByteArray> pinnedKeys;          ///< SHA-256 digests of accepted server keys
    QNetworkProxy proxy{QNetworkProxy::DefaultProxy}; ///< DefaultProxy: the environment's
    bool quiet = false;                    ///< no retry notices
    bool showProgress = false;             ///< progress bars on stderr
};

class Session
{
public:
    Session(const Connection& connection, bool singleLayout);
    ~Session();

    /// A session for the process-oriented layout, or the single-process one.
    static std::unique_ptr<Session> create(const Connection& connection, bool singleLayout);

    /// False for the single-process layout, which has no process ids.
    bool hasProcessIds() const;
    /// Binds the process-bound operations to the process \a id / \a name (ignored in the
    /// single-process layout). A \a guessedName (the default, no --name) gives way to the
    /// name the service lists for \a id when a request of the process finds nothing.
    void bindProcess(const QString& id, const QString& name, bool guessedName = false);

    QString serviceVersion();
    /// Null when the request fails.
    QString operatingSystem();
    /// Every version of every program, in its parts; throws when the request fails.
    QList<Srv::Cli::ProgramStatus> programStatusList();

    /// The processes with their names (process-oriented layout only).
    QList<Srv::Cli::Process> processes();
    /// Creates (or, in the single-process layout, sets up) a process and binds to it;
    /// returns its id (empty in the single-process layout).
    QString createProcess(const QString& name, const Srv::Cli::RemoteProcessConfiguration& config);
    Srv::Cli::RemoteProcessConfiguration processInfo();
    void removeProcess();

    /// Never throws: a failed request gives (NotRunning, RequestFailed).
    Srv::Cmn::RemoteJobStatus jobStatus();
    void startJob();
    void stopJob(bool force);
    /// Watches the job until it ends: the last status, Running when \a milliseconds
    /// (negative: no limit) passed first, (NotRunning, RequestFailed) when no query
    /// answered or the service became unreachable.
    Srv::Cmn::RemoteJobStatus waitForJobEnd(int milliseconds, const Srv::Cli::JobWatchOptions& options);

    QList<Srv::Cmn::FileInfo> fileList();
    /// Downloads \a name to \a localDir + \a name; appends from \a fromByte when it is
    /// not negative. \a localDir ends with "/".
    void download(const QString& localDir, const QString& name, qint64 fromByte);
    /// Writes the body of \a name to \a out as it arrives, holding the transfer back
    /// while \a out has bytes queued. Asks from the first byte \a out has not written,
    /// proving the bytes it wrote last; throws a failure when the file does not continue
    /// them (replaced meanwhile) or when \a out cannot be written.
    void download(const QString& name, StdoutStream& out);
    /// Uploads \a localDir + \a name as \a name.
    void upload(const QString& localDir, const QString& name);
    void deleteFile(const QString& name);
    void clearFiles();
    /// Prints \a name's bytes to \a onBytes as the file grows, checking every
    /// \a intervalMs; \a ended is asked at the same pace, and once it says true, one last
    /// fetch brings the rest and the call returns. Throws the ClientError that ended the
    /// following.
    void follow(const QString& name, int intervalMs, const std::function<bool()>& ended,
                const std::function<void(const QByteArray&)>& onBytes);
    /// Brings \a localDir (ending with "/") up to the file area; the summary of the run.
    Srv::Cli::AreaMirror::Summary mirror(const QString& localDir);

private:
    /// After a request of the bound process found nothing (HTTP 404) under a guessed name:
    /// binds the name the service lists for the id, once; true when that is another name.
    bool adoptListedName();
    /// Runs \a step; after a 404 under a guessed name, once more under the listed name.
    template <typename Step>
    auto underListedName(const Step& step) -> decltype(step());

    Srv::Cmn::RemoteJobStatus watchJob(int milliseconds, const Srv::Cli::JobWatchOptions& options);
    void followOnce(const QString& name, int intervalMs, const std::function<bool()>& ended,
                    const std::function<void(const QByteArray&)>& onBytes);
    Srv::Cli::AreaMirror::Summary mirrorOnce(const QString& localDir);
    void downloadOnce(const QString& name, StdoutStream& out);

    const bool showProgress;
    bool nameGuessed = false;
    Srv::Cli::Service service;
    Srv::Cli::Process process;
};

} // namespace Srvctl

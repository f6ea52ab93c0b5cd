#pragma once

// The service as srvctl drives it, in either layout. Every operation is synchronous and
// throws Srv::Cli::ClientError on failure; the library's asynchronous file operations
// are driven with a local event loop until their callable has run.

#include <client/AreaMirror.h>
#include <client/BaseAddress.h>
#include <client/ClientError.h>
#include <client/JobWatchOptions.h>
#include <client/ProgramStatus.h>
#include <client/RemoteProcessConfiguration.h>
#include <client/RetryPolicy.h>
#include <common/FileInfo.h>
#include <common/RemoteJobStatus.h>

#include <QtCore/QByteArray>
#include <QtNetwork/QNetworkProxy>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtNetwork/QSslCertificate>

#include <functional>
#include <memory>
#include <optional>

class QNetworkReply;

namespace Srv {
namespace Cli {
class FileFollower;
}
} // namespace Srv

namespace Srvctl {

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
    virtual ~Session();

    /// A session for the process-oriented layout, or the single-process one.
    static std::unique_ptr<Session> create(const Connection& connection, bool singleLayout);

    /// False for the single-process layout, which has no process ids.
    virtual bool hasProcessIds() const = 0;
    /// Binds the process-bound operations to the process \a id / \a name (ignored in the
    /// single-process layout).
    virtual void bindProcess(const QString& id, const QString& name) = 0;

    virtual QString serviceVersion() = 0;
    /// Null when the request fails.
    virtual QString operatingSystem() = 0;
    virtual QMap<QString, QString> programsStatus() = 0;
    /// Every version of every program, in its parts; throws when the request fails.
    virtual QList<Srv::Cli::ProgramStatus> programStatusList() = 0;

    /// The process ids (process-oriented layout only).
    virtual QStringList processIds() = 0;
    /// Creates (or, in the single-process layout, sets up) a process and binds to it;
    /// returns its id (empty in the single-process layout).
    virtual QString createProcess(const QString& name, const Srv::Cli::RemoteProcessConfiguration& config) = 0;
    virtual Srv::Cli::RemoteProcessConfiguration processInfo() = 0;
    virtual void removeProcess() = 0;

    /// Never throws: a failed request gives (NotRunning, RequestFailed).
    virtual Srv::Cmn::RemoteJobStatus jobStatus() = 0;
    virtual void startJob() = 0;
    virtual void stopJob(bool force) = 0;
    /// The library's wait for the job's end (see ProcessControlClient::waitForJobEnd).
    virtual Srv::Cmn::RemoteJobStatus waitForJobEnd(int milliseconds, const Srv::Cli::JobWatchOptions& options) = 0;

    virtual QList<Srv::Cmn::FileInfo> fileList() = 0;
    /// Downloads \a name to \a localDir + \a name; appends from \a fromByte when it is
    /// not negative. \a localDir ends with "/".
    void download(const QString& localDir, const QString& name, qint64 fromByte);
    /// The body of \a name.
    QByteArray downloadToMemory(const QString& name);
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

protected:
    explicit Session(bool showProgress) : showProgress(showProgress) {}

    using Success = std::function<void(QNetworkReply&)>;
    using Error = std::function<void(const Srv::Cli::ClientError&)>;
    using Progress = std::function<void(qint64, qint64)>;

    virtual void startDownload(const QString& localDir, const QString& name, qint64 fromByte, const Success& onSuccess,
                               const Error& onError, const Progress& onProgress) = 0;
    virtual void startDownloadNoWrite(const QString& name, const Success& onSuccess, const Error& onError,
                                      const Progress& onProgress) = 0;
    virtual void startUpload(const QString& localDir, const QString& name, const Success& onSuccess,
                             const Error& onError, const Progress& onProgress) = 0;
    virtual void startDelete(const QString& name, const Success& onSuccess, const Error& onError) = 0;
    virtual void startClear(const Success& onSuccess, const Error& onError) = 0;
    virtual std::unique_ptr<Srv::Cli::FileFollower> makeFollower(const QString& name) = 0;
    virtual std::unique_ptr<Srv::Cli::AreaMirror> makeMirror(const QString& localDir) = 0;
    /// Cancels every request of the session's clients.
    virtual void cancelRequests() = 0;

private:
    const bool showProgress;
};

} // namespace Srvctl

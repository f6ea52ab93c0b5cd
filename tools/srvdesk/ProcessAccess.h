#pragma once

#include <client/Callbacks.h>
#include <client/ClientBase.h>
#include <client/FileFollower.h>
#include <client/JobWatcher.h>
#include <client/RequestHandle.h>
#include <common/FileInfo.h>

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtNetwork/QNetworkProxy>
#include <QtNetwork/QSslCertificate>

#include <functional>

namespace Srvdesk {

/// Called with the entries of a file-area listing.
using Srv::Cli::FileListCallback;

/// One hosted process as the window sees it, in either layout of the service: its file
/// area, its job and a watcher on that job. Every operation is asynchronous and returns
/// the handle of its request; exactly one of its callables runs later.
class ProcessAccess : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    /// A short name for titles and the log ("p3-run1", "the service's process").
    virtual QString title() const = 0;

    /// Lists the file area.
    virtual Srv::Cli::RequestHandle listFiles(const FileListCallback& onFiles, const Srv::Cli::ErrorCallback& onError) = 0;
    /// Uploads \a localDir + \a name as the remote file \a name.
    virtual Srv::Cli::RequestHandle upload(const QString& localDir, const QString& name,
                                           const Srv::Cli::DoneCallback& onDone, const Srv::Cli::ErrorCallback& onError,
                                           const Srv::Cli::ProgressCallback& onProgress) = 0;
    /// Downloads the remote file \a name to \a localDir + \a name.
    virtual Srv::Cli::RequestHandle download(const QString& localDir, const QString& name,
                                             const Srv::Cli::DoneCallback& onDone, const Srv::Cli::ErrorCallback& onError,
                                             const Srv::Cli::ProgressCallback& onProgress) = 0;
    virtual Srv::Cli::RequestHandle deleteFile(const QString& name, const Srv::Cli::DoneCallback& onDone,
                                               const Srv::Cli::ErrorCallback& onError) = 0;
    virtual Srv::Cli::RequestHandle clearFiles(const Srv::Cli::DoneCallback& onDone,
                                               const Srv::Cli::ErrorCallback& onError) = 0;

    virtual Srv::Cli::RequestHandle startJob(const Srv::Cli::DoneCallback& onStarted,
                                             const Srv::Cli::ErrorCallback& onError) = 0;
    virtual Srv::Cli::RequestHandle stopJob(bool force, const Srv::Cli::DoneCallback& onStopped,
                                            const Srv::Cli::ErrorCallback& onError) = 0;
    virtual Srv::Cli::RequestHandle jobStatus(const Srv::Cli::JobStatusCallback& onStatus,
                                              const Srv::Cli::ErrorCallback& onError) = 0;
    /// The watcher on this process's job, owned by this object.
    virtual Srv::Cli::JobWatcher& watcher() = 0;
    /// Follows the job's "stdout.txt" while the job runs.
    virtual Srv::Cli::FileFollower& output() = 0;

    /// Aborts every request of every client of this process; their error callables run now.
    virtual void cancelAll() = 0;
};

} // namespace Srvdesk

namespace Srv {
namespace Cli {
struct BaseAddress;
}
}

namespace Srvdesk {

/// Who talks to the service: the user and the MD5 hex digest of the password. The
/// password itself is dropped as soon as the digest is made.
struct Credentials
{
    QString user;
    QByteArray passwordHash;

    static Credentials fromPassword(const QString& user, const QString& password);
};

/// How every client of a service connects, besides the credentials: the proxy and the
/// TLS trust.
struct ClientSettings
{
    QNetworkProxy proxy{QNetworkProxy::DefaultProxy}; ///< DefaultProxy: the environment's
    QList<QSslCertificate> authorities;               ///< trusted beside the system's
    QList<QByteArray> pinnedKeys;                     ///< SHA-256 digests of accepted keys

    void applyTo(Srv::Cli::ClientBase& client) const;
};

/// The process \a processId / \a processName of the process-oriented layout.
ProcessAccess* makeHostedProcess(const Srv::Cli::BaseAddress& address, const QString& processId,
                                 const QString& processName, const Credentials& credentials,
                                 const ClientSettings& settings, QObject* parent);
/// The one process of the single-process layout.
ProcessAccess* makeSingleProcess(const Srv::Cli::BaseAddress& address, const Credentials& credentials,
                                 const ClientSettings& settings, QObject* parent);

} // namespace Srvdesk

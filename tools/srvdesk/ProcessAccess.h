#pragma once

#include <client/Callbacks.h>
#include <client/ClientBase.h>
#include <client/FileFollower.h>
#include <client/JobState.h>
#include <client/Operation.h>
#include <client/Process.h>
#include <common/FileInfo.h>

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtNetwork/QNetworkProxy>
#include <QtNetwork/QSslCertificate>

#include <functional>

namespace Srv {
namespace Cli {
class Service;
}
} // namespace Srv

namespace Srvdesk {

/// One request of the window: abort() ends it alone (its error callable follows);
/// harmless once it has ended.
class Request
{
public:
    Request() = default;
    explicit Request(Srv::Cli::Operation* operation) : operation(operation) {}
    void abort() const
    {
        if (operation)
            operation->abort();
    }
    bool isActive() const { return operation && operation->isRunning(); }

private:
    QPointer<Srv::Cli::Operation> operation;
};

/// Hands the end of \a operation to the callables (either may be empty), exactly one of
/// them, and lets the operation go; \a requests keeps it for cancelAll().
class Requests
{
public:
    template <typename T>
    struct ValueCallback
    {
        using type = std::function<void(const T&)>;
    };
    template <typename T>
    Request track(Srv::Cli::ValueOperation<T>* operation, const typename ValueCallback<T>::type& onValue,
                  const Srv::Cli::ErrorCallback& onError)
    {
        QObject::connect(operation, &Srv::Cli::Operation::finished, operation, [operation, onValue] {
            if (onValue)
                onValue(operation->value());
        });
        return track(static_cast<Srv::Cli::Operation*>(operation), Srv::Cli::DoneCallback(), onError);
    }
    Request track(Srv::Cli::Operation* operation, const Srv::Cli::DoneCallback& onDone,
                  const Srv::Cli::ErrorCallback& onError);
    /// Aborts every request still running; their error callables run now.
    void abortAll();

private:
    QList<QPointer<Srv::Cli::Operation>> running;
};

/// One hosted process as the window sees it, in either layout of the service: its file
/// area and its job's state. Every operation is asynchronous and returns its request;
/// exactly one of its callables runs later.
class ProcessAccess : public QObject
{
    Q_OBJECT

public:
    ProcessAccess(const Srv::Cli::Process& process, const QString& title, QObject* parent);
    ~ProcessAccess() override;

    /// A short name for titles and the log ("p3-run1", "the service's process").
    QString title() const { return name; }
    Request deleteFile(const QString& name, const Srv::Cli::DoneCallback& onDone, const Srv::Cli::ErrorCallback& onError);
    Request clearFiles(const Srv::Cli::DoneCallback& onDone, const Srv::Cli::ErrorCallback& onError);
    Request jobStatus(const Srv::Cli::JobStatusCallback& onStatus, const Srv::Cli::ErrorCallback& onError);
    /// This process's job: its status, watch, start and stop; owned by this object.
    Srv::Cli::JobState& job() { return jobState; }
    /// Follows the job's "stdout.txt" while the job runs.
    Srv::Cli::FileFollower& output() { return outputFollower; }
    /// Aborts every request of this process; their error callables run now.
    void cancelAll();

private:
    Srv::Cli::Process process;
    QString name;
    Requests requests;
    Srv::Cli::JobState jobState;
    Srv::Cli::FileFollower outputFollower;
};

/// Who talks to the service: the user and the MD5 hex digest of the password. The
/// password itself is dropped as soon as the digest is made.
struct Credentials
{
    QString user;
    QByteArray passwordHash;

    static Credentials fromPassword(const QString& user, const QString& password);
};

/// How the service is reached, besides the credentials: the proxy and the TLS trust.
struct ClientSettings
{
    QNetworkProxy proxy{QNetworkProxy::DefaultProxy}; ///< DefaultProxy: the environment's
    QList<QSslCertificate> authorities;               ///< trusted beside the system's
    QList<QByteArray> pinnedKeys;                     ///< SHA-256 digests of accepted keys

    void applyTo(Srv::Cli::Service& service) const;
};

} // namespace Srvdesk

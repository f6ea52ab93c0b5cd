#pragma once

#include <client/Callbacks.h>
#include <client/ClientBase.h>
#include <client/ClientError.h>
#include <client/JobWatchOptions.h>
#include <client/RequestHandle.h>
#include <client/SrvClientExport.h>
#include <common/RemoteJobStatus.h>

#include <QtCore/QMetaType>
#include <QtCore/QObject>

#include <functional>
#include <memory>

namespace Srv {
namespace Cli {

class ClientV2;
class Job;
class ProcessControlClient;

namespace Detail {
class JobWatch;
}

/// Watches the job of a ProcessControlClient, a ClientV2 or a Service's Job with
/// asynchronous status queries on a timer, and reports by signals; nothing blocks.
///
/// After start() the watcher asks at once and then every options().interval ms, never
/// with two queries in flight. It emits statusChanged() whenever an answer differs from
/// the one before (the first answer included) and ends with exactly one of jobEnded(),
/// deadlineReached() and serviceUnreachable(), or silently on stop() or when its client is
/// destroyed. A job that was just started may still read "NotRunning" for a moment, so
/// the end is reported only once the job has been seen running, or once
/// options().startGrace has passed without that.
///
/// The watcher holds its client by QPointer: it never calls into a destroyed client, and
/// stops when the client goes. cancelAllRequests() on the client aborts the query in
/// flight; the watcher then asks again at the next tick, without counting it as a failure.
/// It lives on its client's thread (\ref client_rules).
/// \code
/// auto* watcher = new Srv::Cli::JobWatcher(jobClient, this);
/// connect(watcher, &Srv::Cli::JobWatcher::statusChanged, this, &Window::showStatus);
/// connect(watcher, &Srv::Cli::JobWatcher::jobEnded, this, [this](const Srv::Cmn::RemoteJobStatus& last) {
///     if (last.errorStatus == Srv::Cmn::RemoteJobStatus::NoError)
///         fetchResults();
///     else
///         showError(last.errorStatusText);
/// });
/// connect(watcher, &Srv::Cli::JobWatcher::serviceUnreachable, this,
///         [this](const Srv::Cli::ClientError& error) { showError(error.toString()); });
/// jobClient->startJobAsync([watcher] { watcher->start(); }, onError);
/// \endcode
class SRV_CLIENT_EXPORT JobWatcher : public QObject
{
    Q_OBJECT

public:
    /// Watches the job of a process of the process-oriented layout (its job resource
    /// ".../processes/<id>-<name>/job/").
    /// \param client the client whose job is watched; held by QPointer, not owned
    /// \param parent the watcher's QObject parent
    explicit JobWatcher(ProcessControlClient* client, QObject* parent = nullptr);
    /// Watches the job of the single-process layout (the service root).
    /// \param client the client whose job is watched; held by QPointer, not owned
    /// \param parent the watcher's QObject parent
    explicit JobWatcher(ClientV2* client, QObject* parent = nullptr);
    /// Watches \a job, the job of a process of a Service in either layout, through the
    /// Service's requests; the watch ends without a report once the Service is gone, as
    /// when a client is destroyed.
    /// \param job the job to watch
    /// \param parent the watcher's QObject parent
    explicit JobWatcher(const Job& job, QObject* parent = nullptr);
    /// Aborts the query in flight; emits nothing.
    ~JobWatcher() override;

    /// Takes effect at the next start().
    /// \param options interval, start grace, failure limit and useTempAnaState
    void setOptions(const JobWatchOptions& options);
    /// \return the options the next start() uses
    JobWatchOptions options() const;
    /// Looked at between queries: a query in flight at the deadline still gives its
    /// answer. Takes effect at the next start().
    /// \param milliseconds the watch ends with deadlineReached() once they have passed
    ///        after start(); negative (the default, -1): no deadline
    void setDeadline(int milliseconds);
    /// \return the deadline in milliseconds after start(); negative: none
    int deadline() const;

    /// \return true from start() until the watch ends
    bool isActive() const;
    /// \return true once a query of the current or last watch has answered
    bool hasStatus() const;
    /// \return the last status the service reported; (NotRunning, RequestFailed) before
    ///         any
    Srv::Cmn::RemoteJobStatus lastStatus() const;

public Q_SLOTS:
    /// Starts watching (again): the grace and the deadline count from now, the first
    /// query goes out at once. A watch still active is stopped first. Does nothing when
    /// the client is gone.
    void start();
    /// Stops watching and aborts the query in flight; emits nothing.
    void stop();

Q_SIGNALS:
    /// A status query answered with a status other than the one before (always for the
    /// first answer of a watch).
    /// \param status the new answer
    void statusChanged(const Srv::Cmn::RemoteJobStatus& status);
    /// The job no longer runs. The watch has ended.
    /// \param lastStatus how it ended: errorStatus NoError, or JobError with the
    ///        service's text in errorStatusText
    void jobEnded(const Srv::Cmn::RemoteJobStatus& lastStatus);
    /// The deadline passed while the job still ran (or had not yet been seen running).
    /// The watch has ended.
    /// \param lastStatus the last answer; (NotRunning, RequestFailed) if none came
    void deadlineReached(const Srv::Cmn::RemoteJobStatus& lastStatus);
    /// A status query failed. The next tick asks again unless the failure limit is
    /// reached.
    /// \param error the failure
    /// \param failuresInARow the failures in a row, this one included
    void queryFailed(const Srv::Cli::ClientError& error, int failuresInARow);
    /// A status query answered after one or more in a row had failed (queryFailed()),
    /// whether or not its status differs; emitted before statusChanged() for an answer
    /// that does.
    /// \param status the answer
    void recovered(const Srv::Cmn::RemoteJobStatus& status);
    /// options().failureLimit queries in a row failed. The watch has ended.
    /// \param lastError the last failure
    void serviceUnreachable(const Srv::Cli::ClientError& lastError);

private:
    /// Sends one status query; returns what aborts it.
    using StatusQuery =
        std::function<std::function<void()>(bool, const JobStatusCallback&, const ErrorCallback&)>;
    /// Connects a callable, bound to a context, to the cancellation of what is watched.
    using CancelHook = std::function<void(QObject* context, std::function<void()> onCancel)>;
    void watchWith(QObject* watched, const CancelHook& cancelHook, StatusQuery query);

    std::unique_ptr<Detail::JobWatch> watch; ///< null when constructed without a client
    JobWatchOptions watchOptions;
    int deadlineMs = -1;
};

} // namespace Cli
} // namespace Srv

Q_DECLARE_METATYPE(Srv::Cmn::RemoteJobStatus)

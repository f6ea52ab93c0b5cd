#pragma once

#include <client/Callbacks.h>
#include <client/ClientProcessBase.h>
#include <client/JobWatchOptions.h>
#include <client/RequestHandle.h>
#include <common/RemoteJobStatus.h>

namespace Srv {
namespace Cli {

/// Starts, stops and polls the job of one hosted process. All requests go to the job
/// resource ".../processes/<id>-<name>/job/", with high priority: a status query does not
/// wait behind the client's queued transfers.
///
/// The synchronous operations wait in a nested event loop. Their asynchronous twins
/// (suffix "Async") send the same requests and later run exactly one of their two
/// callables, as GeneralClient's do; JobWatcher watches the job by signals. Threads,
/// ownership and the exactly-once rule of the callables: \ref client_rules.
/// \code
/// Srv::Cli::ProcessControlClient job(address, processId, processName, user, password);
/// job.startJob();
/// const Srv::Cmn::RemoteJobStatus last = job.waitForJobEnd(60000);
/// if (last.runningStatus == Srv::Cmn::RemoteJobStatus::Running)
///     qWarning() << "still running after a minute";
/// \endcode
class SRV_CLIENT_EXPORT ProcessControlClient : public ClientProcessBase
{
    Q_OBJECT

public:
    /// Default address, no credentials, no transfer timeout, empty process id and name.
    ProcessControlClient();
    /// Bound to one process; password stored as its MD5 hex digest; transfer timeout
    /// 30000 ms.
    /// \param address where the service lives
    /// \param processId the process's id, as the service gave it
    /// \param processName the name the process was created with
    /// \param user user name sent with every request; empty: no credentials
    /// \param password the password, stored only as its digest
    ProcessControlClient(const BaseAddress& address, const QString& processId, const QString& processName,
                         const QString& user, const QString& password);
    /// The same with the password digest stored as given.
    /// \param address where the service lives
    /// \param processId the process's id, as the service gave it
    /// \param processName the name the process was created with
    /// \param user user name sent with every request; empty: no credentials
    /// \param passwordHash the lowercase hex MD5 digest of the password
    ProcessControlClient(const BaseAddress& address, const QString& processId, const QString& processName,
                         const QString& user, const QByteArray& passwordHash);
    /// The same as the QString overload: \a password is the password's text in UTF-8, so that
    /// a string literal means the plain-text password.
    /// \param address where the service lives
    /// \param processId the process's id, as the service gave it
    /// \param processName the name the process was created with
    /// \param user user name sent with every request; empty: no credentials
    /// \param password the password in UTF-8, stored only as its digest
    ProcessControlClient(const BaseAddress& address, const QString& processId, const QString& processName,
                         const QString& user, const char* password);
    /// Aborts every request in flight.
    ~ProcessControlClient() override;

    /// Copies address, credentials, TLS settings, process id and name; the transfer timeout becomes 30000 ms.
    /// \param other the client to take them from
    /// \return this client
    ProcessControlClient& operator=(const ProcessControlClient& other);

    /// GET on the job resource. Never throws ClientError.
    /// \param useTempAnaState adds the query useTempAnaState=yes
    /// \return the status from the reply's "runningStatus", "errorStatus" and "ProcState"
    ///         (missing or mistyped values read as "NotRunning", "NoError" and an empty
    ///         object); without a process id nothing is sent and the status is
    ///         (NotRunning, NoError); a failed request, or a reply whose body is not empty
    ///         and no JSON object, gives (NotRunning, RequestFailed)
    Srv::Cmn::RemoteJobStatus getJobStatus(bool useTempAnaState);
    /// POST on the job resource with an empty body and Content-Type application/json.
    /// Throws ClientError when the request fails.
    void startJob();
    /// DELETE on the job resource. Throws ClientError when the request fails.
    /// \param force adds the query force=true
    void stopJob(bool force);
    /// One getJobStatus().
    /// \param useTempAnaState adds the query useTempAnaState=yes
    /// \return true when the job runs; false also when the request fails
    bool isRunning(bool useTempAnaState);
    /// Queries the status at once and then every min(50, \a milliseconds) ms until the job
    /// runs or \a milliseconds have passed. The pauses process all events.
    /// cancelAllRequests() aborts the query in flight but does not end the wait. Never
    /// throws ClientError.
    /// \param milliseconds how long to wait; a negative time counts as 0
    /// \param useTempAnaState adds the query useTempAnaState=yes
    /// \return the last answer; false at once, without touching the client again, if a
    ///         handler destroys the client meanwhile
    bool isRunning(int milliseconds, bool useTempAnaState);
    /// Waits until the job has ended, with the rules of JobWatcher: queries every
    /// options.interval ms (by default 1 s) and returns the first answer that is not
    /// "Running" once the job has been seen running or options.startGrace has passed. The
    /// wait processes all events. Never throws ClientError.
    /// \param milliseconds the limit, looked at between queries; negative: none
    /// \param options interval, start grace, failure limit and useTempAnaState
    /// \return the job's last status: the end, or the last answer when \a milliseconds
    ///         passed first; (NotRunning, RequestFailed) when options.failureLimit queries
    ///         in a row failed, or when cancelAllRequests() or the client's destruction
    ///         ended the wait (the client is not touched again then)
    Srv::Cmn::RemoteJobStatus waitForJobEnd(int milliseconds, const JobWatchOptions& options = JobWatchOptions());

    /// GET on the job resource, as getJobStatus().
    /// \param useTempAnaState adds the query useTempAnaState=yes
    /// \param onStatus gets the status; without a process id nothing is sent and it gets
    ///        (NotRunning, NoError) from the event loop (cancelAllRequests() before then
    ///        gives \a onError the cancellation instead)
    /// \param onError gets every failure (where getJobStatus() gives
    ///        (NotRunning, RequestFailed))
    /// \return the handle that aborts the request; without a process id it names no
    ///         request
    RequestHandle getJobStatusAsync(bool useTempAnaState, const JobStatusCallback& onStatus,
                                    const ErrorCallback& onError);
    /// POST on the job resource, as startJob().
    /// \param onStarted runs on success
    /// \param onError gets every failure
    /// \return the handle that aborts the request
    RequestHandle startJobAsync(const DoneCallback& onStarted, const ErrorCallback& onError);
    /// DELETE on the job resource, as stopJob().
    /// \param force adds the query force=true
    /// \param onStopped runs on success
    /// \param onError gets every failure
    /// \return the handle that aborts the request
    RequestHandle stopJobAsync(bool force, const DoneCallback& onStopped, const ErrorCallback& onError);

private:
    /// The process prefix followed by "job", and "/" when \a withTrailingSlash is set.
    QString getRemoteBase(bool withTrailingSlash) const override;
};

} // namespace Cli
} // namespace Srv

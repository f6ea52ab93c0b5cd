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
/// callables, as GeneralClient's do; JobWatcher watches the job by signals.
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
    /// Bound to \a processId / \a processName; password stored as its MD5 hex digest;
    /// transfer timeout 30000 ms.
    ProcessControlClient(const BaseAddress& address, const QString& processId, const QString& processName,
                         const QString& user, const QString& password);
    /// The same with the password digest stored as given.
    ProcessControlClient(const BaseAddress& address, const QString& processId, const QString& processName,
                         const QString& user, const QByteArray& passwordHash);
    /// Aborts every request in flight.
    ~ProcessControlClient() override;

    /// Copies address, credentials, process id and name; the transfer timeout becomes 30000 ms.
    ProcessControlClient& operator=(const ProcessControlClient& other);

    /// GET on the job resource, with the query useTempAnaState=yes when
    /// \a useTempAnaState is set. Returns the status from the reply's "runningStatus",
    /// "errorStatus" and "ProcState" (missing or mistyped values read as "NotRunning",
    /// "NoError" and an empty object). Never throws ClientError: without a process id it
    /// sends nothing and returns (NotRunning, NoError); a failed request, or a reply whose
    /// body is not empty and no JSON object, gives (NotRunning, RequestFailed).
    Srv::Cmn::RemoteJobStatus getJobStatus(bool useTempAnaState);
    /// POST on the job resource with an empty body and Content-Type application/json.
    /// Throws ClientError when the request fails.
    void startJob();
    /// DELETE on the job resource, with the query force=true when \a force is set.
    /// Throws ClientError when the request fails.
    void stopJob(bool force);
    /// One getJobStatus(): true when the job runs. A failed request gives false.
    bool isRunning(bool useTempAnaState);
    /// Queries the status at once and then every min(50, \a milliseconds) ms until the job
    /// runs or \a milliseconds have passed (a negative time counts as 0); returns the
    /// last answer. The pauses process all events. cancelAllRequests() aborts the query in
    /// flight but does not end the wait. Never throws ClientError. Returns false at once,
    /// without touching the client again, if a handler destroys the client meanwhile.
    bool isRunning(int milliseconds, bool useTempAnaState);
    /// Waits until the job has ended, with the rules of JobWatcher and \a options:
    /// queries every options.interval ms (by default 1 s) and returns the first answer
    /// that is not "Running" once the job has been seen running or options.startGrace has
    /// passed. Returns the last answer when \a milliseconds pass first (negative: no
    /// limit; looked at between queries). Returns (NotRunning, RequestFailed) when
    /// options.failureLimit queries in a row failed, or when cancelAllRequests() or the
    /// client's destruction ended the wait (the client is not touched again then). The
    /// wait processes all events. Never throws ClientError.
    Srv::Cmn::RemoteJobStatus waitForJobEnd(int milliseconds, const JobWatchOptions& options = JobWatchOptions());

    /// GET on the job resource, as getJobStatus(); \a onStatus gets the status, \a onError
    /// every failure (where getJobStatus() gives (NotRunning, RequestFailed)). Without a
    /// process id nothing is sent: \a onStatus gets (NotRunning, NoError) from the event
    /// loop (cancelAllRequests() before then gives \a onError the cancellation instead), and
    /// the handle names no request.
    RequestHandle getJobStatusAsync(bool useTempAnaState, const JobStatusCallback& onStatus,
                                    const ErrorCallback& onError);
    /// POST on the job resource, as startJob(); \a onStarted runs on success.
    RequestHandle startJobAsync(const DoneCallback& onStarted, const ErrorCallback& onError);
    /// DELETE on the job resource, as stopJob(); \a onStopped runs on success.
    RequestHandle stopJobAsync(bool force, const DoneCallback& onStopped, const ErrorCallback& onError);

private:
    /// The process prefix followed by "job", and "/" when \a withTrailingSlash is set.
    QString getRemoteBase(bool withTrailingSlash) const override;
};

} // namespace Cli
} // namespace Srv

#pragma once

#include <client/ClientProcessBase.h>
#include <common/RemoteJobStatus.h>

namespace Srv {
namespace Cli {

/// Starts, stops and polls the job of one hosted process. All requests go to the job
/// resource ".../processes/<id>-<name>/job/"; every operation is synchronous.
/// \code
/// Srv::Cli::ProcessControlClient job(address, processId, processName, user, password);
/// job.startJob();
/// if (!job.isRunning(5000, false))
///     qWarning() << "job did not start";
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

private:
    /// The process prefix followed by "job", and "/" when \a withTrailingSlash is set.
    QString getRemoteBase(bool withTrailingSlash) const override;
};

} // namespace Cli
} // namespace Srv

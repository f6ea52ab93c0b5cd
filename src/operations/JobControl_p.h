#pragma once

// Internal: job control on one job resource, shared by the clients of both layouts.
// Each takes the client whose machinery sends the request and the URL of the job
// resource; nothing here knows a layout.

#include <client/Callbacks.h>
#include <client/ClientBase.h>
#include <client/RequestHandle.h>
#include <common/RemoteJobStatus.h>

#include <QtCore/QByteArray>
#include <QtCore/QUrl>

namespace Srv {
namespace Cli {
namespace Detail {

/// The status in a job-status reply body, read leniently: "runningStatus" (default
/// "NotRunning"), "errorStatus" (default "NoError") and the "ProcState" object; an empty
/// body reads as those defaults. A body that is not a JSON object gives (NotRunning,
/// RequestFailed). Any input is accepted.
Srv::Cmn::RemoteJobStatus readJobStatus(const QByteArray& body);

/// GET \a jobUrl (with useTempAnaState=yes when asked). Never throws ClientError: a failed
/// request gives (NotRunning, RequestFailed). Safe when the client is destroyed during the
/// wait: it is not touched afterwards.
Srv::Cmn::RemoteJobStatus queryJobStatus(ClientBase& client, QUrl jobUrl, bool useTempAnaState);

/// POST an empty body with Content-Type application/json to \a jobUrl; throws ClientError.
void startJob(ClientBase& client, const QUrl& jobUrl);

/// DELETE \a jobUrl (with force=true when asked); throws ClientError.
void stopJob(ClientBase& client, QUrl jobUrl, bool force);

// Asynchronous twins: the same requests (high priority included); a failure, the one the
// synchronous status query swallows included, goes to \a onError.

RequestHandle queryJobStatusAsync(ClientBase& client, QUrl jobUrl, bool useTempAnaState,
                                  const JobStatusCallback& onStatus, const ErrorCallback& onError);
RequestHandle startJobAsync(ClientBase& client, const QUrl& jobUrl, const DoneCallback& onStarted,
                            const ErrorCallback& onError);
RequestHandle stopJobAsync(ClientBase& client, QUrl jobUrl, bool force, const DoneCallback& onStopped,
                           const ErrorCallback& onError);

} // namespace Detail
} // namespace Cli
} // namespace Srv

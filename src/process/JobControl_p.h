#pragma once

// Internal: job control on one job resource, shared by the clients of both layouts.
// Each takes the client whose machinery sends the request and the URL of the job
// resource; nothing here knows a layout.

#include <client/ClientBase.h>
#include <common/RemoteJobStatus.h>

#include <QtCore/QByteArray>
#include <QtCore/QUrl>

#include <functional>

namespace Srv {
namespace Cli {
namespace Detail {

/// The status in a job-status reply body, read leniently: "runningStatus" (default
/// "NotRunning"), "errorStatus" (default "NoError") and the "ProcState" object; an empty
/// body reads as those defaults. A body that is not a JSON object gives (NotRunning,
/// RequestFailed). Any input is accepted. Exported for the tests and fuzzers.
SRV_CLIENT_EXPORT Srv::Cmn::RemoteJobStatus readJobStatus(const QByteArray& body);

/// GET \a jobUrl (with useTempAnaState=yes when asked). Never throws ClientError: a failed
/// request gives (NotRunning, RequestFailed). Safe when the client is destroyed during the
/// wait: it is not touched afterwards.
Srv::Cmn::RemoteJobStatus queryJobStatus(ClientBase& client, QUrl jobUrl, bool useTempAnaState);

/// POST an empty body with Content-Type application/json to \a jobUrl; throws ClientError.
void startJob(ClientBase& client, const QUrl& jobUrl);

/// DELETE \a jobUrl (with force=true when asked); throws ClientError.
void stopJob(ClientBase& client, QUrl jobUrl, bool force);

/// Calls \a queryRunning until it returns true or \a milliseconds have passed (a negative
/// time counts as 0), pausing min(50, milliseconds) ms between calls in an event loop that
/// processes all events. The first call comes at once; cancellation of the client cuts a
/// pause short but does not end the wait. Stops without touching \a client if it is
/// destroyed meanwhile. Returns the last answer.
bool pollUntilRunning(ClientBase& client, int milliseconds, const std::function<bool()>& queryRunning);

} // namespace Detail
} // namespace Cli
} // namespace Srv

#pragma once

// Internal: the rules by which a job is watched until it ends, shared by JobWatcher (on
// the event loop, reporting by signals) and waitForJobEnd() (in one nested wait).
//
// Asynchronous status queries through the polling engine, one in flight at most. An
// answer that is not "Running" ends the watch once the job has been seen running or the
// start grace has passed. failureLimit failed queries in a row end it as unreachable; a
// query cut by cancelAllRequests() or the client's destruction is no failure (one aborted
// by the transfer timeout, which carries the same code, is). Aborted queries are judged
// from the event loop, where a destroyed client is seen as gone.

#include "frame/Poller_p.h"

#include <client/Callbacks.h>
#include <client/ClientBase.h>
#include <client/JobWatchOptions.h>
#include <client/RequestHandle.h>
#include <common/RemoteJobStatus.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QObject>

#include <functional>
#include <memory>

namespace Srv {
namespace Cli {
namespace Detail {

/// Starts one asynchronous status query of the watched client.
using StatusQuery =
    std::function<RequestHandle(bool useTempAnaState, const JobStatusCallback& onStatus, const ErrorCallback& onError)>;

/// Starts one status query; returns what aborts it (empty when none was sent).
using AbortableStatusQuery = std::function<std::function<void()>(
    bool useTempAnaState, const JobStatusCallback& onStatus, const ErrorCallback& onError)>;

class JobWatch
{
public:
    enum class End { JobEnded, DeadlinePassed, ServiceUnreachable, Cancelled, ClientGone };

    /// What the watch reports. Each may destroy the JobWatch.
    struct Reports
    {
        std::function<void(const Srv::Cmn::RemoteJobStatus& status)> statusChanged;
        std::function<void(const ClientError& error, int failuresInARow)> queryFailed;
        /// An answer after one or more failed queries in a row, before its statusChanged.
        std::function<void(const Srv::Cmn::RemoteJobStatus& status)> recovered;
        /// Once per watch, not after stop().
        std::function<void(End end)> ended;
    };

    JobWatch(ClientBase& client, StatusQuery query, Reports reports);
    /// Watches through \a watched, whose destruction ends the watch as ClientGone and
    /// whose cancellation (connected by \a cancelHook) is no failure.
    JobWatch(QObject& watched, const Poller::CancelHook& cancelHook, AbortableStatusQuery query, Reports reports);
    ~JobWatch();
    JobWatch(const JobWatch&) = delete;
    JobWatch& operator=(const JobWatch&) = delete;

    /// Starts a watch on the event loop; \a deadline negative for none. By default a
    /// cancellation aborts the query in flight and the watch goes on.
    void start(const JobWatchOptions& options, int deadline, Poller::OnCancel onCancel = Poller::OnCancel::Ignored);
    /// Watches in one nested event loop (processing \a flags) until the watch ends.
    End run(const JobWatchOptions& options, int deadline, Poller::OnCancel onCancel,
            QEventLoop::ProcessEventsFlags flags);
    /// Ends the watch without a report; aborts the query in flight.
    void stop();

    bool isActive() const { return poller.isPolling(); }
    bool hasStatus() const { return answered; }
    /// The last answer; (NotRunning, RequestFailed) before any.
    Srv::Cmn::RemoteJobStatus lastStatus() const;
    ClientError lastError() const { return lastFailure; }

private:
    void prepare(const JobWatchOptions& options, int deadline, Poller::OnCancel onCancel);
    void query();
    void received(unsigned queryNumber, const Srv::Cmn::RemoteJobStatus& status);
    void failed(unsigned queryNumber, const ClientError& error);
    void countFailure(unsigned queryNumber, const ClientError& error);
    void finished(Poller::Outcome outcome);
    void dropQueryInFlight();

    AbortableStatusQuery statusQuery;
    Reports reports;
    Poller poller;
    QObject context; ///< for the work done from the event loop
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);

    JobWatchOptions options;
    QElapsedTimer sinceStart;
    std::function<void()> abortInFlight;
    unsigned currentQuery = 0;
    bool answered = false;
    bool seenRunning = false;
    bool cancelledDuringQuery = false;
    int failuresInARow = 0;
    End endReason = End::JobEnded;
    Srv::Cmn::RemoteJobStatus last;
    ClientError lastFailure;
};

/// waitForJobEnd() of both layouts: watches with \a options in one nested wait that
/// processes all events. Returns the last answer when the job has ended or \a milliseconds
/// (negative: no limit) have passed; (NotRunning, RequestFailed) when no query answered,
/// the service became unreachable, or the wait was cancelled by cancelAllRequests() or the
/// client's destruction (the client is not touched again then).
Srv::Cmn::RemoteJobStatus waitForJobEnd(ClientBase& client, StatusQuery query, int milliseconds,
                                        const JobWatchOptions& options);

} // namespace Detail
} // namespace Cli
} // namespace Srv

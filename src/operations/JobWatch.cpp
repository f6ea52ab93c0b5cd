/*
 * Follows one remote job through repeated asynchronous status queries until it ends, fails too
 * often, runs out of time, is cancelled or loses its client. The poller calls query(), whose reply
 * lands in received() or failed(); these hand a verdict back through poller.answer(), and the
 * poller's end arrives in finished(), which sends the closing report. Queries are numbered, so a
 * reply that outlives its query or watch is dropped. Since a report may destroy the watch, code
 * that continues after one first checks a shared alive flag.
 */
#include "operations/JobWatch_p.h"

#include <QtCore/QTimer>

#include <algorithm>
#include <utility>

namespace Srv {
namespace Cli {
namespace Detail {

using Srv::Cmn::RemoteJobStatus;

namespace {

RemoteJobStatus noAnswer()
{
    return RemoteJobStatus(RemoteJobStatus::NotRunning, RemoteJobStatus::RequestFailed);
}

} // namespace

JobWatch::JobWatch(ClientBase& client, StatusQuery query, Reports reports)
    : JobWatch(client, cancelHookOf(client),
               [query](bool useTempAnaState, const JobStatusCallback& onStatus,
                       const ErrorCallback& onError) -> std::function<void()> {
                   const RequestHandle sent = query(useTempAnaState, onStatus, onError);
                   return [sent] { sent.abort(); };
               },
               std::move(reports))
{
}

// The poller gets its own use of the hook; the second one below only records that a cancellation
// happened, which failed() needs to tell it from a timeout.
JobWatch::JobWatch(QObject& watched, const Poller::CancelHook& cancelHook, AbortableStatusQuery query,
                   Reports reports)
    : statusQuery(std::move(query)), reports(std::move(reports)),
      poller(watched, cancelHook, [this] { this->query(); })
{
    poller.setOnEnd([this](Poller::Outcome outcome) { finished(outcome); });
    cancelHook(&context, [this] { cancelledDuringQuery = true; });
}

// The flag is cleared before stop(), so an abort that calls back at once finds the watch already
// closed; the query callbacks hold their own reference to the flag and can read it after the
// object is gone.
JobWatch::~JobWatch()
{
    *alive = false;
    stop();
}

void JobWatch::prepare(const JobWatchOptions& watchOptions, int deadline, Poller::OnCancel onCancel)
{
    // An earlier watch is dropped before its state is overwritten, so a JobWatch can be started
    // again at any time.
    stop();
    options = watchOptions;
    // A limit of 0 or less becomes 1: the first failure then ends the watch.
    options.failureLimit = std::max(1, options.failureLimit);
    answered = false;
    seenRunning = false;
    failuresInARow = 0;
    endReason = End::JobEnded;
    last = noAnswer();
    lastFailure = ClientError();
    poller.setInterval(options.interval);
    poller.setDeadline(deadline);
    poller.setOnCancel(onCancel);
    sinceStart.start();
}

void JobWatch::start(const JobWatchOptions& watchOptions, int deadline, Poller::OnCancel onCancel)
{
    prepare(watchOptions, deadline, onCancel);
    poller.start();
}

JobWatch::End JobWatch::run(const JobWatchOptions& watchOptions, int deadline, Poller::OnCancel onCancel,
                            QEventLoop::ProcessEventsFlags flags)
{
    prepare(watchOptions, deadline, onCancel);
    // endReason has meaning only for Done, where it separates an ended job from an unreachable
    // service; the other outcomes map directly.
    const Poller::Outcome outcome = poller.run(flags);
    return outcome == Poller::Outcome::Done ? endReason
         : outcome == Poller::Outcome::DeadlinePassed ? End::DeadlinePassed
         : outcome == Poller::Outcome::ClientGone ? End::ClientGone
                                                  : End::Cancelled;
}

void JobWatch::stop()
{
    poller.stop();
    dropQueryInFlight();
}

// The answered check also covers a watch that was never prepared, where last is still
// default-constructed.
RemoteJobStatus JobWatch::lastStatus() const
{
    return answered ? last : noAnswer();
}

void JobWatch::dropQueryInFlight()
{
    // Answers of an earlier query are ignored from here on.
    ++currentQuery;
    // Emptied before the call, and after the number has moved on, so an abort that reports its
    // error synchronously is ignored and cannot abort twice.
    const std::function<void()> abort = std::exchange(abortInFlight, nullptr);
    if (abort)
        abort();
}

void JobWatch::query()
{
    const unsigned number = ++currentQuery;
    // Reset for each query, so a cancellation seen during an earlier one cannot excuse a later
    // failure.
    cancelledDuringQuery = false;
    const std::shared_ptr<bool> watchAlive = alive;
    abortInFlight = statusQuery(
        options.useTempAnaState,
        [this, watchAlive, number](const RemoteJobStatus& status) {
            if (*watchAlive)
                received(number, status);
        },
        [this, watchAlive, number](const ClientError& error) {
            if (*watchAlive)
                failed(number, error);
        });
}

void JobWatch::received(unsigned queryNumber, const RemoteJobStatus& status)
{
    if (queryNumber != currentQuery || !poller.isPolling())
        return;
    abortInFlight = nullptr;
    const bool recovering = std::exchange(failuresInARow, 0) > 0;
    // The first answer counts as a change even when it equals the placeholder in last.
    const bool changed = !answered || status != last;
    answered = true;
    last = status;
    if (status.runningStatus == RemoteJobStatus::Running)
        seenRunning = true;
    // With a startGrace of 5000, NotRunning after 2000 ms keeps the watch going if the job was
    // never seen running, while the same answer after 6000 ms ends it. Once Running has been seen,
    // the next other status ends it at once.
    const bool ended = status.runningStatus != RemoteJobStatus::Running &&
                       (seenRunning || sinceStart.elapsed() >= options.startGrace);
    const std::shared_ptr<bool> watchAlive = alive;
    if (recovering && reports.recovered) {
        reports.recovered(status);
        // The report may have destroyed, stopped or restarted the watch; the local copy of the
        // flag is tested first because members can only be read while the object lives.
        if (!*watchAlive || queryNumber != currentQuery || !poller.isPolling())
            return;
    }
    if (changed && reports.statusChanged) {
        reports.statusChanged(status);
        if (!*watchAlive || queryNumber != currentQuery || !poller.isPolling())
            return;
    }
    // Set before answer(), because finished() reads it when the poller ends as Done.
    if (ended)
        endReason = End::JobEnded;
    poller.answer(ended);
}

void JobWatch::failed(unsigned queryNumber, const ClientError& error)
{
    if (queryNumber != currentQuery || !poller.isPolling())
        return;
    abortInFlight = nullptr;
    if (error.error() == QNetworkReply::OperationCanceledError) {
        // Perhaps from inside the client's destructor, perhaps before the client has
        // announced its cancellation: judged once the event loop has seen both through.
        QTimer::singleShot(0, &context, [this, queryNumber, error] {
            if (queryNumber != currentQuery || !poller.isPolling())
                return;
            // A cancelled query keeps the polling going and leaves failuresInARow as it was; a
            // timed-out one is counted.
            if (cancelledDuringQuery)
                poller.answer(false);
            else
                countFailure(queryNumber, error);
        });
        return;
    }
    countFailure(queryNumber, error);
}

void JobWatch::countFailure(unsigned queryNumber, const ClientError& error)
{
    ++failuresInARow;
    lastFailure = error;
    const std::shared_ptr<bool> watchAlive = alive;
    if (reports.queryFailed) {
        reports.queryFailed(error, failuresInARow);
        if (!*watchAlive || queryNumber != currentQuery || !poller.isPolling())
            return;
    }
    // With a failureLimit of 3, the third failure in a row ends the watch; an answer in between
    // sets the count back to 0.
    const bool unreachable = failuresInARow >= options.failureLimit;
    if (unreachable)
        endReason = End::ServiceUnreachable;
    poller.answer(unreachable);
}

void JobWatch::finished(Poller::Outcome outcome)
{
    // Done before the report, as reports.ended may destroy the watch and nothing may touch it
    // afterwards.
    dropQueryInFlight();
    if (!reports.ended)
        return;
    switch (outcome) {
    case Poller::Outcome::Done:
        reports.ended(endReason);
        break;
    case Poller::Outcome::DeadlinePassed:
        reports.ended(End::DeadlinePassed);
        break;
    case Poller::Outcome::ClientGone:
        reports.ended(End::ClientGone);
        break;
    case Poller::Outcome::Cancelled:
    case Poller::Outcome::Polling:
        reports.ended(End::Cancelled);
        break;
    }
}

RemoteJobStatus waitForJobEnd(ClientBase& client, StatusQuery query, int milliseconds, const JobWatchOptions& options)
{
    JobWatch watch(client, std::move(query), JobWatch::Reports());
    const JobWatch::End end = watch.run(options, milliseconds, Poller::OnCancel::Stops, QEventLoop::AllEvents);
    // For a cancelled wait, a lost client or an unreachable service, even answers received earlier
    // are discarded in favour of the failure status.
    if (end == JobWatch::End::JobEnded || end == JobWatch::End::DeadlinePassed)
        return watch.lastStatus();
    return noAnswer();
}

} // namespace Detail
} // namespace Cli
} // namespace Srv

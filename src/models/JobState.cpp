/*
 * Follows the job of one process and exposes its status, error text and watching state as
 * properties with change signals. watch() creates a JobWatcher for the current target, whose
 * answers arrive in answered() and whose failures only set the error text. startJob() starts the
 * job and begins watching once the start is accepted. Changing the service, process id or name
 * ends the watch and clears the status. A generation counter ties the answer to a start request to
 * the state in which it was sent.
 */
#include <client/JobState.h>

#include <client/Job.h>
#include <client/JobWatcher.h>
#include <client/Process.h>

#include <QtCore/QPointer>

#include <limits>

namespace Srv {
namespace Cli {
namespace Detail {

struct JobStatePrivate
{
    Job job() const { return service ? service->process(processId, processName).job() : Job(); }

    QPointer<Service> service;
    // Kept so that the link to a replaced service can be cut; otherwise its later destruction
    // would stop the watch on the new one.
    QMetaObject::Connection serviceGone;
    QString processId;
    QString processName;
    int pollInterval = 500;
    int startGrace = 3000;
    bool watching = false;
    // Tells "no answer yet" from a status that happens to equal the default, so the first answer
    // is always signalled.
    bool hasStatus = false;
    Srv::Cmn::RemoteJobStatus status;
    QString errorText;
    /// Watches the job of the current target; made by the first watch() after a change.
    std::unique_ptr<JobWatcher> watcher;
    /// Counts the starts and the ends of watches: an answer to startJob() for a watch
    /// that has ended since is dropped.
    quint64 generation = 0;
};

} // namespace Detail

JobState::JobState(QObject* parent) : QObject(parent), d(std::make_unique<Detail::JobStatePrivate>()) {}

JobState::~JobState() = default;

Service* JobState::service() const { return d->service; }

// The new service is stored before targetChanged(), and serviceChanged() comes last, when the old
// status is already cleared.
void JobState::setService(Service* service)
{
    if (d->service == service)
        return;
    disconnect(d->serviceGone);
    d->service = service;
    // The watcher ends without a report once its Service is gone: so does the watch.
    if (service)
        d->serviceGone = connect(service, &QObject::destroyed, this, &JobState::stopWatching);
    targetChanged();
    Q_EMIT serviceChanged();
}

QString JobState::processId() const { return d->processId; }

void JobState::setProcessId(const QString& id)
{
    if (d->processId == id)
        return;
    d->processId = id;
    targetChanged();
    Q_EMIT processChanged();
}

QString JobState::processName() const { return d->processName; }

void JobState::setProcessName(const QString& name)
{
    if (d->processName == name)
        return;
    d->processName = name;
    targetChanged();
    Q_EMIT processChanged();
}

int JobState::pollInterval() const { return d->pollInterval; }

// Raises values below 10 to 10, so 5 is stored as 10. A running watch keeps its old interval,
// since options are handed over in watch().
void JobState::setPollInterval(int milliseconds)
{
    milliseconds = qMax(10, milliseconds);
    if (milliseconds == d->pollInterval)
        return;
    d->pollInterval = milliseconds;
    Q_EMIT pollIntervalChanged();
}

int JobState::startGrace() const { return d->startGrace; }

void JobState::setStartGrace(int milliseconds)
{
    if (milliseconds == d->startGrace)
        return;
    d->startGrace = milliseconds;
    Q_EMIT startGraceChanged();
}

bool JobState::isWatching() const { return d->watching; }

bool JobState::isRunning() const { return d->status.runningStatus == Srv::Cmn::RemoteJobStatus::Running; }

QString JobState::runningStatus() const { return d->status.runningStatusText; }

QString JobState::errorStatus() const { return d->status.errorStatusText; }

QString JobState::errorText() const { return d->errorText; }

Srv::Cmn::RemoteJobStatus JobState::status() const { return d->status; }

// Starts or restarts the watch with the current interval and grace. The watcher is reused until
// the target changes, and its signals are connected only when it is made, so repeated calls do not
// report twice.
void JobState::watch()
{
    if (!d->service)
        return;
    ++d->generation;
    if (!d->watcher) {
        d->watcher = std::make_unique<JobWatcher>(d->job());
        JobWatcher* watcher = d->watcher.get();
        connect(watcher, &JobWatcher::statusChanged, this, &JobState::answered);
        // An answer after a failed query clears the failure's text even when the status is unchanged.
        connect(watcher, &JobWatcher::recovered, this, &JobState::answered);
        connect(watcher, &JobWatcher::jobEnded, this, [this] {
            // Cleared before jobEnded() so that a slot may call watch() again without its new
            // state being overwritten.
            setWatching(false);
            Q_EMIT jobEnded();
        });
        connect(watcher, &JobWatcher::queryFailed, this, [this](const ClientError& error) {
            setErrorText(error.errorString());
            Q_EMIT failed(error);
        });
    }
    JobWatchOptions options;
    options.interval = d->pollInterval;
    options.startGrace = d->startGrace;
    // Failed queries never end the watch: each is reported, the next goes out an interval later.
    options.failureLimit = std::numeric_limits<int>::max();
    d->watcher->setOptions(options);
    d->watcher->start();
    setWatching(true);
}

// The count goes up even when nothing is being watched, so that a start still awaiting its answer
// does not begin a watch later.
void JobState::stopWatching()
{
    ++d->generation;
    if (d->watcher)
        d->watcher->stop();
    setWatching(false);
}

// The answer counts only if no other start, watch or stop came in between. If this call raises the
// count to 5 and stopWatching() makes it 6, the answer still carries 5 and is ignored; the job
// itself may have started all the same.
void JobState::startJob()
{
    if (!d->service)
        return;
    const quint64 generation = ++d->generation;
    d->job().start()->then(
        this,
        [this, generation] {
            if (generation == d->generation) {
                setErrorText(QString());
                // Comes before startAccepted(), so slots of that signal find the watch already
                // running.
                watch();
                Q_EMIT startAccepted();
            }
        },
        [this, generation](const ClientError& error) {
            if (generation != d->generation)
                return;
            setErrorText(error.errorString());
            Q_EMIT failed(error);
        });
}

// Asks the service to stop the job and leaves the watch alone, so the end of the job is still
// reported by the watcher.
void JobState::stopJob()
{
    if (!d->service)
        return;
    d->job().stop()->then(
        this, [this] { Q_EMIT stopAccepted(); },
        [this](const ClientError& error) {
            setErrorText(error.errorString());
            Q_EMIT failed(error);
        });
}

// The watcher is bound to the old job and must go; the next watch() makes one for the new target.
// statusChanged() is sent only if a status had been received.
void JobState::targetChanged()
{
    stopWatching();
    d->watcher.reset();
    const bool had = d->hasStatus;
    d->hasStatus = false;
    d->status = Srv::Cmn::RemoteJobStatus();
    if (had)
        Q_EMIT statusChanged();
    setErrorText(QString());
}

// Serves both new statuses and recoveries. The status signal is sent only for a first or different
// status, but the error text is always brought in line: a job error shows its text, anything else
// clears what an earlier failure left.
void JobState::answered(const Srv::Cmn::RemoteJobStatus& status)
{
    if (!d->hasStatus || status != d->status) {
        d->hasStatus = true;
        d->status = status;
        Q_EMIT statusChanged();
    }
    setErrorText(status.errorStatus == Srv::Cmn::RemoteJobStatus::JobError ? status.errorStatusText : QString());
}

void JobState::setWatching(bool watching)
{
    if (watching == d->watching)
        return;
    d->watching = watching;
    Q_EMIT watchingChanged();
}

void JobState::setErrorText(const QString& text)
{
    if (text == d->errorText)
        return;
    d->errorText = text;
    Q_EMIT errorTextChanged();
}

} // namespace Cli
} // namespace Srv

#include <client/JobState.h>

#include <client/Job.h>
#include <client/Process.h>

#include "models/Refresher_p.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QPointer>

namespace Srv {
namespace Cli {
namespace Detail {

struct JobStatePrivate
{
    JobStatePrivate(JobState* owner, std::function<void()> query) : refresher(owner, std::move(query))
    {
        refresher.setInterval(500);
    }

    Job job() const { return service ? service->process(processId, processName).job() : Job(); }

    QPointer<Service> service;
    QString processId;
    QString processName;
    int startGrace = 3000;
    bool watching = false;
    bool hasStatus = false;
    bool seenRunning = false;
    Srv::Cmn::RemoteJobStatus status;
    QString errorText;
    QElapsedTimer sinceWatch;
    Refresher refresher;
    quint64 generation = 0;
};

} // namespace Detail

JobState::JobState(QObject* parent) : QObject(parent), d(std::make_unique<Detail::JobStatePrivate>(this, [this] { query(); }))
{
    // The refresher polls only while watching: its timer is started by the answers.
    d->refresher.reset();
}

JobState::~JobState() = default;

Service* JobState::service() const { return d->service; }

void JobState::setService(Service* service)
{
    if (d->service == service)
        return;
    d->service = service;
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

int JobState::pollInterval() const { return d->refresher.intervalMs(); }

void JobState::setPollInterval(int milliseconds)
{
    milliseconds = qMax(10, milliseconds);
    if (milliseconds == d->refresher.intervalMs())
        return;
    d->refresher.setInterval(milliseconds);
    if (!d->watching)
        d->refresher.reset();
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

void JobState::watch()
{
    if (!d->service)
        return;
    ++d->generation;
    d->refresher.reset();
    d->seenRunning = false;
    d->sinceWatch.start();
    if (!d->watching) {
        d->watching = true;
        Q_EMIT watchingChanged();
    }
    d->refresher.refresh();
}

void JobState::stopWatching()
{
    ++d->generation;
    d->refresher.reset();
    if (d->watching) {
        d->watching = false;
        Q_EMIT watchingChanged();
    }
}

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
                watch();
            }
        },
        [this, generation](const ClientError& error) {
            if (generation != d->generation)
                return;
            setErrorText(error.errorString());
            Q_EMIT failed(error);
        });
}

void JobState::stopJob()
{
    if (!d->service)
        return;
    d->job().stop()->then(this, std::function<void()>(), [this](const ClientError& error) {
        setErrorText(error.errorString());
        Q_EMIT failed(error);
    });
}

void JobState::targetChanged()
{
    stopWatching();
    const bool had = d->hasStatus;
    d->hasStatus = false;
    d->status = Srv::Cmn::RemoteJobStatus();
    if (had)
        Q_EMIT statusChanged();
    setErrorText(QString());
}

void JobState::query()
{
    if (!d->service) {
        // The Service is gone: nothing left to watch.
        stopWatching();
        return;
    }
    const quint64 generation = d->generation;
    d->job().status()->then(
        this,
        [this, generation](const Srv::Cmn::RemoteJobStatus& status) {
            if (generation == d->generation)
                answered(status);
        },
        [this, generation](const ClientError& error) {
            if (generation != d->generation)
                return;
            setErrorText(error.errorString());
            Q_EMIT failed(error);
            d->refresher.ended();
        });
}

void JobState::answered(const Srv::Cmn::RemoteJobStatus& status)
{
    if (!d->hasStatus || status != d->status) {
        d->hasStatus = true;
        d->status = status;
        Q_EMIT statusChanged();
    }
    setErrorText(status.errorStatus == Srv::Cmn::RemoteJobStatus::JobError ? status.errorStatusText : QString());
    const bool running = status.runningStatus == Srv::Cmn::RemoteJobStatus::Running;
    d->seenRunning = d->seenRunning || running;
    if (!running && (d->seenRunning || d->sinceWatch.elapsed() >= d->startGrace)) {
        stopWatching();
        Q_EMIT jobEnded();
        return;
    }
    d->refresher.ended();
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

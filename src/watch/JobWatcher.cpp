#include <client/JobWatcher.h>

// The polling engine the header names; everything sent goes through public calls.
#include "operations/JobWatch_p.h"

#include <client/ClientV2.h>
#include <client/Job.h>
#include <client/ProcessControlClient.h>
#include <client/Service.h>

#include <QtCore/QPointer>

namespace Srv {
namespace Cli {

using Srv::Cmn::RemoteJobStatus;

namespace {

template <typename Client>
std::function<std::function<void()>(bool, const JobStatusCallback&, const ErrorCallback&)> statusQueryOf(Client* client)
{
    const QPointer<Client> watched(client);
    return [watched](bool useTempAnaState, const JobStatusCallback& onStatus,
                     const ErrorCallback& onError) -> std::function<void()> {
        // The polling engine starts no query once the client is gone; this is the last guard.
        if (!watched)
            return {};
        const RequestHandle sent = watched->getJobStatusAsync(useTempAnaState, onStatus, onError);
        return [sent] { sent.abort(); };
    };
}

std::function<void(QObject*, std::function<void()>)> cancelHookOf(ClientBase* client)
{
    const QPointer<ClientBase> watched(client);
    return [watched](QObject* context, std::function<void()> onCancel) {
        if (watched)
            QObject::connect(watched.data(), &ClientBase::signal_cancelAllRequests, context, std::move(onCancel));
    };
}

} // namespace

JobWatcher::JobWatcher(ProcessControlClient* client, QObject* parent)
    : QObject(parent)
{
    watchWith(client, cancelHookOf(client), statusQueryOf(client));
}

JobWatcher::JobWatcher(ClientV2* client, QObject* parent)
    : QObject(parent)
{
    watchWith(client, cancelHookOf(client), statusQueryOf(client));
}

JobWatcher::JobWatcher(const Job& job, QObject* parent)
    : QObject(parent)
{
    const QPointer<Service> service = job.service();
    auto cancelHook = [service](QObject* context, std::function<void()> onCancel) {
        if (service)
            QObject::connect(service.data(), &Service::allAborted, context, std::move(onCancel));
    };
    auto query = [service, job](bool useTempAnaState, const JobStatusCallback& onStatus,
                                const ErrorCallback& onError) -> std::function<void()> {
        if (!service)
            return {};
        const QPointer<ValueOperation<RemoteJobStatus>> operation =
            job.status(useTempAnaState ? Job::StatusOption::TempAnaState : Job::StatusOption::Plain);
        operation->then(service, onStatus, onError);
        return [operation] {
            if (operation)
                operation->abort();
        };
    };
    watchWith(service, cancelHook, query);
}

JobWatcher::~JobWatcher() = default;

void JobWatcher::watchWith(QObject* watched, const CancelHook& cancelHook, StatusQuery query)
{
    qRegisterMetaType<RemoteJobStatus>();
    qRegisterMetaType<ClientError>();
    if (!watched)
        return;
    // Every report may delete this watcher: the watch checks for that after each one.
    Detail::JobWatch::Reports reports;
    reports.statusChanged = [this](const RemoteJobStatus& status) { Q_EMIT statusChanged(status); };
    reports.queryFailed = [this](const ClientError& error, int failuresInARow) {
        Q_EMIT queryFailed(error, failuresInARow);
    };
    reports.recovered = [this](const RemoteJobStatus& status) { Q_EMIT recovered(status); };
    reports.ended = [this](Detail::JobWatch::End end) {
        switch (end) {
        case Detail::JobWatch::End::JobEnded:
            Q_EMIT jobEnded(watch->lastStatus());
            break;
        case Detail::JobWatch::End::DeadlinePassed:
            Q_EMIT deadlineReached(watch->lastStatus());
            break;
        case Detail::JobWatch::End::ServiceUnreachable:
            Q_EMIT serviceUnreachable(watch->lastError());
            break;
        case Detail::JobWatch::End::Cancelled:
        case Detail::JobWatch::End::ClientGone:
            break;
        }
    };
    watch = std::make_unique<Detail::JobWatch>(*watched, cancelHook, std::move(query), std::move(reports));
}

void JobWatcher::setOptions(const JobWatchOptions& options)
{
    watchOptions = options;
}

JobWatchOptions JobWatcher::options() const
{
    return watchOptions;
}

void JobWatcher::setDeadline(int milliseconds)
{
    deadlineMs = milliseconds < 0 ? -1 : milliseconds;
}

int JobWatcher::deadline() const
{
    return deadlineMs;
}

bool JobWatcher::isActive() const
{
    return watch && watch->isActive();
}

bool JobWatcher::hasStatus() const
{
    return watch && watch->hasStatus();
}

RemoteJobStatus JobWatcher::lastStatus() const
{
    return watch ? watch->lastStatus()
                 : RemoteJobStatus(RemoteJobStatus::NotRunning, RemoteJobStatus::RequestFailed);
}

void JobWatcher::start()
{
    if (watch)
        watch->start(watchOptions, deadlineMs);
}

void JobWatcher::stop()
{
    if (watch)
        watch->stop();
}

} // namespace Cli
} // namespace Srv

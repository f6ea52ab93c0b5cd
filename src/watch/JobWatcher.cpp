#include <client/JobWatcher.h>

#include "operations/JobControl_p.h"
#include "operations/JobWatch_p.h"
#include "service/Service_p.h"

#include <client/ClientV2.h>
#include <client/ProcessControlClient.h>

#include <QtCore/QPointer>

namespace Srv {
namespace Cli {

using Srv::Cmn::RemoteJobStatus;

namespace {

template <typename Client>
std::function<RequestHandle(bool, const JobStatusCallback&, const ErrorCallback&)> statusQueryOf(Client* client)
{
    const QPointer<Client> watched(client);
    return [watched](bool useTempAnaState, const JobStatusCallback& onStatus, const ErrorCallback& onError) {
        // The polling engine starts no query once the client is gone; this is the last guard.
        if (!watched)
            return RequestHandle();
        return watched->getJobStatusAsync(useTempAnaState, onStatus, onError);
    };
}

} // namespace

JobWatcher::JobWatcher(ProcessControlClient* client, QObject* parent)
    : QObject(parent)
{
    watchWith(client, statusQueryOf(client));
}

JobWatcher::JobWatcher(ClientV2* client, QObject* parent)
    : QObject(parent)
{
    watchWith(client, statusQueryOf(client));
}

JobWatcher::JobWatcher(const Job& job, QObject* parent)
    : QObject(parent)
{
    const Detail::HandleTarget target = Detail::OperationAccess::target(job);
    const QPointer<ClientBase> client = target.client;
    const QUrl url = target.url;
    watchWith(client, [client, url](bool useTempAnaState, const JobStatusCallback& onStatus,
                                    const ErrorCallback& onError) {
        if (!client)
            return RequestHandle();
        return Detail::queryJobStatusAsync(*client, url, useTempAnaState, onStatus, onError);
    });
}

JobWatcher::~JobWatcher() = default;

void JobWatcher::watchWith(ClientBase* client, StatusQuery query)
{
    qRegisterMetaType<RemoteJobStatus>();
    qRegisterMetaType<ClientError>();
    if (!client)
        return;
    // Every report may delete this watcher: the watch checks for that after each one.
    Detail::JobWatch::Reports reports;
    reports.statusChanged = [this](const RemoteJobStatus& status) { Q_EMIT statusChanged(status); };
    reports.queryFailed = [this](const ClientError& error, int failuresInARow) {
        Q_EMIT queryFailed(error, failuresInARow);
    };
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
    watch = std::make_unique<Detail::JobWatch>(*client, std::move(query), std::move(reports));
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
        watch->start(watchOptions, deadlineMs, Detail::Poller::OnCancel::Ignored);
}

void JobWatcher::stop()
{
    if (watch)
        watch->stop();
}

} // namespace Cli
} // namespace Srv

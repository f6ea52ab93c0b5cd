/*
 * Controls the job of one bound process, with blocking calls and callback-based twins. The
 * requests themselves are made by the shared helpers in Detail, which get this client and the URL
 * built from an empty relative path; getRemoteBase ends the client's base path in the job segment.
 * Both isRunning overloads and waitForJobEnd rest on the status queries here, so the local answer
 * for a client without a process id holds for them too.
 */
#include <client/ProcessControlClient.h>

#include "process_oriented/ProcessRoutes_p.h"

#include "frame/ControlRequests_p.h"
#include "frame/Poller_p.h"
#include "operations/JobControl_p.h"
#include "operations/JobWatch_p.h"

namespace Srv {
namespace Cli {

using Srv::Cmn::RemoteJobStatus;

ProcessControlClient::ProcessControlClient() = default;

ProcessControlClient::ProcessControlClient(const BaseAddress& address, const QString& processId,
                                           const QString& processName, const QString& user,
                                           const QString& password)
    : ClientProcessBase(address, processId, processName, user, password)
{
}

// The bytes are read as UTF-8 and then take the same way as a QString password.
ProcessControlClient::ProcessControlClient(const BaseAddress& address, const QString& processId,
                                           const QString& processName, const QString& user, const char* password)
    : ProcessControlClient(address, processId, processName, user, QString::fromUtf8(password))
{
}

ProcessControlClient::ProcessControlClient(const BaseAddress& address, const QString& processId,
                                           const QString& processName, const QString& user,
                                           const QByteArray& passwordHash)
    : ClientProcessBase(address, processId, processName, user, passwordHash)
{
}

ProcessControlClient::~ProcessControlClient() = default;

ProcessControlClient& ProcessControlClient::operator=(const ProcessControlClient& other)
{
    ClientProcessBase::operator=(other);
    return *this;
}

RemoteJobStatus ProcessControlClient::getJobStatus(bool useTempAnaState)
{
    // Without a process id there is no job to ask about, so the answer is made here and no request
    // is sent. isRunning then returns false.
    if (processId().isEmpty())
        return RemoteJobStatus(RemoteJobStatus::NotRunning, RemoteJobStatus::NoError);
    return Detail::queryJobStatus(*this, createUrl(QString()), useTempAnaState);
}

void ProcessControlClient::startJob()
{
    Detail::startJob(*this, createUrl(QString()));
}

void ProcessControlClient::stopJob(bool force)
{
    Detail::stopJob(*this, createUrl(QString()), force);
}

bool ProcessControlClient::isRunning(bool useTempAnaState)
{
    return getJobStatus(useTempAnaState).runningStatus == RemoteJobStatus::Running;
}

bool ProcessControlClient::isRunning(int milliseconds, bool useTempAnaState)
{
    // The captured bool selects the overload above, which asks once per call. AllEvents leaves
    // user input enabled during the wait.
    return Detail::pollUntil(*this, milliseconds, QEventLoop::AllEvents,
                             [this, useTempAnaState] { return isRunning(useTempAnaState); });
}

RemoteJobStatus ProcessControlClient::waitForJobEnd(int milliseconds, const JobWatchOptions& options)
{
    return Detail::waitForJobEnd(
        *this,
        [this](bool useTempAnaState, const JobStatusCallback& onStatus, const ErrorCallback& onError) {
            // Asking through the member function, not through Detail directly, keeps the empty id
            // case answered locally during the wait as well.
            return getJobStatusAsync(useTempAnaState, onStatus, onError);
        },
        milliseconds, options);
}

RequestHandle ProcessControlClient::getJobStatusAsync(bool useTempAnaState, const JobStatusCallback& onStatus,
                                                      const ErrorCallback& onError)
{
    // The same local answer as in getJobStatus, passed through deliverLater instead of being
    // called from here.
    if (processId().isEmpty()) {
        Detail::deliverLater(
            *this,
            [onStatus] {
                // Calling an empty std::function throws, so a caller may leave the callback out.
                if (onStatus)
                    onStatus(RemoteJobStatus(RemoteJobStatus::NotRunning, RemoteJobStatus::NoError));
            },
            onError);
        // No request was sent, so the handle stands for none.
        return RequestHandle();
    }
    return Detail::queryJobStatusAsync(*this, createUrl(QString()), useTempAnaState, onStatus, onError);
}

RequestHandle ProcessControlClient::startJobAsync(const DoneCallback& onStarted, const ErrorCallback& onError)
{
    return Detail::startJobAsync(*this, createUrl(QString()), onStarted, onError);
}

RequestHandle ProcessControlClient::stopJobAsync(bool force, const DoneCallback& onStopped, const ErrorCallback& onError)
{
    return Detail::stopJobAsync(*this, createUrl(QString()), force, onStopped, onError);
}

QString ProcessControlClient::getRemoteBase(bool withTrailingSlash) const
{
    // The base is asked for with its slash so that the job name becomes a segment of its own: "x/"
    // gives "x/job", or "x/job/" with withTrailingSlash.
    QString prefix = ClientProcessBase::getRemoteBase(true) + Detail::ProcessRoutes::job();
    if (withTrailingSlash)
        prefix += QLatin1Char('/');
    return prefix;
}

} // namespace Cli
} // namespace Srv

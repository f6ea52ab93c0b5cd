/*
 * Ties library operations to callables and gathers what concerns one process: its file requests,
 * its job state and the follower of its output. An operation passes through track(), which
 * connects its end, remembers it for abortAll() and returns a handle to abort it alone. The job
 * state and the follower run beside that list and are stopped separately.
 */
#include "ProcessAccess.h"

#include <client/FileArea.h>
#include <client/Job.h>
#include <client/JobWatchOptions.h>
#include <client/Service.h>

#include <QtCore/QCryptographicHash>

namespace Srvdesk {

using Srv::Cli::DoneCallback;
using Srv::Cli::ErrorCallback;
using Srv::Cli::Operation;

Credentials Credentials::fromPassword(const QString& user, const QString& password)
{
    return {user, QCryptographicHash::hash(password.toUtf8(), QCryptographicHash::Md5).toHex()};
}

void ClientSettings::applyTo(Srv::Cli::Service& service) const
{
    service.setProxy(proxy);
    // Extra authorities join a copy of the default configuration, so those it already holds stay.
    // Without extras, the service's TLS configuration is not touched.
    if (!authorities.isEmpty()) {
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.addCaCertificates(authorities);
        service.setSslConfiguration(configuration);
    }
    for (const QByteArray& key : pinnedKeys)
        service.pinServerPublicKey(key);
}

Request Requests::track(Operation* operation, const DoneCallback& onDone, const ErrorCallback& onError)
{
    QObject::connect(operation, &Operation::finished, operation, [operation, onDone] {
        // The event loop deletes the operation later, so it is still valid while the callable
        // runs. The lambda holds copies and does not refer to this object.
        operation->deleteLater();
        if (onDone)
            onDone();
    });
    QObject::connect(operation, &Operation::failed, operation, [operation, onError](const Srv::Cli::ClientError& error) {
        operation->deleteLater();
        if (onError)
            onError(error);
    });
    // A QPointer turns null once its operation is deleted; dropping those here keeps the list from
    // growing with each request.
    running.removeAll(nullptr);
    running.append(operation);
    return Request(operation);
}

void Requests::abortAll()
{
    // Error callables run during abort() and may track new requests. Walking a copy keeps the loop
    // valid, and the new requests stay listed instead of being aborted too. The null check covers
    // an operation deleted by an earlier callable.
    const QList<QPointer<Operation>> aborted = running;
    running.clear();
    for (const QPointer<Operation>& operation : aborted) {
        if (operation)
            operation->abort();
    }
}

ProcessAccess::ProcessAccess(const Srv::Cli::Process& process, const QString& title, QObject* parent)
    : QObject(parent), process(process), name(title), outputFollower(process.fileArea(), QStringLiteral("stdout.txt"))
{
    outputFollower.setInterval(500);
    jobState.setService(process.job().service());
    jobState.setProcessId(process.id());
    jobState.setProcessName(process.name());
    jobState.setPollInterval(500);
    // The grace a job watch has by default: a job just started may read "NotRunning" that long.
    jobState.setStartGrace(Srv::Cli::JobWatchOptions().startGrace);
}

ProcessAccess::~ProcessAccess()
{
    // Done in the body, while the members still exist for the error callables that run now.
    requests.abortAll();
}

Request ProcessAccess::deleteFile(const QString& fileName, const DoneCallback& onDone, const ErrorCallback& onError)
{
    return requests.track(process.fileArea().remove(fileName), onDone, onError);
}

Request ProcessAccess::clearFiles(const DoneCallback& onDone, const ErrorCallback& onError)
{
    return requests.track(process.fileArea().clear(), onDone, onError);
}

Request ProcessAccess::jobStatus(const Srv::Cli::JobStatusCallback& onStatus, const ErrorCallback& onError)
{
    return requests.track(process.job().status(), onStatus, onError);
}

void ProcessAccess::cancelAll()
{
    jobState.stopWatching();
    outputFollower.stop();
    requests.abortAll();
}

} // namespace Srvdesk

/*
 * Sends the service-wide requests, creates and removes processes, and opens a separate access
 * object for a process. Requests go from the library's service through the shared tracker to the
 * caller's callables. Names given here are kept as well: creation and nameProcess() store them,
 * and givenName() finds them by id, or in a single string for the layout whose one process has no
 * id.
 */
#include "ServiceAccess.h"

#include <client/Process.h>

namespace Srvdesk {

using Srv::Cli::ClientError;
using Srv::Cli::ErrorCallback;
using Srv::Cli::RemoteProcessConfiguration;

ServiceAccess::ServiceAccess(Layout layout, const Srv::Cli::BaseAddress& address, const Credentials& credentials,
                             const ClientSettings& settings, QObject* parent)
    : QObject(parent), service(address, layout)
{
    // Credentials, proxy and TLS settings are in place before a caller can start the first
    // request.
    service.setCredentials(credentials.user, credentials.passwordHash);
    settings.applyTo(service);
}

ServiceAccess::~ServiceAccess()
{
    // The callables of create and remove capture this object, so their requests must end before it
    // does.
    requests.abortAll();
}

Request ServiceAccess::serviceVersion(const Srv::Cli::TextCallback& onVersion, const ErrorCallback& onError)
{
    return requests.track(service.serviceVersion(), onVersion, onError);
}

Request ServiceAccess::operatingSystem(const Srv::Cli::TextCallback& onSystem, const ErrorCallback& onError)
{
    return requests.track(service.operatingSystem(), onSystem, onError);
}

Request ServiceAccess::programs(const Srv::Cli::ProgramStatusListCallback& onPrograms, const ErrorCallback& onError)
{
    return requests.track(service.programStatusList(), onPrograms, onError);
}

Request ServiceAccess::createProcess(const QString& name, const RemoteProcessConfiguration& config,
                                     const ProcessCallback& onCreated, const ErrorCallback& onError)
{
    const bool single = layout() == Layout::SingleProcess;
    return requests.track(
        service.createProcess(name, config),
        [this, single, name, onCreated, onError](const Srv::Cli::Process& process) {
            // The name is stored before onCreated runs, so givenName() already knows it there. For
            // a process "calc" in the single layout, singleName becomes "calc" and no id is
            // needed.
            if (single) {
                singleName = name;
            } else if (process.id().isEmpty()) {
                // In the other layout a process is known by its id, so a reply without one counts
                // as a failure. The return keeps onCreated from running as well.
                if (onError)
                    onError(ClientError::localFailure(tr("the service created a process but sent no id")));
                return;
            } else {
                names.insert(process.id(), name);
            }
            if (onCreated)
                onCreated({process.id(), name});
        },
        onError);
}

Request ServiceAccess::removeProcess(const ProcessEntry& process, const Srv::Cli::DoneCallback& onRemoved,
                                     const ErrorCallback& onError)
{
    const QString id = process.id;
    return requests.track(
        service.process(id, process.name).remove(),
        [this, id, onRemoved] {
            // Forgotten only after the service has confirmed; a failed removal leaves the name in
            // place.
            names.remove(id);
            if (onRemoved)
                onRemoved();
        },
        onError);
}

void ServiceAccess::nameProcess(const ProcessEntry& process)
{
    // An entry without a name must not overwrite one given earlier, and an empty id cannot serve
    // as a key.
    if (!process.id.isEmpty() && !process.name.isEmpty())
        names.insert(process.id, process.name);
}

QString ServiceAccess::givenName(const QString& id) const
{
    return layout() == Layout::SingleProcess ? singleName : names.value(id);
}

ProcessAccess* ServiceAccess::openProcess(const ProcessEntry& process, QObject* parent)
{
    const QString title = layout() == Layout::SingleProcess ? tr("the service's process")
                                                             : process.id + QLatin1Char('-') + process.name;
    // The access has its own request list and belongs to the given parent, so cancelAll() here
    // does not reach its requests.
    return new ProcessAccess(service.process(process.id, process.name), title, parent);
}

ServiceAccess* makeServiceAccess(Layout layout, const Srv::Cli::BaseAddress& address, const Credentials& credentials,
                                 const ClientSettings& settings, QObject* parent)
{
    return new ServiceAccess(layout, address, credentials, settings, parent);
}

} // namespace Srvdesk

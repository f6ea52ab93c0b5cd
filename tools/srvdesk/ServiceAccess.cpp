#include "ServiceAccess.h"

#include <client/ClientV2.h>
#include <client/GeneralClient.h>

namespace Srvdesk {

using Srv::Cli::ClientError;
using Srv::Cli::ErrorCallback;
using Srv::Cli::RemoteProcessConfiguration;
using Srv::Cli::RequestHandle;

namespace {

// The service queries, the same in both layouts' clients. The client is the derived
// class's member: only its address is taken before it is constructed.
template <typename Client>
class ServiceOf : public ServiceAccess
{
public:
    ServiceOf(Client* client, QObject* parent) : ServiceAccess(parent), queries(client) {}

    RequestHandle serviceVersion(const Srv::Cli::TextCallback& onVersion, const ErrorCallback& onError) override
    {
        return queries->getServiceVersionAsync(onVersion, onError);
    }
    RequestHandle operatingSystem(const Srv::Cli::TextCallback& onSystem, const ErrorCallback& onError) override
    {
        return queries->getOperatingSystemAsync(onSystem, onError);
    }
    RequestHandle programs(const Srv::Cli::ProgramStatusListCallback& onPrograms, const ErrorCallback& onError) override
    {
        return queries->programStatusListAsync(onPrograms, onError);
    }

private:
    Client* queries;
};

class HostedService : public ServiceOf<Srv::Cli::GeneralClient>
{
public:
    HostedService(const Srv::Cli::BaseAddress& address, const Credentials& credentials, const ClientSettings& settings,
                  QObject* parent)
        : ServiceOf(&client, parent), address(address), credentials(credentials), settings(settings),
          client(address, credentials.user, credentials.passwordHash)
    {
        settings.applyTo(client);
    }

    Layout layout() const override { return Layout::ProcessOriented; }

    RequestHandle listProcesses(const ProcessListCallback& onProcesses, const ErrorCallback& onError) override
    {
        return client.getProcessIdListAsync(
            [this, onProcesses](const QStringList& ids) {
                QList<ProcessEntry> processes;
                for (const QString& id : ids)
                    processes.append({id, names.value(id)});
                if (onProcesses)
                    onProcesses(processes);
            },
            onError);
    }

    RequestHandle createProcess(const QString& name, const RemoteProcessConfiguration& config,
                                const ProcessCallback& onCreated, const ErrorCallback& onError) override
    {
        return client.createProcessAsync(
            name, config,
            [this, name, onCreated, onError](const QString& id) {
                if (id.isEmpty()) {
                    if (onError)
                        onError(ClientError::localFailure(tr("the service created a process but sent no id")));
                    return;
                }
                // The service's list holds ids only: the name is known to whoever created it.
                names.insert(id, name);
                if (onCreated)
                    onCreated({id, name});
            },
            onError);
    }

    RequestHandle removeProcess(const ProcessEntry& process, const Srv::Cli::DoneCallback& onRemoved,
                                const ErrorCallback& onError) override
    {
        const QString id = process.id;
        return client.removeProcessAsync(
            id,
            [this, id, onRemoved] {
                names.remove(id);
                if (onRemoved)
                    onRemoved();
            },
            onError);
    }

    void nameProcess(const ProcessEntry& process) override
    {
        if (!process.id.isEmpty() && !process.name.isEmpty())
            names.insert(process.id, process.name);
    }

    ProcessAccess* openProcess(const ProcessEntry& process, QObject* parent) const override
    {
        return makeHostedProcess(address, process.id, process.name, credentials, settings, parent);
    }

    void cancelAll() override { client.cancelAllRequests(); }

private:
    Srv::Cli::BaseAddress address;
    Credentials credentials;
    ClientSettings settings;
    Srv::Cli::GeneralClient client;
    QHash<QString, QString> names;
};

class SingleService : public ServiceOf<Srv::Cli::ClientV2>
{
public:
    SingleService(const Srv::Cli::BaseAddress& address, const Credentials& credentials, const ClientSettings& settings,
                  QObject* parent)
        : ServiceOf(&client, parent), address(address), credentials(credentials), settings(settings),
          client(address, QString())
    {
        client.setAuth(credentials.user, credentials.passwordHash);
        settings.applyTo(client);
    }

    Layout layout() const override { return Layout::SingleProcess; }

    RequestHandle listProcesses(const ProcessListCallback& onProcesses, const ErrorCallback& onError) override
    {
        return client.getProcessInfoAsync(
            [this, onProcesses](const RemoteProcessConfiguration&) {
                if (onProcesses)
                    onProcesses({ProcessEntry{QString(), processName}});
            },
            [onProcesses, onError](const ClientError& error) {
                // Before "param" is set up the service answers 404: there is no process yet.
                if (error.httpStatus() == 404) {
                    if (onProcesses)
                        onProcesses({});
                } else if (onError) {
                    onError(error);
                }
            });
    }

    RequestHandle createProcess(const QString& name, const RemoteProcessConfiguration& config,
                                const ProcessCallback& onCreated, const ErrorCallback& onError) override
    {
        return client.initProcessAsync(
            name, config,
            [this, name, onCreated] {
                processName = name;
                if (onCreated)
                    onCreated({QString(), name});
            },
            onError);
    }

    RequestHandle removeProcess(const ProcessEntry&, const Srv::Cli::DoneCallback& onRemoved,
                                const ErrorCallback& onError) override
    {
        return client.eraseProcessAsync(onRemoved, onError);
    }

    void nameProcess(const ProcessEntry&) override {}

    ProcessAccess* openProcess(const ProcessEntry&, QObject* parent) const override
    {
        return makeSingleProcess(address, credentials, settings, parent);
    }

    void cancelAll() override { client.cancelAllRequests(); }

private:
    Srv::Cli::BaseAddress address;
    Credentials credentials;
    ClientSettings settings;
    Srv::Cli::ClientV2 client;
    QString processName;
};

} // namespace

ServiceAccess* makeServiceAccess(Layout layout, const Srv::Cli::BaseAddress& address, const Credentials& credentials,
                                 const ClientSettings& settings, QObject* parent)
{
    if (layout == Layout::SingleProcess)
        return new SingleService(address, credentials, settings, parent);
    return new HostedService(address, credentials, settings, parent);
}

} // namespace Srvdesk

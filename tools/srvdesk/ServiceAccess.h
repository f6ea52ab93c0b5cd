#pragma once

#include "ProcessAccess.h"

#include <client/BaseAddress.h>
#include <client/Callbacks.h>
#include <client/RemoteProcessConfiguration.h>
#include <client/Service.h>

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QString>

#include <functional>

namespace Srvdesk {

/// The two layouts a service offers.
using Layout = Srv::Cli::Service::Layout;

/// A process as the list shows it. The single-process layout has one, with an empty id.
struct ProcessEntry
{
    QString id;
    QString name; ///< empty when the service lists none and nobody has named it here
};

using ProcessCallback = std::function<void(const ProcessEntry& process)>;

/// The service in the chosen layout: its information queries and its processes. Every
/// operation is asynchronous; exactly one of its callables runs later.
class ServiceAccess : public QObject
{
    Q_OBJECT

public:
    ServiceAccess(Layout layout, const Srv::Cli::BaseAddress& address, const Credentials& credentials,
                  const ClientSettings& settings, QObject* parent);
    ~ServiceAccess() override;

    Layout layout() const { return service.layout(); }
    Request serviceVersion(const Srv::Cli::TextCallback& onVersion, const Srv::Cli::ErrorCallback& onError);
    Request operatingSystem(const Srv::Cli::TextCallback& onSystem, const Srv::Cli::ErrorCallback& onError);
    Request programs(const Srv::Cli::ProgramStatusListCallback& onPrograms, const Srv::Cli::ErrorCallback& onError);
    Request createProcess(const QString& name, const Srv::Cli::RemoteProcessConfiguration& config,
                          const ProcessCallback& onCreated, const Srv::Cli::ErrorCallback& onError);
    Request removeProcess(const ProcessEntry& process, const Srv::Cli::DoneCallback& onRemoved,
                          const Srv::Cli::ErrorCallback& onError);
    /// The library's service, for the models of the window.
    Srv::Cli::Service* serviceObject() { return &service; }
    /// Remembers the name of a process made elsewhere, for the list.
    void nameProcess(const ProcessEntry& process);
    /// The name given here to the process \a id (created or named in this window), for a
    /// service that lists it without one; empty when none was given.
    QString givenName(const QString& id) const;
    /// A new access to \a process, owned by \a parent.
    ProcessAccess* openProcess(const ProcessEntry& process, QObject* parent);
    /// Aborts every request of the service's own; those of its processes go on.
    void cancelAll() { requests.abortAll(); }

private:
    Srv::Cli::Service service;
    Requests requests;
    QHash<QString, QString> names; ///< given here, for processes the service lists without one
    QString singleName;            ///< the single-process layout's process, once set up here
};

/// The service at \a address in \a layout.
ServiceAccess* makeServiceAccess(Layout layout, const Srv::Cli::BaseAddress& address, const Credentials& credentials,
                                 const ClientSettings& settings, QObject* parent);

} // namespace Srvdesk

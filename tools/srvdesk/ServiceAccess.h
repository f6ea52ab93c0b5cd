#pragma once

#include "ProcessAccess.h"

#include <client/BaseAddress.h>
#include <client/Callbacks.h>
#include <client/RemoteProcessConfiguration.h>

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QString>

#include <functional>

namespace Srvdesk {

/// The two layouts a service offers.
enum class Layout {
    ProcessOriented, ///< many processes under "processes/<id>-<name>"
    SingleProcess,   ///< one process, set up with "param", its job at the service root
};

/// A process as the list shows it. The single-process layout has one, with an empty id.
struct ProcessEntry
{
    QString id;
    QString name; ///< empty when this session did not create it and nobody has named it
};

using ProcessListCallback = std::function<void(const QList<ProcessEntry>& processes)>;
using ProcessCallback = std::function<void(const ProcessEntry& process)>;

/// The service in the chosen layout: its information queries and its processes. Every
/// operation is asynchronous; exactly one of its callables runs later.
class ServiceAccess : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    virtual Layout layout() const = 0;

    virtual Srv::Cli::RequestHandle serviceVersion(const Srv::Cli::TextCallback& onVersion,
                                                   const Srv::Cli::ErrorCallback& onError) = 0;
    virtual Srv::Cli::RequestHandle operatingSystem(const Srv::Cli::TextCallback& onSystem,
                                                    const Srv::Cli::ErrorCallback& onError) = 0;
    virtual Srv::Cli::RequestHandle programs(const Srv::Cli::ProgramStatusListCallback& onPrograms,
                                             const Srv::Cli::ErrorCallback& onError) = 0;

    /// The processes; in the single-process layout the one process, or none before it is set up.
    virtual Srv::Cli::RequestHandle listProcesses(const ProcessListCallback& onProcesses,
                                                  const Srv::Cli::ErrorCallback& onError) = 0;
    virtual Srv::Cli::RequestHandle createProcess(const QString& name, const Srv::Cli::RemoteProcessConfiguration& config,
                                                  const ProcessCallback& onCreated,
                                                  const Srv::Cli::ErrorCallback& onError) = 0;
    virtual Srv::Cli::RequestHandle removeProcess(const ProcessEntry& process, const Srv::Cli::DoneCallback& onRemoved,
                                                  const Srv::Cli::ErrorCallback& onError) = 0;
    /// Remembers the name of a process made elsewhere, for the list.
    virtual void nameProcess(const ProcessEntry& process) = 0;
    /// A new access to \a process, owned by \a parent.
    virtual ProcessAccess* openProcess(const ProcessEntry& process, QObject* parent) const = 0;

    /// Aborts every request of the service's own client.
    virtual void cancelAll() = 0;
};

/// The service at \a address in \a layout.
ServiceAccess* makeServiceAccess(Layout layout, const Srv::Cli::BaseAddress& address, const Credentials& credentials,
                                 const ClientSettings& settings, QObject* parent);

} // namespace Srvdesk

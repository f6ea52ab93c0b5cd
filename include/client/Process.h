#pragma once

#include <client/FileArea.h>
#include <client/Job.h>
#include <client/Operation.h>
#include <client/RemoteProcessConfiguration.h>
#include <client/SrvClientExport.h>

#include <QtCore/QString>

#include <memory>

class QDebug;

namespace Srv {
namespace Cli {

class Service;

/// One process of a Service: a configuration with its job and its file area.
///
/// A small value naming the process by its id and name; copies name the same one. It
/// keeps neither the process nor the Service alive: once the Service is gone, its
/// operations fail with ClientError::Kind::Cancelled. Get one from Service::process(),
/// Service::processes() or Service::createProcess(). In the single-process layout the
/// service has one process, which every Process of that Service names.
class SRV_CLIENT_EXPORT Process
{
public:
    /// Names no process; its operations fail with ClientError::Kind::Cancelled.
    Process();
    /// Names the process \a other names.
    /// \param other the handle to copy
    Process(const Process& other);
    /// Names the process \a other names from now on.
    /// \param other the handle to copy
    /// \return this handle
    Process& operator=(const Process& other);
    ~Process();

    /// \return the process's id as the service gave it; empty in the single-process layout
    QString id() const;
    /// \return the process's name
    QString name() const;

    /// Asks for the process's configuration.
    /// \return the operation; its value is the configuration
    ValueOperation<RemoteProcessConfiguration>* configuration() const;
    /// Removes the process from the service, with its job and files.
    /// \return the operation
    Operation* remove() const;
    /// \return the process's job
    Job job() const;
    /// \return the process's file area
    FileArea fileArea() const;

    /// \param other the handle to compare with
    /// \return true when both name the same process (id and name) of the same Service
    bool operator==(const Process& other) const;
    /// \param other the handle to compare with
    /// \return true unless both name the same process of the same Service
    bool operator!=(const Process& other) const { return !(*this == other); }

private:
    friend class Service;
    Process(Service* service, const QString& id, const QString& name);
    std::shared_ptr<const Detail::HandleData> d;
};

/// Writes \a process to \a debug as Process(id, name).
/// \param debug the stream
/// \param process the process to write
/// \return \a debug
SRV_CLIENT_EXPORT QDebug operator<<(QDebug debug, const Process& process);

} // namespace Cli
} // namespace Srv

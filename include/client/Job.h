#pragma once

#include <client/Operation.h>
#include <client/SrvClientExport.h>
#include <common/RemoteJobStatus.h>

#include <memory>

namespace Srv {
namespace Cli {

class Service;

namespace Detail {
class OperationAccess;
struct HandleData;
}

/// The job of one process of a Service: the computation the process runs.
///
/// A small value naming the job; copies name the same one. It keeps neither the job nor
/// the Service alive: once the Service is gone, its operations fail with
/// ClientError::Kind::Cancelled. Get one from Process::job().
/// \code
/// Srv::Cli::Job job = service.process(id, name).job();
/// job.start()->then(this, [job] { ... }, [](const Srv::Cli::ClientError& error) { ... });
/// \endcode
class SRV_CLIENT_EXPORT Job
{
public:
    /// How stop() ends the job.
    enum class StopMode {
        Graceful, ///< the service asks the job to end
        Force     ///< the service ends the job at once
    };

    /// What status() asks for.
    enum class StatusOption {
        Plain,       ///< the job resource alone
        TempAnaState ///< with the query item "useTempAnaState"="yes", as ClientV2::getJobStatus(true) asks
    };

    /// Names no job; its operations fail with ClientError::Kind::Cancelled.
    Job();
    /// Names the job \a other names.
    /// \param other the handle to copy
    Job(const Job& other);
    /// Names the job \a other names from now on.
    /// \param other the handle to copy
    /// \return this handle
    Job& operator=(const Job& other);
    ~Job();

    /// Asks for the job's status (GET on the job resource).
    /// \return the operation; its value is the status as the service reported it
    ValueOperation<Srv::Cmn::RemoteJobStatus>* status() const;
    /// Asks for the job's status as \a option says (GET on the job resource).
    /// \param option the query item sent with the request, if any
    /// \return the operation; its value is the status as the service reported it
    ValueOperation<Srv::Cmn::RemoteJobStatus>* status(StatusOption option) const;
    /// \return the Service the job belongs to; null once it is gone, or for a handle
    ///         that names no job
    Service* service() const;
    /// Starts the job (POST on the job resource).
    /// \return the operation
    Operation* start() const;
    /// Stops the job (DELETE on the job resource, with "force=true" for StopMode::Force).
    /// \param mode how the job is ended
    /// \return the operation
    Operation* stop(StopMode mode = StopMode::Graceful) const;

private:
    friend class Process;
    friend class Detail::OperationAccess;
    explicit Job(std::shared_ptr<const Detail::HandleData> data);
    std::shared_ptr<const Detail::HandleData> d;
};

} // namespace Cli
} // namespace Srv

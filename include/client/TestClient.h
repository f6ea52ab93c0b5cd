#pragma once

#include <client/ClientBase.h>

#include <functional>

namespace Srv {
namespace Cli {

/// The smallest client: finds out whether a service answers at all.
///
/// Threads, ownership and the exactly-once rule of the callables: \ref client_rules.
/// \code
/// Srv::Cli::TestClient probe(address, user, password);
/// if (probe.serviceIsUp()) ...
/// \endcode
class SRV_CLIENT_EXPORT TestClient : public ClientBase
{
    Q_OBJECT

public:
    /// Password stored as its MD5 hex digest; transfer timeout 30000 ms.
    /// \param address where the service lives
    /// \param user user name sent with every request; empty: no credentials
    /// \param password the password, stored only as its digest
    TestClient(const BaseAddress& address, const QString& user, const QString& password);
    /// Aborts every request in flight: their callbacks run with false.
    ~TestClient() override;

    /// Copies address, credentials and TLS settings (ClientBase::operator=).
    /// \param other the client to take them from
    /// \return this client
    TestClient& operator=(const TestClient& other);
    /// The same as the copy assignment.
    /// \param other the client to take them from
    /// \return this client
    TestClient& operator=(TestClient&& other);

    /// GET "info". Never throws ClientError.
    /// \return true when the request succeeds (any status below 400), false on any failure
    bool serviceIsUp();
    /// GET "longrunning"; returns at once.
    /// \param callback runs once, later, with true on success and false on any failure,
    ///        cancellation included; may be empty
    /// \return the request's handle: RequestHandle::abort() ends it alone (the callback
    ///         then gets false)
    RequestHandle serviceInfoAsync(const std::function<void(bool)>& callback);
};

} // namespace Cli
} // namespace Srv

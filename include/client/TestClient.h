#pragma once

#include <client/ClientBase.h>

#include <functional>

namespace Srv {
namespace Cli {

/// The smallest client: finds out whether a service answers at all.
/// \code
/// Srv::Cli::TestClient probe(address, user, password);
/// if (probe.serviceIsUp()) ...
/// \endcode
class SRV_CLIENT_EXPORT TestClient : public ClientBase
{
    Q_OBJECT

public:
    /// Password stored as its MD5 hex digest; transfer timeout 30000 ms.
    TestClient(const BaseAddress& address, const QString& user, const QString& password);
    ~TestClient() override;

    /// Copies address and credentials (ClientBase::operator=).
    TestClient& operator=(const TestClient& other);
    /// The same as the copy assignment.
    TestClient& operator=(TestClient&& other);

    /// GET "info"; true when the request succeeds (any status below 400), false on any
    /// failure. Never throws ClientError.
    bool serviceIsUp();
    /// GET "longrunning"; later calls \a callback once with true on success and false on
    /// any failure, cancellation included. An empty callback is allowed.
    void serviceInfoAsync(const std::function<void(bool)>& callback);
};

} // namespace Cli
} // namespace Srv

#pragma once

#include <client/SrvClientExport.h>

#include <QtCore/QString>
#include <QtCore/QUrl>

class QDebug;

namespace Srv {
namespace Cmn {
struct ConnectionInfo;
}

namespace Cli {

/// Where a service lives: host, port, base path and whether TLS is used.
///
/// Nothing is validated or normalised: every field goes into the URL as it stands.
/// \code
/// Srv::Cli::BaseAddress address("compute01", 8080, "api", false);
/// address.createUrl("/info"); // http://compute01:8080/api/info
/// \endcode
struct SRV_CLIENT_EXPORT BaseAddress
{
    QString host;
    quint16 port;
    QString basePath;
    bool useHttps;

    /// "localhost", port 80, empty base path, plain HTTP.
    BaseAddress();
    /// Stores the four values unchanged.
    BaseAddress(const QString& host, quint16 port, const QString& basePath, bool useHttps);
    BaseAddress(const BaseAddress& other);
    BaseAddress& operator=(const BaseAddress& other);
    ~BaseAddress();

    /// An address from a connection record: its host, port and path; always plain HTTP.
    static BaseAddress fromConnection(const Srv::Cmn::ConnectionInfo& info);

    /// "http[s]://" host ":" port "/" basePath path, parsed tolerantly. The port is always
    /// written; no slash is added or removed, so an empty base path leaves "//" before a
    /// path that begins with "/".
    QUrl createUrl(const QString& path) const;

    bool operator==(const BaseAddress& other) const;
    bool operator!=(const BaseAddress& other) const { return !(*this == other); }
};

SRV_CLIENT_EXPORT QDebug operator<<(QDebug debug, const BaseAddress& address);

} // namespace Cli
} // namespace Srv

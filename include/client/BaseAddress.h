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
/// Nothing is validated or normalised: every field goes into the URL as it stands, except
/// that an IPv6 literal gets the brackets a URL needs when it has none.
/// \code
/// Srv::Cli::BaseAddress address("compute01", 8080, "api", false);
/// address.createUrl("/info"); // http://compute01:8080/api/info
/// Srv::Cli::BaseAddress("::1", 8080, "api", false).createUrl("/info");   // http://[::1]:8080/api/info
/// Srv::Cli::BaseAddress("[::1]", 8080, "api", false).createUrl("/info"); // the same
/// \endcode
struct SRV_CLIENT_EXPORT BaseAddress
{
    QString host;      ///< host name, IPv4 address or IPv6 literal, with or without brackets
    quint16 port;      ///< TCP port; always written into the URL
    QString basePath;  ///< path under which the service is served, without the leading "/"
    bool useHttps;     ///< "https" when set, "http" otherwise

    /// "localhost", port 80, empty base path, plain HTTP.
    BaseAddress();
    /// Stores the four values unchanged.
    /// \param host host name or address
    /// \param port TCP port
    /// \param basePath path under which the service is served ("api")
    /// \param useHttps whether the URLs begin with "https"
    BaseAddress(const QString& host, quint16 port, const QString& basePath, bool useHttps);
    /// Copies \a other.
    /// \param other the address to copy
    BaseAddress(const BaseAddress& other);
    /// Copies \a other.
    /// \param other the address to copy
    /// \return this address
    BaseAddress& operator=(const BaseAddress& other);
    ~BaseAddress();

    /// An address from a connection record; always plain HTTP.
    /// \param info the record whose host, port and path are taken
    /// \return the address of \a info
    static BaseAddress fromConnection(const Srv::Cmn::ConnectionInfo& info);

    /// "http[s]://" host ":" port "/" basePath path, parsed tolerantly. A host that holds a
    /// ":" and does not begin with "[" is an IPv6 literal and is written in brackets; any
    /// other host is written as it stands. The port is always written; no slash is added
    /// or removed, so an empty base path leaves "//" before a path that begins with "/".
    /// \param path appended to the base path as it is
    /// \return the URL of \a path on this service
    QUrl createUrl(const QString& path) const;

    /// \param other the address to compare with
    /// \return true when all four fields are equal
    bool operator==(const BaseAddress& other) const;
    /// \param other the address to compare with
    /// \return true when any field differs
    bool operator!=(const BaseAddress& other) const { return !(*this == other); }
};

/// Writes \a address to \a debug as BaseAddress(host, port, basePath, http or https).
/// \param debug the stream
/// \param address the address to write
/// \return \a debug
SRV_CLIENT_EXPORT QDebug operator<<(QDebug debug, const BaseAddress& address);

} // namespace Cli
} // namespace Srv

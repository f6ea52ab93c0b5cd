#pragma once

#include <common/SrvCommonExport.h>

#include <QtCore/QString>

class QDebug;

namespace Srv {
namespace Cmn {

/// Where a service lives, as the common library records it: host, port and base path.
struct SRV_COMMON_EXPORT ConnectionInfo
{
    QString host = QStringLiteral("localhost"); ///< host name or address
    quint16 port = 80;                          ///< TCP port
    QString path;                               ///< base path of the service ("api")

    /// "localhost", port 80, empty path.
    ConnectionInfo() = default;
    /// Stores the three values unchanged.
    /// \param host host name or address
    /// \param port TCP port
    /// \param path base path of the service
    ConnectionInfo(const QString& host, quint16 port, const QString& path);

    /// \param other the record to compare with
    /// \return true when host, port and path are equal
    bool operator==(const ConnectionInfo& other) const;
    /// \param other the record to compare with
    /// \return true when any field differs
    bool operator!=(const ConnectionInfo& other) const { return !(*this == other); }
};

/// Writes \a info to \a debug as ConnectionInfo(host, port, path).
/// \param debug the stream
/// \param info the record to write
/// \return \a debug
SRV_COMMON_EXPORT QDebug operator<<(QDebug debug, const ConnectionInfo& info);

} // namespace Cmn
} // namespace Srv

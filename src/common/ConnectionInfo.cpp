/*
 * Holds a service's host, port and path as a plain value that can be compared and logged.
 */
#include <common/ConnectionInfo.h>

#include <QtCore/QDebug>

namespace Srv {
namespace Cmn {

ConnectionInfo::ConnectionInfo(const QString& host, quint16 port, const QString& path)
    : host(host), port(port), path(path)
{
}

bool ConnectionInfo::operator==(const ConnectionInfo& other) const
{
    // Exact comparison: hosts that differ only in letter case count as different.
    return host == other.host && port == other.port && path == other.path;
}

QDebug operator<<(QDebug debug, const ConnectionInfo& info)
{
    QDebugStateSaver saver(debug);
    debug.nospace() << "ConnectionInfo(" << info.host << ", " << info.port << ", " << info.path << ')';
    return debug;
}

} // namespace Cmn
} // namespace Srv

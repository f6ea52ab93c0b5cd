#pragma once

#include <common/SrvCommonExport.h>

#include <QtCore/QString>

class QDebug;

namespace Srv {
namespace Cmn {

/// Where a service lives, as the common library records it: host, port and base path.
struct SRV_COMMON_EXPORT ConnectionInfo
{
    QString host = QStringLiteral("localhost");
    quint16 port = 80;
    QString path;

    ConnectionInfo() = default;
    ConnectionInfo(const QString& host, quint16 port, const QString& path);

    bool operator==(const ConnectionInfo& other) const;
    bool operator!=(const ConnectionInfo& other) const { return !(*this == other); }
};

SRV_COMMON_EXPORT QDebug operator<<(QDebug debug, const ConnectionInfo& info);

} // namespace Cmn
} // namespace Srv

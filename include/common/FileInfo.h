#pragma once

#include <common/SrvCommonExport.h>

#include <QtCore/QString>

class QDebug;

namespace Srv {
namespace Cmn {

/// One entry of a remote file listing. The two time stamps are in the service's
/// own unit and passed on unchanged.
struct SRV_COMMON_EXPORT FileInfo
{
    QString fileName; ///< relative to the file area, "/" between directories
    qint64 cTime = 0;
    qint64 mTime = 0;
    qint64 size = 0; ///< bytes

    FileInfo() = default;
    FileInfo(const QString& fileName, qint64 cTime, qint64 mTime, qint64 size);

    bool operator==(const FileInfo& other) const;
    bool operator!=(const FileInfo& other) const { return !(*this == other); }
};

SRV_COMMON_EXPORT QDebug operator<<(QDebug debug, const FileInfo& info);

} // namespace Cmn
} // namespace Srv

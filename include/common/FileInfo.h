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
    qint64 cTime = 0; ///< creation time, as the service reports it
    qint64 mTime = 0; ///< last modification time, as the service reports it
    qint64 size = 0; ///< bytes

    /// Empty name, all numbers 0.
    FileInfo() = default;
    /// Stores the four values unchanged.
    /// \param fileName relative to the file area
    /// \param cTime creation time
    /// \param mTime last modification time
    /// \param size bytes
    FileInfo(const QString& fileName, qint64 cTime, qint64 mTime, qint64 size);

    /// \param other the entry to compare with
    /// \return true when all four fields are equal
    bool operator==(const FileInfo& other) const;
    /// \param other the entry to compare with
    /// \return true when any field differs
    bool operator!=(const FileInfo& other) const { return !(*this == other); }
};

/// Writes \a info to \a debug as FileInfo(name, cTime ..., mTime ..., size ...).
/// \param debug the stream
/// \param info the entry to write
/// \return \a debug
SRV_COMMON_EXPORT QDebug operator<<(QDebug debug, const FileInfo& info);

} // namespace Cmn
} // namespace Srv

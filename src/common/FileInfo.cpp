/*
 * Describes a file by name, two times and size, as a plain value that can be compared and logged.
 */
#include <common/FileInfo.h>

#include <QtCore/QDebug>

namespace Srv {
namespace Cmn {

FileInfo::FileInfo(const QString& fileName, qint64 cTime, qint64 mTime, qint64 size)
    : fileName(fileName), cTime(cTime), mTime(mTime), size(size)
{
}

// Entries with the same name but another time or size are unequal, so a changed file shows as
// different.
bool FileInfo::operator==(const FileInfo& other) const
{
    return fileName == other.fileName && cTime == other.cTime && mTime == other.mTime
        && size == other.size;
}

QDebug operator<<(QDebug debug, const FileInfo& info)
{
    QDebugStateSaver saver(debug);
    debug.nospace() << "FileInfo(" << info.fileName << ", cTime " << info.cTime << ", mTime "
                    << info.mTime << ", size " << info.size << ')';
    return debug;
}

} // namespace Cmn
} // namespace Srv

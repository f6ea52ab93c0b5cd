/*
 * Spells the paths of the single-process layout in one place, relative to the base path.
 */
#include "single_process/SingleProcessRoutes_p.h"

namespace Srv {
namespace Cli {
namespace Detail {
namespace SingleProcessRoutes {

QString info()
{
    return QStringLiteral("info");
}

QString param()
{
    return QStringLiteral("param");
}

QString job()
{
    return QString();
}

QString fileArea()
{
    return QStringLiteral("files");
}

QString file(const QString& pathText)
{
    if (pathText.isEmpty())
        return fileArea();
    // "a/b.txt" gives "files/a/b.txt"; the early return keeps an empty name from ending in a
    // slash.
    return fileArea() + QLatin1Char('/') + pathText;
}

} // namespace SingleProcessRoutes
} // namespace Detail
} // namespace Cli
} // namespace Srv

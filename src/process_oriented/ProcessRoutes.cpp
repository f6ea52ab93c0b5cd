#include "process_oriented/ProcessRoutes_p.h"

#include <QtCore/QUrl>

namespace Srv {
namespace Cli {
namespace Detail {
namespace ProcessRoutes {

namespace {

// Percent-encodes everything outside RFC 3986's unreserved set. The tolerant URL parse
// keeps these escapes as they are.
QString oneSegment(const QString& text)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

} // namespace

QString info()
{
    return QStringLiteral("info");
}

QString processes()
{
    return QStringLiteral("processes");
}

QString process(const QString& processId)
{
    return processes() + QLatin1Char('/') + oneSegment(processId);
}

QString boundProcess(const QString& processId, const QString& processName)
{
    return processes() + QLatin1Char('/') + oneSegment(processId) + QLatin1Char('-') + oneSegment(processName);
}

QString job()
{
    return QStringLiteral("job");
}

QString fileArea()
{
    return QStringLiteral("files");
}

} // namespace ProcessRoutes
} // namespace Detail
} // namespace Cli
} // namespace Srv

/*
 * Keeps where a service lives and builds request URLs from it. createUrl() joins the parts as
 * plain text and lets QUrl parse the result, so the parts must already fit together.
 */
#include <client/BaseAddress.h>

#include <common/ConnectionInfo.h>

#include <QtCore/QDebug>

namespace Srv {
namespace Cli {

BaseAddress::BaseAddress()
    : host(QStringLiteral("localhost")), port(80), useHttps(false)
{
}

BaseAddress::BaseAddress(const QString& host, quint16 port, const QString& basePath, bool useHttps)
    : host(host), port(port), basePath(basePath), useHttps(useHttps)
{
}

BaseAddress::BaseAddress(const BaseAddress& other) = default;
BaseAddress& BaseAddress::operator=(const BaseAddress& other) = default;
BaseAddress::~BaseAddress() = default;

BaseAddress BaseAddress::fromConnection(const Srv::Cmn::ConnectionInfo& info)
{
    // A ConnectionInfo carries no scheme, so the address is plain http.
    return BaseAddress(info.host, info.port, info.path, false);
}

QUrl BaseAddress::createUrl(const QString& path) const
{
    QString text;
    text.reserve(18 + host.size() + basePath.size() + path.size());
    text += QLatin1String("http");
    if (useHttps)
        text += QLatin1Char('s');
    text += QLatin1String("://");
    // An IPv6 literal is written in brackets in a URL; a host given with them keeps them.
    const bool bareIpv6 = host.contains(QLatin1Char(':')) && !host.startsWith(QLatin1Char('['));
    if (bareIpv6)
        text += QLatin1Char('[');
    text += host;
    if (bareIpv6)
        text += QLatin1Char(']');
    text += QLatin1Char(':');
    text += QString::number(port, 10);
    text += QLatin1Char('/');
    // No separator goes between basePath and path: "srv" and "/jobs" give "/srv/jobs", while "srv"
    // and "jobs" would give "/srvjobs".
    text += basePath;
    text += path;
    // Tolerant parsing encodes a stray space or percent sign, but a '?' or '#' in path still
    // starts a query or fragment.
    return QUrl(text, QUrl::TolerantMode);
}

bool BaseAddress::operator==(const BaseAddress& other) const
{
    return host == other.host && port == other.port && basePath == other.basePath
        && useHttps == other.useHttps;
}

QDebug operator<<(QDebug debug, const BaseAddress& address)
{
    QDebugStateSaver saver(debug);
    debug.nospace() << "BaseAddress(" << address.host << ", " << address.port << ", "
                    << address.basePath << ", " << (address.useHttps ? "https" : "http") << ')';
    return debug;
}

} // namespace Cli
} // namespace Srv

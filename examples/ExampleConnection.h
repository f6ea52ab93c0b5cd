#pragma once

// Where the examples find the service: SRV_URL ("http://compute01:8080/api"), SRV_USER
// and SRV_PASSWORD from the environment, so that no password appears on a command line.

#include <client/BaseAddress.h>

#include <QtCore/QString>
#include <QtCore/QUrl>

namespace Example {

inline QString fromEnvironment(const char* name)
{
    return QString::fromLocal8Bit(qgetenv(name));
}

/// The service address of SRV_URL; the base path is the URL's path without its slashes.
inline Srv::Cli::BaseAddress address()
{
    const QUrl url(fromEnvironment("SRV_URL"));
    const bool https = url.scheme() == QLatin1String("https");
    QString basePath = url.path();
    while (basePath.startsWith(QLatin1Char('/')))
        basePath.remove(0, 1);
    while (basePath.endsWith(QLatin1Char('/')))
        basePath.chop(1);
    return Srv::Cli::BaseAddress(url.host(), quint16(url.port(https ? 443 : 80)), basePath, https);
}

inline QString user()
{
    return fromEnvironment("SRV_USER");
}

inline QString password()
{
    return fromEnvironment("SRV_PASSWORD");
}

} // namespace Example

/*
 * Turns values from the service into display strings, and typed settings into connection objects.
 * Nothing is kept between calls. Both parsers trim their input, write the result only on success
 * and the translated reason only on failure, so a caller checks the returned bool before reading
 * either.
 */
#include "Texts.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>
#include <QtCore/QLocale>
#include <QtCore/QUrl>

namespace Srvdesk {

namespace {
// A free function has no QObject context, so the lookup names "Srvdesk" itself; with no
// translation installed the text comes back unchanged.
QString tr(const char* text)
{
    return QCoreApplication::translate("Srvdesk", text);
}
} // namespace

QString sizeText(qint64 bytes)
{
    // The C locale keeps the decimal point the same on any desktop: 1536 gives "1.5 KiB".
    return QLocale::c().formattedDataSize(bytes, 1, QLocale::DataSizeIecFormat);
}

QString timeText(qint64 serviceTime)
{
    return QDateTime::fromMSecsSinceEpoch(serviceTime).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

QString jobStatusText(const Srv::Cmn::RemoteJobStatus& status)
{
    using Srv::Cmn::RemoteJobStatus;
    QString text = status.runningStatus == RemoteJobStatus::Running ? tr("Running") : tr("Not running");
    // Added after either running text, so a stopped job can read "Not running — error: ...".
    if (status.errorStatus == RemoteJobStatus::JobError)
        text += QStringLiteral(" — ") + tr("error: %1").arg(status.errorStatusText);
    else if (status.errorStatus == RemoteJobStatus::RequestFailed)
        text += QStringLiteral(" — ") + tr("status request failed");
    return text;
}

QString failureText(const Srv::Cli::ClientError& error)
{
    return error.toString();
}

bool parseServiceUrl(const QString& text, Srv::Cli::BaseAddress* address, QString* problem)
{
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        || url.host().isEmpty()) {
        *problem = tr("the service URL must look like http://host:port/base");
        return false;
    }
    // The address is built from host, port, path and https alone, so these parts would be lost
    // silently.
    if (url.hasQuery() || url.hasFragment() || !url.userInfo().isEmpty()) {
        *problem = tr("the service URL takes no query, fragment or credentials");
        return false;
    }
    const bool https = scheme == QLatin1String("https");
    // The library puts "/" between the host part and the base path, and after it.
    QString basePath = url.path(QUrl::FullyEncoded);
    // The path "//api/v1/" becomes "api/v1", and "/" becomes empty.
    while (basePath.startsWith(QLatin1Char('/')))
        basePath.remove(0, 1);
    while (basePath.endsWith(QLatin1Char('/')))
        basePath.chop(1);
    *address = Srv::Cli::BaseAddress(url.host(), static_cast<quint16>(url.port(https ? 443 : 80)), basePath, https);
    return true;
}

bool parseProxySetting(const QString& text, QNetworkProxy* proxy, QString* problem)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) {
        *proxy = QNetworkProxy(QNetworkProxy::DefaultProxy);
        return true;
    }
    // Tested before the URL parsing, which would accept "none" as a host name.
    if (trimmed.compare(QLatin1String("none"), Qt::CaseInsensitive) == 0) {
        *proxy = QNetworkProxy(QNetworkProxy::NoProxy);
        return true;
    }
    // Without the added scheme, "cache:3128" would parse with "cache" as its scheme.
    const QUrl url(trimmed.contains(QLatin1String("://")) ? trimmed : QStringLiteral("http://") + trimmed,
                   QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    const bool socks = scheme == QLatin1String("socks5") || scheme == QLatin1String("socks5h");
    const QString path = url.path();
    if (!url.isValid() || (scheme != QLatin1String("http") && !socks) || url.host().isEmpty()
        || (!path.isEmpty() && path != QLatin1String("/")) || url.hasQuery() || url.hasFragment()) {
        *problem = tr("the proxy must look like http://host:port or socks5://host:port, or be \"none\"");
        return false;
    }
    *proxy = QNetworkProxy(socks ? QNetworkProxy::Socks5Proxy : QNetworkProxy::HttpProxy, url.host(),
                           static_cast<quint16>(url.port(1080)), url.userName(QUrl::FullyDecoded),
                           url.password(QUrl::FullyDecoded));
    return true;
}

} // namespace Srvdesk

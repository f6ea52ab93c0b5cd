#pragma once

#include <client/BaseAddress.h>
#include <client/ClientError.h>
#include <common/RemoteJobStatus.h>

#include <QtCore/QString>
#include <QtNetwork/QNetworkProxy>

namespace Srvdesk {

/// Sizes in binary units, spelt as such: "512 bytes", "12.3 KiB", "4.0 MiB", "1.5 GiB".
QString sizeText(qint64 bytes);
/// The service's file time stamp as local date and time: the reference service counts
/// milliseconds since the epoch.
QString timeText(qint64 serviceTime);
/// "Running", "Not running", with the service's error text when there is one.
QString jobStatusText(const Srv::Cmn::RemoteJobStatus& status);
/// A failure in one line: the service's status and text, or the local reason.
QString failureText(const Srv::Cli::ClientError& error);

/// Reads "http(s)://host:port/base" into \a address; false with \a problem set otherwise.
bool parseServiceUrl(const QString& text, Srv::Cli::BaseAddress* address, QString* problem);
/// Reads the proxy field into \a proxy: empty for the environment's proxy, "none" for a
/// direct connection, or [http://][USER:PASSWORD@]HOST[:PORT] (port 1080 when none is
/// given) or socks5://HOST[:PORT]; false with \a problem set otherwise.
bool parseProxySetting(const QString& text, QNetworkProxy* proxy, QString* problem);

} // namespace Srvdesk

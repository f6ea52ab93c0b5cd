#pragma once

#include <client/SrvClientExport.h>

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtNetwork/QNetworkReply>

#include <exception>

class QDebug;

namespace Srv {
namespace Cli {

/// A failed request: Qt's network error code, the HTTP status as text and the reply body.
///
/// Thrown by the synchronous operations and handed to the error callables of the
/// asynchronous ones. A failure found on the local side (a file that cannot be read or
/// written, a name that would leave the local directory) carries an empty message() and
/// a description() that names the local path and the reason.
class SRV_CLIENT_EXPORT ClientError : public std::exception
{
public:
    ClientError(QNetworkReply::NetworkError code, const QString& message, const QString& description);
    ClientError(const ClientError& other);
    ClientError(ClientError&& other) noexcept;
    ClientError& operator=(const ClientError& other);
    ClientError& operator=(ClientError&& other) noexcept;
    ~ClientError() override;

    /// Qt's QNetworkReply::NetworkError of the reply, as a number. An answer that Qt ends
    /// without an error but that is no success (a redirect, an interim 1xx answer taken for
    /// the final one, a 2xx body that cannot be read as the answer or that arrives
    /// compressed on a download) carries QNetworkReply::UnknownContentError, with its
    /// status as message().
    unsigned short error() const;
    /// The HTTP status code as decimal text ("404"); empty when no HTTP status arrived.
    QString message() const;
    /// The reply body as text up to its first NUL byte, or the local reason.
    QString description() const;
    /// The UTF-8 text of message(); valid while this object lives and is not assigned to.
    const char* what() const noexcept override;

private:
    QNetworkReply::NetworkError code;
    QString msg;
    QString descr;
    QByteArray whatText;
};

SRV_CLIENT_EXPORT QDebug operator<<(QDebug debug, const ClientError& error);

} // namespace Cli
} // namespace Srv

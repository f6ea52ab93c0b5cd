#pragma once

#include <client/SrvClientExport.h>

#include <QtCore/QByteArray>
#include <QtCore/QMetaType>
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
/// written, a name that would leave the local directory) is isLocalFailure(); it carries
/// QNetworkReply::UnknownContentError, an empty message() and a description() that names
/// the local path and the reason.
/// \code
/// client.startJobAsync([] { ... }, [](const Srv::Cli::ClientError& error) {
///     if (error.httpStatus() == 409)
///         ...; // the job already runs
///     qWarning().noquote() << "start failed:" << error.toString();
/// });
/// \endcode
class SRV_CLIENT_EXPORT ClientError : public std::exception
{
public:
    /// NoError, empty message and description (for containers and queued signals).
    ClientError();
    ClientError(QNetworkReply::NetworkError code, const QString& message, const QString& description);
    ClientError(const ClientError& other);
    ClientError(ClientError&& other) noexcept;
    ClientError& operator=(const ClientError& other);
    ClientError& operator=(ClientError&& other) noexcept;
    ~ClientError() override;

    /// A failure on the local side: UnknownContentError, no message(), \a description
    /// naming the path and the reason ("cannot write /data/a.txt: No space left on device").
    static ClientError localFailure(const QString& description);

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

    /// The HTTP status code (404); 0 when no HTTP status arrived (no connection, no
    /// response, a local failure).
    int httpStatus() const;
    /// True for a failure found on the client's side without any reply: a local file that
    /// cannot be read or written, a name refused before sending (see localFailure()).
    /// False for every failure of a request.
    bool isLocalFailure() const;
    /// One line for logs and status bars: "HTTP 409: job already runs",
    /// "connection refused", "cannot write /data/a.txt: No space left on device". A body is
    /// cut to its first line and 200 characters.
    QString toString() const;

private:
    QNetworkReply::NetworkError code;
    QString msg;
    QString descr;
    QByteArray whatText;
    int status = 0;
    bool local = false;
};

SRV_CLIENT_EXPORT QDebug operator<<(QDebug debug, const ClientError& error);

} // namespace Cli
} // namespace Srv

Q_DECLARE_METATYPE(Srv::Cli::ClientError)

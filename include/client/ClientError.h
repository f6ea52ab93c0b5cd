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
    /// What went wrong, for a caller that acts on the failure without decoding codes.
    enum class Kind {
        None,              ///< no failure: a default-constructed error, or a success handed to an error callable
        Network,           ///< no usable answer: no connection, a refused TLS handshake, a cut-off reply
        HttpStatus,        ///< the service answered with an error status (4xx, 5xx); see httpStatus()
        UnreadableContent, ///< an answer that is no success although no error status came (a redirect,
                           ///< a 2xx body that cannot be read as the answer)
        Local,             ///< a failure on the client's side without any reply (isLocalFailure())
        Cancelled,         ///< aborted by the caller: a handle, cancelAllRequests(), the client's destruction
        TimedOut           ///< no data within the transfer timeout, no answer in time, or a wait's deadline passed
    };

    /// NoError, empty message and description (for containers and queued signals).
    ClientError();
    /// The failure of a request.
    /// \param code Qt's error code of the reply
    /// \param message the HTTP status as decimal text ("404"), empty without one;
    ///        httpStatus() is read from it
    /// \param description the reply body as text, or the reason in words
    ClientError(QNetworkReply::NetworkError code, const QString& message, const QString& description);
    /// The failure of a request whose status line carried a reason phrase.
    /// \param code Qt's error code of the reply
    /// \param message the HTTP status as decimal text ("413")
    /// \param description the reply body as text
    /// \param reasonPhrase the status line's text after the code ("Request Entity Too Large")
    ClientError(QNetworkReply::NetworkError code, const QString& message, const QString& description,
                const QString& reasonPhrase);
    /// A failure of the given kind; the other constructors derive the kind from \a code,
    /// the status and isLocalFailure().
    /// \param kind what went wrong
    /// \param code Qt's error code of the reply
    /// \param message the HTTP status as decimal text ("404"), empty without one
    /// \param description the reply body as text, or the reason in words
    /// \param reasonPhrase the status line's text after the code, empty without one
    ClientError(Kind kind, QNetworkReply::NetworkError code, const QString& message, const QString& description,
                const QString& reasonPhrase = QString());
    /// Copies \a other.
    /// \param other the error to copy
    ClientError(const ClientError& other);
    /// Takes the texts of \a other.
    /// \param other the error to move from
    ClientError(ClientError&& other) noexcept;
    /// Copies \a other.
    /// \param other the error to copy
    /// \return this error
    ClientError& operator=(const ClientError& other);
    /// Takes the texts of \a other.
    /// \param other the error to move from
    /// \return this error
    ClientError& operator=(ClientError&& other) noexcept;
    ~ClientError() override;

    /// A failure on the local side: UnknownContentError, no message().
    /// \param description the path and the reason ("cannot write /data/a.txt: No space
    ///        left on device")
    /// \return the error, isLocalFailure() true
    static ClientError localFailure(const QString& description);

    /// An answer that Qt ends without an error but that is no success (a redirect, an
    /// interim 1xx answer taken for the final one, a 2xx body that cannot be read as the
    /// answer or that arrives compressed on a download) carries
    /// QNetworkReply::UnknownContentError, with its status as message().
    /// \return Qt's QNetworkReply::NetworkError of the reply, as a number
    unsigned short error() const;
    /// \return the HTTP status code as decimal text ("404"); empty when no HTTP status
    ///         arrived
    QString message() const;
    /// \return the reply body as text up to its first NUL byte, or the local reason
    QString description() const;
    /// \return the UTF-8 text of message(); valid while this object lives and is not
    ///         assigned to
    const char* what() const noexcept override;

    /// \return the HTTP status code (404); 0 when no HTTP status arrived (no connection,
    ///         no response, a local failure)
    int httpStatus() const;
    /// \return the reason phrase of the answer's status line as the service sent it ("Not
    ///         Found", "Request Entity Too Large"); empty when no HTTP status arrived or the
    ///         status line had none
    QString reasonPhrase() const;
    /// \return true for a failure found on the client's side without any reply: a local
    ///         file that cannot be read or written, a name refused before sending (see
    ///         localFailure()); false for every failure of a request
    bool isLocalFailure() const;
    /// One line for logs and status bars: the status with its reason phrase, and the body
    /// cut to its first line and 200 characters. A body that is an HTML document (it begins
    /// with "<html" or "<!DOCTYPE html", as the error pages of web servers and proxies do)
    /// is left out: description() still holds it.
    /// \return "HTTP 409 Conflict: job already runs", "HTTP 413 Request Entity Too Large",
    ///         "connection refused", "cannot write /data/a.txt: No space left on device", ...
    QString toString() const;
    /// What went wrong. Derived from the code, the status and isLocalFailure() unless the
    /// error was made with a kind: a status of 400 or more is HttpStatus, an
    /// UnknownContentError with a lower status UnreadableContent, TimeoutError TimedOut,
    /// OperationCanceledError Cancelled, any other code Network. The errors the clients
    /// report for Qt's transfer timeout, which Qt gives the code of a cancellation, are
    /// TimedOut.
    /// \return the kind; Kind::None for NoError
    Kind kind() const;
    /// A sentence for the user: what failed, in words, and toString()'s details.
    /// \return "The service answered HTTP 404 Not Found: no such process", "Cannot reach
    ///         the service: connection refused", "The request was cancelled", ...
    QString errorString() const;

private:
    QNetworkReply::NetworkError code;
    QString msg;
    QString descr;
    QByteArray whatText;
    QString reason;
    int status = 0;
    bool local = false;
    Kind errorKind = Kind::None;
};

/// Writes \a error to \a debug as ClientError(code, message, description).
/// \param debug the stream
/// \param error the error to write
/// \return \a debug
SRV_CLIENT_EXPORT QDebug operator<<(QDebug debug, const ClientError& error);

/// Writes \a kind to \a debug by its name ("HttpStatus").
/// \param debug the stream
/// \param kind the kind to write
/// \return \a debug
SRV_CLIENT_EXPORT QDebug operator<<(QDebug debug, ClientError::Kind kind);

} // namespace Cli
} // namespace Srv

Q_DECLARE_METATYPE(Srv::Cli::ClientError)

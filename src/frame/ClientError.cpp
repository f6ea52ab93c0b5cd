/*
 * Describes why a request failed, as a value that can be thrown, copied and printed. The
 * constructors keep the network code and the texts, parse the HTTP status out of message and let
 * kindOf() choose the kind; callers that know better pass the kind themselves, and localFailure()
 * marks errors that no reply stands for. toString() makes one line for a log, and errorString()
 * builds on that line to make a sentence by kind.
 */
#include <client/ClientError.h>

#include <QtCore/QDebug>
#include <QtCore/QMetaEnum>

namespace Srv {
namespace Cli {

namespace {

// "404" gives 404; an empty, non-numeric, zero or negative text gives 0, which stands for no HTTP
// status throughout the class.
int statusFromText(const QString& message)
{
    bool ok = false;
    const int status = message.toInt(&ok);
    return ok && status > 0 ? status : 0;
}

// Words for the failures a user meets; Qt's enumerator name for the rest.
QString transportFailureText(QNetworkReply::NetworkError code)
{
    switch (code) {
    case QNetworkReply::NoError:
        return QStringLiteral("no error");
    case QNetworkReply::ConnectionRefusedError:
        return QStringLiteral("connection refused");
    case QNetworkReply::RemoteHostClosedError:
        return QStringLiteral("connection closed by the service");
    case QNetworkReply::HostNotFoundError:
        return QStringLiteral("host not found");
    case QNetworkReply::TimeoutError:
        return QStringLiteral("timed out");
    case QNetworkReply::OperationCanceledError:
        // Qt reports the transfer timeout with the code of a cancellation.
        return QStringLiteral("aborted (cancelled, or no data within the transfer timeout)");
    case QNetworkReply::SslHandshakeFailedError:
        return QStringLiteral("TLS handshake failed");
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
        return QStringLiteral("network unavailable");
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
    case QNetworkReply::ProxyAuthenticationRequiredError:
        return QStringLiteral("proxy failure");
    default:
        break;
    }
    const char* name = QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(code);
    return name ? QString::fromLatin1(name) : QStringLiteral("network error %1").arg(int(code));
}

// A redirect or an interim answer taken for the final one: the status says it all.
bool answerIsTheFailure(QNetworkReply::NetworkError code, int status)
{
    // With status 302 this is true, with 200 false. Status 0 would also pass, but toString() has
    // handled it before asking.
    return code == QNetworkReply::UnknownContentError && (status < 200 || status >= 300);
}

// The error pages of web servers and proxies: markup, not a message for a log line.
bool isHtmlDocument(const QString& trimmedBody)
{
    return trimmedBody.startsWith(QLatin1String("<html"), Qt::CaseInsensitive)
        || trimmedBody.startsWith(QLatin1String("<!doctype html"), Qt::CaseInsensitive);
}

// An HTTP status of 400 or more wins over any network code: 404 with ContentNotFoundError is
// HttpStatus, not Network. Below 400 the code decides, and UnknownContentError needs a status to
// count as UnreadableContent.
ClientError::Kind kindOf(QNetworkReply::NetworkError code, int status)
{
    if (status >= 400)
        return ClientError::Kind::HttpStatus;
    switch (code) {
    case QNetworkReply::NoError:
        return ClientError::Kind::None;
    case QNetworkReply::UnknownContentError:
        return status > 0 ? ClientError::Kind::UnreadableContent : ClientError::Kind::Network;
    case QNetworkReply::TimeoutError:
    case QNetworkReply::ProxyTimeoutError:
        return ClientError::Kind::TimedOut;
    case QNetworkReply::OperationCanceledError:
        return ClientError::Kind::Cancelled;
    default:
        return ClientError::Kind::Network;
    }
}

} // namespace

ClientError::ClientError()
    : ClientError(QNetworkReply::NoError, QString(), QString())
{
}

// kindOf() is given the status member, so status must be declared before errorKind in the class;
// the initialiser list does not set the order.
ClientError::ClientError(QNetworkReply::NetworkError code, const QString& message,
                         const QString& description)
    : code(code), msg(message), descr(description), whatText(message.toUtf8()), status(statusFromText(message))
    , errorKind(kindOf(code, status))
{
}

ClientError::ClientError(QNetworkReply::NetworkError code, const QString& message,
                         const QString& description, const QString& reasonPhrase)
    : ClientError(code, message, description)
{
    reason = reasonPhrase;
}

// Overrides the kind that the delegated constructor derived, for callers who know more than code
// and status tell; Kind::Local also makes it a local failure.
ClientError::ClientError(Kind kind, QNetworkReply::NetworkError code, const QString& message,
                         const QString& description, const QString& reasonPhrase)
    : ClientError(code, message, description, reasonPhrase)
{
    errorKind = kind;
    local = kind == Kind::Local;
}

ClientError::ClientError(const ClientError& other) = default;
ClientError::ClientError(ClientError&& other) noexcept = default;
ClientError& ClientError::operator=(const ClientError& other) = default;
ClientError& ClientError::operator=(ClientError&& other) noexcept = default;
ClientError::~ClientError() = default;

ClientError ClientError::localFailure(const QString& description)
{
    // Qt gives UnknownContentError only to replies with an HTTP status, which always carry
    // a message(), so callers that look at the code alone still tell the two apart.
    ClientError error(QNetworkReply::UnknownContentError, QString(), description);
    // The constructor saw UnknownContentError with status 0 and chose Network, so both local marks
    // are set by hand: toString() tests local, errorString() tests the kind.
    error.local = true;
    error.errorKind = Kind::Local;
    return error;
}

unsigned short ClientError::error() const
{
    return static_cast<unsigned short>(code);
}

QString ClientError::message() const
{
    return msg;
}

QString ClientError::description() const
{
    return descr;
}

// The text is only message, which is empty when there was no HTTP status; toString() says more.
// The pointer holds until this object is destroyed or assigned to.
const char* ClientError::what() const noexcept
{
    // QByteArray keeps a terminating NUL, also when empty.
    return whatText.constData();
}

int ClientError::httpStatus() const
{
    return status;
}

QString ClientError::reasonPhrase() const
{
    return reason;
}

bool ClientError::isLocalFailure() const
{
    return local;
}

QString ClientError::toString() const
{
    if (local)
        return descr.isEmpty() ? QStringLiteral("local failure") : descr.simplified();

    QString statusText = QString::number(status);
    if (!reason.isEmpty())
        statusText += QLatin1Char(' ') + reason.simplified();
    QString head;
    // Examples: 503 gives "HTTP 503 Service Unavailable"; 200 with the connection lost midway
    // gives "HTTP 200 OK, connection closed by the service"; no status and no message gives the
    // transport text alone.
    if (status == 0)
        head = msg.isEmpty() ? transportFailureText(code) : QStringLiteral("HTTP ") + msg;
    else if (status >= 400 || code == QNetworkReply::NoError || answerIsTheFailure(code, status))
        head = QStringLiteral("HTTP ") + statusText;
    else // a status that is no failure by itself: the transport failed afterwards
        head = QStringLiteral("HTTP %1, %2").arg(statusText, transportFailureText(code));

    // Trimmed before the first newline is sought, as a body with leading blank lines would
    // otherwise end up empty.
    QString body = descr.trimmed();
    if (isHtmlDocument(body))
        return head;
    const int newline = body.indexOf(QLatin1Char('\n'));
    if (newline >= 0)
        body.truncate(newline);
    body = body.simplified();
    constexpr int kMaxBody = 200;
    // A longer line keeps 197 characters and gets three dots, 200 in all.
    if (body.size() > kMaxBody)
        body = body.left(kMaxBody - 3) + QStringLiteral("...");
    return body.isEmpty() ? head : head + QStringLiteral(": ") + body;
}

ClientError::Kind ClientError::kind() const
{
    return errorKind;
}

QString ClientError::errorString() const
{
    const QString details = toString();
    switch (errorKind) {
    case Kind::None:
        return QStringLiteral("No error");
    case Kind::Network:
        return QStringLiteral("Cannot reach the service: ") + details;
    case Kind::HttpStatus: {
        QString head = QStringLiteral("The service answered HTTP %1").arg(status);
        if (!reason.isEmpty())
            head += QLatin1Char(' ') + reason;
        // toString() begins with "HTTP <status>"; keep only the body after it.
        const int colon = details.indexOf(QLatin1String(": "));
        // The body comes with its colon: "HTTP 404 Not Found: no such job" leaves ": no such job".
        // For "HTTP 404 Not Found" nothing is found and head stands alone.
        return colon < 0 ? head : head + details.mid(colon);
    }
    case Kind::UnreadableContent:
        return QStringLiteral("The service's answer cannot be read: ") + details;
    case Kind::Local:
        return descr.isEmpty() ? QStringLiteral("Local failure") : descr.simplified();
    case Kind::Cancelled:
        return QStringLiteral("The request was cancelled");
    case Kind::TimedOut:
        return QStringLiteral("The request timed out");
    }
    // Reached only by a kind the switch does not list; having no default lets the compiler warn
    // about a new one.
    return details;
}

QDebug operator<<(QDebug debug, ClientError::Kind kind)
{
    // Indexed by the enumerator's value, so the names must stay in the order of Kind and grow with
    // it.
    static const char* const names[] = {"None", "Network", "HttpStatus", "UnreadableContent",
                                        "Local", "Cancelled", "TimedOut"};
    QDebugStateSaver saver(debug);
    debug.nospace() << "ClientError::Kind::" << names[int(kind)];
    return debug;
}

QDebug operator<<(QDebug debug, const ClientError& error)
{
    QDebugStateSaver saver(debug);
    debug.nospace() << "ClientError(" << error.error() << ", " << error.message() << ", "
                    << error.description() << ')';
    return debug;
}

} // namespace Cli
} // namespace Srv

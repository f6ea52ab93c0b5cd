/*
 * Builds the failures that end a command and makes foreign text fit for one terminal line. The
 * three throwing helpers differ only in their exit code and leave the detail empty. Library errors
 * are sorted into local and remote ones by what the ClientError carries.
 */
#include "Failure.h"

#include <QtCore/QMetaEnum>
#include <QtNetwork/QNetworkReply>

namespace Srvctl {

void usageFailure(const QString& line)
{
    throw Failure{ExitUsage, line, QString()};
}

void localFailure(const QString& line)
{
    throw Failure{ExitLocalFailure, line, QString()};
}

void remoteFailure(const QString& line)
{
    throw Failure{ExitRemoteFailure, line, QString()};
}

QString oneLine(const QString& text)
{
    QString line = text;
    for (QChar& c : line) {
        if (c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QLatin1Char('\t'))
            c = QLatin1Char(' ');
    }
    return line.trimmed();
}

QString terminalText(const QString& text)
{
    QString shown;
    shown.reserve(text.size());
    for (const QChar c : text) {
        // Covers line breaks and tabs as well as escape characters: ESC becomes \x1b and a newline
        // \x0a. Text of several lines therefore has to be split before it comes here.
        if (c.category() == QChar::Other_Control)
            shown += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            shown += c;
    }
    return shown;
}

namespace {

// A few words for the network errors a user meets most; Qt's enumerator name follows.
QString networkErrorText(QNetworkReply::NetworkError code)
{
    switch (code) {
    case QNetworkReply::ConnectionRefusedError:
        return QStringLiteral("connection refused");
    case QNetworkReply::RemoteHostClosedError:
        return QStringLiteral("the service closed the connection");
    case QNetworkReply::HostNotFoundError:
        return QStringLiteral("host not found");
    case QNetworkReply::TimeoutError:
        return QStringLiteral("the connection timed out");
    case QNetworkReply::OperationCanceledError:
        return QStringLiteral("the transfer was cancelled or timed out");
    case QNetworkReply::SslHandshakeFailedError:
        return QStringLiteral("the TLS handshake failed");
    default:
        return QStringLiteral("network error");
    }
}

} // namespace

// The order of the cases matters: an error with a message is handled first, so the test for a
// local failure sees only errors without one.
Failure failureFromClientError(const Srv::Cli::ClientError& error)
{
    const auto code = static_cast<QNetworkReply::NetworkError>(error.error());
    const QString description = oneLine(error.description());
    if (!error.message().isEmpty()) {
        Failure failure{ExitRemoteFailure, error.toString(), QString()};
        const QString body = error.description().trimmed();
        // The detail is kept only if it adds something: with the body "busy" and a line ending in
        // ": busy" it stays empty, and -v prints nothing twice.
        if (!body.isEmpty() && !failure.line.endsWith(QStringLiteral(": ") + body.simplified()))
            failure.detail = body;
        return failure;
    }
    // The library marks local failures with this code and no HTTP status; a reply never
    // carries that combination.
    if (code == QNetworkReply::UnknownContentError)
        return {ExitLocalFailure, description, QString()};
    // valueToKey gives null for a code without an enumerator; the number is shown then. A refused
    // connection without description reads "connection refused (ConnectionRefusedError)".
    const char* key = QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(code);
    QString line = networkErrorText(code) + QStringLiteral(" (")
        + (key ? QString::fromLatin1(key) : QString::number(code)) + QLatin1Char(')');
    if (!description.isEmpty())
        line += QStringLiteral(": ") + description;
    return {ExitRemoteFailure, line, QString()};
}

} // namespace Srvctl

/*
 * Extends the client base with the id and name of one process and builds the URL prefix that
 * addresses it. Both are stored as given and encoded only when getRemoteBase runs, so a setter
 * affects prefixes composed after it, not those already returned.
 */
#include <client/ClientProcessBase.h>

#include <QtCore/QUrl>

namespace Srv {
namespace Cli {

namespace {

// Percent-encodes everything outside RFC 3986's unreserved set, so that "/", "?", "#" and
// "%" in an id or a name stay inside the one path segment.
QString encodedSegmentText(const QString& text)
{
    // The encoded form is pure ASCII, so fromLatin1 loses nothing; "a/b" becomes "a%2Fb".
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

} // namespace

ClientProcessBase::ClientProcessBase() = default;

ClientProcessBase::ClientProcessBase(const BaseAddress& address, const QString& processId,
                                     const QString& processName, const QString& user, const QString& password)
    : ClientBase(address, user, password), procId(processId), procName(processName)
{
}

ClientProcessBase::ClientProcessBase(const BaseAddress& address, const QString& processId,
                                     const QString& processName, const QString& user,
                                     const QByteArray& passwordHash)
    : ClientBase(address, user, passwordHash), procId(processId), procName(processName)
{
}

ClientProcessBase::~ClientProcessBase() = default;

ClientProcessBase& ClientProcessBase::operator=(const ClientProcessBase& other)
{
    // A hand-written assignment does not copy the base part by itself; without this call the
    // client would keep its old base state.
    ClientBase::operator=(other);
    procId = other.procId;
    procName = other.procName;
    return *this;
}

void ClientProcessBase::setProcessId(const QString& processId)
{
    procId = processId;
}

void ClientProcessBase::setProcessName(const QString& processName)
{
    procName = processName;
}

QString ClientProcessBase::processId() const
{
    return procId;
}

QString ClientProcessBase::getRemoteBase(bool withTrailingSlash) const
{
    // Id "7" and name "a b" add "processes/7-a%20b". The base call must stay qualified, or the
    // function would call itself without end.
    QString prefix = ClientBase::getRemoteBase(true) + getProcessesPart() + QLatin1Char('/')
        + encodedSegmentText(procId) + QLatin1Char('-') + encodedSegmentText(procName);
    if (withTrailingSlash)
        prefix += QLatin1Char('/');
    return prefix;
}

QString ClientProcessBase::getProcessesPart()
{
    static const QString part = QStringLiteral("processes");
    return part;
}

} // namespace Cli
} // namespace Srv

#include <client/ClientError.h>

#include <QtCore/QDebug>

namespace Srv {
namespace Cli {

ClientError::ClientError(QNetworkReply::NetworkError code, const QString& message,
                         const QString& description)
    : code(code), msg(message), descr(description), whatText(message.toUtf8())
{
}

ClientError::ClientError(const ClientError& other) = default;
ClientError::ClientError(ClientError&& other) noexcept = default;
ClientError& ClientError::operator=(const ClientError& other) = default;
ClientError& ClientError::operator=(ClientError&& other) noexcept = default;
ClientError::~ClientError() = default;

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

const char* ClientError::what() const noexcept
{
    // QByteArray keeps a terminating NUL, also when empty.
    return whatText.constData();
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

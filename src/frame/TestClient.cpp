#include <client/TestClient.h>

#include <QtNetwork/QNetworkReply>

namespace Srv {
namespace Cli {

TestClient::TestClient(const BaseAddress& address, const QString& user, const QString& password)
    : ClientBase(address, user, password)
{
}

TestClient::~TestClient() = default;

TestClient& TestClient::operator=(const TestClient& other)
{
    ClientBase::operator=(other);
    return *this;
}

TestClient& TestClient::operator=(TestClient&& other)
{
    ClientBase::operator=(other);
    return *this;
}

bool TestClient::serviceIsUp()
{
    QNetworkReply* reply = manager().get(createRequest(createUrl(QStringLiteral("info"))));
    try {
        waitForReply(reply);
    } catch (const ClientError&) {
        return false;
    }
    reply->deleteLater();
    return reply->error() == QNetworkReply::NoError;
}

void TestClient::serviceInfoAsync(const std::function<void(bool)>& callback)
{
    QNetworkReply* reply = manager().get(createRequest(createUrl(QStringLiteral("longrunning"))));
    handleReplyAsync(
        reply,
        [callback](QNetworkReply& finished) {
            if (callback)
                callback(finished.error() == QNetworkReply::NoError);
        },
        [callback](const ClientError&) {
            if (callback)
                callback(false);
        });
}

} // namespace Cli
} // namespace Srv

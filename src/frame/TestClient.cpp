/*
 * Asks the service whether it answers and reduces the outcome to a bool, once by blocking in
 * waitForReply() and once through a callback given to handleReplyAsync(). Both requests go through
 * the base class's manager.
 */
#include <client/TestClient.h>

#include "frame/RequestRunner_p.h"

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
    // A service that answers at all is up: any answer below 400 counts.
    QNetworkRequest request = createRequest(createUrl(QStringLiteral("info")));
    Detail::acceptAnyAnswer(request);
    QNetworkReply* reply = manager().get(request);
    try {
        waitForReply(reply);
    } catch (const ClientError&) {
        return false;
    }
    // deleteLater() only schedules the deletion for the event loop, so the reply can still be read
    // below.
    reply->deleteLater();
    return reply->error() == QNetworkReply::NoError;
}

RequestHandle TestClient::serviceInfoAsync(const std::function<void(bool)>& callback)
{
    QNetworkRequest request = createRequest(createUrl(QStringLiteral("longrunning")));
    Detail::acceptAnyAnswer(request);
    QNetworkReply* reply = manager().get(request);
    // Both lambdas copy the callback, as the reference may be gone when the reply ends; an empty
    // one is skipped because calling it would throw.
    return handleReplyAsync(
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

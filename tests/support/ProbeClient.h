#pragma once

// A client that reaches the protected request machinery of the base class, for the
// tests of the request frame.

#include <client/ClientBase.h>
#include <client/ClientError.h>

#include <QtNetwork/QNetworkReply>

#include <optional>

namespace SrvTest {

class ProbeClient : public Srv::Cli::ClientBase
{
public:
    using ClientBase::ClientBase;
    using ClientBase::addQueryParam;
    using ClientBase::createRequest;
    using ClientBase::createUrl;
    using ClientBase::getRemoteBase;
    using ClientBase::handleReplyAsync;
    using ClientBase::manager;
    using ClientBase::needsBase64Encoding;
    using ClientBase::waitForReply;

    QNetworkReply* get(const QString& path) { return manager().get(createRequest(createUrl(path))); }

    /// A synchronous GET of \a path: the error it threw, or nothing (and the body).
    std::optional<Srv::Cli::ClientError> getSync(const QString& path, QByteArray* body = nullptr)
    {
        QNetworkReply* reply = get(path);
        try {
            waitForReply(reply);
        } catch (const Srv::Cli::ClientError& error) {
            return error;
        }
        if (body)
            *body = reply->readAll();
        reply->deleteLater();
        return std::nullopt;
    }
};

} // namespace SrvTest

#pragma once

// Internal: lets the operations that several client classes share (the same request on
// another URL) reach the protected request machinery of any client.

#include <client/ClientBase.h>

namespace Srv {
namespace Cli {
namespace Detail {

class ClientAccess
{
public:
    static QNetworkAccessManager& manager(ClientBase& client) { return client.manager(); }
    static QNetworkRequest createRequest(const ClientBase& client, const QUrl& url)
    {
        return client.createRequest(url);
    }
    /// The client's own (virtual) URL composition.
    static QUrl createUrl(const ClientBase& client, const QString& path) { return client.createUrl(path); }
    /// The base composition: address part, getRemoteBase(true), path.
    static QUrl baseCreateUrl(const ClientBase& client, const QString& path)
    {
        return client.ClientBase::createUrl(path);
    }
    static void waitForReply(ClientBase& client, QNetworkReply* reply) { client.waitForReply(reply); }
    static void handleReplyAsync(ClientBase& client, QNetworkReply* reply, const SuccessCallback& onSuccess,
                                 const ErrorCallback& onError)
    {
        client.handleReplyAsync(reply, onSuccess, onError);
    }
    static void failLater(ClientBase& client, const ErrorCallback& onError, const ClientError& error)
    {
        client.failLater(onError, error);
    }
    static ClientError errorFromReply(QNetworkReply& reply) { return ClientBase::errorFromReply(reply); }
    static bool needsBase64Encoding(const QString& text) { return ClientBase::needsBase64Encoding(text); }
    static void addQueryParam(QUrl& url, const QString& key, const QString& value)
    {
        ClientBase::addQueryParam(url, key, value);
    }
};

} // namespace Detail
} // namespace Cli
} // namespace Srv

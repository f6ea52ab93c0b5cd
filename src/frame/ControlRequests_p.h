#pragma once

// Internal: the asynchronous control requests (service queries, processes, job control)
// of both layouts. Each is built like its synchronous twin (the client's request with
// its credentials, the same method, URL, headers and body), goes out on the control
// lane, and hands the body of a successful reply to a reader whose value reaches the
// caller's typed callable; any failure reaches the error callable as the dispatcher
// made it.

#include "frame/RequestRunner_p.h"

#include <client/Callbacks.h>
#include <client/ClientBase.h>
#include <client/RequestHandle.h>

#include <QtCore/QByteArray>
#include <QtCore/QUrl>
#include <QtNetwork/QNetworkRequest>

#include <functional>
#include <utility>

namespace Srv {
namespace Cli {
namespace Detail {

/// The client's request for \a url: credentials, HTTP/2 off, nothing else.
QNetworkRequest controlRequest(const ClientBase& client, const QUrl& url);
/// The same for \a path under the client's prefix (its createUrl()).
QNetworkRequest controlRequest(const ClientBase& client, const QString& path);

/// One control request ready to go: how it is put on the wire, and whether the client's
/// retry policy may send it again.
struct Outgoing
{
    Sender send;
    Repeat repeat = Repeat::Never;
};

/// GET \a request; repeatable.
Outgoing sendGet(const QNetworkRequest& request);
/// POST \a body with the content type "application/json".
Outgoing sendPostJson(QNetworkRequest request, const QByteArray& body);
/// DELETE \a request.
Outgoing sendDelete(const QNetworkRequest& request);

/// Sends \a request on the control lane and waits for it in the one nested wait; returns
/// the body, throws the ClientError of a failure.
QByteArray runControl(ClientBase& client, Outgoing request);

/// Submits \a request on the control lane; \a onBody gets the whole body of a successful
/// reply, \a onError any failure.
RequestHandle submitControl(ClientBase& client, Outgoing request, std::function<void(const QByteArray&)> onBody,
                            const ErrorCallback& onError);

/// Submits \a request; \a read turns a successful body into the value for \a onValue (which
/// may be empty: the success then runs nothing).
template <typename Value, typename Reader>
RequestHandle submitRead(ClientBase& client, Outgoing request, Reader read,
                         const std::function<void(const Value&)>& onValue, const ErrorCallback& onError)
{
    return submitControl(
        client, std::move(request),
        [read, onValue](const QByteArray& body) {
            const Value value = read(body);
            if (onValue)
                onValue(value);
        },
        onError);
}

/// Submits \a request; a success runs \a onDone (the body is not read).
RequestHandle submitCommand(ClientBase& client, Outgoing request, const DoneCallback& onDone,
                            const ErrorCallback& onError);

/// A result known without any request: \a deliver runs once from the event loop; when the
/// client's requests are cancelled before then, \a onError gets the cancellation instead
/// (from the client's destructor too, as for every request).
void deliverLater(ClientBase& client, std::function<void()> deliver, const ErrorCallback& onError);

} // namespace Detail
} // namespace Cli
} // namespace Srv

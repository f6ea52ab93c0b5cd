/*
 * Builds control requests and runs them on the client's control lane. A send function makes an
 * Outgoing, which pairs a closure that starts the request with its repeat rule; runControl() waits
 * for the answer, while submitControl() and submitCommand() report through callbacks. GET may be
 * sent again, POST and DELETE may not. deliverLater() lets a result that needs no request arrive
 * from the event loop and be cancelled like a real one.
 */
#include "frame/ControlRequests_p.h"

#include "frame/TransferThread_p.h"

#include <QtCore/QTimer>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>

#include <memory>

namespace Srv {
namespace Cli {
namespace Detail {

QNetworkRequest controlRequest(const ClientBase& client, const QUrl& url)
{
    return RequestRunner::of(client).request(url);
}

QNetworkRequest controlRequest(const ClientBase& client, const QString& path)
{
    const RequestRunner& runner = RequestRunner::of(client);
    return runner.request(runner.url(path));
}

Outgoing sendGet(const QNetworkRequest& request)
{
    return {[request](QNetworkAccessManager& manager) { return manager.get(request); }, Repeat::Safe};
}

Outgoing sendPostJson(QNetworkRequest request, const QByteArray& body)
{
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    // Sent once: on a connection of its own through the transfer thread, where nothing is
    // sent again when a connection closes before its answer (Qt's HTTP stack does that).
    return {[request, body](QNetworkAccessManager& manager) {
                TransferBody content;
                content.head = body;
                return sendOnTransferThread(manager, request, "POST", std::move(content), ConnectionUse::Own);
            },
            Repeat::Never};
}

Outgoing sendDelete(const QNetworkRequest& request)
{
    return {[request](QNetworkAccessManager& manager) {
                return sendOnTransferThread(manager, request, "DELETE", TransferBody(), ConnectionUse::Own);
            },
            Repeat::Never};
}

QByteArray runControl(ClientBase& client, Outgoing request)
{
    // Only send is moved from, so repeat can still be read in the same call.
    return RequestRunner::of(client).run(Lane::Control, std::move(request.send), request.repeat);
}

RequestHandle submitControl(ClientBase& client, Outgoing request, std::function<void(const QByteArray&)> onBody,
                            const ErrorCallback& onError)
{
    // onBody is called without a test, so it must not be empty; submitCommand() and submitRead()
    // pass wrappers that test the caller's callable instead.
    return RequestRunner::of(client).submit(
        Lane::Control, std::move(request.send), [onBody](QNetworkReply& reply) { onBody(reply.readAll()); }, onError,
        request.repeat);
}

RequestHandle submitCommand(ClientBase& client, Outgoing request, const DoneCallback& onDone,
                            const ErrorCallback& onError)
{
    return submitControl(
        client, std::move(request),
        [onDone](const QByteArray&) {
            if (onDone)
                onDone();
        },
        onError);
}

void deliverLater(ClientBase& client, std::function<void()> deliver, const ErrorCallback& onError)
{
    // As a child of the client, pending dies with it, and as the context of both callbacks it
    // takes them along.
    auto* pending = new QObject(&client);
    // Whichever of cancellation and timer comes first sets the flag before calling out;
    // deleteLater() leaves pending alive until the event loop, so without the flag the other could
    // still run.
    auto settled = std::make_shared<bool>(false);
    QObject::connect(&client, &ClientBase::signal_cancelAllRequests, pending, [pending, settled, onError] {
        if (*settled)
            return;
        *settled = true;
        pending->deleteLater();
        if (onError)
            onError(cancelledError());
    });
    QTimer::singleShot(0, pending, [pending, settled, deliver] {
        if (*settled)
            return;
        *settled = true;
        pending->deleteLater();
        if (deliver)
            deliver();
    });
}

} // namespace Detail
} // namespace Cli
} // namespace Srv

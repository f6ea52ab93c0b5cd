#pragma once

// Internal: what the layout-neutral layer keeps behind its public classes. A Service
// drives a ClientBase of its own, whose request runner sends every request; the
// operations are the same layout-free ones the layout clients call, given the paths of
// the Service's layout.

#include <client/Callbacks.h>
#include <client/ClientBase.h>
#include <client/Operation.h>
#include <client/RequestHandle.h>
#include <client/Service.h>

#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/QUrl>

class QNetworkReply;

#include <functional>
#include <memory>

namespace Srv {
namespace Cli {
class FileArea;
class FileFetch;
class Job;

namespace Detail {

/// The request machinery of one Service: a client whose URLs are the address's own.
class ServiceCore : public ClientBase
{
public:
    using ClientBase::ClientBase;
};

struct ServicePrivate
{
    Service::Layout layout;
    std::unique_ptr<ServiceCore> core;
};

/// What a Process, Job or FileArea names.
struct HandleData
{
    QPointer<Service> service;
    QString id;
    QString name;
    /// Set for the file area a layout client hands out (FileTransferClient::fileArea()):
    /// its requests go through that client, to the URLs the client names.
    QPointer<ClientBase> client;
    std::function<QUrl()> areaUrl;
    std::function<QUrl(const QString&)> fileUrl;
};

/// Where an operation's requests go and who owns the operation: a Service and its core,
/// or the layout client behind a handle. No client: nothing can be sent any more.
struct Origin
{
    QObject* owner = nullptr;
    ClientBase* client = nullptr;
};

struct OperationPrivate
{
    Operation::State state = Operation::State::Running;
    ClientError error;
    RequestHandle handle;
    bool deleteWhenEnded = false;
    bool waitTimedOut = false;
    bool destroying = false;
};

/// Makes operations and ends them: the one place where an operation's end is decided.
class OperationAccess
{
public:
    /// Starts an operation of \a origin whose success carries a value: \a starter sends
    /// the request through the origin's client and hands the answer to the two callables.
    template <typename T>
    using ValueStarter = std::function<RequestHandle(ClientBase& client, const std::function<void(const T&)>& onValue,
                                                     const ErrorCallback& onError)>;
    using DoneStarter =
        std::function<RequestHandle(ClientBase& client, const DoneCallback& onDone, const ErrorCallback& onError)>;

    template <typename T>
    static ValueOperation<T>* start(const Origin& origin, const ValueStarter<T>& starter, const T& empty = T(),
                                    ValueOperation<T>* made = nullptr)
    {
        auto* operation = made ? made : new ValueOperation<T>(origin.owner);
        operation->setValue(empty);
        const QPointer<ValueOperation<T>> guard(operation);
        launch(origin, operation, [guard, starter](ClientBase& client, const ErrorCallback& onError) {
            return starter(
                client,
                [guard](const T& value) {
                    if (guard && !guard->d->destroying) {
                        guard->setValue(value);
                        finish(guard.data());
                    }
                },
                onError);
        });
        return operation;
    }
    static Operation* start(const Origin& origin, const DoneStarter& starter);
    /// The same for a transfer, whose progress the operation reports.
    using TransferStarter = std::function<RequestHandle(ClientBase& client, const DoneCallback& onDone,
                                                        const ErrorCallback& onError, const ProgressCallback& onProgress)>;
    static Operation* startTransfer(const Origin& origin, const TransferStarter& starter);
    /// The same for a transfer whose success carries a value.
    template <typename T>
    using ValueTransferStarter =
        std::function<RequestHandle(ClientBase& client, const std::function<void(const T&)>& onValue,
                                    const ErrorCallback& onError, const ProgressCallback& onProgress)>;
    template <typename T>
    static ValueOperation<T>* startTransfer(const Origin& origin, const ValueTransferStarter<T>& starter)
    {
        auto* operation = new ValueOperation<T>(origin.owner);
        const QPointer<ValueOperation<T>> guard(operation);
        return start<T>(origin, [guard, starter](ClientBase& client, const std::function<void(const T&)>& onValue,
                                                  const ErrorCallback& onError) {
            return starter(client, onValue, onError, [guard](qint64 done, qint64 total) {
                if (guard && !guard->d->destroying)
                    Q_EMIT guard->progressChanged(done, total);
            });
        }, T(), operation);
    }

    /// Starts the streaming fetch of FileArea::fetch(): GET of the URL \a fileUrl makes,
    /// from \a fromByte - \a knownTail.size() on, proving \a knownTail first.
    static FileFetch* startFetch(const Origin& origin, const std::function<QUrl(ClientBase&)>& fileUrl,
                                 qint64 fromByte, const QByteArray& knownTail);

    /// Ends \a operation without a signal, as its destruction does; for a derived
    /// operation whose request's callables reach its own part.
    static void abandon(Operation& operation);

    /// Hands on what a held fetch's reply holds once setHeld(false) lets it go on.
    static void releaseFetch(FileFetch& fetch);

    /// Where the operations of \a service go; no client while it is destroyed.
    static Origin origin(Service* service);
    /// Where the operations of a handle go: its layout client, or its Service.
    static Origin origin(const std::shared_ptr<const HandleData>& handle);
    static Service::Layout layout(const Service& service) { return service.d->layout; }
    /// The file area of a layout client, whose requests go through \a client.
    static Cli::FileArea clientFileArea(ClientBase& client, std::function<QUrl()> areaUrl,
                                        std::function<QUrl(const QString&)> fileUrl);

private:
    using Launcher = std::function<RequestHandle(ClientBase& client, const ErrorCallback& onError)>;
    /// Sends the request of \a operation, or fails it from the event loop when its
    /// Service or client is gone.
    static void launch(const Origin& origin, Operation* operation, const Launcher& launcher);
    static void finish(Operation* operation);
    static bool takeFetchBytes(FileFetch& fetch, QNetworkReply& reply, bool all);
    static void replaceFetch(FileFetch& fetch, QNetworkReply& reply);
    static void fail(Operation* operation, const ClientError& error);
};

} // namespace Detail
} // namespace Cli
} // namespace Srv

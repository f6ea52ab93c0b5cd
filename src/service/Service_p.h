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
    using ClientBase::createUrl;
    using ClientBase::failLater;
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

/// Where the requests of a Job or a FileArea go: the Service's request machinery (null
/// once the Service is gone, or for a handle that names nothing) and the URLs.
struct HandleTarget
{
    QPointer<ClientBase> client;
    QUrl url;                                      ///< the job resource, or the file area
    std::function<QUrl(const QString&)> fileUrl;   ///< a file of the area; empty for a job
};

/// Makes operations and ends them: the one place where an operation's end is decided.
class OperationAccess
{
public:
    /// Starts an operation of \a service whose success carries a value: \a start sends
    /// the request through the core and hands the answer to the two callables.
    template <typename T>
    using ValueStarter = std::function<RequestHandle(ServiceCore& core, const std::function<void(const T&)>& onValue,
                                                     const ErrorCallback& onError)>;
    using DoneStarter =
        std::function<RequestHandle(ServiceCore& core, const DoneCallback& onDone, const ErrorCallback& onError)>;

    template <typename T>
    static ValueOperation<T>* start(Service* service, const ValueStarter<T>& starter, const T& empty = T(),
                                    ValueOperation<T>* made = nullptr)
    {
        auto* operation = made ? made : new ValueOperation<T>(service);
        operation->setValue(empty);
        const QPointer<ValueOperation<T>> guard(operation);
        launch(service, operation, [guard, starter](ServiceCore& core, const ErrorCallback& onError) {
            return starter(
                core,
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
    static Operation* start(Service* service, const DoneStarter& starter);
    /// The same for a transfer, whose progress the operation reports.
    using TransferStarter = std::function<RequestHandle(ServiceCore& core, const DoneCallback& onDone,
                                                        const ErrorCallback& onError, const ProgressCallback& onProgress)>;
    static Operation* startTransfer(Service* service, const TransferStarter& starter);
    /// The same for a transfer whose success carries a value.
    template <typename T>
    using ValueTransferStarter =
        std::function<RequestHandle(ServiceCore& core, const std::function<void(const T&)>& onValue,
                                    const ErrorCallback& onError, const ProgressCallback& onProgress)>;
    template <typename T>
    static ValueOperation<T>* startTransfer(Service* service, const ValueTransferStarter<T>& starter)
    {
        auto* operation = new ValueOperation<T>(service);
        const QPointer<ValueOperation<T>> guard(operation);
        return start<T>(service, [guard, starter](ServiceCore& core, const std::function<void(const T&)>& onValue,
                                                  const ErrorCallback& onError) {
            return starter(core, onValue, onError, [guard](qint64 done, qint64 total) {
                if (guard && !guard->d->destroying)
                    Q_EMIT guard->progressChanged(done, total);
            });
        }, T(), operation);
    }

    /// Starts the streaming fetch of FileArea::fetch(): GET of the URL \a fileUrl makes,
    /// from \a fromByte - \a knownTail.size() on, proving \a knownTail first.
    static FileFetch* startFetch(Service* service, const std::function<QUrl(ServiceCore&)>& fileUrl, qint64 fromByte,
                                 const QByteArray& knownTail);

    /// Hands on what a held fetch's reply holds once setHeld(false) lets it go on.
    static void releaseFetch(FileFetch& fetch);

    static ServiceCore& core(Service& service) { return *service.d->core; }
    /// For the watchers, which send their own requests through the Service.
    static HandleTarget target(const Job& job);
    static HandleTarget target(const Cli::FileArea& area);
    static Service::Layout layout(const Service& service) { return service.d->layout; }

private:
    using Launcher = std::function<RequestHandle(ServiceCore& core, const ErrorCallback& onError)>;
    /// Sends the request of \a operation, or fails it from the event loop when the
    /// Service is gone.
    static void launch(Service* service, Operation* operation, const Launcher& launcher);
    static void finish(Operation* operation);
    static bool takeFetchBytes(FileFetch& fetch, QNetworkReply& reply, bool all);
    static void replaceFetch(FileFetch& fetch, QNetworkReply& reply);
    static void fail(Operation* operation, const ClientError& error);
};

} // namespace Detail
} // namespace Cli
} // namespace Srv

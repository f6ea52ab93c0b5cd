/*
 * Implements the object that stands for one asynchronous request: its state, its error, a blocking
 * wait and a self-deleting continuation. OperationAccess creates the object, launches the request
 * on the client found by origin(), and routes the request's callbacks to finish() or fail(), which
 * set the state before they emit. Those callbacks hold the operation through a QPointer and check
 * its destroying flag, so a request that outlives its operation changes nothing.
 */
#include <client/Operation.h>

#include "frame/RequestRunner_p.h"
#include "service/Service_p.h"

#include <QtCore/QMetaObject>
#include <QtCore/QPointer>
#include <QtCore/QTimer>

namespace Srv {
namespace Cli {

Operation::Operation(QObject* parent)
    : QObject(parent), d(std::make_unique<Detail::OperationPrivate>())
{
}

Operation::~Operation()
{
    // A FileFetch has already done this in its own destructor, while its own part still existed;
    // for it this is the second call.
    Detail::OperationAccess::abandon(*this);
}

Operation::State Operation::state() const
{
    return d->state;
}

bool Operation::isRunning() const
{
    return d->state == State::Running;
}

ClientError Operation::error() const
{
    return d->error;
}

// Only the request is told to stop. The state changes later or during this call, when finish() or
// fail() runs.
void Operation::abort()
{
    d->handle.abort();
}

bool Operation::waitForFinished(QDeadlineTimer deadline)
{
    // The wait can run handlers that delete this operation, so self is checked before a member is
    // touched again.
    const QPointer<Operation> self(this);
    if (d->state == State::Running) {
        // A copy, because the private data holding the original may be gone before the wait
        // returns.
        const RequestHandle handle = d->handle;
        const bool ended = Detail::RequestRunner::wait(handle, QEventLoop::ExcludeUserInputEvents, deadline);
        if (!self)
            return false;
        // The flag must be set before the abort: fail() reads it to report the resulting
        // cancellation as TimedOut. The abort may also delete the operation, hence the second look
        // at self below.
        if (!ended && d->state == State::Running) {
            d->waitTimedOut = true;
            handle.abort();
        }
    }
    return self && d->state == State::Finished;
}

// Hands the operation's lifetime over to itself: it is deleted once it has ended and the matching
// callback has had its turn. The caller must not keep the pointer beyond that.
void Operation::then(const QObject* context, const std::function<void()>& onFinished, const ErrorFunction& onFailed)
{
    d->deleteWhenEnded = true;
    // Reads the state when it is run, so one callable serves both signals and the case of an
    // operation that has already ended.
    auto run = [this, onFinished, onFailed] {
        if (d->state == State::Finished && onFinished)
            onFinished();
        else if (d->state == State::Failed && onFailed)
            onFailed(d->error);
    };
    if (d->state == State::Running) {
        // Qt drops a connection whose receiver is destroyed: a gone context gets no call.
        connect(this, &Operation::finished, context, run);
        connect(this, &Operation::failed, context, run);
        return;
    }
    // The signals are over and will not come again, so the result is delivered by a queued call,
    // never from inside then().
    const QPointer<Operation> self(this);
    QMetaObject::invokeMethod(
        const_cast<QObject*>(context),
        [self, run] {
            if (self)
                run();
        },
        Qt::QueuedConnection);
    // Posted after the call above, so with a context in the same thread the callback comes first.
    deleteLater();
}

namespace Detail {

// The flag goes up before the abort, since aborting may run the request's callbacks, and these
// must not emit from an object under destruction.
void OperationAccess::abandon(Operation& operation)
{
    operation.d->destroying = true;
    operation.d->handle.abort();
}

void OperationAccess::finish(Operation* operation)
{
    operation->d->state = Operation::State::Finished;
    Q_EMIT operation->finished();
    if (operation->d->deleteWhenEnded)
        operation->deleteLater();
}

void OperationAccess::fail(Operation* operation, const ClientError& error)
{
    OperationPrivate& d = *operation->d;
    // A wait's deadline ends the request by aborting it.
    d.error = d.waitTimedOut && error.kind() == ClientError::Kind::Cancelled
        ? ClientError(ClientError::Kind::TimedOut, QNetworkReply::NetworkError(error.error()), error.message(),
                      error.description(), error.reasonPhrase())
        : error;
    // Error and state are both in place before the signal, because handlers read them from the
    // operation.
    d.state = Operation::State::Failed;
    Q_EMIT operation->failed(d.error);
    if (d.deleteWhenEnded)
        operation->deleteLater();
}

Origin OperationAccess::origin(Service* service)
{
    // While the Service is destroyed its core is gone already, and an operation ended by
    // that (a model listing again on a failure) starts another: nothing to send either.
    return Origin{service, service ? service->d->core.get() : nullptr};
}

Origin OperationAccess::origin(const std::shared_ptr<const HandleData>& handle)
{
    if (!handle)
        return Origin();
    // The handle of a layout client that is gone also ends up here. It has no service, so the
    // origin has no client and launch() reports a cancellation.
    if (!handle->client)
        return origin(handle->service.data());
    // A layout client that is being destroyed sends nothing more.
    ClientBase* const client = handle->client.data();
    return Origin{client, RequestRunner::of(*client).isShuttingDown() ? nullptr : client};
}

// Ties an operation to its request. The handle returned by the launcher is what abort() and
// waitForFinished() act on. Without a client the launcher is not called, and the failure comes
// from the event loop, which gives the caller time to connect; the timer's context is the
// operation, so deleting it drops the call.
void OperationAccess::launch(const Origin& origin, Operation* operation, const Launcher& launcher)
{
    const QPointer<Operation> guard(operation);
    const ErrorCallback onError = [guard](const ClientError& error) {
        if (guard && !guard->d->destroying)
            fail(guard.data(), error);
    };
    if (origin.client) {
        operation->d->handle = launcher(*origin.client, onError);
        return;
    }
    // A handle that outlived its Service or client: nothing to send.
    QTimer::singleShot(0, operation, [onError] { onError(cancelledError()); });
}

// The operation becomes a child of the origin's owner and so does not outlive the Service or
// client that started it.
Operation* OperationAccess::start(const Origin& origin, const DoneStarter& starter)
{
    auto* operation = new Operation(origin.owner);
    const QPointer<Operation> guard(operation);
    launch(origin, operation, [guard, starter](ClientBase& client, const ErrorCallback& onError) {
        return starter(
            client,
            [guard] {
                if (guard && !guard->d->destroying)
                    finish(guard.data());
            },
            onError);
    });
    return operation;
}

// As start(), with progress passed on as a signal for as long as the operation is alive.
Operation* OperationAccess::startTransfer(const Origin& origin, const TransferStarter& starter)
{
    auto* operation = new Operation(origin.owner);
    const QPointer<Operation> guard(operation);
    launch(origin, operation, [guard, starter](ClientBase& client, const ErrorCallback& onError) {
        return starter(
            client,
            [guard] {
                if (guard && !guard->d->destroying)
                    finish(guard.data());
            },
            onError,
            [guard](qint64 done, qint64 total) {
                if (guard && !guard->d->destroying)
                    Q_EMIT guard->progressChanged(done, total);
            });
    });
    return operation;
}

} // namespace Detail
} // namespace Cli
} // namespace Srv

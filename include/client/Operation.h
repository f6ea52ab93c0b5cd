#pragma once

#include <client/ClientError.h>
#include <client/SrvClientExport.h>

#include <QtCore/QDeadlineTimer>
#include <QtCore/QObject>

#include <functional>
#include <memory>

namespace Srv {
namespace Cli {

namespace Detail {
class OperationAccess;
struct OperationPrivate;
}

/// One request of a Service, as an object the caller can hold, show and cancel.
///
/// Every operation of Service, Process, Job and FileArea returns one, already started.
/// It ends exactly once, from the event loop of the Service's thread and never from
/// inside the call that made it: either finished() is emitted (value() holds the answer
/// of a ValueOperation) or failed() with the error. progressChanged() comes only before
/// that end.
///
/// The operation is a child of its Service. Delete it once it has ended (deleteLater()
/// in a slot connected to finished() and failed() is safe), or hand the end to then(),
/// which deletes it after its callable; what is left is deleted with the Service.
/// Deleting a running operation aborts it without any signal. Destroying the Service
/// ends its running operations with failed() and ClientError::Kind::Cancelled.
/// \code
/// auto* version = service.serviceVersion();
/// version->then(this, [this](const QString& text) { versionLabel->setText(text); },
///               [](const Srv::Cli::ClientError& error) { qWarning() << error.errorString(); });
/// \endcode
class SRV_CLIENT_EXPORT Operation : public QObject
{
    Q_OBJECT
public:
    /// Where an operation stands.
    enum class State {
        Running,  ///< not ended yet
        Finished, ///< ended with success: finished() was emitted
        Failed    ///< ended with a failure: failed() was emitted
    };
    Q_ENUM(State)

    /// The callable of a failure: the error, as failed() carries it.
    using ErrorFunction = std::function<void(const ClientError& error)>;

    /// Aborts the operation when it is still running; no signal is emitted.
    ~Operation() override;

    /// \return where the operation stands
    State state() const;
    /// \return true while the operation has not ended
    bool isRunning() const;
    /// \return the error of a failed operation; Kind::None otherwise
    ClientError error() const;

    /// Aborts a running operation: it ends with failed() and ClientError::Kind::Cancelled
    /// (emitted before abort() returns). Does nothing once the operation has ended.
    void abort();

    /// Waits in a nested event loop until the operation has ended or \a deadline has
    /// passed. The loop processes timers and network events but no user input, so a
    /// window cannot be closed or a button pressed meanwhile. When the deadline passes
    /// first, the operation is aborted and fails with ClientError::Kind::TimedOut. A slot
    /// that runs during the wait may delete the operation or the Service; the wait then
    /// returns false. An operation of a handle whose Service is gone sends nothing and
    /// fails from the event loop; waiting for it returns false at once.
    /// \param deadline when to give up; the default waits as long as the operation runs
    /// \return true when the operation has finished with success
    bool waitForFinished(QDeadlineTimer deadline = QDeadlineTimer(QDeadlineTimer::Forever));

    /// Runs \a onFinished or \a onFailed when the operation ends, on the thread of
    /// \a context, and deletes the operation afterwards. When \a context is destroyed
    /// first, neither runs. Called on an operation that has already ended, the callable
    /// runs from the event loop, never from inside this call.
    /// \param context the object whose life bounds the call
    /// \param onFinished runs after success; may be empty
    /// \param onFailed runs with the error after a failure; may be empty
    void then(const QObject* context, const std::function<void()>& onFinished,
              const ErrorFunction& onFailed = ErrorFunction());

Q_SIGNALS:
    /// The operation has ended with success; value() of a ValueOperation holds the answer.
    void finished();
    /// The operation has ended with a failure.
    /// \param error what went wrong, also error()
    void failed(const Srv::Cli::ClientError& error);
    /// Data of a transfer moved; operations that move no file body never emit it.
    /// \param bytesDone bytes of the body so far
    /// \param bytesTotal the body's size, -1 while unknown
    void progressChanged(qint64 bytesDone, qint64 bytesTotal);

protected:
    /// An operation owned by \a parent, running.
    /// \param parent the Service that sends its request
    explicit Operation(QObject* parent);

private:
    friend class Detail::OperationAccess;
    std::unique_ptr<Detail::OperationPrivate> d;
};

/// An Operation whose success carries a value of type \a T.
/// \tparam T the answer's type (QString, Srv::Cmn::RemoteJobStatus, QList<Process>, ...)
template <typename T>
class ValueOperation : public Operation
{
public:
    /// \return the answer of a finished operation; before that, and after a failure, the
    ///         empty answer (an empty text or list, a default status or configuration)
    T value() const { return *result; }

    /// Runs \a onValue with value() or \a onFailed with the error when the operation
    /// ends, on the thread of \a context, and deletes the operation afterwards; neither
    /// runs when \a context is destroyed first.
    /// \param context the object whose life bounds the call
    /// \param onValue runs with the answer after success; may be empty
    /// \param onFailed runs with the error after a failure; may be empty
    void then(const QObject* context, const std::function<void(const T& value)>& onValue,
              const ErrorFunction& onFailed = ErrorFunction())
    {
        Operation::then(
            context,
            [this, onValue] {
                if (onValue)
                    onValue(value());
            },
            onFailed);
    }

private:
    friend class Detail::OperationAccess;
    explicit ValueOperation(QObject* parent) : Operation(parent) {}
    void setValue(T answer) { result = std::make_shared<const T>(std::move(answer)); }

    std::shared_ptr<const T> result;
};

} // namespace Cli
} // namespace Srv

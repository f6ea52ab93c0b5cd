#pragma once

#include <client/ClientError.h>
#include <client/Service.h>
#include <client/SrvClientExport.h>
#include <common/RemoteJobStatus.h>

#include <QtCore/QObject>
#include <QtCore/QString>

#include <memory>

namespace Srv {
namespace Cli {

namespace Detail {
struct JobStatePrivate;
}

/// The state of one process's job as properties with notify signals, for bindings in
/// QML and for widgets: whether it runs, the service's status texts, the last error.
///
/// The object names the process by a Service and the process's id and name. watch()
/// watches the job with a JobWatcher: it asks for the job's status at once and then
/// pollInterval() ms after each answer, one query at a time, until the job ends or
/// stopWatching(); a failed query is reported and the next one follows. A job that was
/// just started may still read "NotRunning" for a moment, so the end is taken only once
/// the job has been seen running, or once startGrace() ms have passed without that. The
/// properties follow the answers that differ from the one before. startJob() starts the
/// job and watches it.
/// \code
/// auto* state = new Srv::Cli::JobState(this);
/// state->setService(&service);
/// state->setProcessId(process.id());
/// state->setProcessName(process.name());
/// connect(state, &Srv::Cli::JobState::jobEnded, this, &Window::fetchResults);
/// state->startJob();
/// \endcode
class SRV_CLIENT_EXPORT JobState : public QObject
{
    Q_OBJECT
    /// The service of the process; held by QPointer, not owned.
    Q_PROPERTY(Srv::Cli::Service* service READ service WRITE setService NOTIFY serviceChanged)
    /// The process's id; empty in the single-process layout.
    Q_PROPERTY(QString processId READ processId WRITE setProcessId NOTIFY processChanged)
    /// The process's name.
    Q_PROPERTY(QString processName READ processName WRITE setProcessName NOTIFY processChanged)
    /// Milliseconds from one status answer to the next query; 500 by default.
    Q_PROPERTY(int pollInterval READ pollInterval WRITE setPollInterval NOTIFY pollIntervalChanged)
    /// Milliseconds after watch() during which "NotRunning" does not end the watch
    /// unless the job was seen running; 3000 by default.
    Q_PROPERTY(int startGrace READ startGrace WRITE setStartGrace NOTIFY startGraceChanged)
    /// True from watch() until the watch ends.
    Q_PROPERTY(bool watching READ isWatching NOTIFY watchingChanged)
    /// True while the last status said the job runs.
    Q_PROPERTY(bool running READ isRunning NOTIFY statusChanged)
    /// The service's "runningStatus" text of the last status; empty before any.
    Q_PROPERTY(QString runningStatus READ runningStatus NOTIFY statusChanged)
    /// The service's "errorStatus" text of the last status; empty before any.
    Q_PROPERTY(QString errorStatus READ errorStatus NOTIFY statusChanged)
    /// What went wrong last: the job's error text, or why a request failed; empty while
    /// nothing did. A status answer after a failed query replaces the failure's text.
    Q_PROPERTY(QString errorText READ errorText NOTIFY errorTextChanged)

public:
    /// No service, not watching.
    /// \param parent the QObject parent
    explicit JobState(QObject* parent = nullptr);
    /// Drops the query in flight.
    ~JobState() override;

    /// \return the service of the process; null when none is set or it was destroyed
    Service* service() const;
    /// Stops watching and forgets the status.
    /// \param service the service; held by QPointer, not owned
    void setService(Service* service);
    /// \return the process's id
    QString processId() const;
    /// Stops watching and forgets the status.
    /// \param id the process's id, as Process::id() gives it
    void setProcessId(const QString& id);
    /// \return the process's name
    QString processName() const;
    /// Stops watching and forgets the status.
    /// \param name the process's name, as Process::name() gives it
    void setProcessName(const QString& name);
    /// \return the milliseconds from one status answer to the next query
    int pollInterval() const;
    /// Takes effect at the next watch().
    /// \param milliseconds the pause from one status answer to the next query (at least 10)
    void setPollInterval(int milliseconds);
    /// \return the start grace in milliseconds
    int startGrace() const;
    /// Takes effect at the next watch().
    /// \param milliseconds the start grace (see the class description)
    void setStartGrace(int milliseconds);
    /// \return true from watch() until the watch ends
    bool isWatching() const;
    /// \return true while the last status said the job runs
    bool isRunning() const;
    /// \return the service's "runningStatus" text of the last status
    QString runningStatus() const;
    /// \return the service's "errorStatus" text of the last status
    QString errorStatus() const;
    /// \return the last error text; empty while nothing went wrong
    QString errorText() const;
    /// \return the last status the service reported; the default status before any
    Srv::Cmn::RemoteJobStatus status() const;

public Q_SLOTS:
    /// Starts watching (again); the first query goes out at once. Does nothing without a
    /// service.
    void watch();
    /// Stops watching; the query in flight is dropped. Emits watchingChanged() only.
    void stopWatching();
    /// Starts the job (Job::start()) and, once the service accepted it, emits
    /// startAccepted() and watches it; a refusal sets errorText() and emits failed().
    void startJob();
    /// Stops the job (Job::stop(), graceful) and emits stopAccepted() once the service
    /// accepted it; the watch sees the job end. A refusal sets errorText() and emits
    /// failed().
    void stopJob();

Q_SIGNALS:
    /// service() changed.
    void serviceChanged();
    /// processId() or processName() changed.
    void processChanged();
    /// pollInterval() changed.
    void pollIntervalChanged();
    /// startGrace() changed.
    void startGraceChanged();
    /// isWatching() changed.
    void watchingChanged();
    /// A status answer differed from the one before (or was the first).
    void statusChanged();
    /// errorText() changed.
    void errorTextChanged();
    /// The service accepted startJob(); the watch has started.
    void startAccepted();
    /// The service accepted stopJob(); the watch, if any, reports the end.
    void stopAccepted();
    /// The job no longer runs (seen running before, or after the start grace); the watch
    /// has ended.
    void jobEnded();
    /// A request failed; a watch goes on at the next interval.
    /// \param error what went wrong, also errorText()
    void failed(const Srv::Cli::ClientError& error);

private:
    void targetChanged();
    void answered(const Srv::Cmn::RemoteJobStatus& status);
    void setWatching(bool watching);
    void setErrorText(const QString& text);
    std::unique_ptr<Detail::JobStatePrivate> d;
};

} // namespace Cli
} // namespace Srv

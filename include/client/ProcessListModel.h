#pragma once

#include <client/ClientError.h>
#include <client/Process.h>
#include <client/Service.h>
#include <client/SrvClientExport.h>

#include <QtCore/QAbstractListModel>
#include <QtCore/QString>

#include <memory>

namespace Srv {
namespace Cli {

namespace Detail {
struct ProcessListModelPrivate;
}

/// The processes of a Service as a list for views and QML: one row per process, with its
/// id, its name and, once asked for, its job's status.
///
/// refresh() lists the processes (Service::processes() in the process-oriented layout; in
/// the single-process layout the one process, with an empty id and name, once it is set
/// up, and no row before) and, with a refreshInterval(), again that long after each
/// answer; nothing blocks. Rows are
/// matched by id and change in place: new processes are inserted, processes gone are
/// removed, a renamed one emits dataChanged(). The job's status is asked for on demand
/// (queryJobStatus(), queryJobStatuses()), one status request per row, and kept across
/// refreshes. A failed refresh keeps the rows and sets errorString().
/// \code
/// auto* processes = new Srv::Cli::ProcessListModel(this);
/// processes->setService(&service);
/// connect(processes, &Srv::Cli::ProcessListModel::refreshed, processes,
///         &Srv::Cli::ProcessListModel::queryJobStatuses);
/// listView->setModel(processes);
/// \endcode
class SRV_CLIENT_EXPORT ProcessListModel : public QAbstractListModel
{
    Q_OBJECT
    /// The service whose processes are listed; held by QPointer, not owned.
    Q_PROPERTY(Srv::Cli::Service* service READ service WRITE setService NOTIFY serviceChanged)
    /// Milliseconds from one answer to the next refresh; 0: only on refresh().
    Q_PROPERTY(int refreshInterval READ refreshInterval WRITE setRefreshInterval NOTIFY refreshIntervalChanged)
    /// True while a listing is in flight.
    Q_PROPERTY(bool refreshing READ isRefreshing NOTIFY refreshingChanged)
    /// Why the last refresh failed; empty after a successful one.
    Q_PROPERTY(QString errorString READ errorString NOTIFY errorStringChanged)
    /// The number of processes.
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    /// The roles; QML views use their names.
    enum Role {
        IdRole = Qt::UserRole + 1, ///< "processId": QString, the id the service gave
        NameRole,                  ///< "name": QString, the process's name (also Qt::DisplayRole)
        StatusKnownRole,           ///< "statusKnown": bool, true once a status query has answered
        RunningRole,               ///< "running": bool, whether the job runs
        RunningStatusRole,         ///< "runningStatus": QString, the service's "runningStatus" text
        ErrorStatusRole            ///< "errorStatus": QString, the service's "errorStatus" text, or why the query failed
    };
    Q_ENUM(Role)

    /// An empty model without a service.
    /// \param parent the QObject parent
    explicit ProcessListModel(QObject* parent = nullptr);
    /// Drops the queries in flight.
    ~ProcessListModel() override;

    /// \return the service; null when none is set or it was destroyed
    Service* service() const;
    /// Resets the model to no rows and refreshes it.
    /// \param service the service; held by QPointer, not owned
    void setService(Service* service);
    /// \return the milliseconds from one answer to the next refresh; 0: none
    int refreshInterval() const;
    /// \param milliseconds the pause from one answer to the next refresh; 0 or less:
    ///        refresh only on refresh()
    void setRefreshInterval(int milliseconds);
    /// \return true while a listing is in flight
    bool isRefreshing() const;
    /// \return why the last refresh failed; empty after a successful one
    QString errorString() const;
    /// \return the number of processes
    int count() const;
    /// \param row a row of the model
    /// \return the process of \a row; a Process naming none for a row out of range
    Process process(int row) const;

    /// Asks for the job status of the process in \a row; the row's status roles change
    /// when it answers. Does nothing for a row out of range.
    /// \param row a row of the model
    Q_INVOKABLE void queryJobStatus(int row);

    /// \param parent the invalid index (the model is flat)
    /// \return the number of processes under the top level, 0 under any other index
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    /// \param index a row of the model
    /// \param role Qt::DisplayRole (the name) or one of Role
    /// \return the value; invalid for an invalid index, an unknown role, or a status role
    ///         before the row's status is known
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    /// \return the role names: "display", "processId", "name", "statusKnown", "running",
    ///         "runningStatus", "errorStatus"
    QHash<int, QByteArray> roleNames() const override;

public Q_SLOTS:
    /// Lists the processes again; asked for while a listing is in flight, it lists once
    /// more after that answer. Does nothing without a service.
    void refresh();
    /// Asks for the job status of every row (queryJobStatus()).
    void queryJobStatuses();

Q_SIGNALS:
    /// service() changed.
    void serviceChanged();
    /// refreshInterval() changed.
    void refreshIntervalChanged();
    /// isRefreshing() changed.
    void refreshingChanged();
    /// errorString() changed.
    void errorStringChanged();
    /// count() changed.
    void countChanged();
    /// A refresh has answered and the rows follow the answer.
    void refreshed();
    /// A refresh failed; the rows stay as they were.
    /// \param error what went wrong, also errorString()
    void refreshFailed(const Srv::Cli::ClientError& error);

private:
    void list();
    void apply(const QList<Process>& processes);
    std::unique_ptr<Detail::ProcessListModelPrivate> d;
};

} // namespace Cli
} // namespace Srv

#pragma once

#include <client/ClientError.h>
#include <client/Operation.h>
#include <client/Service.h>
#include <client/SrvClientExport.h>
#include <common/FileInfo.h>

#include <QtCore/QAbstractTableModel>
#include <QtCore/QString>

#include <memory>

namespace Srv {
namespace Cli {

namespace Detail {
struct FileAreaModelPrivate;
}

/// The file area of one process as a table for views and QML: one row per file, with
/// its name, size and modification time.
///
/// The model names the process by a Service and the process's id and name (as
/// Service::process() takes them); it lists the area on refresh() and, with a
/// refreshInterval(), again that long after each answer. Every refresh is asynchronous
/// and changes the rows in place: files that appeared are inserted, files gone are
/// removed, and a file whose size or times changed emits dataChanged() for those cells
/// only, so a view keeps its selection and its scroll position. Only a change of the
/// Service or of the process resets the model. Rows keep the order of the service's
/// answer; sort them with a QSortFilterProxyModel, whose sortRole() may be any of the
/// roles (SizeRole and ModifiedRole hold numbers). A failed refresh keeps the rows and
/// sets errorString().
/// \code
/// auto* files = new Srv::Cli::FileAreaModel(this);
/// files->setService(&service);
/// files->setProcessId(process.id());
/// files->setProcessName(process.name());
/// files->setRefreshInterval(2000);
/// auto* sorted = new QSortFilterProxyModel(this);
/// sorted->setSourceModel(files);
/// sorted->setSortRole(Srv::Cli::FileAreaModel::SizeRole);
/// tableView->setModel(sorted);
/// \endcode
class SRV_CLIENT_EXPORT FileAreaModel : public QAbstractTableModel
{
    Q_OBJECT
    /// The service of the process; held by QPointer, not owned.
    Q_PROPERTY(Srv::Cli::Service* service READ service WRITE setService NOTIFY serviceChanged)
    /// The process's id; empty in the single-process layout.
    Q_PROPERTY(QString processId READ processId WRITE setProcessId NOTIFY processChanged)
    /// The process's name.
    Q_PROPERTY(QString processName READ processName WRITE setProcessName NOTIFY processChanged)
    /// Milliseconds from one answer to the next refresh; 0: only on refresh().
    Q_PROPERTY(int refreshInterval READ refreshInterval WRITE setRefreshInterval NOTIFY refreshIntervalChanged)
    /// True while a listing is in flight.
    Q_PROPERTY(bool refreshing READ isRefreshing NOTIFY refreshingChanged)
    /// Why the last refresh failed; empty after a successful one.
    Q_PROPERTY(QString errorString READ errorString NOTIFY errorStringChanged)
    /// The number of files.
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    /// The columns, for a table view.
    enum Column {
        NameColumn,     ///< the file's name, "/" between directories
        SizeColumn,     ///< its size in bytes
        ModifiedColumn, ///< its modification time in the service's unit
        ColumnCount     ///< the number of columns
    };
    Q_ENUM(Column)

    /// The roles, the same in every column; QML views use their names.
    enum Role {
        NameRole = Qt::UserRole + 1, ///< "name": QString, the file's name
        SizeRole,                    ///< "size": qint64, bytes
        ModifiedRole,                ///< "modified": qint64, the modification time as the service reports it
        CreatedRole                  ///< "created": qint64, the creation time as the service reports it
    };
    Q_ENUM(Role)

    /// An empty model without a service.
    /// \param parent the QObject parent
    explicit FileAreaModel(QObject* parent = nullptr);
    /// Drops the listing in flight.
    ~FileAreaModel() override;

    /// \return the service of the process; null when none is set or it was destroyed
    Service* service() const;
    /// Resets the model to no rows and refreshes it when a process is named.
    /// \param service the service; held by QPointer, not owned
    void setService(Service* service);
    /// \return the process's id
    QString processId() const;
    /// Resets the model to no rows and refreshes it.
    /// \param id the process's id, as Process::id() gives it
    void setProcessId(const QString& id);
    /// \return the process's name
    QString processName() const;
    /// Resets the model to no rows and refreshes it.
    /// \param name the process's name, as Process::name() gives it
    void setProcessName(const QString& name);
    /// \return the milliseconds from one answer to the next refresh; 0: none
    int refreshInterval() const;
    /// \param milliseconds the pause from one answer to the next refresh; 0 or less:
    ///        refresh only on refresh()
    void setRefreshInterval(int milliseconds);
    /// \return true while a listing is in flight
    bool isRefreshing() const;
    /// \return why the last refresh failed; empty after a successful one
    QString errorString() const;
    /// \return the number of files
    int count() const;
    /// \param row a row of the model
    /// \return the file of \a row as the service listed it; an empty entry for a row out
    ///         of range
    Srv::Cmn::FileInfo file(int row) const;

    /// Downloads the file \a name of the area into \a localDirectory (FileArea::download()).
    /// \param name the file's name in the area
    /// \param localDirectory the local directory that receives it
    /// \return the running operation, a child of the Service; null without a service
    Q_INVOKABLE Srv::Cli::Operation* download(const QString& name, const QString& localDirectory);
    /// Uploads the local file \a name below \a localDirectory to the area
    /// (FileArea::upload()); the model refreshes once the upload has ended.
    /// \param name the file's name below \a localDirectory and in the area
    /// \param localDirectory the local directory that holds it
    /// \return the running operation, a child of the Service; null without a service
    Q_INVOKABLE Srv::Cli::Operation* upload(const QString& name, const QString& localDirectory);

    /// \param parent the invalid index (the model is flat)
    /// \return the number of files under the top level, 0 under any other index
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    /// \param parent the invalid index (the model is flat)
    /// \return ColumnCount under the top level, 0 under any other index
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    /// Qt::DisplayRole gives the column's value (the name, the size or the modification
    /// time as a number), Qt::TextAlignmentRole right-aligns the numbers, and the roles of
    /// Role give the same in every column.
    /// \param index a cell of the model
    /// \param role the role asked for
    /// \return the value; invalid for an invalid index or an unknown role
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    /// \param section the column
    /// \param orientation only Qt::Horizontal has titles
    /// \param role only Qt::DisplayRole has titles
    /// \return "Name", "Size" or "Modified"
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    /// \return the role names: "name", "size", "modified", "created"
    QHash<int, QByteArray> roleNames() const override;

public Q_SLOTS:
    /// Lists the area again; asked for while a listing is in flight, it lists once more
    /// after that answer. Does nothing without a service.
    void refresh();

Q_SIGNALS:
    /// service() changed.
    void serviceChanged();
    /// processId() or processName() changed.
    void processChanged();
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
    void targetChanged();
    void list();
    void apply(const QList<Srv::Cmn::FileInfo>& files);
    std::unique_ptr<Detail::FileAreaModelPrivate> d;
};

} // namespace Cli
} // namespace Srv

/*
 * Shows the files of one process's file area as a flat table that also serves QML through named
 * roles. The target is the service with a process id and name; changing one of them empties the
 * rows and asks for a new listing. A refresh goes through the Refresher in ListedRows, which calls
 * back list(); the answer reaches apply(), which edits the rows in place so that views get
 * fine-grained signals. Uploads trigger a refresh when they end.
 */
#include <client/FileAreaModel.h>

#include <client/FileArea.h>
#include <client/Process.h>

#include "models/ListedRows_p.h"

#include <QtCore/QPointer>

namespace Srv {
namespace Cli {
namespace Detail {

// Holds the target and the listed rows. The query passed in is what the refresher runs for each
// listing.
struct FileAreaModelPrivate
{
    FileAreaModelPrivate(FileAreaModel* model, std::function<void()> query) : listed(model, std::move(query)) {}

    QPointer<Service> service;
    QString processId;
    QString processName;
    ListedRows<Srv::Cmn::FileInfo> listed;

    // Built anew on each call, so it follows the current target; without a service it is a default
    // FileArea.
    FileArea area() const { return service ? service->process(processId, processName).fileArea() : FileArea(); }
};

} // namespace Detail

FileAreaModel::FileAreaModel(QObject* parent)
    : QAbstractTableModel(parent), d(std::make_unique<Detail::FileAreaModelPrivate>(this, [this] { list(); }))
{
}

FileAreaModel::~FileAreaModel() = default;

Service* FileAreaModel::service() const { return d->service; }

// The rows are emptied and the new listing requested before serviceChanged(), so slots no longer
// see files of the old service.
void FileAreaModel::setService(Service* service)
{
    if (d->service == service)
        return;
    d->service = service;
    targetChanged();
    Q_EMIT serviceChanged();
}

QString FileAreaModel::processId() const { return d->processId; }

// Id and name are set separately, and each change starts a listing. When both change in a row, the
// answer for the half-changed target is dropped by the generation count in ListedRows.
void FileAreaModel::setProcessId(const QString& id)
{
    if (d->processId == id)
        return;
    d->processId = id;
    targetChanged();
    Q_EMIT processChanged();
}

QString FileAreaModel::processName() const { return d->processName; }

void FileAreaModel::setProcessName(const QString& name)
{
    if (d->processName == name)
        return;
    d->processName = name;
    targetChanged();
    Q_EMIT processChanged();
}

int FileAreaModel::refreshInterval() const { return d->listed.refresher.intervalMs(); }

// Clamped before the comparison: -5 becomes 0 and emits nothing if the interval is already 0.
void FileAreaModel::setRefreshInterval(int milliseconds)
{
    milliseconds = qMax(0, milliseconds);
    if (milliseconds == d->listed.refresher.intervalMs())
        return;
    d->listed.refresher.setInterval(milliseconds);
    Q_EMIT refreshIntervalChanged();
}

bool FileAreaModel::isRefreshing() const { return d->listed.refresher.isQuerying(); }

QString FileAreaModel::errorString() const { return d->listed.errorString; }

int FileAreaModel::count() const { return int(d->listed.rows.size()); }

Srv::Cmn::FileInfo FileAreaModel::file(int row) const
{
    return row >= 0 && row < d->listed.rows.size() ? d->listed.rows.at(row) : Srv::Cmn::FileInfo();
}

// Returns null without a service, so callers must check before connecting to the operation.
Operation* FileAreaModel::download(const QString& name, const QString& localDirectory)
{
    if (!d->service)
        return nullptr;
    return d->area().download(name, localDirectory);
}

// The listing is fetched again whether the upload finishes or fails. Returns null without a
// service.
Operation* FileAreaModel::upload(const QString& name, const QString& localDirectory)
{
    if (!d->service)
        return nullptr;
    Operation* operation = d->area().upload(name, localDirectory);
    connect(operation, &Operation::finished, this, &FileAreaModel::refresh);
    connect(operation, &Operation::failed, this, &FileAreaModel::refresh);
    return operation;
}

void FileAreaModel::refresh()
{
    if (d->service)
        d->listed.refresher.refresh();
}

// The order matters: reset() drops the listing in flight, so a refresh sent before it would lose
// its own answer.
void FileAreaModel::targetChanged()
{
    d->listed.reset(this);
    refresh();
}

// Run by the refresher. Without a service no answer will ever come, so the query is reported as
// ended right here.
void FileAreaModel::list()
{
    if (!d->service) {
        d->listed.refresher.ended();
        return;
    }
    d->listed.take(this, d->area().list(), [this](const QList<Srv::Cmn::FileInfo>& files) { apply(files); });
}

void FileAreaModel::apply(const QList<Srv::Cmn::FileInfo>& files)
{
    auto edits = Detail::topLevelEdits<Srv::Cmn::FileInfo>(this);
    // Called with the row already holding the new values; the old ones come in as the argument.
    edits.changed = [this](int row, const Srv::Cmn::FileInfo& old) {
        const Srv::Cmn::FileInfo& now = d->listed.rows.at(row);
        QVector<int> roles;
        // The span of table columns to repaint, with -1 meaning none. If size and modification
        // time both changed it runs from SizeColumn to ModifiedColumn, which relies on that column
        // order; if only the creation time changed it stays empty, as no column shows it.
        int first = -1;
        int last = -1;
        if (old.size != now.size) {
            roles << SizeRole;
            first = last = SizeColumn;
        }
        if (old.mTime != now.mTime) {
            roles << ModifiedRole;
            first = first < 0 ? int(ModifiedColumn) : first;
            last = ModifiedColumn;
        }
        if (old.cTime != now.cTime)
            roles << CreatedRole;
        // A list view or a QML delegate reads the roles of the first column; a table view
        // shows the cells of the values that changed.
        Q_EMIT dataChanged(index(row, NameColumn), index(row, NameColumn), roles);
        if (first >= 0)
            Q_EMIT dataChanged(index(row, first), index(row, last), QVector<int>(roles) << Qt::DisplayRole);
    };
    // The file name identifies a row, so a changed size or time updates the row, while a renamed
    // file counts as another one.
    Detail::syncRows(d->listed.rows, QVector<Srv::Cmn::FileInfo>(files.begin(), files.end()),
                     [](const Srv::Cmn::FileInfo& info) { return info.fileName; }, edits);
}

int FileAreaModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(d->listed.rows.size()); }

int FileAreaModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(ColumnCount); }

// The index is checked first, because at() below requires a row in range. For the display role the
// column picks the value; the named roles give the same value in whichever column they are read.
QVariant FileAreaModel::data(const QModelIndex& index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return QVariant();
    const Srv::Cmn::FileInfo& file = d->listed.rows.at(index.row());
    if (role == Qt::DisplayRole) {
        switch (index.column()) {
        case NameColumn: role = NameRole; break;
        case SizeColumn: role = SizeRole; break;
        default: role = ModifiedRole; break;
        }
    } else if (role == Qt::TextAlignmentRole) {
        return index.column() == NameColumn ? QVariant() : QVariant(int(Qt::AlignRight | Qt::AlignVCenter));
    }
    switch (role) {
    case NameRole: return file.fileName;
    case SizeRole: return file.size;
    case ModifiedRole: return file.mTime;
    case CreatedRole: return file.cTime;
    default: return QVariant();
    }
}

QVariant FileAreaModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QVariant();
    switch (section) {
    case NameColumn: return tr("Name");
    case SizeColumn: return tr("Size");
    case ModifiedColumn: return tr("Modified");
    default: return QVariant();
    }
}

QHash<int, QByteArray> FileAreaModel::roleNames() const
{
    return {{Qt::DisplayRole, "display"}, {NameRole, "name"}, {SizeRole, "size"}, {ModifiedRole, "modified"},
            {CreatedRole, "created"}};
}

} // namespace Cli
} // namespace Srv

/*
 * Lists the processes of a service, each with the last known status of its job. Listing and job
 * status are separate: refresh() leads through the Refresher to list() and apply(), which bring
 * the rows in line with the answer, while statuses are fetched only by queryJobStatus() or
 * queryJobStatuses(). Rows are matched by process id, so a known status survives a refresh. A new
 * service resets the rows and raises the generation, by which late answers for the former service
 * are recognised and dropped.
 */
#include <client/ProcessListModel.h>

#include <client/Job.h>
#include <client/RemoteProcessConfiguration.h>

#include "models/ListedRows_p.h"

#include <QtCore/QPointer>

namespace Srv {
namespace Cli {
namespace Detail {

namespace {

// One process with its last status. statusKnown turns true with the first answer, and a failed
// query counts as one.
struct ProcessRow
{
    Process process;
    bool statusKnown = false;
    Srv::Cmn::RemoteJobStatus status;
    QString failure; ///< why the last status query failed

    // The status fields take part, so apply() has to carry them over for an unchanged process to
    // compare equal.
    bool operator==(const ProcessRow& other) const
    {
        return process == other.process && statusKnown == other.statusKnown && status == other.status
            && failure == other.failure;
    }
};

} // namespace

struct ProcessListModelPrivate
{
    ProcessListModelPrivate(ProcessListModel* model, std::function<void()> query) : listed(model, std::move(query)) {}

    // Searches from the top and returns -1 for an unknown id; callers must test for that before
    // indexing.
    int rowOf(const QString& id) const
    {
        for (int row = 0; row < listed.rows.size(); ++row) {
            if (listed.rows.at(row).process.id() == id)
                return row;
        }
        return -1;
    }

    QPointer<Service> service;
    ListedRows<ProcessRow> listed;
};

} // namespace Detail

ProcessListModel::ProcessListModel(QObject* parent)
    : QAbstractListModel(parent), d(std::make_unique<Detail::ProcessListModelPrivate>(this, [this] { list(); }))
{
}

ProcessListModel::~ProcessListModel() = default;

Service* ProcessListModel::service() const { return d->service; }

// The reset comes first, so serviceChanged() finds an empty list and the refresh belongs to the
// new generation. With a null service the list just stays empty.
void ProcessListModel::setService(Service* service)
{
    if (d->service == service)
        return;
    d->service = service;
    d->listed.reset(this);
    Q_EMIT serviceChanged();
    refresh();
}

int ProcessListModel::refreshInterval() const { return d->listed.refresher.intervalMs(); }

void ProcessListModel::setRefreshInterval(int milliseconds)
{
    milliseconds = qMax(0, milliseconds);
    if (milliseconds == d->listed.refresher.intervalMs())
        return;
    d->listed.refresher.setInterval(milliseconds);
    Q_EMIT refreshIntervalChanged();
}

bool ProcessListModel::isRefreshing() const { return d->listed.refresher.isQuerying(); }

QString ProcessListModel::errorString() const { return d->listed.errorString; }

int ProcessListModel::count() const { return int(d->listed.rows.size()); }

// A row out of range gives a default Process instead of failing.
Process ProcessListModel::process(int row) const
{
    return row >= 0 && row < d->listed.rows.size() ? d->listed.rows.at(row).process : Process();
}

void ProcessListModel::refresh()
{
    if (d->service)
        d->listed.refresher.refresh();
}

// Sends one request per row without waiting for earlier answers, so a long list means many
// requests at once.
void ProcessListModel::queryJobStatuses()
{
    for (int row = 0; row < d->listed.rows.size(); ++row)
        queryJobStatus(row);
}

// The answer is matched by id, not by row, since a refresh may move or remove rows meanwhile. If
// row 2 is queried and row 0 then disappears, the status lands in row 1. A row out of range or a
// missing service is ignored.
void ProcessListModel::queryJobStatus(int row)
{
    if (row < 0 || row >= d->listed.rows.size() || !d->service)
        return;
    const QString id = d->listed.rows.at(row).process.id();
    const quint64 generation = d->listed.generation;
    auto update = [this, id, generation](const Srv::Cmn::RemoteJobStatus& status, const QString& failure) {
        const int at = d->rowOf(id);
        // The generation is compared as well as the id, because another service may have a process
        // with the same id.
        if (generation != d->listed.generation || at < 0)
            return;
        Detail::ProcessRow& entry = d->listed.rows[at];
        entry.statusKnown = true;
        entry.status = status;
        entry.failure = failure;
        Q_EMIT dataChanged(index(at), index(at), {StatusKnownRole, RunningRole, RunningStatusRole, ErrorStatusRole});
    };
    d->listed.rows.at(row).process.job().status()->then(
        this, [update](const Srv::Cmn::RemoteJobStatus& status) { update(status, QString()); },
        [update](const ClientError& error) {
            // A failure replaces the previous status with "not running, request failed", and the
            // failure text is kept for ErrorStatusRole. The row then no longer shows what was
            // known before.
            update(Srv::Cmn::RemoteJobStatus(Srv::Cmn::RemoteJobStatus::NotRunning,
                                             Srv::Cmn::RemoteJobStatus::RequestFailed),
                   error.errorString());
        });
}

// Run by the refresher, which has to be told of the end even when there is no service to ask.
void ProcessListModel::list()
{
    if (!d->service) {
        d->listed.refresher.ended();
        return;
    }
    if (d->service->layout() == Service::Layout::SingleProcess) {
        // The layout's one process exists once it is set up; before that its
        // configuration is not found.
        const Process single = d->service->process(QString(), QString());
        // The configuration is requested just to learn whether the process exists; its content is
        // not used. A 404 empties the list as a normal answer, while other errors leave the rows
        // and are reported as a failed refresh.
        d->listed.take(
            this, single.configuration(), [this, single](const RemoteProcessConfiguration&) { apply({single}); },
            [](const ClientError& error) { return error.httpStatus() == 404; }, [this] { apply({}); });
        return;
    }
    d->listed.take(this, d->service->processes(), [this](const QList<Process>& processes) { apply(processes); });
}

void ProcessListModel::apply(const QList<Process>& processes)
{
    QVector<Detail::ProcessRow> fresh;
    fresh.reserve(processes.size());
    for (const Process& process : processes) {
        Detail::ProcessRow row;
        row.process = process;
        // Copies the status from the current row, as the listing carries none. A process seen for
        // the first time starts with statusKnown false.
        const int known = d->rowOf(process.id());
        if (known >= 0) {
            row.statusKnown = d->listed.rows.at(known).statusKnown;
            row.status = d->listed.rows.at(known).status;
            row.failure = d->listed.rows.at(known).failure;
        }
        fresh.append(row);
    }
    auto edits = Detail::topLevelEdits<Detail::ProcessRow>(this);
    // Only the name is announced: the id is the key and the status was carried over, so neither
    // differs between the old and the new row.
    edits.changed = [this](int row, const Detail::ProcessRow&) {
        Q_EMIT dataChanged(index(row), index(row), {Qt::DisplayRole, NameRole});
    };
    Detail::syncRows(d->listed.rows, fresh, [](const Detail::ProcessRow& row) { return row.process.id(); }, edits);
}

int ProcessListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(d->listed.rows.size()); }

QVariant ProcessListModel::data(const QModelIndex& index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return QVariant();
    const Detail::ProcessRow& row = d->listed.rows.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case NameRole: return row.process.name();
    case IdRole: return row.process.id();
    case StatusKnownRole: return row.statusKnown;
    default: break;
    }
    // Until a status has arrived the status roles give an invalid value, so a view can tell
    // "unknown" from "not running". Name, id and StatusKnownRole are answered above this point.
    if (!row.statusKnown)
        return QVariant();
    switch (role) {
    case RunningRole: return row.status.runningStatus == Srv::Cmn::RemoteJobStatus::Running;
    // The service's own text wins; a fixed word derived from the enum stands in when that text is
    // empty.
    case RunningStatusRole:
        if (!row.status.runningStatusText.isEmpty())
            return row.status.runningStatusText;
        return row.status.runningStatus == Srv::Cmn::RemoteJobStatus::Running ? QStringLiteral("Running")
                                                                             : QStringLiteral("NotRunning");
    case ErrorStatusRole:
        // The reason a query failed takes precedence over the job's error text, and "NoError" is
        // given when both are empty.
        if (!row.failure.isEmpty())
            return row.failure;
        return row.status.errorStatusText.isEmpty() ? QStringLiteral("NoError") : row.status.errorStatusText;
    default: return QVariant();
    }
}

QHash<int, QByteArray> ProcessListModel::roleNames() const
{
    return {{Qt::DisplayRole, "display"},      {IdRole, "processId"},
            {NameRole, "name"},                {StatusKnownRole, "statusKnown"},
            {RunningRole, "running"},          {RunningStatusRole, "runningStatus"},
            {ErrorStatusRole, "errorStatus"}};
}

} // namespace Cli
} // namespace Srv

/*
 * Keeps a flat list of transfer rows for views, one for each operation handed to track(). track()
 * appends the row, counts it as running and connects the operation's signals; from then on
 * progressed() updates the byte counts and rate, and ended() records the outcome, lowers the count
 * and lets the operation go. Rows are looked up by operation pointer, because removeEnded() can
 * shift row numbers while other transfers still run. The model owns a tracked operation: ended()
 * or the destructor deletes it.
 */
#include <client/TransfersModel.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QPointer>
#include <QtCore/QVector>

namespace Srv {
namespace Cli {
namespace Detail {

struct TransferRow
{
    // Null once ended() has run, so rowOf() finds a row only while its operation is still tracked.
    QPointer<Operation> operation;
    QString fileName;
    TransfersModel::Direction direction = TransfersModel::Download;
    qint64 done = 0;
    // Stays -1 until a progress report brings a total; ended() copies it into done only when it is
    // 0 or more.
    qint64 total = -1;
    double rate = 0;
    TransfersModel::State state = TransfersModel::Running;
    ClientError error;
    QElapsedTimer since;
};

struct TransfersModelPrivate
{
    int rowOf(const Operation* operation) const
    {
        for (int row = 0; row < rows.size(); ++row) {
            if (rows.at(row).operation == operation)
                return row;
        }
        return -1;
    }

    QVector<TransferRow> rows;
    int running = 0;
};

} // namespace Detail

TransfersModel::TransfersModel(QObject* parent) : QAbstractListModel(parent), d(std::make_unique<Detail::TransfersModelPrivate>())
{
    // Queued connections can carry these enums only once they are registered; transferEnded()
    // passes a State.
    qRegisterMetaType<TransfersModel::State>();
    qRegisterMetaType<TransfersModel::Direction>();
}

TransfersModel::~TransfersModel()
{
    for (const Detail::TransferRow& row : d->rows) {
        if (row.operation) {
            // Disconnected first, so that nothing the operation emits while being deleted calls
            // into a model that is itself being destroyed.
            row.operation->disconnect(this);
            delete row.operation;
        }
    }
}

int TransfersModel::track(Operation* operation, const QString& fileName, Direction direction)
{
    if (!operation)
        return -1;
    const int at = int(d->rows.size());
    Detail::TransferRow row;
    row.operation = operation;
    row.fileName = fileName;
    row.direction = direction;
    row.since.start();
    beginInsertRows(QModelIndex(), at, at);
    d->rows.append(row);
    endInsertRows();
    Q_EMIT countChanged();
    ++d->running;
    Q_EMIT runningCountChanged();
    // An operation that ended before it was handed over is settled here from its state, as
    // connecting to its signals now would be too late. The running count was raised above so that
    // ended() can lower it again.
    if (!operation->isRunning()) {
        const ClientError error = operation->error();
        ended(operation, operation->state() == Operation::State::Finished ? Finished
                         : error.kind() == ClientError::Kind::Cancelled  ? Cancelled
                                                                         : Failed,
              error);
        return at;
    }
    connect(operation, &Operation::progressChanged, this,
            [this, operation](qint64 done, qint64 total) { progressed(operation, done, total); });
    connect(operation, &Operation::finished, this, [this, operation] { ended(operation, Finished, ClientError()); });
    connect(operation, &Operation::failed, this, [this, operation](const ClientError& error) {
        ended(operation, error.kind() == ClientError::Kind::Cancelled ? Cancelled : Failed, error);
    });
    return at;
}

void TransfersModel::cancel(int row)
{
    if (row < 0 || row >= d->rows.size() || d->rows.at(row).state != Running || !d->rows.at(row).operation)
        return;
    // The row stays Running here; it changes when the operation's own signal reaches ended().
    d->rows.at(row).operation->abort();
}

void TransfersModel::removeEnded()
{
    // Goes backwards so that a removal shifts only rows already looked at: if rows 0 and 2 of
    // three have ended, row 2 goes first and row 0 keeps its number.
    for (int row = int(d->rows.size()) - 1; row >= 0; --row) {
        if (d->rows.at(row).state == Running)
            continue;
        beginRemoveRows(QModelIndex(), row, row);
        d->rows.removeAt(row);
        endRemoveRows();
        Q_EMIT countChanged();
    }
}

int TransfersModel::count() const { return int(d->rows.size()); }

int TransfersModel::runningCount() const { return d->running; }

ClientError TransfersModel::error(int row) const
{
    return row >= 0 && row < d->rows.size() ? d->rows.at(row).error : ClientError();
}

void TransfersModel::progressed(Operation* operation, qint64 done, qint64 total)
{
    const int at = d->rowOf(operation);
    if (at < 0)
        return;
    Detail::TransferRow& row = d->rows[at];
    row.done = done;
    row.total = total;
    const qint64 elapsed = row.since.elapsed();
    // The average since track(), in bytes per second: 3000000 bytes after 1500 ms give 2000000.
    // Within the first millisecond the rate is 0, which avoids a division by zero.
    row.rate = elapsed > 0 ? double(done) * 1000.0 / double(elapsed) : 0.0;
    Q_EMIT dataChanged(index(at), index(at), {BytesDoneRole, BytesTotalRole, RateRole});
}

void TransfersModel::ended(Operation* operation, State state, const ClientError& error)
{
    const int at = d->rowOf(operation);
    if (at < 0)
        return;
    Detail::TransferRow& row = d->rows[at];
    row.state = state;
    row.error = error;
    // The last progress report may fall short of the end: a finished row at 900 of 1000 is set to
    // 1000. With an unknown total, done keeps its last value.
    if (state == Finished && row.total >= 0)
        row.done = row.total;
    // From here rowOf() no longer matches this operation, so a second call for it returns early
    // and the running count drops once. Deletion is deferred because this can run inside a signal
    // of the operation itself.
    row.operation = nullptr;
    operation->disconnect(this);
    operation->deleteLater();
    --d->running;
    Q_EMIT dataChanged(index(at), index(at), {BytesDoneRole, StateRole, ErrorStringRole});
    Q_EMIT runningCountChanged();
    const QString fileName = row.fileName; // a slot may remove the row
    Q_EMIT transferEnded(at, fileName, state);
}

int TransfersModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(d->rows.size()); }

QVariant TransfersModel::data(const QModelIndex& index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return QVariant();
    const Detail::TransferRow& row = d->rows.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case FileNameRole: return row.fileName;
    case DirectionRole: return int(row.direction);
    case BytesDoneRole: return row.done;
    case BytesTotalRole: return row.total;
    case RateRole: return row.rate;
    case StateRole: return int(row.state);
    case ErrorStringRole: return row.state == Running || row.state == Finished ? QString() : row.error.errorString();
    default: return QVariant();
    }
}

QHash<int, QByteArray> TransfersModel::roleNames() const
{
    return {{Qt::DisplayRole, "display"}, {FileNameRole, "fileName"},   {DirectionRole, "direction"},
            {BytesDoneRole, "bytesDone"}, {BytesTotalRole, "bytesTotal"}, {RateRole, "rate"},
            {StateRole, "state"},         {ErrorStringRole, "errorString"}};
}

} // namespace Cli
} // namespace Srv

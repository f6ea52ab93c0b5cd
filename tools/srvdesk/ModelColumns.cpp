/*
 * Widens a one-column list to a table: row numbers stay the same, and the callable stored for a
 * column turns the source row into that column's value. Cells of all columns map to source column
 * 0, while a source index maps back to column 0 only, so changes need an extra signal for the
 * remaining columns.
 */
#include "ModelColumns.h"

namespace Srvdesk {

ModelColumns::ModelColumns(const QStringList& titles, const QVector<Cell>& cells, QObject* parent)
    : QIdentityProxyModel(parent), titles(titles), cells(cells)
{
}

void ModelColumns::setSourceModel(QAbstractItemModel* source)
{
    // Otherwise the lambda below would stay connected to the previous source and report changes of
    // rows no longer shown.
    if (sourceModel())
        disconnect(sourceModel(), nullptr, this, nullptr);
    QIdentityProxyModel::setSourceModel(source);
    if (!source)
        return;
    // The identity proxy repaints the first column; the others derive from the same row.
    connect(source, &QAbstractItemModel::dataChanged, this, [this](const QModelIndex& from, const QModelIndex& to) {
        // With three columns, a change of source rows 2 to 4 is reported as the cells from (2, 1)
        // to (4, 2).
        if (columnCount() > 1)
            Q_EMIT dataChanged(index(from.row(), 1), index(to.row(), columnCount() - 1));
    });
}

int ModelColumns::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(cells.size());
}

// The base version looks the cell up in the source, which has no such further columns; here row
// and column numbers alone make the index.
QModelIndex ModelColumns::index(int row, int column, const QModelIndex& parent) const
{
    if (parent.isValid() || row < 0 || row >= rowCount() || column < 0 || column >= columnCount())
        return QModelIndex();
    return createIndex(row, column);
}

QModelIndex ModelColumns::parent(const QModelIndex&) const
{
    return QModelIndex();
}

QModelIndex ModelColumns::sibling(int row, int column, const QModelIndex&) const
{
    return index(row, column);
}

QModelIndex ModelColumns::mapToSource(const QModelIndex& proxyIndex) const
{
    if (!proxyIndex.isValid() || !sourceModel())
        return QModelIndex();
    return sourceModel()->index(proxyIndex.row(), 0);
}

QModelIndex ModelColumns::mapFromSource(const QModelIndex& sourceIndex) const
{
    if (!sourceIndex.isValid())
        return QModelIndex();
    return createIndex(sourceIndex.row(), 0);
}

QVariant ModelColumns::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.column() >= cells.size())
        return QVariant();
    return cells.at(index.column())(mapToSource(index), role);
}

QVariant ModelColumns::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= titles.size())
        return QVariant();
    return titles.at(section);
}

} // namespace Srvdesk

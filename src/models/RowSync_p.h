#pragma once
// Internal: brings a model's rows in line with a fresh answer in place, with the fewest
// row signals: rows gone are removed (contiguous runs at once), rows that moved are moved,
// new rows are inserted, and rows whose content changed are reported to the model, which
// emits dataChanged() for the cells that differ. Rows are matched by a key (a file's name,
// a process's id), so a view keeps its selection and scroll position across refreshes.
#include <QtCore/QAbstractItemModel>
#include <QtCore/QSet>
#include <QtCore/QVector>
#include <functional>

namespace Srv {
namespace Cli {
namespace Detail {

/// The model's protected row signals, as callables (the begin/end pairs of
/// QAbstractItemModel, for the top level).
template <typename Row>
struct RowEdits
{
    std::function<void(int first, int last)> beginRemove;
    std::function<void()> endRemove;
    std::function<void(int row)> beginInsert;
    std::function<void()> endInsert;
    std::function<void(int from, int to)> beginMove;
    std::function<void()> endMove;
    /// After rows[row] took a different value; \a before is what it held.
    std::function<void(int row, const Row& before)> changed;
};

/// The protected begin/end members of QAbstractItemModel, reached through a class that
/// names them: (model->*&ModelAccess::beginResetModel)().
struct ModelAccess : QAbstractItemModel
{
    using QAbstractItemModel::beginInsertRows;
    using QAbstractItemModel::beginMoveRows;
    using QAbstractItemModel::beginRemoveRows;
    using QAbstractItemModel::beginResetModel;
    using QAbstractItemModel::endInsertRows;
    using QAbstractItemModel::endMoveRows;
    using QAbstractItemModel::endRemoveRows;
    using QAbstractItemModel::endResetModel;
};

/// The row signals of \a model's top level; the caller adds changed().
template <typename Row>
RowEdits<Row> topLevelEdits(QAbstractItemModel* model)
{
    using Access = ModelAccess;
    RowEdits<Row> edits;
    edits.beginRemove = [model](int first, int last) { (model->*&Access::beginRemoveRows)(QModelIndex(), first, last); };
    edits.endRemove = [model] { (model->*&Access::endRemoveRows)(); };
    edits.beginInsert = [model](int row) { (model->*&Access::beginInsertRows)(QModelIndex(), row, row); };
    edits.endInsert = [model] { (model->*&Access::endInsertRows)(); };
    edits.beginMove = [model](int from, int to) {
        (model->*&Access::beginMoveRows)(QModelIndex(), from, from, QModelIndex(), to);
    };
    edits.endMove = [model] { (model->*&Access::endMoveRows)(); };
    return edits;
}

template <typename Row, typename KeyOf>
void syncRows(QVector<Row>& rows, const QVector<Row>& fresh, KeyOf keyOf, const RowEdits<Row>& edits)
{
    using Key = decltype(keyOf(fresh.front()));
    QSet<Key> freshKeys;
    for (const Row& row : fresh)
        freshKeys.insert(keyOf(row));
    for (int i = int(rows.size()) - 1; i >= 0; --i) {
        if (freshKeys.contains(keyOf(rows[i])))
            continue;
        const int last = i;
        while (i > 0 && !freshKeys.contains(keyOf(rows[i - 1])))
            --i;
        edits.beginRemove(i, last);
        rows.erase(rows.begin() + i, rows.begin() + last + 1);
        edits.endRemove();
    }
    QSet<Key> present;
    for (const Row& row : rows)
        present.insert(keyOf(row));
    for (int i = 0; i < int(fresh.size()); ++i) {
        const Key key = keyOf(fresh[i]);
        if (!present.contains(key)) {
            edits.beginInsert(i);
            rows.insert(rows.begin() + i, fresh[i]);
            edits.endInsert();
            present.insert(key);
            continue;
        }
        if (!(keyOf(rows[i]) == key)) {
            int from = i + 1;
            while (!(keyOf(rows[from]) == key))
                ++from;
            edits.beginMove(from, i);
            rows.move(from, i);
            edits.endMove();
        }
        if (!(rows[i] == fresh[i])) {
            const Row before = rows[i];
            rows[i] = fresh[i];
            edits.changed(i, before);
        }
    }
}

} // namespace Detail
} // namespace Cli
} // namespace Srv

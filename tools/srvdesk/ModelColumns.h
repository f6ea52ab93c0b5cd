#pragma once

#include <QtCore/QIdentityProxyModel>
#include <QtCore/QStringList>
#include <QtCore/QVector>

#include <functional>

namespace Srvdesk {

/// A flat list model shown as a table: each column's cells are worked out from the
/// source row, so a list of processes or transfers fills the columns of a tree view.
/// Rows follow the source as they come and go; a changed source row repaints its
/// whole table row.
class ModelColumns : public QIdentityProxyModel
{
    Q_OBJECT

public:
    /// One column's cell: \a source is the source row (column 0), \a role the role asked.
    using Cell = std::function<QVariant(const QModelIndex& source, int role)>;

    ModelColumns(const QStringList& titles, const QVector<Cell>& cells, QObject* parent);

    void setSourceModel(QAbstractItemModel* source) override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    QModelIndex sibling(int row, int column, const QModelIndex& index) const override;
    QModelIndex mapToSource(const QModelIndex& proxyIndex) const override;
    QModelIndex mapFromSource(const QModelIndex& sourceIndex) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    QStringList titles;
    QVector<Cell> cells;
};

} // namespace Srvdesk

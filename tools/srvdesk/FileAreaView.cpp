/*
 * Lists one process's files through two layers: the library model holds the raw names, sizes and
 * times, and a sort proxy above it turns sizes and times into text. Names are read back through
 * the proxy, so its rows are what the name lists refer to. Dragging and dropping share one filter
 * that picks local paths out of the dragged data, and a drop ends in a signal; no upload starts
 * here.
 */
#include "FileAreaView.h"

#include "Texts.h"

#include <client/FileAreaModel.h>

#include <QtCore/QMimeData>
#include <QtCore/QSortFilterProxyModel>
#include <QtCore/QUrl>
#include <QtGui/QDragEnterEvent>
#include <QtGui/QDropEvent>
#include <QtWidgets/QHeaderView>

namespace Srvdesk {

using Srv::Cli::FileAreaModel;

namespace {

// Sizes in binary units and times as local dates; sorting goes by the source's numbers.
class FileTexts : public QSortFilterProxyModel
{
public:
    using QSortFilterProxyModel::QSortFilterProxyModel;

    // The base class compares source indexes when it sorts, so the texts made here take no part in
    // the order.
    QVariant data(const QModelIndex& index, int role) const override
    {
        const int column = index.column();
        if (role == Qt::DisplayRole && column == FileAreaModel::SizeColumn)
            return sizeText(index.data(FileAreaModel::SizeRole).toLongLong());
        if (role == Qt::DisplayRole && column == FileAreaModel::ModifiedColumn)
            return timeText(index.data(FileAreaModel::ModifiedRole).toLongLong());
        if (role == Qt::ToolTipRole && column == FileAreaModel::SizeColumn)
            return FileAreaView::tr("%1 bytes").arg(index.data(FileAreaModel::SizeRole).toLongLong());
        return QSortFilterProxyModel::data(index, role);
    }
};

} // namespace

FileAreaView::FileAreaView(QWidget* parent)
    : QTreeView(parent), area(new FileAreaModel(this)), sorted(new FileTexts(this))
{
    sorted->setSourceModel(area);
    setModel(sorted);
    setRootIsDecorated(false);
    setUniformRowHeights(true);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setSortingEnabled(true);
    // Turning sorting on sorts at once by the header's current indicator, so the name order has to
    // be set after it.
    sortByColumn(FileAreaModel::NameColumn, Qt::AscendingOrder);
    setAcceptDrops(true);
    viewport()->setAcceptDrops(true);
    setDropIndicatorShown(false);
    // Per-column modes need existing header sections, so they come after setModel(). A tree view
    // stretches its last column by default, which would compete with the name column for the free
    // width.
    header()->setSectionResizeMode(FileAreaModel::NameColumn, QHeaderView::Stretch);
    header()->setStretchLastSection(false);
    header()->setSectionResizeMode(FileAreaModel::SizeColumn, QHeaderView::ResizeToContents);
    header()->setSectionResizeMode(FileAreaModel::ModifiedColumn, QHeaderView::ResizeToContents);
}

void FileAreaView::showProcess(Srv::Cli::Service* service, const QString& id, const QString& name)
{
    // Each change lists anew; only the last target's answer is taken.
    area->setService(nullptr);
    // The id and the name change while no service is set, so the old service is not asked about
    // the new process.
    area->setProcessId(id);
    area->setProcessName(name);
    area->setService(service);
}

QStringList FileAreaView::allNames() const
{
    QStringList names;
    for (int row = 0; row < sorted->rowCount(); ++row)
        names.append(sorted->index(row, FileAreaModel::NameColumn).data(FileAreaModel::NameRole).toString());
    return names;
}

QStringList FileAreaView::selectedNames() const
{
    QStringList names;
    // One index per fully selected row, so a file counts once although all its cells are selected.
    // The order is the selection's, not the one on screen.
    for (const QModelIndex& index : selectionModel()->selectedRows(FileAreaModel::NameColumn))
        names.append(index.data(FileAreaModel::NameRole).toString());
    return names;
}

// Null data or data without URLs gives an empty list. In a mixed drag the other URLs are passed
// over: a web link together with one local file gives one path.
QStringList FileAreaView::localFilesOf(const QMimeData* data)
{
    QStringList paths;
    if (!data || !data->hasUrls())
        return paths;
    for (const QUrl& url : data->urls()) {
        if (url.isLocalFile())
            paths.append(url.toLocalFile());
    }
    return paths;
}

void FileAreaView::dragEnterEvent(QDragEnterEvent* event)
{
    if (localFilesOf(event->mimeData()).isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
}

// The base handler would ask the model about the position under the cursor; this one accepts
// anywhere over the list.
void FileAreaView::dragMoveEvent(QDragMoveEvent* event)
{
    if (localFilesOf(event->mimeData()).isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
}

void FileAreaView::dropEvent(QDropEvent* event)
{
    const QStringList paths = localFilesOf(event->mimeData());
    if (paths.isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    Q_EMIT filesDropped(paths);
}

} // namespace Srvdesk

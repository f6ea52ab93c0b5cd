#include "FileAreaView.h"

#include "Texts.h"

#include <QtCore/QMimeData>
#include <QtCore/QSet>
#include <QtCore/QUrl>
#include <QtGui/QDragEnterEvent>
#include <QtGui/QDropEvent>
#include <QtWidgets/QHeaderView>

namespace Srvdesk {

namespace {
enum Column { NameColumn, SizeColumn, TimeColumn };

// Sizes and times sort by their numbers, not by their texts.
class FileItem : public QTreeWidgetItem
{
public:
    using QTreeWidgetItem::QTreeWidgetItem;
    bool operator<(const QTreeWidgetItem& other) const override
    {
        const int column = treeWidget() ? treeWidget()->sortColumn() : NameColumn;
        if (column == NameColumn)
            return QTreeWidgetItem::operator<(other);
        return data(column, Qt::UserRole).toLongLong() < other.data(column, Qt::UserRole).toLongLong();
    }
};
} // namespace

FileAreaView::FileAreaView(QWidget* parent) : QTreeWidget(parent)
{
    setHeaderLabels({tr("Name"), tr("Size"), tr("Modified")});
    setRootIsDecorated(false);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setSortingEnabled(true);
    sortByColumn(NameColumn, Qt::AscendingOrder);
    setAcceptDrops(true);
    viewport()->setAcceptDrops(true);
    setDropIndicatorShown(false);
    header()->setSectionResizeMode(NameColumn, QHeaderView::Stretch);
    header()->setStretchLastSection(false);
    header()->setSectionResizeMode(SizeColumn, QHeaderView::ResizeToContents);
    header()->setSectionResizeMode(TimeColumn, QHeaderView::ResizeToContents);
}

void FileAreaView::showFiles(const QList<Srv::Cmn::FileInfo>& files)
{
    const QStringList selectedBefore = selectedNames();
    const QSet<QString> selected(selectedBefore.begin(), selectedBefore.end());
    setSortingEnabled(false);
    clear();
    for (const Srv::Cmn::FileInfo& file : files) {
        auto* item = new FileItem(this);
        item->setText(NameColumn, file.fileName);
        item->setText(SizeColumn, sizeText(file.size));
        item->setData(SizeColumn, Qt::UserRole, file.size);
        item->setToolTip(SizeColumn, tr("%1 bytes").arg(file.size));
        item->setTextAlignment(SizeColumn, Qt::AlignRight | Qt::AlignVCenter);
        item->setText(TimeColumn, timeText(file.mTime));
        item->setData(TimeColumn, Qt::UserRole, file.mTime);
        item->setSelected(selected.contains(file.fileName));
    }
    setSortingEnabled(true);
}

QStringList FileAreaView::allNames() const
{
    QStringList names;
    for (int row = 0; row < topLevelItemCount(); ++row)
        names.append(topLevelItem(row)->text(NameColumn));
    return names;
}

QStringList FileAreaView::selectedNames() const
{
    QStringList names;
    for (const QTreeWidgetItem* item : selectedItems())
        names.append(item->text(NameColumn));
    return names;
}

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

QStringList FileAreaView::mimeTypes() const
{
    return {QStringLiteral("text/uri-list")};
}

Qt::DropActions FileAreaView::supportedDropActions() const
{
    return Qt::CopyAction;
}

} // namespace Srvdesk

#pragma once

#include <QtCore/QStringList>
#include <QtWidgets/QTreeView>

namespace Srv {
namespace Cli {
class FileAreaModel;
class Service;
} // namespace Cli
} // namespace Srv

class QSortFilterProxyModel;

namespace Srvdesk {

/// The file area of a process as a sortable list (name, size, modification time) over
/// the library's FileAreaModel: a refresh changes the rows in place, so the selection
/// and the scroll position stay. Local files dropped onto it are offered for upload.
class FileAreaView : public QTreeView
{
    Q_OBJECT

public:
    explicit FileAreaView(QWidget* parent = nullptr);

    /// The rows' model, whose refresh() lists the area again.
    Srv::Cli::FileAreaModel* files() const { return area; }
    /// Shows the area of the process \a id / \a name of \a service; a null service shows none.
    void showProcess(Srv::Cli::Service* service, const QString& id, const QString& name);
    QStringList allNames() const;
    QStringList selectedNames() const;

Q_SIGNALS:
    /// Local files were dropped onto the list: their absolute paths.
    void filesDropped(const QStringList& localPaths);

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    static QStringList localFilesOf(const QMimeData* data);

    Srv::Cli::FileAreaModel* area;
    QSortFilterProxyModel* sorted;
};

} // namespace Srvdesk

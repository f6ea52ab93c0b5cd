#pragma once

#include <common/FileInfo.h>

#include <QtCore/QList>
#include <QtCore/QStringList>
#include <QtWidgets/QTreeWidget>

namespace Srvdesk {

/// The file area of a process as a list (name, size, modification time). Local files
/// dropped onto it are offered for upload.
class FileAreaView : public QTreeWidget
{
    Q_OBJECT

public:
    explicit FileAreaView(QWidget* parent = nullptr);

    /// Replaces the rows; the selection of names still present is kept.
    void showFiles(const QList<Srv::Cmn::FileInfo>& files);
    QStringList allNames() const;
    QStringList selectedNames() const;

Q_SIGNALS:
    /// Local files were dropped onto the list: their absolute paths.
    void filesDropped(const QStringList& localPaths);

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    QStringList mimeTypes() const override;
    Qt::DropActions supportedDropActions() const override;

private:
    static QStringList localFilesOf(const QMimeData* data);
};

} // namespace Srvdesk

#pragma once

#include <client/TransfersModel.h>

#include <QtWidgets/QWidget>

class QTreeView;

namespace Srvdesk {

class ModelColumns;

/// The transfers of the window, newest last, over the library's TransfersModel: one row
/// per upload or download with its name, direction, a progress bar, its state and its
/// own Cancel button, which aborts that request alone; a button drops the ended rows.
class TransferPanel : public QWidget
{
    Q_OBJECT

public:
    using Direction = Srv::Cli::TransfersModel::Direction;

    explicit TransferPanel(QWidget* parent = nullptr);
    /// Aborts the transfers still running while their rows still stand.
    ~TransferPanel() override;

    /// The rows' model: a transfer's state, its end (transferEnded()) and its error.
    Srv::Cli::TransfersModel* transfers() const { return model; }
    /// Shows \a operation as a new last row; the model deletes it once it has ended.
    /// \return the row
    int track(Srv::Cli::Operation* operation, const QString& name, Direction direction);
    int activeCount() const { return model->runningCount(); }
    /// Aborts every running transfer; each row ends as cancelled before this returns.
    void cancelAll();

public Q_SLOTS:
    void clearEnded();

private:
    void addCancelButtons(int first, int last);

    Srv::Cli::TransfersModel* model;
    ModelColumns* columns;
    QTreeView* list;
};

} // namespace Srvdesk

/*
 * Shows a TransfersModel as a table with a progress bar and a Cancel button in each row.
 * ModelColumns turns the source rows into five columns through one function per column, and the
 * tree view draws them. New rows get their button on the rowsInserted signal, and transferEnded
 * greys it. Row numbers pass unchanged between model and columns, so both must keep the same row
 * order.
 */
#include "TransferPanel.h"

#include "ModelColumns.h"
#include "Texts.h"

#include <QtWidgets/QApplication>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStyledItemDelegate>
#include <QtWidgets/QTreeView>
#include <QtWidgets/QVBoxLayout>

namespace Srvdesk {

using Srv::Cli::TransfersModel;

namespace {

// The order must match the cells and the titles in the constructor, which are listed by position.
enum Column { NameColumn, DirectionColumn, ProgressColumn, StateColumn, CancelColumn };

// Progress in per mille (a progress bar counts in int); -1: busy, the total not known yet.
int perMille(const QModelIndex& source)
{
    const auto state = TransfersModel::State(source.data(TransfersModel::StateRole).toInt());
    const qint64 done = source.data(TransfersModel::BytesDoneRole).toLongLong();
    const qint64 total = source.data(TransfersModel::BytesTotalRole).toLongLong();
    // A finished transfer is full even when its total is 0 or was never known.
    if (state == TransfersModel::Finished)
        return 1000;
    // An ended transfer of unknown size gets an empty bar, not a busy one.
    if (total <= 0)
        return state == TransfersModel::Running ? -1 : 0;
    // Multiplies first, as dividing first would give 0 until the end: 300 of 1200 bytes gives 250.
    return int(done * 1000 / total);
}

// The progress column drawn as a progress bar.
class ProgressDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const int value = index.data(Qt::UserRole).toInt();
        QStyleOptionProgressBar bar;
        bar.rect = option.rect.adjusted(2, 2, -2, -2);
        bar.state = option.state | QStyle::State_Horizontal;
        bar.minimum = 0;
        // Minimum and maximum both 0 ask the style for a busy bar; otherwise 427 fills 427 of 1000
        // and reads "42 %".
        bar.maximum = value < 0 ? 0 : 1000;
        bar.progress = value < 0 ? 0 : value;
        bar.textVisible = value >= 0;
        bar.text = QStringLiteral("%1 %").arg(value / 10);
        QStyle* style = option.widget ? option.widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ProgressBar, &bar, painter, option.widget);
    }
};

} // namespace

TransferPanel::TransferPanel(QWidget* parent) : QWidget(parent), model(new TransfersModel(this)), list(new QTreeView(this))
{
    // Answers the tooltip with the same text as the cell, so a cut-off name or error can be read
    // in full; other roles stay empty.
    const auto cell = [](const std::function<QVariant(const QModelIndex&)>& display) {
        return [display](const QModelIndex& source, int role) {
            return role == Qt::DisplayRole || role == Qt::ToolTipRole ? display(source) : QVariant();
        };
    };
    // One function per column, called with the source row. The progress cell answers only
    // UserRole, where ProgressDelegate reads it; the last cell is empty because a button covers
    // it.
    const QVector<ModelColumns::Cell> cells{
        cell([](const QModelIndex& source) { return source.data(TransfersModel::FileNameRole); }),
        cell([](const QModelIndex& source) -> QVariant {
            return source.data(TransfersModel::DirectionRole).toInt() == TransfersModel::Upload ? tr("upload")
                                                                                                 : tr("download");
        }),
        [](const QModelIndex& source, int role) { return role == Qt::UserRole ? QVariant(perMille(source)) : QVariant(); },
        cell([this](const QModelIndex& source) -> QVariant {
            const qint64 done = source.data(TransfersModel::BytesDoneRole).toLongLong();
            const qint64 total = source.data(TransfersModel::BytesTotalRole).toLongLong();
            switch (TransfersModel::State(source.data(TransfersModel::StateRole).toInt())) {
            case TransfersModel::Running:
                // No byte moved and no size known. Later, 1536 bytes with a total of -1 read "1.5
                // KiB of ?".
                if (done == 0 && total < 0)
                    return tr("waiting");
                return tr("%1 of %2").arg(sizeText(done), total < 0 ? tr("?") : sizeText(total));
            case TransfersModel::Finished: return tr("done");
            case TransfersModel::Cancelled: return tr("cancelled");
            case TransfersModel::Failed: return tr("failed: %1").arg(failureText(model->error(source.row())));
            }
            return QVariant();
        }),
        [](const QModelIndex&, int) { return QVariant(); }};
    columns = new ModelColumns({tr("File"), tr("Direction"), tr("Progress"), tr("State"), QString()}, cells, this);
    columns->setSourceModel(model);

    list->setObjectName(QStringLiteral("transferList"));
    list->setModel(columns);
    // The view does not own a delegate, so the list is made its parent.
    list->setItemDelegateForColumn(ProgressColumn, new ProgressDelegate(list));
    list->setRootIsDecorated(false);
    list->setUniformRowHeights(true);
    list->setSelectionMode(QAbstractItemView::NoSelection);
    list->header()->setStretchLastSection(false);
    list->header()->setSectionResizeMode(NameColumn, QHeaderView::Stretch);
    list->header()->setSectionResizeMode(DirectionColumn, QHeaderView::ResizeToContents);
    list->header()->resizeSection(ProgressColumn, 180);
    list->header()->resizeSection(StateColumn, 200);
    list->header()->setSectionResizeMode(CancelColumn, QHeaderView::ResizeToContents);
    // Connected after setModel(), so the view has taken in the new rows before buttons are placed
    // on them.
    connect(columns, &QAbstractItemModel::rowsInserted, this,
            [this](const QModelIndex&, int first, int last) { addCancelButtons(first, last); });
    // An ended row's Cancel button goes grey.
    connect(model, &TransfersModel::transferEnded, this, [this](int row) {
        if (QWidget* button = list->indexWidget(columns->index(row, CancelColumn)))
            button->setEnabled(false);
    });

    auto* clearButton = new QPushButton(tr("Clear finished"), this);
    clearButton->setObjectName(QStringLiteral("clearTransfersButton"));
    connect(clearButton, &QPushButton::clicked, this, &TransferPanel::clearEnded);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(clearButton);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(list);
    layout->addLayout(buttons);
}

TransferPanel::~TransferPanel()
{
    // Must run here: the base destructor deletes the model and the list, which the transferEnded
    // handler uses.
    cancelAll();
}

// The returned row holds only until rows above it are removed, as clearEnded() can do.
int TransferPanel::track(Srv::Cli::Operation* operation, const QString& name, Direction direction)
{
    const int row = model->track(operation, name, direction);
    list->scrollTo(columns->index(row, NameColumn));
    return row;
}

void TransferPanel::addCancelButtons(int first, int last)
{
    for (int row = first; row <= last; ++row) {
        auto* cancel = new QPushButton(tr("Cancel"));
        cancel->setObjectName(QStringLiteral("cancelTransferButton"));
        cancel->setToolTip(tr("Abort this transfer alone"));
        // Follows its row as others go: a button made for row 3 cancels row 1 after rows 0 and 1
        // are cleared.
        const QPersistentModelIndex at(columns->index(row, NameColumn));
        connect(cancel, &QPushButton::clicked, this, [this, at] {
            if (at.isValid())
                model->cancel(at.row());
        });
        // The view takes ownership of the button, hence no parent above.
        list->setIndexWidget(columns->index(row, CancelColumn), cancel);
        // A row that has already ended starts with a grey button, as transferEnded may have come
        // before the button existed.
        cancel->setEnabled(model->index(row).data(TransfersModel::StateRole).toInt() == TransfersModel::Running);
    }
}

void TransferPanel::cancelAll()
{
    // Cancelling ends a row at once, which may change the rows: walk from the end.
    for (int row = model->count() - 1; row >= 0; --row)
        model->cancel(row);
}

void TransferPanel::clearEnded()
{
    model->removeEnded();
}

} // namespace Srvdesk

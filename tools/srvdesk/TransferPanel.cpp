#include "TransferPanel.h"

#include "Texts.h"

#include <QtNetwork/QNetworkReply>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTreeWidget>
#include <QtWidgets/QVBoxLayout>

namespace Srvdesk {

namespace {
enum Column { NameColumn, DirectionColumn, ProgressColumn, StateColumn, CancelColumn };
}

Transfer::Transfer(Direction direction, const QString& name, QTreeWidget* list, QObject* parent)
    : QObject(parent), dir(direction), fileName(name), list(list), item(new QTreeWidgetItem(list))
{
    item->setText(NameColumn, name);
    item->setText(DirectionColumn, direction == Upload ? tr("upload") : tr("download"));
    item->setText(StateColumn, tr("waiting"));
    bar = new QProgressBar;
    bar->setObjectName(QStringLiteral("transferProgress"));
    bar->setRange(0, 0); // busy until the total is known
    bar->setTextVisible(true);
    list->setItemWidget(item, ProgressColumn, bar);
    cancelButton = new QPushButton(tr("Cancel"));
    cancelButton->setObjectName(QStringLiteral("cancelTransferButton"));
    cancelButton->setToolTip(tr("Abort this transfer alone"));
    connect(cancelButton, &QPushButton::clicked, this, &Transfer::cancel);
    list->setItemWidget(item, CancelColumn, cancelButton);
    list->scrollToItem(item);
}

Transfer::~Transfer()
{
    if (list)
        delete item; // takes its item widgets with it
}

void Transfer::setHandle(const Request& handle)
{
    request = handle;
}

void Transfer::progress(qint64 bytesDone, qint64 bytesTotal)
{
    if (current != Active || !bar)
        return;
    item->setText(StateColumn, tr("%1 of %2").arg(sizeText(bytesDone), bytesTotal < 0 ? tr("?") : sizeText(bytesTotal)));
    if (bytesTotal <= 0) {
        bar->setRange(0, 0);
        return;
    }
    // Progress bars count in int: show per mille.
    bar->setRange(0, 1000);
    bar->setValue(static_cast<int>(bytesDone * 1000 / bytesTotal));
    bar->setFormat(QStringLiteral("%1 %").arg(bytesDone * 100 / bytesTotal));
}

void Transfer::succeed()
{
    if (bar) {
        bar->setRange(0, 1000);
        bar->setValue(1000);
        bar->setFormat(QStringLiteral("100 %"));
    }
    end(Done, tr("done"));
}

void Transfer::fail(const Srv::Cli::ClientError& error)
{
    // Qt gives a transfer timeout the code of a cancellation: only an abort asked for here
    // counts as cancelled.
    if (cancelRequested && error.error() == QNetworkReply::OperationCanceledError)
        end(Cancelled, tr("cancelled"));
    else
        end(Failed, tr("failed: %1").arg(failureText(error)));
}

void Transfer::cancel()
{
    if (current != Active)
        return;
    cancelRequested = true;
    request.abort();
}

void Transfer::end(State state, const QString& text)
{
    if (current != Active)
        return;
    current = state;
    item->setText(StateColumn, text);
    item->setToolTip(StateColumn, text);
    if (bar && state != Done && bar->maximum() == 0)
        bar->setRange(0, 1); // stop the busy animation
    if (cancelButton)
        cancelButton->setEnabled(false);
    Q_EMIT ended();
}

TransferPanel::TransferPanel(QWidget* parent) : QWidget(parent), list(new QTreeWidget(this))
{
    list->setObjectName(QStringLiteral("transferList"));
    list->setHeaderLabels({tr("File"), tr("Direction"), tr("Progress"), tr("State"), QString()});
    list->setRootIsDecorated(false);
    list->setSelectionMode(QAbstractItemView::NoSelection);
    list->header()->setStretchLastSection(false);
    list->header()->setSectionResizeMode(NameColumn, QHeaderView::Stretch);
    list->header()->setSectionResizeMode(DirectionColumn, QHeaderView::ResizeToContents);
    list->header()->resizeSection(ProgressColumn, 180);
    list->header()->resizeSection(StateColumn, 200);
    list->header()->setSectionResizeMode(CancelColumn, QHeaderView::ResizeToContents);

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
    qDeleteAll(rows);
}

Transfer* TransferPanel::add(Transfer::Direction direction, const QString& name)
{
    auto* transfer = new Transfer(direction, name, list, this);
    rows.append(transfer);
    return transfer;
}

int TransferPanel::activeCount() const
{
    int count = 0;
    for (const Transfer* transfer : rows)
        count += transfer->isActive() ? 1 : 0;
    return count;
}

void TransferPanel::cancelAll()
{
    // Aborting runs error callables, which may change the list: walk a copy.
    const QList<Transfer*> current = rows;
    for (Transfer* transfer : current)
        transfer->cancel();
}

void TransferPanel::clearEnded()
{
    for (auto it = rows.begin(); it != rows.end();) {
        if ((*it)->isActive()) {
            ++it;
            continue;
        }
        delete *it;
        it = rows.erase(it);
    }
}

} // namespace Srvdesk

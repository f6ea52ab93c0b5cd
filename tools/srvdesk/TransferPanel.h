#pragma once

#include <client/ClientError.h>
#include "ProcessAccess.h"

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

class QProgressBar;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace Srvdesk {

/// One upload or download shown as a row: name, direction, a progress bar, its state and
/// its own Cancel button, which aborts that request alone.
class Transfer : public QObject
{
    Q_OBJECT

public:
    enum Direction { Upload, Download };
    enum State { Active, Done, Failed, Cancelled };

    Transfer(Direction direction, const QString& name, QTreeWidget* list, QObject* parent);
    /// Removes the row.
    ~Transfer() override;

    QString name() const { return fileName; }
    Direction direction() const { return dir; }
    State state() const { return current; }
    bool isActive() const { return current == Active; }

    /// The request the Cancel button aborts.
    void setHandle(const Request& handle);
    void progress(qint64 bytesDone, qint64 bytesTotal);
    void succeed();
    /// The end of a cancel() shows as "cancelled", anything else as the failure's text.
    void fail(const Srv::Cli::ClientError& error);
    /// Aborts the request (the Cancel button does the same); its error callable follows.
    void cancel();

Q_SIGNALS:
    /// The transfer has ended, in whichever state.
    void ended();

private:
    void end(State state, const QString& text);

    Direction dir;
    QString fileName;
    State current = Active;
    bool cancelRequested = false;
    Request request;
    QPointer<QTreeWidget> list;
    QTreeWidgetItem* item;
    QPointer<QProgressBar> bar;
    QPointer<QPushButton> cancelButton;
};

/// The transfers of the window, newest last, with a button that drops the ended ones.
class TransferPanel : public QWidget
{
    Q_OBJECT

public:
    explicit TransferPanel(QWidget* parent = nullptr);
    /// Drops the rows while their list still stands.
    ~TransferPanel() override;

    /// A new row in the Active state.
    Transfer* add(Transfer::Direction direction, const QString& name);
    QList<Transfer*> transfers() const { return rows; }
    int activeCount() const;
    /// Aborts every active transfer.
    void cancelAll();

public Q_SLOTS:
    void clearEnded();

private:
    QTreeWidget* list;
    QList<Transfer*> rows;
};

} // namespace Srvdesk

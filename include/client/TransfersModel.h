#pragma once

#include <client/ClientError.h>
#include <client/Operation.h>
#include <client/SrvClientExport.h>

#include <QtCore/QAbstractListModel>
#include <QtCore/QString>

#include <memory>

namespace Srv {
namespace Cli {

namespace Detail {
struct TransfersModelPrivate;
}

/// File transfers as a list for views and QML: one row per transfer, with the file, the
/// direction, the bytes moved, the total, the rate and the state, and cancel() per row.
///
/// track() adds the Operation of a FileArea::download() or FileArea::upload() (or of
/// FileAreaModel::download() and FileAreaModel::upload()) as a new last row. The row
/// follows the operation's progressChanged() and its end; the model deletes the operation
/// once it has ended (do not hand it to Operation::then() as well). Ended rows stay until
/// removeEnded().
/// \code
/// auto* transfers = new Srv::Cli::TransfersModel(this);
/// transfers->track(area.upload("input.txt", localDir), "input.txt", Srv::Cli::TransfersModel::Upload);
/// transfersView->setModel(transfers);
/// \endcode
class SRV_CLIENT_EXPORT TransfersModel : public QAbstractListModel
{
    Q_OBJECT
    /// The number of rows.
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    /// The number of transfers still running.
    Q_PROPERTY(int runningCount READ runningCount NOTIFY runningCountChanged)

public:
    /// Which way the bytes go.
    enum Direction {
        Download, ///< from the file area to the local disk
        Upload    ///< from the local disk to the file area
    };
    Q_ENUM(Direction)

    /// Where a transfer stands.
    enum State {
        Running,   ///< bytes are moving
        Finished,  ///< ended with success
        Failed,    ///< ended with a failure; ErrorStringRole says why
        Cancelled  ///< ended by cancel(), Operation::abort() or the Service's end
    };
    Q_ENUM(State)

    /// The roles; QML views use their names.
    enum Role {
        FileNameRole = Qt::UserRole + 1, ///< "fileName": QString, the file's name in the area (also Qt::DisplayRole)
        DirectionRole,                   ///< "direction": int, a Direction
        BytesDoneRole,                   ///< "bytesDone": qint64, bytes moved so far
        BytesTotalRole,                  ///< "bytesTotal": qint64, the body's size; -1 while unknown
        RateRole,                        ///< "rate": double, mean bytes per second since the row was added
        StateRole,                       ///< "state": int, a State
        ErrorStringRole                  ///< "errorString": QString, why a transfer failed; empty otherwise
    };
    Q_ENUM(Role)

    /// An empty model.
    /// \param parent the QObject parent
    explicit TransfersModel(QObject* parent = nullptr);
    /// Deletes the operations still tracked, which aborts those still running.
    ~TransfersModel() override;

    /// Adds \a operation as a new last row. The model takes the operation over: it
    /// deletes it once it has ended. An operation that has already ended gives a row in
    /// its end state at once.
    /// \param operation a running transfer (FileArea::download() or FileArea::upload());
    ///        null adds nothing
    /// \param fileName the file's name, as shown
    /// \param direction which way the bytes go
    /// \return the new row; -1 for a null operation
    Q_INVOKABLE int track(Srv::Cli::Operation* operation, const QString& fileName,
                          Srv::Cli::TransfersModel::Direction direction);
    /// Cancels the transfer of \a row: its operation is aborted and the row's state
    /// becomes Cancelled. Does nothing for a row that has ended or is out of range.
    /// \param row a row of the model
    Q_INVOKABLE void cancel(int row);
    /// Removes the rows of ended transfers.
    Q_INVOKABLE void removeEnded();

    /// \return the number of rows
    int count() const;
    /// \return the number of transfers still running
    int runningCount() const;
    /// The failure that ended a row, for a caller that words it itself (ErrorStringRole
    /// holds ClientError::errorString()).
    /// \param row a row of the model
    /// \return the error of a Failed or Cancelled row; a ClientError of kind None for a
    ///         running or finished row or a row out of range
    ClientError error(int row) const;

    /// \param parent the invalid index (the model is flat)
    /// \return the number of rows under the top level, 0 under any other index
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    /// \param index a row of the model
    /// \param role Qt::DisplayRole (the file's name) or one of Role
    /// \return the value; invalid for an invalid index or an unknown role
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    /// \return the role names: "display", "fileName", "direction", "bytesDone",
    ///         "bytesTotal", "rate", "state", "errorString"
    QHash<int, QByteArray> roleNames() const override;

Q_SIGNALS:
    /// count() changed.
    void countChanged();
    /// runningCount() changed.
    void runningCountChanged();
    /// The transfer of \a row has ended.
    /// \param row its row
    /// \param fileName the file's name
    /// \param state Finished, Failed or Cancelled
    void transferEnded(int row, const QString& fileName, Srv::Cli::TransfersModel::State state);

private:
    void ended(Operation* operation, State state, const ClientError& error);
    void progressed(Operation* operation, qint64 done, qint64 total);
    std::unique_ptr<Detail::TransfersModelPrivate> d;
};

} // namespace Cli
} // namespace Srv

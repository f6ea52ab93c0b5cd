// The item models and the job state against srvd in both layouts: the file area's rows
// follow a file that appears, grows and is deleted without a reset, the process list
// follows processes made and removed, the transfers model follows a transfer to its end
// and a cancelled one, and the job state follows a job from its start to its end and
// (against the test service) recovers from a failed status query. Every model runs under
// QAbstractItemModelTester.

#include <client/FileAreaModel.h>
#include <client/JobState.h>
#include <client/ProcessListModel.h>
#include <client/Service.h>
#include <client/TransfersModel.h>

#include "OutputFollower.h"
#include "ServiceConnection.h"

#include "support/SrvdInstance.h"
#include "support/TestService.h"

#include <QtTest/QAbstractItemModelTester>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QSortFilterProxyModel>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUrl>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>

#include <atomic>
#include <memory>
#include <utility>

using namespace Srv::Cli;
using Layout = Service::Layout;

// QTest::addColumn<Layout>() and QFETCH keep the value in a QVariant, which needs the type known
// to the meta-type system. The macro specializes a Qt template, so it has to stand at global
// scope, outside the anonymous namespace below.
Q_DECLARE_METATYPE(Srv::Cli::Service::Layout)

namespace {

// Every structural signal of a model, in order, as short texts.
class ModelLog : public QObject
{
public:
    // The log is the context object of each connection, so the connections end with it. Tests make
    // it after the first refresh; the signals of the initial fill are therefore not in it, and the
    // first take() shows only what the test itself caused.
    explicit ModelLog(QAbstractItemModel* model)
    {
        connect(model, &QAbstractItemModel::modelReset, this, [this] { entries << QStringLiteral("reset"); });
        connect(model, &QAbstractItemModel::rowsInserted, this, [this](const QModelIndex&, int first, int last) {
            entries << QStringLiteral("inserted %1-%2").arg(first).arg(last);
        });
        connect(model, &QAbstractItemModel::rowsRemoved, this, [this](const QModelIndex&, int first, int last) {
            entries << QStringLiteral("removed %1-%2").arg(first).arg(last);
        });
        connect(model, &QAbstractItemModel::rowsMoved, this, [this] { entries << QStringLiteral("moved"); });
        // One entry gives the changed range as row:column-row:column and then the roles in the
        // order the model passed them. A change of row 1, column 0 with the roles 257 and 258
        // reads "changed 1:0-1:0 [257,258]"; a change without roles ends in "[]".
        connect(model, &QAbstractItemModel::dataChanged, this,
                [this](const QModelIndex& from, const QModelIndex& to, const QVector<int>& roles) {
                    QStringList names;
                    for (int role : roles)
                        names << QString::number(role);
                    entries << QStringLiteral("changed %1:%2-%3:%4 [%5]")
                                   .arg(from.row())
                                   .arg(from.column())
                                   .arg(to.row())
                                   .arg(to.column())
                                   .arg(names.join(QLatin1Char(',')));
                });
    }
    // Hands over the entries and leaves the log empty, so that each step of a test is compared
    // with its own signals and not with those of earlier steps.
    QStringList take() { return std::exchange(entries, QStringList()); }

private:
    QStringList entries;
};

// Writes roles the way ModelLog writes those of dataChanged. The texts are compared as a whole, so
// the caller has to list the roles in the order in which the model emits them.
QString roleList(std::initializer_list<int> roles)
{
    QStringList names;
    for (int role : roles)
        names << QString::number(role);
    return names.join(QLatin1Char(','));
}

// Replaces the whole content, because WriteOnly truncates a file that exists. The result of
// mkpath() needs no check of its own: without the directory, open() fails and the function returns
// false. The file is closed when the function returns, so its bytes are out of Qt's buffer before
// the caller asks for a listing.
bool writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Refreshes \a model and waits for the answer of a listing sent after this call (a
// refresh asked for while one is in flight lists once more after it).
template <typename Model>
bool refreshed(Model& model)
{
    // The spy has to be connected before refresh() is called, so that no answer to that call is
    // missed.
    QSignalSpy answered(&model, &Model::refreshed);
    model.refresh();
    // An answer that arrives while the model is still refreshing belongs to the listing that was
    // in flight before, so the loop waits for the next one. The ten seconds apply to each answer,
    // not to the whole wait.
    while (answered.wait(10000)) {
        if (!model.isRefreshing())
            return true;
    }
    return false;
}

} // namespace

class ModelsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // QTest calls this before each test function and again for each of its data rows, so no
    // process or file of one row is seen by the next.
    void init();
    void fileAreaFollowsAFile_data();
    void fileAreaFollowsAFile();
    void fileAreaSortsThroughAProxy();
    void fileAreaReportsAFailedRefresh();
    void processListFollowsProcesses();
    void processListOfTheSingleLayout();
    void transfersFollowATransferToItsEnd_data();
    void transfersFollowATransferToItsEnd();
    void modelsLetTheirServiceGo();
    void qmlTypesWithoutAnEngine_data();
    void qmlTypesWithoutAnEngine();
    void jobStateFollowsAJob_data();
    void jobStateFollowsAJob();
    void jobStateClearsAFailureOnTheNextAnswer();

private:
    // A fresh srvd and a process "job1" in \a layout; its file area's directory on disk.
    Process makeProcess(Service& service, Layout layout, const QString& params = QStringLiteral("--ticks 2"));
    BaseAddress address(Layout layout) const;
    QString areaDirectory(const Process& process) const;

    // Replaced in init(). The Services and models of a test are locals of its function, so they
    // are gone before the server they talked to is replaced.
    std::unique_ptr<SrvdInstance> srvd;
};

void ModelsTest::init()
{
    // The preprocessor value is joined to "/solver.sh" as adjacent string literals, so
    // SRVD_DEMO_DIR must be a quoted literal. The key "Vorn" is the solver name that
    // qmlTypesWithoutAnEngine() passes as text.
    const QJsonObject solvers{{"Vorn", QJsonArray{QStringLiteral(SRVD_DEMO_DIR "/solver.sh")}}};
    // The two base paths let one server answer both layouts; "single/" has to agree with the path
    // that address() and the URL in qmlTypesWithoutAnEngine() use. The new instance is built
    // before the assignment destroys the previous one.
    srvd = std::make_unique<SrvdInstance>(QJsonObject{{"basePath", ""}, {"singleBasePath", "single/"}, {"solvers", solvers}});
    // A failure here makes QTest skip the test function that would follow, so the tests need not
    // check the server again.
    QVERIFY(srvd->started());
}

BaseAddress ModelsTest::address(Layout layout) const
{
    return BaseAddress(QStringLiteral("127.0.0.1"), srvd->port(),
                       layout == Layout::SingleProcess ? QStringLiteral("single") : QString(), false);
}

Process ModelsTest::makeProcess(Service& service, Layout layout, const QString& params)
{
    // The layout is already fixed in the Service, which was constructed with it, so the parameter
    // has no effect here.
    Q_UNUSED(layout)
    auto* created = service.createProcess(QStringLiteral("job1"),
                                          RemoteProcessConfiguration(RemoteProcessConfiguration::Vorn, "base", "2", params));
    // QVERIFY cannot be used in a function that returns a value, because it leaves with a plain
    // return. A failure is therefore only printed, and the caller sees it in the returned Process,
    // as fileAreaFollowsAFile() does by checking the name.
    if (!created->waitForFinished(QDeadlineTimer(10000)))
        qWarning() << created->error().errorString();
    return created->value();
}

QString ModelsTest::areaDirectory(const Process& process) const
{
    // The process of the single layout has an empty id, and this is what selects the directory. An
    // id of "7" gives dataDir()/processes/7, an empty one gives dataDir()/single. Tests use the
    // path to change files on disk behind the model's back.
    return process.id().isEmpty() ? srvd->dataDir() + QStringLiteral("/single")
                                  : srvd->dataDir() + QStringLiteral("/processes/") + process.id();
}

void ModelsTest::fileAreaFollowsAFile_data()
{
    QTest::addColumn<Layout>("layout");
    QTest::newRow("processes") << Layout::ProcessOriented;
    QTest::newRow("single") << Layout::SingleProcess;
}

void ModelsTest::fileAreaFollowsAFile()
{
    QFETCH(Layout, layout);
    Service service(address(layout), layout);
    const Process process = makeProcess(service, layout);
    // Turns a failed creation, which makeProcess() only prints, into a failure of the test before
    // an empty id could select the wrong directory.
    QVERIFY(!process.name().isEmpty());
    const QString area = areaDirectory(process);
    // This file is there before the first listing, so the row that appears later is an insertion
    // beside an existing row and not the first fill of an empty model.
    QVERIFY(writeFile(area + "/input.txt", "in"));

    FileAreaModel model;
    // The tester checks the model's consistency on every signal it emits, and in this mode reports
    // a violation as a failure of the running test.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.setService(&service);
    model.setProcessId(process.id());
    model.setProcessName(process.name());
    QVERIFY(refreshed(model));
    QCOMPARE(model.rowCount(), 1);
    QCOMPARE(model.data(model.index(0, FileAreaModel::NameColumn)).toString(), QStringLiteral("input.txt"));
    ModelLog log(&model);

    // Appears: one row inserted after the file that was there.
    QVERIFY(writeFile(area + "/results/log.txt", "first"));
    QVERIFY(refreshed(model));
    const QStringList inserted = log.take();
    QCOMPARE(inserted.size(), 1);
    QVERIFY2(inserted.first().startsWith("inserted"), qPrintable(inserted.join("; ")));
    // The row is read from the signal instead of being assumed, so the rest of the test does not
    // depend on how the server orders files. From "inserted 1-1", the first section() leaves "1-1"
    // and the second leaves "1".
    const int row = inserted.first().section(' ', 1).section('-', 0, 0).toInt();
    QCOMPARE(model.data(model.index(row, 0), FileAreaModel::NameRole).toString(), QStringLiteral("results/log.txt"));
    QCOMPARE(model.data(model.index(row, 0), FileAreaModel::SizeRole).toLongLong(), 5);
    // The size cell has to hold a number and not a formatted text, so that a view or proxy can
    // compare sizes by value.
    QCOMPARE(model.data(model.index(row, FileAreaModel::SizeColumn)).userType(), int(QMetaType::LongLong));

    // Nothing changed: no signal at all.
    QVERIFY(refreshed(model));
    QCOMPARE(log.take(), QStringList());

    // Grows: the size cell changes (the time stamp may change with it), no row comes or goes.
    QVERIFY(writeFile(area + "/results/log.txt", "first and second"));
    QVERIFY(refreshed(model));
    const QStringList grown = log.take();
    // One entry is the size alone; a second is allowed for the time stamp, which may or may not
    // differ between two writes that follow each other quickly.
    QVERIFY2(!grown.isEmpty() && grown.size() <= 2, qPrintable(grown.join("; ")));
    for (const QString& entry : grown) {
        QVERIFY2(entry.startsWith(QStringLiteral("changed %1:").arg(row)), qPrintable(entry));
        QVERIFY2(!entry.contains(" reset") && !entry.contains("inserted") && !entry.contains("removed"), qPrintable(entry));
    }
    // Both places marked %1 take the row, so the range must begin at the size column and end in
    // the same row; the column it ends in is left open. The size change is expected as the last
    // entry.
    const QString cells = QStringLiteral("changed %1:%2-%1:").arg(row).arg(int(FileAreaModel::SizeColumn));
    QVERIFY2(grown.last().startsWith(cells), qPrintable(grown.join("; ")));
    QVERIFY2(grown.last().contains(QString::number(FileAreaModel::SizeRole)), qPrintable(grown.join("; ")));
    // "first and second" is 16 bytes long, against 5 for "first".
    QCOMPARE(model.data(model.index(row, FileAreaModel::SizeColumn)).toLongLong(), 16);
    QCOMPARE(model.rowCount(), 2);

    // Deleted: that row removed, the other one untouched.
    QVERIFY(QFile::remove(area + "/results/log.txt"));
    QVERIFY(refreshed(model));
    // Exactly one entry is allowed, so a reset or a change reported for the remaining row would
    // fail here too.
    QCOMPARE(log.take(), QStringList{QStringLiteral("removed %1-%1").arg(row)});
    QCOMPARE(model.rowCount(), 1);
    QCOMPARE(model.file(0).fileName, QStringLiteral("input.txt"));
    QVERIFY(model.errorString().isEmpty());
}

void ModelsTest::fileAreaSortsThroughAProxy()
{
    Service service(address(Layout::ProcessOriented), Layout::ProcessOriented);
    const Process process = makeProcess(service, Layout::ProcessOriented);
    const QString area = areaDirectory(process);
    // The sizes 300, 20 and 1000 sort differently as numbers and as text. In descending order the
    // numbers give c, a, b, while the texts "300", "20", "1000" would give a, b, c, so the
    // comparison below shows which of the two was used.
    QVERIFY(writeFile(area + "/a.txt", QByteArray(300, 'a')));
    QVERIFY(writeFile(area + "/b.txt", QByteArray(20, 'b')));
    QVERIFY(writeFile(area + "/c.txt", QByteArray(1000, 'c')));

    FileAreaModel model;
    model.setService(&service);
    model.setProcessId(process.id());
    model.setProcessName(process.name());
    QVERIFY(refreshed(model));
    QSortFilterProxyModel sorted;
    // The tester watches the proxy here, so the signals of the source model are checked by what
    // the proxy makes of them.
    QAbstractItemModelTester tester(&sorted, QAbstractItemModelTester::FailureReportingMode::QtTest);
    sorted.setSourceModel(&model);
    sorted.setSortRole(FileAreaModel::SizeRole);
    // The proxy moves a changed row only if the change covers its sort column, so this must be the
    // column that the model reports as changed when a size changes.
    sorted.sort(FileAreaModel::SizeColumn, Qt::DescendingOrder);
    QStringList names;
    for (int row = 0; row < sorted.rowCount(); ++row)
        names << sorted.index(row, 0).data(FileAreaModel::NameRole).toString();
    QCOMPARE(names, (QStringList{"c.txt", "a.txt", "b.txt"}));

    // A refresh that changes one file keeps the proxy's rows and re-sorts that one.
    QVERIFY(writeFile(area + "/b.txt", QByteArray(5000, 'b')));
    // Created after setSourceModel(), which resets the proxy itself; only a reset caused by the
    // refresh is counted.
    QSignalSpy reset(&sorted, &QAbstractItemModel::modelReset);
    QVERIFY(refreshed(model));
    QCOMPARE(reset.count(), 0);
    // With 5000 bytes b.txt is now larger than c.txt with its 1000, so it moves from the last row
    // to the first.
    QCOMPARE(sorted.index(0, 0).data(FileAreaModel::NameRole).toString(), QStringLiteral("b.txt"));
}

void ModelsTest::fileAreaReportsAFailedRefresh()
{
    Service service(address(Layout::ProcessOriented), Layout::ProcessOriented);
    FileAreaModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    // Both spies exist before the setters are called. The test never calls refresh(): setting the
    // service, id and name is enough to start the listing that fails.
    QSignalSpy failed(&model, &FileAreaModel::refreshFailed);
    QSignalSpy error(&model, &FileAreaModel::errorStringChanged);
    model.setService(&service);
    model.setProcessId(QStringLiteral("0000"));
    model.setProcessName(QStringLiteral("nobody"));
    QVERIFY(failed.wait(10000));
    // The last signal is read because more than one listing may have failed by then.
    QCOMPARE(failed.last().at(0).value<ClientError>().kind(), ClientError::Kind::HttpStatus);
    QVERIFY(!model.errorString().isEmpty());
    QVERIFY(error.count() >= 1);
    // A failed listing leaves the model empty and no longer refreshing, so a view can tell it from
    // one that is still waiting.
    QCOMPARE(model.rowCount(), 0);
    QVERIFY(!model.isRefreshing());
}

void ModelsTest::processListFollowsProcesses()
{
    Service service(address(Layout::ProcessOriented), Layout::ProcessOriented);
    ProcessListModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.setService(&service);
    QVERIFY(refreshed(model));
    QCOMPARE(model.rowCount(), 0);
    ModelLog log(&model);

    const Process first = makeProcess(service, Layout::ProcessOriented);
    auto* second = service.createProcess(QStringLiteral("other"),
                                         RemoteProcessConfiguration(RemoteProcessConfiguration::Vorn, "base", "2", ""));
    QVERIFY(second->waitForFinished(QDeadlineTimer(10000)));
    QVERIFY(refreshed(model));
    // Two new processes are reported as two insertions of one row each, not as one range "0-1".
    QCOMPARE(log.take(), (QStringList{"inserted 0-0", "inserted 1-1"}));
    QStringList names{model.index(0).data(ProcessListModel::NameRole).toString(),
                      model.index(1).data(ProcessListModel::NameRole).toString()};
    // Which process comes first is up to the server's listing, so the names are sorted before they
    // are compared.
    names.sort();
    QCOMPARE(names, (QStringList{"job1", "other"}));
    // Before a status has arrived the role gives an invalid QVariant. That keeps "not known yet"
    // apart from false, which is the value checked after the query.
    QVERIFY(!model.index(0).data(ProcessListModel::RunningRole).isValid());

    // The status on demand: each row's status roles change once.
    model.queryJobStatuses();
    // Each row gets its status from an answer of its own, so both must be known before the log is
    // read.
    QTRY_VERIFY_WITH_TIMEOUT(model.index(0).data(ProcessListModel::StatusKnownRole).toBool()
                                 && model.index(1).data(ProcessListModel::StatusKnownRole).toBool(),
                             10000);
    QCOMPARE(model.index(0).data(ProcessListModel::RunningStatusRole).toString(), QStringLiteral("NotRunning"));
    QCOMPARE(model.index(0).data(ProcessListModel::RunningRole).toBool(), false);
    const QString statusRoles = roleList({ProcessListModel::StatusKnownRole, ProcessListModel::RunningRole,
                                          ProcessListModel::RunningStatusRole, ProcessListModel::ErrorStatusRole});
    QStringList changed = log.take();
    // The answers may arrive in either order. Sorting makes the comparison independent of it while
    // still requiring exactly one change for each row.
    changed.sort();
    QCOMPARE(changed, (QStringList{"changed 0:0-0:0 [" + statusRoles + "]", "changed 1:0-1:0 [" + statusRoles + "]"}));

    // A process removed: its row goes, the other keeps its status.
    const int firstRow = model.index(0).data(ProcessListModel::IdRole).toString() == first.id() ? 0 : 1;
    QVERIFY(first.remove()->waitForFinished(QDeadlineTimer(10000)));
    QVERIFY(refreshed(model));
    QCOMPARE(log.take(), QStringList{QStringLiteral("removed %1-%1").arg(firstRow)});
    QCOMPARE(model.process(0).name(), QStringLiteral("other"));
    // A refresh has to merge the listing into the rows it already has; rebuilding them would lose
    // the status, which only queryJobStatuses() fetched.
    QVERIFY(model.index(0).data(ProcessListModel::StatusKnownRole).toBool());
}

// The single-process layout lists its one process once it is set up, and none before.
void ModelsTest::processListOfTheSingleLayout()
{
    Service service(address(Layout::SingleProcess), Layout::SingleProcess);
    ProcessListModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.setService(&service);
    QVERIFY(refreshed(model));
    QCOMPARE(model.rowCount(), 0);
    // A single process that is not set up yet counts as an empty list, not as an error.
    QVERIFY(model.errorString().isEmpty());
    ModelLog log(&model);

    makeProcess(service, Layout::SingleProcess);
    QVERIFY(refreshed(model));
    QCOMPARE(log.take(), QStringList{QStringLiteral("inserted 0-0")});
    // The id is empty in this layout. The refresh that follows must still recognize the process as
    // the same one, or it would log a removal and an insertion.
    QCOMPARE(model.index(0).data(ProcessListModel::IdRole).toString(), QString());
    QVERIFY(refreshed(model));
    QCOMPARE(log.take(), QStringList());

    QVERIFY(model.process(0).remove()->waitForFinished(QDeadlineTimer(10000)));
    QVERIFY(refreshed(model));
    QCOMPARE(log.take(), QStringList{QStringLiteral("removed 0-0")});
    QVERIFY(model.errorString().isEmpty());
}

void ModelsTest::transfersFollowATransferToItsEnd_data()
{
    QTest::addColumn<TransfersModel::Direction>("direction");
    QTest::addColumn<bool>("cancelled");
    QTest::newRow("upload") << TransfersModel::Upload << false;
    QTest::newRow("download") << TransfersModel::Download << false;
    QTest::newRow("upload cancelled") << TransfersModel::Upload << true;
    QTest::newRow("download cancelled") << TransfersModel::Download << true;
}

void ModelsTest::transfersFollowATransferToItsEnd()
{
    QFETCH(TransfersModel::Direction, direction);
    QFETCH(bool, cancelled);
    Service service(address(Layout::ProcessOriented), Layout::ProcessOriented);
    const Process process = makeProcess(service, Layout::ProcessOriented);
    // 24 MiB, or 25165824 bytes, which still fits the int cast below. The cancelled rows need a
    // change reported after some bytes have moved and before the transfer ends, so a file small
    // enough to go through at once would break them.
    const qint64 size = 24 * 1024 * 1024;
    QTemporaryDir local;
    const QByteArray bytes(int(size), 'x');
    // The source is written on the side the transfer reads from: the temporary directory for an
    // upload, the process's directory on the server's disk for a download.
    QVERIFY(writeFile(direction == TransfersModel::Upload ? local.filePath("big.bin") : areaDirectory(process) + "/big.bin",
                      bytes));

    TransfersModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QSignalSpy ended(&model, &TransfersModel::transferEnded);
    const FileArea area = process.fileArea();
    Operation* operation = direction == TransfersModel::Upload ? area.upload("big.bin", local.path())
                                                               : area.download("big.bin", local.path());
    // track() returns the row it added. The checks up to ended.wait() run before control goes back
    // to the event loop, so they see the transfer as it was when it started.
    QCOMPARE(model.track(operation, QStringLiteral("big.bin"), direction), 0);
    QCOMPARE(model.runningCount(), 1);
    // A plain QModelIndex may be kept here because the model has one row, which is neither moved
    // nor removed until removeEnded().
    const QModelIndex row = model.index(0);
    QCOMPARE(row.data(TransfersModel::StateRole).toInt(), int(TransfersModel::Running));
    QCOMPARE(row.data(TransfersModel::DirectionRole).toInt(), int(direction));
    QCOMPARE(row.data(Qt::DisplayRole).toString(), QStringLiteral("big.bin"));
    if (cancelled) {
        // Cancelled once bytes are moving.
        connect(&model, &QAbstractItemModel::dataChanged, &model, [&model](const QModelIndex& index) {
            // This runs inside the model's own dataChanged, and cancelling can emit that signal
            // again. The test for Running keeps such a nested or later change from cancelling a
            // second time, and the byte count makes sure that the transfer was under way.
            if (index.data(TransfersModel::StateRole).toInt() == TransfersModel::Running
                && index.data(TransfersModel::BytesDoneRole).toLongLong() > 0)
                model.cancel(index.row());
        });
    }
    QVERIFY(ended.wait(20000));
    // The end is signalled once, also for a transfer that is cancelled from inside a change
    // signal.
    QCOMPARE(ended.count(), 1);
    QCOMPARE(ended.first().at(0).toInt(), 0);
    QCOMPARE(ended.first().at(1).toString(), QStringLiteral("big.bin"));
    QCOMPARE(model.runningCount(), 0);
    if (cancelled) {
        QCOMPARE(ended.first().at(2).value<TransfersModel::State>(), TransfersModel::Cancelled);
        QCOMPARE(row.data(TransfersModel::StateRole).toInt(), int(TransfersModel::Cancelled));
        QVERIFY(row.data(TransfersModel::BytesDoneRole).toLongLong() > 0);
        // A cancelled transfer carries an error text and the kind Cancelled, while a finished one
        // has neither; the byte count stays where the transfer stopped.
        QVERIFY(!row.data(TransfersModel::ErrorStringRole).toString().isEmpty());
        QCOMPARE(model.error(0).kind(), ClientError::Kind::Cancelled);
    } else {
        QCOMPARE(ended.first().at(2).value<TransfersModel::State>(), TransfersModel::Finished);
        QCOMPARE(row.data(TransfersModel::StateRole).toInt(), int(TransfersModel::Finished));
        // An upload counts the bytes of the request body, which wraps the file.
        QCOMPARE(row.data(TransfersModel::BytesDoneRole).toLongLong(), row.data(TransfersModel::BytesTotalRole).toLongLong());
        QVERIFY(row.data(TransfersModel::BytesTotalRole).toLongLong() >= size);
        QVERIFY(row.data(TransfersModel::RateRole).toDouble() > 0);
        QVERIFY(row.data(TransfersModel::ErrorStringRole).toString().isEmpty());
        QCOMPARE(model.error(0).kind(), ClientError::Kind::None);
        // The result is looked up on the opposite side from the source, directly on disk.
        const QString arrived = direction == TransfersModel::Upload ? areaDirectory(process) + "/big.bin" : local.filePath("big.bin");
        QCOMPARE(QFileInfo(arrived).size(), size);
    }
    // Cancelling an ended row does nothing; removeEnded() takes it away.
    model.cancel(0);
    QCOMPARE(model.count(), 1);
    model.removeEnded();
    QCOMPARE(model.count(), 0);
}

// A Service destroyed while its models list (one listing in flight, another asked for
// after it): the cancelled listing makes the model list again from inside the Service's
// destruction, which sends nothing; the models then hold no Service.
void ModelsTest::modelsLetTheirServiceGo()
{
    // Held by a pointer so that it can be destroyed in the middle of the test while the models,
    // which are locals, live on.
    auto service = std::make_unique<Service>(address(Layout::ProcessOriented), Layout::ProcessOriented);
    const Process process = makeProcess(*service, Layout::ProcessOriented);
    FileAreaModel files;
    files.setService(service.get());
    files.setProcessId(process.id());
    files.setProcessName(process.name());
    files.refresh();
    ProcessListModel processes;
    processes.setService(service.get());
    processes.refresh();
    // Nothing since the refresh() calls has run the event loop, so both models are certain to be
    // waiting when the Service goes.
    QVERIFY(files.isRefreshing() && processes.isRefreshing());
    service.reset();
    // The models have to let go of the pointer by themselves, as nothing in the test calls
    // setService() again. No listing was answered, so both counts are still zero.
    QVERIFY(!files.service());
    QVERIFY(!processes.service());
    QCOMPARE(files.count(), 0);
    QCOMPARE(processes.count(), 0);
}

void ModelsTest::qmlTypesWithoutAnEngine_data()
{
    QTest::addColumn<Layout>("layout");
    QTest::newRow("processes") << Layout::ProcessOriented;
    QTest::newRow("single") << Layout::SingleProcess;
}

// The QML module's own types as C++ objects, so that the sanitizers see their memory here
// as well as under the QML engine: a connection that creates a process, and a follower
// on the connection's Service that reads a growing file of the process.
void ModelsTest::qmlTypesWithoutAnEngine()
{
    QFETCH(Layout, layout);
    Srv::Qml::ServiceConnection connection;
    // The second argument is empty for the process layout, so the address ends in the slash after
    // the port; the single layout adds "single/", the base path set in init().
    connection.setUrl(QUrl(QStringLiteral("http://127.0.0.1:%1/%2")
                               .arg(srvd->port())
                               .arg(layout == Layout::SingleProcess ? QStringLiteral("single/") : QString())));
    connection.setLayout(layout);
    connection.connectToService();
    QTRY_VERIFY2_WITH_TIMEOUT(connection.isConnected(), qPrintable(connection.errorString()), 10000);
    QSignalSpy created(&connection, &Srv::Qml::ServiceConnection::processCreated);
    connection.createProcess(QStringLiteral("followed"), QStringLiteral("Vorn"), QStringLiteral("base"),
                             QStringLiteral("2"), QString());
    QVERIFY2(created.wait(10000), qPrintable(connection.errorString()));
    // The signal carries the id and then the name. In the single layout the id is empty, which
    // areaDirectory() relies on.
    const Process process = connection.service()->process(created.first().at(0).toString(),
                                                          created.first().at(1).toString());
    // Written before the follower starts, so the first text it reports is the content that was
    // already there.
    QVERIFY(writeFile(areaDirectory(process) + "/log.txt", "first\n"));

    Srv::Qml::OutputFollower follower;
    follower.setConnection(&connection);
    follower.setProcessId(process.id());
    follower.setProcessName(process.name());
    follower.setFileName(QStringLiteral("log.txt"));
    follower.setInterval(50);
    follower.start();
    QVERIFY(follower.isActive());
    QTRY_COMPARE_WITH_TIMEOUT(follower.text(), QStringLiteral("first\n"), 10000);
    QFile log(areaDirectory(process) + "/log.txt");
    QVERIFY(log.open(QIODevice::Append) && log.write("second\n") == 7);
    // Closing writes out Qt's buffer. Without it the seven bytes could stay in this process until
    // the function ends, and the wait below would time out.
    log.close();
    // The whole text is compared, so a follower that read the file again from its beginning and
    // appended the result would show "first" twice and fail.
    QTRY_COMPARE_WITH_TIMEOUT(follower.text(), QStringLiteral("first\nsecond\n"), 10000);
    follower.stop();
    QVERIFY(!follower.isActive());
    QVERIFY(follower.errorString().isEmpty());
}

void ModelsTest::jobStateFollowsAJob_data()
{
    QTest::addColumn<bool>("withInput");
    QTest::newRow("succeeds") << true;
    QTest::newRow("fails without input") << false;
}

void ModelsTest::jobStateFollowsAJob()
{
    QFETCH(bool, withInput);
    Service service(address(Layout::ProcessOriented), Layout::ProcessOriented);
    const Process process = makeProcess(service, Layout::ProcessOriented, QStringLiteral("--ticks 3"));
    // The input has to be in place before startJob(); its absence is what makes the second row's
    // job fail.
    if (withInput)
        QVERIFY(writeFile(areaDirectory(process) + "/input.txt", "abc\n"));

    JobState state;
    state.setService(&service);
    state.setProcessId(process.id());
    state.setProcessName(process.name());
    state.setPollInterval(100);
    QSignalSpy ended(&state, &JobState::jobEnded);
    QSignalSpy watching(&state, &JobState::watchingChanged);
    QSignalSpy accepted(&state, &JobState::startAccepted);
    // Running is a passing state that is over when jobEnded arrives, so it is caught on each
    // status change and kept. The poll interval must be short enough for at least one query to
    // fall within the job's run.
    bool seenRunning = false;
    connect(&state, &JobState::statusChanged, &state, [&] { seenRunning = seenRunning || state.isRunning(); });
    // The test does not call watch(): starting the job also starts the watching, which ends with
    // the job. That accounts for the two watchingChanged signals expected below.
    state.startJob();
    QVERIFY(ended.wait(15000));
    QCOMPARE(accepted.count(), 1);
    QVERIFY(seenRunning);
    QVERIFY(!state.isRunning());
    QVERIFY(!state.isWatching());
    QCOMPARE(watching.count(), 2);
    QCOMPARE(state.runningStatus(), QStringLiteral("NotRunning"));
    // Both rows end as "NotRunning", so the running status does not tell success from failure.
    // Only the error text and the error status do, and both must agree with withInput.
    QCOMPARE(state.errorText().isEmpty(), withInput);
    QCOMPARE(state.errorStatus() == QStringLiteral("NoError"), withInput);
}

// The second status query fails; the answers before and after it are the same "Running".
void ModelsTest::jobStateClearsAFailureOnTheNextAnswer()
{
    // Declared before the test service, so it outlives the handler that refers to it. Being
    // atomic, it may be counted on another thread than the test's.
    std::atomic<int> queries{0};
    SrvTest::TestService fake;
    fake.setHandler([&queries](const SrvTest::Request& request) {
        if (request.method != "GET")
            return SrvTest::Reply::json("{}");
        // Each GET counts as a status query. The first gives "Running", the second a 503 and the
        // third "Running" again; other methods were answered above with an empty object and are
        // not counted.
        return ++queries == 2 ? SrvTest::Reply::text("busy", 503)
                              : SrvTest::Reply::json(R"({"runningStatus":"Running","errorStatus":"NoError"})");
    });
    Service service(fake.address(), Layout::ProcessOriented);
    JobState state;
    state.setService(&service);
    state.setProcessId(QStringLiteral("1"));
    state.setProcessName(QStringLiteral("job1"));
    state.setPollInterval(20);
    QSignalSpy changed(&state, &JobState::statusChanged);
    QSignalSpy failed(&state, &JobState::failed);
    QSignalSpy errorChanged(&state, &JobState::errorTextChanged);
    state.watch();
    QVERIFY(failed.wait(10000));
    QVERIFY(!state.errorText().isEmpty());
    QCOMPARE(errorChanged.count(), 1);
    // The failure has to clear by itself on the third answer, since the test asks for nothing
    // more; polling must therefore go on after a failed query.
    QTRY_VERIFY_WITH_TIMEOUT(state.errorText().isEmpty(), 10000);
    QCOMPARE(errorChanged.count(), 2);
    // Of the three answers only the first changes the status: the failure leaves it alone and the
    // third repeats it. Clearing the error must not depend on a status change, or the text would
    // stay.
    QCOMPARE(changed.count(), 1);
    QVERIFY(state.isRunning());
    QVERIFY(state.isWatching());

    QSignalSpy stopped(&state, &JobState::stopAccepted);
    state.stopJob();
    QVERIFY(stopped.wait(10000));
    // Still the one failure from the second query: neither the stop nor the polling in the
    // meantime added another.
    QCOMPARE(failed.count(), 1);
    QVERIFY(state.errorText().isEmpty());
}

// Runs the tests under a QCoreApplication, which has the event loop that the waits need and
// requires no display.
QTEST_GUILESS_MAIN(ModelsTest)
#include "tst_models.moc"

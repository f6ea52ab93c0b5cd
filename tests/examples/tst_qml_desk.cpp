// The QML desk (examples/qml_desk/main.qml) on the installed module SrvClient, offscreen,
// against srvd: connect, list the processes, open one, upload an input file (as the file
// dialog hands it over), start the job, see its output appear while it runs, download
// the results.

#include <client/Service.h>

#include "support/SrvdInstance.h"

#include <QtCore/QAbstractItemModel>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QTemporaryDir>
#include <QtQml/QQmlApplicationEngine>
#include <QtQml/QQmlContext>
#include <QtTest/QTest>

// Drives the desk without a mouse: the test calls the functions of the root QML object and then
// watches its models and properties. The whole flow is one slot because each step needs the state
// left by the one before. Answers arrive through the event loop, which the QTRY macros keep
// running while they wait.
class QmlDeskTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // QSettings derives its default location from the organization name, so settings stored that
    // way land under a name that belongs to the tests.
    void initTestCase() { QCoreApplication::setOrganizationName(QStringLiteral("srvclient-tests")); }
    void wholeFlow();
};

namespace {

// Searches the whole object tree by objectName. The result is null if no object has that name or
// if it is not an item model.
QAbstractItemModel* model(QObject* root, const char* name)
{
    return root->findChild<QAbstractItemModel*>(QLatin1String(name));
}

// Gives the first row whose text matches, or -1, so callers test for >= 0 and not for truth.
int rowNamed(QAbstractItemModel* model, int role, const QString& name)
{
    for (int row = 0; row < model->rowCount(); ++row) {
        if (model->index(row, 0).data(role).toString() == name)
            return row;
    }
    return -1;
}

// Role numbers are the model's own choice, so they are looked up by name; -1 stands for a role
// that the model does not have.
int role(QAbstractItemModel* model, const QByteArray& name)
{
    return model->roleNames().key(name, -1);
}

} // namespace

void QmlDeskTest::wholeFlow()
{
    const QJsonObject solvers{{"Vorn", QJsonArray{QStringLiteral(SRVD_DEMO_DIR "/solver.sh")}}};
    SrvdInstance srvd(QJsonObject{{"basePath", ""}, {"solvers", solvers}});
    QVERIFY(srvd.started());
    {
        // The process is created before the desk exists, so the desk's first listing has exactly
        // one entry to find. The block ends the life of this client before the desk connects.
        Srv::Cli::Service service(Srv::Cli::BaseAddress(QStringLiteral("127.0.0.1"), srvd.port(), QString(), false),
                                  Srv::Cli::Service::Layout::ProcessOriented);
        auto* created = service.createProcess(
            QStringLiteral("deskjob"),
            Srv::Cli::RemoteProcessConfiguration(Srv::Cli::RemoteProcessConfiguration::Vorn, "base", "2", "--ticks 4"));
        QVERIFY2(created->waitForFinished(QDeadlineTimer(10000)), qPrintable(created->error().errorString()));
    }
    QTemporaryDir local;
    QFile input(local.filePath("input.txt"));
    QVERIFY(input.open(QIODevice::WriteOnly));
    input.write("first line\nsecond line\n");
    input.close();
    const QString downloads = local.filePath("downloads");
    QVERIFY(QDir().mkpath(downloads));

    QQmlApplicationEngine engine;
    engine.addImportPath(QStringLiteral(SRV_QML_IMPORT_DIR));
    // The context properties have to be set before load(), because main.qml is evaluated during
    // that call.
    engine.rootContext()->setContextProperty("initialUrl", srvd.url(QString()));
    engine.rootContext()->setContextProperty("initialUser", QString());
    engine.rootContext()->setContextProperty("initialPassword", QString());
    engine.rootContext()->setContextProperty("downloadDirectory", downloads);
    engine.rootContext()->setContextProperty("qtMajorVersion", QT_VERSION_MAJOR);
    // The startup values are off or empty, which leaves each step to the explicit calls below.
    engine.rootContext()->setContextProperty("startupConnect", false);
    engine.rootContext()->setContextProperty("startupOpen", QString());
    engine.rootContext()->setContextProperty("startupUploads", QVariantList());
    engine.rootContext()->setContextProperty("startupStart", false);
    engine.load(QUrl::fromLocalFile(QStringLiteral(QML_DESK_DIR "/main.qml")));
    // load() returns nothing, and a QML error shows as an empty list of root objects. The check
    // therefore also guards first() on the next line.
    QCOMPARE(engine.rootObjects().size(), 1);
    QObject* root = engine.rootObjects().first();

    // Connect and list.
    QVERIFY(QMetaObject::invokeMethod(root, "connectToService", Q_ARG(QVariant, QVariant())));
    QObject* connection = root->findChild<QObject*>("connection");
    QTRY_VERIFY_WITH_TIMEOUT(connection->property("connected").toBool(), 10000);
    QAbstractItemModel* processes = model(root, "processes");
    QTRY_COMPARE_WITH_TIMEOUT(processes->rowCount(), 1, 10000);
    QCOMPARE(processes->index(0, 0).data(role(processes, "name")).toString(), QStringLiteral("deskjob"));

    // Open it and upload the input.
    QVERIFY(QMetaObject::invokeMethod(root, "openProcess", Q_ARG(QVariant, 0)));
    QCOMPARE(root->property("processName").toString(), QStringLiteral("deskjob"));
    QVERIFY(QMetaObject::invokeMethod(root, "uploadFiles",
                                      Q_ARG(QVariant, QVariantList{QUrl::fromLocalFile(input.fileName())})));
    QAbstractItemModel* transfers = model(root, "transfers");
    QAbstractItemModel* files = model(root, "files");
    // The macro evaluates the expression again on each try, so rows that arrive later are found.
    QTRY_VERIFY_WITH_TIMEOUT(rowNamed(files, role(files, "name"), "input.txt") >= 0, 10000);
    QCOMPARE(transfers->index(0, 0).data(role(transfers, "state")).toInt(), 1); // Finished

    // Start: the output shows up while the job runs, and the job ends.
    QObject* job = root->findChild<QObject*>("job");
    QVERIFY(QMetaObject::invokeMethod(root, "startJob"));
    QTRY_VERIFY_WITH_TIMEOUT(root->property("outputText").toString().contains("tick 1"), 10000);
    // A short job can end between two polls, so the end of watching is accepted in place of a
    // running state that was missed.
    QTRY_VERIFY_WITH_TIMEOUT(job->property("running").toBool() || !job->property("watching").toBool(), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(!job->property("watching").toBool(), 15000);
    QCOMPARE(job->property("errorText").toString(), QString());
    // Waits once more, as the last output may arrive after the watching has ended.
    QTRY_VERIFY_WITH_TIMEOUT(root->property("outputText").toString().contains("solver: wrote results/out.txt"), 10000);

    // Download the results.
    QTRY_VERIFY_WITH_TIMEOUT(rowNamed(files, role(files, "name"), "results/out.txt") >= 0, 10000);
    QVERIFY(QMetaObject::invokeMethod(root, "downloadResults"));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(downloads + "/results/out.txt"), 10000);
    QFile out(downloads + "/results/out.txt");
    QVERIFY(out.open(QIODevice::ReadOnly));
    // The input began with "first line", so the capitals show that the uploaded file went through
    // the solver and came back.
    QVERIFY(out.readAll().contains("FIRST LINE"));
}

// Unlike the guiless main, this one creates a GUI application object, which a QML window needs.
QTEST_MAIN(QmlDeskTest)
#include "tst_qml_desk.moc"

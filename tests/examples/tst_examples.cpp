// The example programs, built against the installed package, run against srvd on
// 127.0.0.1: each must do what its comment promises, with the exit status it promises.

#include "E2eService.h"

#include "support/FileTestHelpers.h"
#include "support/ProgramRun.h"
#include "support/ProxyService.h"

#include <client/FileTransferClient.h>
#include <client/GeneralClient.h>
#include <client/ProcessControlClient.h>

#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

using namespace E2e;
using Srv::Cli::BaseAddress;
using Srv::Cli::RemoteProcessConfiguration;
using SrvTest::Outcome;
using SrvTest::ProgramRun;

namespace {

// Runs an example with the service's URL and credentials in its environment.
ProgramRun runExample(const QString& name, const QStringList& arguments, const QString& url)
{
    // The URL and the credentials travel as environment variables, so the argument list holds just
    // what the example takes on its command line. EXAMPLES_BIN_DIR must be a string literal from
    // the build, as it is joined with "/" at compile time.
    return SrvTest::runProgram(QStringLiteral(EXAMPLES_BIN_DIR "/") + name, arguments,
                               {{"SRV_URL", url}, {"SRV_USER", kUser}, {"SRV_PASSWORD", kPassword}}, 60000);
}

} // namespace

// Each test starts a service of its own, runs an example as a separate process and judges it from
// outside: by exit status, printed text and the files it leaves. Clients inside the test process
// prepare what an example needs or look at what it left on the service. Qt Test runs a slot once
// for each row of the slot with the same name and the ending _data.
class TestExamples : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void computation_data();
    void computation();
    void downloadWithProgressCancelsOnlyTheLargeFile();
    void followLogFollowsTheJobToItsEnd();
    void serviceOperationsListsTheProcessByName();
    void throughProxyAnswersTheProxysQuestion_data();
    void throughProxyAnswersTheProxysQuestion();
};

void TestExamples::computation_data()
{
    QTest::addColumn<QString>("example");
    QTest::addColumn<QString>("params");
    // The params are not handed to the example. They go into expectedOutput() alone, so they must
    // match what the example sets by itself.
    QTest::newRow("synchronous") << "sync_computation" << "--example sync";
    QTest::newRow("asynchronous") << "async_computation" << "--example async";
}

// Two runs share one service: first a job that succeeds, then one that fails. The process list is
// checked between them, so that check speaks for the successful run.
void TestExamples::computation()
{
    QFETCH(QString, example);
    QFETCH(QString, params);
    SrvdInstance srvd(serviceConfig());
    QVERIFY(srvd.started());
    QTemporaryDir work;
    SrvTest::writeFile(work.filePath("in/input.txt"), kInput);
    const ProgramRun run =
        runExample(example, {work.filePath("in/input.txt"), work.filePath("out")}, srvd.url(kProcessBase));
    QVERIFY2(run.exitCode == 0, describe(run));
    QCOMPARE(SrvTest::readFile(work.filePath("out/results/out.txt")), expectedOutput("Vorn", params));
    QVERIFY(QFileInfo::exists(work.filePath("out/stdout.txt")));
    // The input must not come back with the results, although it lies in the same process as the
    // files that do.
    QVERIFY(!QFileInfo::exists(work.filePath("out/input.txt")));
    const BaseAddress address(QStringLiteral("127.0.0.1"), srvd.port(), kProcessBase, false);
    // The service is new and serves this test alone, so an empty list means that the example
    // removed the process it worked in.
    QVERIFY(Srv::Cli::GeneralClient(address, kUser, kPassword).getProcessIdList().isEmpty());

    // The demo solver fails without a file named input.txt: the job's failure is the
    // program's, and the files it left still come back.
    SrvTest::writeFile(work.filePath("in/other.txt"), kInput);
    // A separate output directory keeps the files of the first run from satisfying the checks on
    // this one.
    const ProgramRun failed =
        runExample(example, {work.filePath("in/other.txt"), work.filePath("failed")}, srvd.url(kProcessBase));
    QVERIFY2(failed.exitCode == 1, describe(failed));
    QVERIFY2(failed.err.contains("the job failed"), describe(failed));
    QVERIFY2(SrvTest::readFile(work.filePath("failed/stderr.txt")).contains("input.txt is missing"), describe(failed));
}

void TestExamples::throughProxyAnswersTheProxysQuestion_data()
{
    QTest::addColumn<QByteArray>("credentials"); ///< the proxy's; empty: an open proxy
    QTest::addColumn<QString>("given");          ///< SRV_PROXY_USER:SRV_PROXY_PASSWORD
    QTest::addColumn<int>("exitCode");
    QTest::newRow("an open proxy") << QByteArray() << "" << 0;
    QTest::newRow("credentials asked for and given") << QByteArray("bob:pw") << "bob:pw" << 0;
    // The user name is right and the password wrong, so the proxy has to compare more than the
    // name.
    QTest::newRow("wrong credentials given") << QByteArray("bob:pw") << "bob:nope" << 1;
}

void TestExamples::throughProxyAnswersTheProxysQuestion()
{
    QFETCH(QByteArray, credentials);
    QFETCH(QString, given);
    QFETCH(int, exitCode);
    SrvdInstance srvd(serviceConfig());
    QVERIFY(srvd.started());
    SrvTest::ProxyService proxy(credentials);
    // The proxy's address goes in as arguments, its credentials as environment variables.
    // section() splits at the first colon: "bob:nope" gives "bob" and "nope", and the empty text
    // of the open proxy gives two empty values.
    const ProgramRun run = SrvTest::runProgram(
        QStringLiteral(EXAMPLES_BIN_DIR "/through_proxy"), {"127.0.0.1", QString::number(proxy.port())},
        {{"SRV_URL", srvd.url(kProcessBase)}, {"SRV_USER", kUser}, {"SRV_PASSWORD", kPassword},
         {"SRV_PROXY_USER", given.section(':', 0, 0)}, {"SRV_PROXY_PASSWORD", given.section(':', 1)}},
        60000);
    QVERIFY2(run.exitCode == exitCode, describe(run));
    // The message is tied to the proxy having credentials and not to the exit status: it must
    // appear for right and wrong passwords alike, and must be absent with the open proxy.
    QCOMPARE(run.err.contains("asks for credentials"), !credentials.isEmpty());
    if (exitCode == 0) {
        // Just the start is compared, which leaves the text after "processes: " open.
        QVERIFY2(run.out.startsWith("service version: 9.9-e2e\nprocesses: "), describe(run));
        // QCOMPARE needs the same type on both sides, hence the size_t.
        QCOMPARE(proxy.requestLines().size(), size_t(2));
    } else {
        QVERIFY2(run.err.contains("the service did not answer through the proxy"), describe(run));
        QVERIFY(proxy.requestLines().empty());
    }
}

void TestExamples::downloadWithProgressCancelsOnlyTheLargeFile()
{
    SrvdInstance srvd(serviceConfig());
    QVERIFY(srvd.started());
    const BaseAddress address(QStringLiteral("127.0.0.1"), srvd.port(), kProcessBase, false);
    Srv::Cli::GeneralClient general(address, kUser, kPassword);
    const QString name = QStringLiteral("downloads");
    // The example takes the id and the name of an existing process as arguments, so the test
    // creates the process itself.
    const QString id = general.createProcess(name, RemoteProcessConfiguration(RemoteProcessConfiguration::Vorn, "v", "1", ""));
    QTemporaryDir remote;
    const QByteArray small = "a few bytes\n";
    SrvTest::writeFile(remote.filePath("small.txt"), small);
    Srv::Cli::FileTransferClient files(address, id, name, remote.path() + "/", kUser, kPassword);
    Outcome upload;
    files.uploadFile("small.txt", upload.onSuccess(), upload.onError());
    // The upload is asynchronous and has to end before the example runs, or small.txt might not be
    // there to download.
    QVERIFY(upload.wait());
    QCOMPARE(upload.successes, 1);
    // 1 GiB without a disk block: on loopback a smaller file can arrive whole before its
    // first progress report, too late to cancel it.
    QFile big(srvd.dataDir() + "/processes/" + id + "/big.dat");
    // The file is written straight into the process's directory under the service's data
    // directory, which avoids sending it through an upload.
    QVERIFY(big.open(QIODevice::WriteOnly));
    // 1 << 30 is 1073741824 bytes, 1024 times the limit of 1048576 given to the example below.
    QVERIFY(big.resize(qint64(1) << 30));
    big.close();

    QTemporaryDir local;
    // A file of the same name is put in place first, to show that a cancelled download leaves it
    // as it was.
    SrvTest::writeFile(local.filePath("big.dat"), "the old local file");
    const ProgramRun run = runExample("download_with_progress",
                                      {id, name, local.path(), QString::number(1024 * 1024), "small.txt", "big.dat"},
                                      srvd.url(kProcessBase));
    // A download cancelled for its size does not count as a failure, so the status is still 0.
    QVERIFY2(run.exitCode == 0, describe(run));
    QVERIFY2(run.out.contains("small.txt: written to "), describe(run));
    QVERIFY2(run.out.contains("big.dat: cancelled, larger than 1048576 bytes"), describe(run));
    QCOMPARE(SrvTest::readFile(local.filePath("small.txt")), small);
    QCOMPARE(SrvTest::readFile(local.filePath("big.dat")), QByteArray("the old local file"));
    // QDir::Hidden makes a leftover temporary file with a leading dot show up too. entryList()
    // sorts by name by default, so big.dat comes first. The outer parentheses keep the comma in
    // the braces from splitting the macro's arguments.
    QCOMPARE(QDir(local.path()).entryList(QDir::Files | QDir::Hidden), (QStringList{"big.dat", "small.txt"}));

    // A missing file is a failure, and the exit status says so.
    const ProgramRun missing = runExample("download_with_progress",
                                          {id, name, local.path(), "100", "nothing-here.txt"}, srvd.url(kProcessBase));
    QVERIFY2(missing.exitCode == 1, describe(missing));
    QVERIFY2(missing.out.contains("nothing-here.txt: failed: "), describe(missing));
}

void TestExamples::serviceOperationsListsTheProcessByName()
{
    SrvdInstance srvd(serviceConfig());
    QVERIFY(srvd.started());
    const ProgramRun run = runExample("service_operations", {"listed"}, srvd.url(kProcessBase));
    QVERIFY2(run.exitCode == 0, describe(run));
    // MultilineOption lets ^ and $ match at each line, so the entry may stand anywhere in the
    // output. The id is chosen by the service, hence \S+.
    QVERIFY2(QString::fromUtf8(run.out).contains(QRegularExpression("^process \\S+ listed$", QRegularExpression::MultilineOption)),
             describe(run));
    QVERIFY2(run.out.contains("job NotRunning"), describe(run));
    const BaseAddress address(QStringLiteral("127.0.0.1"), srvd.port(), kProcessBase, false);
    QVERIFY(Srv::Cli::GeneralClient(address, kUser, kPassword).getProcessIdList().isEmpty());
}

void TestExamples::followLogFollowsTheJobToItsEnd()
{
    QJsonObject config = serviceConfig();
    // toObject() returns a copy, so the extended object has to be inserted into the configuration
    // again, and before the service starts with it.
    QJsonObject solvers = config.value("solvers").toObject();
    solvers.insert("Quilex", QJsonArray{QStringLiteral(EXAMPLES_TEST_DIR "/log_solver.sh")});
    config.insert("solvers", solvers);
    SrvdInstance srvd(config);
    QVERIFY(srvd.started());
    const BaseAddress address(QStringLiteral("127.0.0.1"), srvd.port(), kProcessBase, false);
    Srv::Cli::GeneralClient general(address, kUser, kPassword);
    const QString name = QStringLiteral("logging");
    const QString id =
        general.createProcess(name, RemoteProcessConfiguration(RemoteProcessConfiguration::Quilex, "q", "1", ""));
    // The test starts the job, not the example, which joins a job that may already have written
    // some lines.
    Srv::Cli::ProcessControlClient(address, id, name, kUser, kPassword).startJob();

    QTemporaryDir local;
    const ProgramRun run =
        runExample("follow_log", {id, name, "log.txt", local.filePath("log.txt")}, srvd.url(kProcessBase));
    QByteArray expected;
    for (int step = 1; step <= 10; ++step)
        expected += "step " + QByteArray::number(step) + " of 10\n";
    QVERIFY2(run.exitCode == 0, describe(run));
    // The comparison is exact, so a line that is printed twice, lost or cut at a read boundary
    // fails the test. The local copy must hold the same bytes.
    QCOMPARE(run.out, expected);
    QCOMPARE(SrvTest::readFile(local.filePath("log.txt")), expected);
}

QTEST_GUILESS_MAIN(TestExamples)
#include "tst_examples.moc"

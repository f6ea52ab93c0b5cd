// The library against the reference service: a whole computation in each layout, the
// service's credential check, and file names that must not leave a process's area.

#include "E2eService.h"

#include "support/FileTestHelpers.h"

#include <client/ClientV2.h>
#include <client/FileTransferClient.h>
#include <client/GeneralClient.h>
#include <client/ProcessControlClient.h>

#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <memory>

using namespace E2e;
using Srv::Cli::BaseAddress;
using Srv::Cli::ClientError;
using Srv::Cli::RemoteProcessConfiguration;
using Srv::Cmn::RemoteJobStatus;
using SrvTest::namesOf;
using SrvTest::Outcome;

namespace {

// A name that is not listed gives -1, which no real file size equals, so comparing with an
// expected size fails for a missing file even when the expected size is 0.
qint64 sizeOf(const QList<Srv::Cmn::FileInfo>& files, const QString& name)
{
    for (const Srv::Cmn::FileInfo& file : files) {
        if (file.fileName == name)
            return file.size;
    }
    return -1;
}

// The library's own wait; srvd shows a started job as running at once, so no grace.
template <typename Client>
RemoteJobStatus waitForJobEnd(Client& client)
{
    Srv::Cli::JobWatchOptions options;
    options.interval = 20;
    options.startGrace = 0;
    return client.waitForJobEnd(10000, options);
}

// Runs one asynchronous file operation to its end.
template <typename Start>
Outcome finish(Start start)
{
    Outcome outcome;
    start(outcome);
    outcome.wait();
    return outcome;
}

} // namespace

// Each test function starts an srvd of its own, and a data-driven one does so again for each row.
// That is why the tests can compare whole process lists and directory contents exactly and do not
// depend on their order. QtTest pairs a slot with its table by name, so credentials() runs once
// per row of credentials_data(); renaming one of the two means renaming the other.
class TestE2eLibrary : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void processLayoutComputation();
    void singleLayoutComputation();
    void credentials_data();
    void credentials();
    void traversalNamesRefusedLocally_data();
    void traversalNamesRefusedLocally();
    void namesOnlyTheServiceCanJudge_data();
    void namesOnlyTheServiceCanJudge();
    void dotSegmentsStayInTheArea();
};

void TestE2eLibrary::processLayoutComputation()
{
    SrvdInstance srvd(serviceConfig());
    QVERIFY(srvd.started());
    const BaseAddress address(QStringLiteral("127.0.0.1"), srvd.port(), kProcessBase, false);
    Srv::Cli::GeneralClient general(address, kUser, kPassword);
    // The service has to answer before the first real request, as srvd has only just been started.
    QVERIFY(general.serviceIsUp(5000));
    QCOMPARE(general.getServiceVersion(), QStringLiteral("9.9-e2e"));

    // The parameter string given here comes back in the solver's output, so "-n 3" must match the
    // one passed to expectedOutput() below.
    const RemoteProcessConfiguration config(RemoteProcessConfiguration::Quilex, "qx", "4.2", "-n 3");
    const QString id = general.createProcess(QStringLiteral("run one"), config);
    QVERIFY(!id.isEmpty());
    QCOMPARE(general.getProcessIdList(), QStringList{id});
    // Compares the whole configuration, so kind, version and parameters must all survive the way
    // to the service and back.
    QCOMPARE(general.getProcessInfo(id), config);

    QTemporaryDir inputs;
    SrvTest::writeFile(inputs.filePath("input.txt"), kInput);
    // A name with "=" travels base64-encoded; one with a directory goes to that directory.
    SrvTest::writeFile(inputs.filePath("extra/a=b.txt"), "side data");
    Srv::Cli::FileTransferClient files(address, id, QStringLiteral("run one"), inputs.path() + "/", kUser, kPassword);
    for (const QString& name : {QStringLiteral("input.txt"), QStringLiteral("extra/a=b.txt")}) {
        const Outcome upload = finish([&](Outcome& o) { files.uploadFile(name, o.onSuccess(), o.onError()); });
        QVERIFY2(upload.successes == 1, qPrintable(name));
    }

    Srv::Cli::ProcessControlClient job(address, id, QStringLiteral("run one"), kUser, kPassword);
    job.startJob();
    const RemoteJobStatus status = waitForJobEnd(job);
    QCOMPARE(status.runningStatus, RemoteJobStatus::NotRunning);
    QCOMPARE(status.errorStatus, RemoteJobStatus::NoError);

    const QList<Srv::Cmn::FileInfo> listing = files.getRemoteFileList();
    // The two uploads plus what the run itself produced. The comparison is exact and ordered, so a
    // stray file in the area fails it as well.
    QCOMPARE(namesOf(listing), (QStringList{"extra/a=b.txt", "input.txt", "results/out.txt", "stderr.txt",
                                            "stdout.txt"}));
    const QByteArray expected = expectedOutput("Quilex", "-n 3");
    // For Quilex and "-n 3" the expected text is a first line of 48 bytes with its newline, then
    // "HELLO" and "WORLD" with 6 bytes each: 60 in all.
    QCOMPARE(sizeOf(listing, "results/out.txt"), qint64(expected.size()));

    QTemporaryDir results;
    // Downloads go to a fresh directory, apart from the uploaded inputs, so the file read below
    // can only come from the download.
    files.setLocalDir(results.path() + "/");
    Outcome download = finish([&](Outcome& o) { files.downloadFile("results/out.txt", o.onSuccess(), o.onError()); });
    QCOMPARE(download.successes, 1);
    QCOMPARE(SrvTest::readFile(results.filePath("results/out.txt")), expected);
    // Asks for the file from byte 8 on, just past "solver: ". The received part is appended to the
    // local file whatever its length: the complete 60 bytes are already there, so the remaining 52
    // follow them and the file ends up with 112. A caller who resumes a broken download must
    // therefore pass the local file's current size as the offset.
    download = finish(
        [&](Outcome& o) { files.downloadPartialFile("results/out.txt", 8, o.onSuccess(), o.onError()); });
    QCOMPARE(download.successes, 1);
    QCOMPARE(SrvTest::readFile(results.filePath("results/out.txt")), expected + expected.mid(8));
    // This variant returns the content to the caller; it also shows that the name with "=" can be
    // read back under its original spelling.
    QCOMPARE(files.downloadFileNoWriteSync("extra/a=b.txt"), QByteArray("side data"));

    const Outcome removed = finish([&](Outcome& o) { files.deleteFile("extra/a=b.txt", o.onSuccess(), o.onError()); });
    QCOMPARE(removed.successes, 1);
    QVERIFY(!namesOf(files.getRemoteFileList()).contains("extra/a=b.txt"));

    general.removeProcess(id);
    QVERIFY(general.getProcessIdList().isEmpty());
    // Removal has to clear the process's directory on disk too, not just drop its id from the
    // list.
    QVERIFY(!QFileInfo::exists(srvd.dataDir() + "/processes/" + id));
    // QFAIL returns from the test function, so a call that wrongly succeeds ends the test there.
    // For a refusal by the service, message() holds the HTTP status as text.
    try {
        general.getProcessInfo(id);
        QFAIL("a removed process is still described");
    } catch (const ClientError& error) {
        QCOMPARE(error.message(), QStringLiteral("404"));
    }
}

void TestE2eLibrary::singleLayoutComputation()
{
    SrvdInstance srvd(serviceConfig());
    QVERIFY(srvd.started());
    QTemporaryDir local;
    // This client takes no process id: the single layout has one process, addressed by the base
    // path alone. Credentials are set separately and must be in place before initProcess().
    Srv::Cli::ClientV2 client(BaseAddress(QStringLiteral("127.0.0.1"), srvd.port(), kSingleBase, false),
                              local.path() + "/");
    client.setAuth(kUser, kPassword);
    QVERIFY(client.serviceIsUp());

    const RemoteProcessConfiguration config(RemoteProcessConfiguration::Vorn, "vn", "1.0", "--fast");
    client.initProcess(QStringLiteral("solo"), config);
    QCOMPARE(client.getProcessInfo(), config);

    // Without its input the solver fails, and the job's status says so.
    client.startJob();
    RemoteJobStatus status = waitForJobEnd(client);
    QCOMPARE(status.errorStatus, RemoteJobStatus::JobError);
    QCOMPARE(status.errorStatusText, QStringLiteral("exit status 3"));

    // Empties the area after the failed run, so the listing after the second run shows that run's
    // files alone. The process itself stays, and the next startJob() needs no new initProcess().
    Outcome cleared = finish([&](Outcome& o) { client.clearDir(o.onSuccess(), o.onError()); });
    QCOMPARE(cleared.successes, 1);
    QVERIFY(client.getRemoteFileList().isEmpty());

    SrvTest::writeFile(local.filePath("input.txt"), kInput);
    const Outcome upload = finish([&](Outcome& o) { client.uploadFile("input.txt", o.onSuccess(), o.onError()); });
    QCOMPARE(upload.successes, 1);
    client.startJob();
    status = waitForJobEnd(client);
    QCOMPARE(status.runningStatus, RemoteJobStatus::NotRunning);
    QCOMPARE(status.errorStatus, RemoteJobStatus::NoError);

    QCOMPARE(namesOf(client.getRemoteFileList()),
             (QStringList{"input.txt", "results/out.txt", "stderr.txt", "stdout.txt"}));
    QTemporaryDir results;
    client.setLocalDir(results.path() + "/");
    const Outcome download =
        finish([&](Outcome& o) { client.downloadFile("results/out.txt", o.onSuccess(), o.onError()); });
    QCOMPARE(download.successes, 1);
    QCOMPARE(SrvTest::readFile(results.filePath("results/out.txt")), expectedOutput("Vorn", "--fast"));

    client.eraseProcess();
    // Erasing leaves nothing under the layout's data directory, and the description is gone with
    // it.
    QVERIFY(SrvTest::entriesUnder(srvd.dataDir() + "/single").isEmpty());
    try {
        client.getProcessInfo();
        QFAIL("an erased process is still described");
    } catch (const ClientError& error) {
        QCOMPARE(error.message(), QStringLiteral("404"));
    }
}

// Five cases for each of the two layouts, ten rows in all. The wrong password "s3cret" is the
// beginning of the right one, "s3cret pass", so a check that compared just a prefix would be
// caught; "Alice" against "alice" does the same for a check that ignores case.
void TestE2eLibrary::credentials_data()
{
    QTest::addColumn<bool>("single");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("status"); // empty: accepted

    for (const bool single : {false, true}) {
        const QByteArray layout = single ? "single: " : "processes: ";
        QTest::newRow(layout + "right password") << single << kUser << kPassword << QString();
        QTest::newRow(layout + "no credentials") << single << QString() << QString() << "401";
        QTest::newRow(layout + "wrong password") << single << kUser << "s3cret" << "401";
        QTest::newRow(layout + "unknown user") << single << "mallory" << kPassword << "401";
        QTest::newRow(layout + "user in other case") << single << "Alice" << kPassword << "401";
    }
}

void TestE2eLibrary::credentials()
{
    QFETCH(bool, single);
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QString, status);

    SrvdInstance srvd(serviceConfig());
    QVERIFY(srvd.started());
    // Stays empty when no call throws, which matches the empty status of the accepted rows;
    // otherwise it takes the HTTP status from the error. One comparison after the try block thus
    // covers both kinds of row.
    QString failure;
    try {
        if (single) {
            Srv::Cli::ClientV2 client(BaseAddress("127.0.0.1", srvd.port(), kSingleBase, false), QString());
            client.setAuth(user, password);
            QCOMPARE(client.getServiceVersion(), QStringLiteral("9.9-e2e"));
            // Creating a process is the call that needs valid credentials. The configuration's
            // texts are left empty because no job is started.
            client.initProcess("p", RemoteProcessConfiguration(RemoteProcessConfiguration::Vorn, "", "", ""));
        } else {
            Srv::Cli::GeneralClient client(BaseAddress("127.0.0.1", srvd.port(), kProcessBase, false), user, password);
            QCOMPARE(client.getServiceVersion(), QStringLiteral("9.9-e2e"));
            QVERIFY(!client.createProcess("p", RemoteProcessConfiguration(RemoteProcessConfiguration::Vorn, "", "", ""))
                         .isEmpty());
        }
    } catch (const ClientError& error) {
        failure = error.message();
        QCOMPARE(error.description(), QStringLiteral("authentication required"));
    }
    QCOMPARE(failure, status);
    // A refused request must not leave a process directory behind. Accepted rows are left out, as
    // they have just created a process.
    if (!status.isEmpty())
        QVERIFY(SrvTest::entriesUnder(srvd.dataDir() + (single ? "/single" : "/processes")).isEmpty());
}

// Three names in both directions. With the local directory at root/local, "../outside.txt" and
// "sub/../../outside.txt" both resolve to root/outside.txt: the second enters sub, returns to
// local and then goes one level higher.
void TestE2eLibrary::traversalNamesRefusedLocally_data()
{
    QTest::addColumn<bool>("upload");
    QTest::addColumn<QString>("name");

    for (const bool upload : {false, true}) {
        const QByteArray verb = upload ? "upload " : "download ";
        QTest::newRow(verb + "parent") << upload << "../outside.txt";
        QTest::newRow(verb + "parent inside a path") << upload << "sub/../../outside.txt";
        QTest::newRow(verb + "absolute") << upload << "/tmp/outside.txt";
    }
}

// The library judges these names itself: nothing is sent, the failure is local.
void TestE2eLibrary::traversalNamesRefusedLocally()
{
    QFETCH(bool, upload);
    QFETCH(QString, name);

    SrvdInstance srvd(serviceConfig());
    QVERIFY(srvd.started());
    const BaseAddress address("127.0.0.1", srvd.port(), kProcessBase, false);
    Srv::Cli::GeneralClient general(address, kUser, kPassword);
    const QString id = general.createProcess("p", RemoteProcessConfiguration(RemoteProcessConfiguration::Vorn, "", "", ""));
    QTemporaryDir root;
    QDir(root.path()).mkpath("local");
    // This file lies exactly where the two relative names point. It gives an upload something to
    // read and a download something to overwrite, so a missing check would show.
    SrvTest::writeFile(root.filePath("outside.txt"), "outside");
    Srv::Cli::FileTransferClient files(address, id, "p", root.filePath("local") + "/", kUser, kPassword);

    const Outcome outcome = finish([&](Outcome& o) {
        if (upload)
            files.uploadFile(name, o.onSuccess(), o.onError());
        else
            files.downloadFile(name, o.onSuccess(), o.onError());
    });
    QCOMPARE(outcome.errors, 1);
    QCOMPARE(outcome.error->error(), static_cast<unsigned short>(QNetworkReply::UnknownContentError));
    // An empty message means no HTTP status came back, which tells a local refusal from one by the
    // service, such as "400" or "404".
    QVERIFY(outcome.error->message().isEmpty());
    // The unchanged file covers the download rows, the empty remote listing the upload rows.
    QCOMPARE(SrvTest::readFile(root.filePath("outside.txt")), QByteArray("outside"));
    QVERIFY(files.getRemoteFileList().isEmpty());
}

// None of these names has a ".." segment or a leading slash, so they pass the library's own check
// and reach the service.
void TestE2eLibrary::namesOnlyTheServiceCanJudge_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("name");

    QTest::newRow("read through a file symlink") << "read" << "link.txt";
    QTest::newRow("read through a directory symlink") << "read" << "linkdir/secret.txt";
    QTest::newRow("write through a directory symlink") << "write" << "linkdir/new.txt";
    QTest::newRow("delete through a directory symlink") << "delete" << "linkdir/secret.txt";
}

// Symlinks in the area that lead out of it: only the service can see them, and it
// refuses with 400. Nothing outside is read, written or deleted.
void TestE2eLibrary::namesOnlyTheServiceCanJudge()
{
    QFETCH(QString, operation);
    QFETCH(QString, name);

    SrvdInstance srvd(serviceConfig());
    QVERIFY(srvd.started());
    const BaseAddress address("127.0.0.1", srvd.port(), kProcessBase, false);
    Srv::Cli::GeneralClient general(address, kUser, kPassword);
    const QString id = general.createProcess("p", RemoteProcessConfiguration(RemoteProcessConfiguration::Vorn, "", "", ""));
    // createProcess() has to come first, since the links are placed in the directory it makes. The
    // outside directory is a sibling of srvd's data directory.
    const QString area = srvd.dataDir() + "/processes/" + id;
    const QString outside = srvd.dataDir() + "/../outside";
    SrvTest::writeFile(outside + "/secret.txt", "secret");
    // QFile::link takes the target first and the link's name second.
    QVERIFY(QFile::link(outside + "/secret.txt", area + "/link.txt"));
    QVERIFY(QFile::link(outside, area + "/linkdir"));

    QTemporaryDir local;
    // Local source for the "write" row: the upload needs a readable file under the same relative
    // name, or it would fail before the service could judge it.
    SrvTest::writeFile(local.filePath("linkdir/new.txt"), "planted");
    Srv::Cli::FileTransferClient files(address, id, "p", local.path() + "/", kUser, kPassword);
    std::optional<ClientError> failure;
    // The read is synchronous and reports by exception, the other two through callbacks. Both ways
    // end in the same optional, so the checks below serve all rows.
    if (operation == "read") {
        try {
            const QByteArray body = files.downloadFileNoWriteSync(name);
            QFAIL(qPrintable("read outside the area: " + QString::fromUtf8(body)));
        } catch (const ClientError& error) {
            failure = error;
        }
    } else {
        const Outcome outcome = finish([&](Outcome& o) {
            if (operation == "write")
                files.uploadFile(name, o.onSuccess(), o.onError());
            else
                files.deleteFile(name, o.onSuccess(), o.onError());
        });
        QCOMPARE(outcome.errors, 1);
        failure = outcome.error;
    }
    // The optional is set by now: a read that succeeds has left through QFAIL, and a write or
    // delete without exactly one error has left through QCOMPARE.
    QCOMPARE(failure->message(), QStringLiteral("400"));
    QVERIFY(!failure->description().isEmpty());
    // No new.txt may have appeared through the link, and secret.txt must be neither deleted nor
    // changed.
    QCOMPARE(SrvTest::entriesUnder(outside), QStringList{"secret.txt"});
    QCOMPARE(SrvTest::readFile(outside + "/secret.txt"), QByteArray("secret"));
}

// The network classes resolve ".." segments before a request goes out, so a remote name
// holding one would address something outside the process's file area (here another
// process): the library refuses such names before sending.
void TestE2eLibrary::dotSegmentsStayInTheArea()
{
    SrvdInstance srvd(serviceConfig());
    QVERIFY(srvd.started());
    const BaseAddress address("127.0.0.1", srvd.port(), kProcessBase, false);
    Srv::Cli::GeneralClient general(address, kUser, kPassword);
    const RemoteProcessConfiguration config(RemoteProcessConfiguration::Vorn, "", "", "");
    const QString id = general.createProcess("p", config);
    // The second process is the target a resolved ".." would hit, so it must exist for the final
    // list to prove anything.
    const QString otherId = general.createProcess("q", config);
    Srv::Cli::FileTransferClient files(address, id, "p", QString(), kUser, kPassword);

    const Outcome outcome = finish([&](Outcome& o) { files.deleteFile("../../" + otherId, o.onSuccess(), o.onError()); });
    // Refused before anything is sent; the other process is still there.
    QCOMPARE(outcome.errors, 1);
    QVERIFY(outcome.error->message().isEmpty());
    // An ordered comparison: both ids, in the order they were created.
    QCOMPARE(general.getProcessIdList(), (QStringList{id, otherId}));
}

// Supplies a main() with a QCoreApplication, enough for the network classes' event loop without a
// display. The .moc include has to follow because the Q_OBJECT class is defined in this source
// file rather than in a header.
QTEST_GUILESS_MAIN(TestE2eLibrary)
#include "tst_e2e_library.moc"

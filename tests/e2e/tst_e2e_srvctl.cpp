// srvctl against the reference service: `run` and the single commands through a whole
// computation in both layouts, and the exit codes and error lines of its failures.

#include "E2eService.h"
#include "Srvctl.h"

#include "support/FileTestHelpers.h"
#include "support/ProxyService.h"
#include "support/TestService.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <atomic>
#include <csignal>
#include <memory>

using namespace E2e;
using Result = SrvTest::ProgramRun;

// Starts the srvctl program as a process of its own and compares its exit code, stdout and stderr
// with exact expectations. Most tests talk to a fresh reference service and a fresh temporary
// directory, both made before the test and dropped after it, so process lists and file trees can
// be compared whole. Where a test needs an answer the reference service would not give, such as a
// redirect, a slow body or a 503, it scripts a small service of its own and leaves the shared one
// idle. Exit codes sort the failures: 1 for the service, network or job, 2 for the command line, 3
// for local files.
class TestE2eSrvctl : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // QtTest calls init before and cleanup after each test, and once more for each further data
    // row. It finds the _data slot by name, so a test and its _data slot must be renamed together.
    void init();
    void cleanup();
    void run_data();
    void run();
    void runOverIpv6Loopback_data();
    void runOverIpv6Loopback();
    void infoShowsProgramsInTheirParts();
    void processesAsJson();
    void processNamesAndTheListedName();
    void waitAndRunAsJson_data();
    void waitAndRunAsJson();
    void throughTheGivenProxy_data();
    void throughTheGivenProxy();
    void createAndSyncAsJson();
    void passwordFromStandardInput();
    void passwordAskedOnATerminal();
    void versionOfItsOwn();
    void bashCompletion_data();
    void bashCompletion();
    void progressOnRequest_data();
    void progressOnRequest();
    void singleCommands_data();
    void singleCommands();
    void runKeepsTheProcessWhenAFileDoesNotComeBack_data();
    void runKeepsTheProcessWhenAFileDoesNotComeBack();
    void runAgainstAServiceThatRedirectsEverything();
    void refusalWithAnErrorPage_data();
    void refusalWithAnErrorPage();
    void namesAreShownEscaped();
    void anInterruptedGetLeavesNothingBehind_data();
    void anInterruptedGetLeavesNothingBehind();
    void aFullStdoutSaysWhy_data();
    void aFullStdoutSaysWhy();
    void waitTakesNoUnreadableStatusForAnEnd();
    void failures_data();
    void failures();
    void help_data();
    void help();
    void runFollowsAFileLive();
    void tailAndSync();
    void retriesSayWhy_data();
    void retriesSayWhy();

private:
    // Both layouts are served by the same running instance and differ only in the base path, so a
    // test can act in one layout and look at the other.
    QString url(bool single) const
    {
        return srvd->url(single ? kSingleBase : kProcessBase);
    }
    /// The global options for the layout, with the right credentials.
    QStringList connect(bool single) const
    {
        // Only the name of the environment variable goes on the command line; srvctl reads the
        // password from its environment.
        QStringList arguments{"--url", url(single), "--user", kUser, "--password-env", kGoodPasswordVariable};
        if (single)
            arguments << "--single";
        return arguments;
    }
    // Asks in the process-oriented layout whichever layout the test itself uses, and returns one
    // id per entry.
    QStringList remainingProcesses() const
    {
        const Result listed = srvctl(connect(false) << "processes");
        // Skipping empty parts drops the piece after the last newline, so a service without
        // processes gives an empty list and not a list holding one empty string.
        return QString::fromUtf8(listed.out).split('\n', Qt::SkipEmptyParts);
    }

    // Held by pointer because both are built anew in init and destroyed in cleanup; they are null
    // in between, which includes the time when the _data slots run.
    std::unique_ptr<SrvdInstance> srvd;
    std::unique_ptr<QTemporaryDir> work;
};

// A failed check here returns early and makes QtTest skip the test itself, so tests may use srvd
// and work without checking them for null.
void TestE2eSrvctl::init()
{
    // A new instance for each row means that a process left by one failed test cannot show up in
    // the next one's remainingProcesses().
    srvd = std::make_unique<SrvdInstance>(serviceConfig());
    QVERIFY(srvd->started());
    work = std::make_unique<QTemporaryDir>();
    // The input that most tests upload; its path in the file area is input.txt, without the local
    // directory "in".
    SrvTest::writeFile(work->filePath("in/input.txt"), kInput);
}

// Also runs after a failed test, and resetting is harmless if init stopped before making the
// directory.
void TestE2eSrvctl::cleanup()
{
    work.reset();
    srvd.reset();
}

// Each layout is paired with a different solver, so two rows cover both solvers as well. Other
// _data slots call this one, so a row added here also runs in those tests.
void TestE2eSrvctl::run_data()
{
    QTest::addColumn<bool>("single");
    QTest::addColumn<QString>("solver");
    QTest::newRow("process-oriented layout") << false << "Vorn";
    QTest::newRow("single-process layout") << true << "Quilex";
}

void TestE2eSrvctl::run()
{
    QFETCH(bool, single);
    QFETCH(QString, solver);

    const QString output = work->filePath("out");
    const Result result = srvctl(connect(single) << "run" << "--solver" << solver << "--params" << "-n 2"
                                                 << "--input" << work->filePath("in/input.txt") << "--output" << output
                                                 << "--timeout" << "20");
    QVERIFY2(result.exitCode == 0, describe(result));
    // A run that succeeds writes its step lines to stdout and leaves stderr empty.
    QCOMPARE(result.err, QByteArray());
    QVERIFY2(result.out.contains("job ended: NoError\n"), result.out);
    QVERIFY2(result.out.endsWith("removed the process\n"), result.out);
    // The list is exact: the uploaded input comes back with the results, and a leftover temporary
    // file would fail the comparison. Directories are entries too, hence "results" beside
    // "results/out.txt".
    QCOMPARE(SrvTest::entriesUnder(output),
             (QStringList{"input.txt", "results", "results/out.txt", "stderr.txt", "stdout.txt"}));
    QCOMPARE(SrvTest::readFile(output + "/results/out.txt"), expectedOutput(solver, "-n 2"));
    QCOMPARE(SrvTest::readFile(output + "/input.txt"), kInput);

    // Nothing stays on the service.
    QVERIFY(remainingProcesses().isEmpty());
    // In the process-oriented layout no process has the id "any"; in the single-process layout the
    // run has removed the one process there was. Either way the service has nothing to show, which
    // is exit code 1.
    const Result shown = srvctl(connect(single) << "show" << "--process" << "any");
    QCOMPARE(shown.exitCode, 1);
}

void TestE2eSrvctl::runOverIpv6Loopback_data()
{
    run_data();
}

// Needs a service bound to another address, so it starts its own from a changed copy of the
// configuration and leaves the one from init unused.
void TestE2eSrvctl::runOverIpv6Loopback()
{
    QFETCH(bool, single);
    QFETCH(QString, solver);

    QJsonObject config = serviceConfig();
    config.insert("bind", "::1");
    SrvdInstance onIpv6(config);
    // A machine without IPv6 loopback is no fault of srvctl, so the row is skipped and not failed.
    if (!onIpv6.started())
        QSKIP("srvd cannot listen on ::1: IPv6 loopback is not available on this machine");
    const QString url = onIpv6.url(single ? kSingleBase : kProcessBase);
    // An IPv6 address stands in brackets in a URL; otherwise its colons could not be told from the
    // one before the port. This makes sure that the test really goes over IPv6.
    QVERIFY2(url.startsWith("http://[::1]:"), qPrintable(url));

    QStringList arguments{"--url", url, "--user", kUser, "--password-env", kGoodPasswordVariable};
    if (single)
        arguments << "--single";
    // The list is copied first because operator<< appends in place: without the copy, "info" would
    // stay in arguments and end up in the run command below.
    const Result info = srvctl(QStringList(arguments) << "info");
    QVERIFY2(info.exitCode == 0, describe(info));
    QVERIFY2(info.out.contains("service version:  9.9-e2e\n"), info.out);
    const QString output = work->filePath("out");
    const Result result = srvctl(QStringList(arguments) << "run" << "--solver" << solver << "--input"
                                                        << work->filePath("in/input.txt") << "--output" << output
                                                        << "--timeout" << "20");
    QVERIFY2(result.exitCode == 0, describe(result));
    // No --params were given above, so the expected output is computed with an empty parameter
    // string.
    QCOMPARE(SrvTest::readFile(output + "/results/out.txt"), expectedOutput(solver, QString()));
}

void TestE2eSrvctl::infoShowsProgramsInTheirParts()
{
    const Result info = srvctl(connect(false) << "info");
    QVERIFY2(info.exitCode == 0, describe(info));
    // Columns are as wide as their longest entry plus two spaces: "solver.sh" has 9 characters,
    // yet the heading "BASE PROGRAM" has 12 and sets the width. With endsWith, the lines before
    // the table may change without breaking this.
    QVERIFY2(info.out.endsWith("programs:\n"
                               "  PROGRAM  BASE PROGRAM  VERSION  STATUS\n"
                               "  Quilex   solver.sh     9.9-e2e  available\n"
                               "  Vorn     solver.sh     9.9-e2e  available\n"),
             info.out);

    const Result json = srvctl(connect(true) << "info" << "--json");
    QVERIFY2(json.exitCode == 0, describe(json));
    const QJsonObject object = QJsonDocument::fromJson(json.out).object();
    // programList keeps the parts of a program apart. Quilex comes first here as it does in the
    // table above.
    QCOMPARE(object.value("programList").toArray().first().toObject(),
             (QJsonObject{{"program", "Quilex"}, {"baseProgram", "solver.sh"}, {"version", "9.9-e2e"},
                          {"status", "available"}}));
    // The programs object is keyed by the parts run together without a separator: "Quilex" +
    // "solver.sh" + "9.9-e2e". The parts cannot be recovered from such a key, so both forms are
    // checked.
    QCOMPARE(object.value("programs").toObject().value("Quilexsolver.sh9.9-e2e").toString(), QString("available"));
}

// processes --names shows each id with its name, and a process-bound command without
// --name finds its process under the name the service lists for the id.
void TestE2eSrvctl::processNamesAndTheListedName()
{
    const Result created = srvctl(connect(false) << "create" << "--name" << "named run");
    QVERIFY2(created.exitCode == 0, describe(created));
    // On success create prints the id alone on its line, so trimming the newline is all the
    // parsing needed.
    const QString id = QString::fromUtf8(created.out).trimmed();

    const Result table = srvctl(connect(false) << "processes" << "--names");
    QVERIFY2(table.exitCode == 0, describe(table));
    // A negative field width pads on the right, so "ID" is filled up to the width of the id. For
    // an id of 8 characters the heading is "ID", six spaces of padding, two of separation, then
    // "NAME".
    QCOMPARE(QString::fromUtf8(table.out),
             QStringLiteral("%1  NAME\n%2  named run\n").arg(QStringLiteral("ID"), -id.size()).arg(id));
    const Result json = srvctl(connect(false) << "processes" << "--names" << "--json");
    QVERIFY2(json.exitCode == 0, describe(json));
    // With --names each entry is an object with id and name; without it, the array holds bare id
    // strings, as processesAsJson checks.
    QCOMPARE(QJsonDocument::fromJson(json.out).object(),
             (QJsonObject{{"processes", QJsonArray{QJsonObject{{"id", id}, {"name", "named run"}}}}}));

    SrvTest::writeFile(work->filePath("in/second.txt"), "second");
    // None of these commands gets --name. The job is never started, so wait also shows that a job
    // which is not running counts as ended: it returns success and does not use up its 10 seconds.
    for (const QStringList& command : {QStringList{"status"}, QStringList{"put", work->filePath("in/second.txt")},
                                       QStringList{"ls"}, QStringList{"wait", "--timeout", "10"}}) {
        const Result result = srvctl(connect(false) << command << "--process" << id);
        QVERIFY2(result.exitCode == 0, describe(result));
    }
    // A name given is used as given.
    const Result wrong = srvctl(connect(false) << "ls" << "--process" << id << "--name" << "other");
    // The process exists only as "named run". If srvctl fell back to the listed name despite the
    // one given, this would succeed.
    QCOMPARE(wrong.exitCode, 1);
    QCOMPARE(srvctl(connect(false) << "remove" << "--process" << id).exitCode, 0);
}

void TestE2eSrvctl::processesAsJson()
{
    const Result created = srvctl(connect(false) << "create" << "--name" << "listed");
    QVERIFY2(created.exitCode == 0, describe(created));
    const QString id = QString::fromUtf8(created.out).trimmed();
    const Result listed = srvctl(connect(false) << "processes" << "--json");
    QVERIFY2(listed.exitCode == 0, describe(listed));
    // The service is fresh, so the one process created above is the whole list and the object can
    // be compared exactly.
    QCOMPARE(QJsonDocument::fromJson(listed.out).object(), (QJsonObject{{"processes", QJsonArray{id}}}));
    QCOMPARE(srvctl(connect(false) << "remove" << "--process" << id << "--name" << "listed").exitCode, 0);
}

void TestE2eSrvctl::waitAndRunAsJson_data()
{
    QTest::addColumn<bool>("withInput");
    // The solver needs its input file, so leaving it out is the way to get a job that starts and
    // then fails.
    QTest::newRow("the job succeeds") << true;
    QTest::newRow("the job fails") << false;
}

// run --json prints one summary and no step lines, also when the job fails (exit 1);
// wait --json prints the status as status --json does.
void TestE2eSrvctl::waitAndRunAsJson()
{
    QFETCH(bool, withInput);
    const QString output = work->filePath("out");
    QStringList arguments = connect(false) << "run" << "--json" << "--output" << output << "--timeout" << "20";
    // Here the input is a plain argument after the options; the other form, --input, is covered by
    // run().
    if (withInput)
        arguments << work->filePath("in/input.txt");
    const Result ran = srvctl(arguments);
    // A failed job gives exit code 1 although srvctl did all its own steps, so a script can rely
    // on the exit code without reading the summary.
    QVERIFY2(ran.exitCode == (withInput ? 0 : 1), describe(ran));
    QJsonParseError parseError;
    const QJsonObject summary = QJsonDocument::fromJson(ran.out, &parseError).object();
    // A step line mixed into stdout would make the text invalid JSON, so the parse itself proves
    // that the summary stands alone.
    QVERIFY2(parseError.error == QJsonParseError::NoError, ran.out);
    QVERIFY(!summary.value("id").toString().isEmpty());
    QCOMPARE(summary.value("uploaded").toArray(), withInput ? QJsonArray{"input.txt"} : QJsonArray());
    // Holds in both rows: a failed job does not keep the process, as long as its files came back.
    QCOMPARE(summary.value("processRemoved").toBool(), true);
    // "failed" is about files that did not come back, not about the job, so it is empty in both
    // rows.
    QCOMPARE(summary.value("failed").toObject(), QJsonObject());
    const QJsonObject job = summary.value("job").toObject();
    QCOMPARE(job.value("runningStatus").toString(), QStringLiteral("NotRunning"));
    // Compares two truth values: with input the status must be NoError, without it anything else
    // will do. The exact failure status is left open.
    QCOMPARE(job.value("errorStatus").toString() == QLatin1String("NoError"), withInput);
    QStringList downloaded;
    for (const QJsonValue& file : summary.value("downloaded").toArray())
        downloaded.append(file.toObject().value("fileName").toString());
    QVERIFY2(downloaded.contains("stdout.txt"), ran.out);
    // The input comes back only if it was uploaded, while the job's stdout.txt is there even when
    // the job fails.
    QCOMPARE(downloaded.contains("input.txt"), withInput);

    const Result created = srvctl(connect(false) << "create" << "--name" << "waited");
    const QStringList process{"--process", QString::fromUtf8(created.out).trimmed(), "--name", "waited"};
    QCOMPARE(srvctl(connect(false) << "put" << process << "--dir" << work->filePath("in") << "input.txt").exitCode, 0);
    // Without input the job is not started at all, so the second row checks wait --json on an idle
    // process, which must also succeed.
    if (withInput)
        QCOMPARE(srvctl(connect(false) << "start" << process).exitCode, 0);
    const Result waited = srvctl(connect(false) << "wait" << process << "--json" << "--timeout" << "20");
    QVERIFY2(waited.exitCode == 0, describe(waited));
    const Result status = srvctl(connect(false) << "status" << process << "--json");
    // The comparison is sound because wait has returned: the job no longer runs, so a status asked
    // a moment later is the same.
    QCOMPARE(QJsonDocument::fromJson(waited.out).object(), QJsonDocument::fromJson(status.out).object());
    QCOMPARE(QJsonDocument::fromJson(waited.out).object().value("runningStatus").toString(), QStringLiteral("NotRunning"));
    QCOMPARE(srvctl(connect(false) << "remove" << process).exitCode, 0);
}

void TestE2eSrvctl::throughTheGivenProxy_data()
{
    QTest::addColumn<QByteArray>("credentials"); ///< the proxy's; empty: an open proxy
    QTest::addColumn<QString>("userInfo");       ///< in --proxy
    QTest::addColumn<int>("exitCode");
    QTest::newRow("an open proxy, no scheme") << QByteArray() << QString() << 0;
    // The password contains an @, which in a URL would end the user information too early. It is
    // written as %40, and the proxy accepts it only if srvctl decodes it back to "s@cret".
    QTest::newRow("credentials in the proxy's URL") << QByteArray("proxyuser:s@cret") << "proxyuser:s%40cret@" << 0;
    QTest::newRow("a proxy that wants credentials not given") << QByteArray("proxyuser:s@cret") << QString() << 1;
}

// create (sent once), put (an upload) and ls (a query) all go through --proxy, in absolute
// form; a proxy's refusal is a failure of the network.
void TestE2eSrvctl::throughTheGivenProxy()
{
    QFETCH(QByteArray, credentials);
    QFETCH(QString, userInfo);
    QFETCH(int, exitCode);
    SrvTest::ProxyService proxy(credentials);
    const QString address = QStringLiteral("127.0.0.1:%1").arg(proxy.port());
    const QStringList through = connect(false) << "--proxy" << (userInfo.isEmpty() && credentials.isEmpty()
                                                                     ? address
                                                                     : "http://" + userInfo + address);
    const Result created = srvctl(QStringList(through) << "create" << "--name" << "proxied");
    QCOMPARE(created.exitCode, exitCode);
    // No process was made in the refused row, so there is nothing to upload to or to remove. The
    // count shows that the refusal came from the proxy and not from a failed connection.
    if (exitCode != 0) {
        QVERIFY2(created.err.contains("Proxy"), created.err);
        QVERIFY(proxy.refused() > 0);
        return;
    }
    const QStringList process{"--process", QString::fromUtf8(created.out).trimmed(), "--name", "proxied"};
    const Result put = srvctl(QStringList(through) << "put" << process << "--dir" << work->filePath("in") << "input.txt");
    QVERIFY2(put.exitCode == 0, describe(put));
    const Result listed = srvctl(QStringList(through) << "ls" << process);
    QVERIFY2(listed.exitCode == 0, describe(listed));
    QVERIFY2(listed.out.contains("input.txt"), listed.out);
    // Removed without the proxy, so this request does not appear among the request lines checked
    // below.
    QCOMPARE(srvctl(connect(false) << "remove" << process).exitCode, 0);

    QStringList methods;
    for (const std::string& line : proxy.requestLines()) {
        const QString text = QString::fromStdString(line);
        QVERIFY2(text.section(' ', 1, 1).startsWith(url(false).section('/', 0, 2) + '/'), qPrintable(text));
        methods.append(text.section(' ', 0, 0));
    }
    // POST stands for create, PUT for put and GET for ls, so none of the three went round the
    // proxy.
    QVERIFY2(methods.contains("POST") && methods.contains("PUT") && methods.contains("GET"), qPrintable(methods.join(' ')));
}

void TestE2eSrvctl::createAndSyncAsJson()
{
    const Result created = srvctl(connect(false) << "create" << "--name" << "json" << "--json");
    QVERIFY2(created.exitCode == 0, describe(created));
    const QString id = QJsonDocument::fromJson(created.out).object().value("id").toString();
    QVERIFY2(!id.isEmpty(), created.out);
    const QStringList process{"--process", id, "--name", "json"};
    QCOMPARE(srvctl(connect(false) << "put" << process << "--dir" << work->filePath("in") << "input.txt").exitCode, 0);
    const Result synced = srvctl(connect(false) << "sync" << process << "--dir" << work->filePath("mirror") << "--json");
    QVERIFY2(synced.exitCode == 0, describe(synced));
    // The mirror directory is new, so the file is fetched whole and not appended to: bytesMoved is
    // exactly the size of the input.
    QCOMPARE(QJsonDocument::fromJson(synced.out).object(),
             (QJsonObject{{"fetched", QJsonArray{"input.txt"}},
                          {"appended", QJsonArray()},
                          {"upToDate", QJsonArray()},
                          {"failed", QJsonObject()},
                          {"bytesMoved", double(kInput.size())}}));
    QCOMPARE(srvctl(connect(false) << "remove" << process).exitCode, 0);

    // The single-process layout has no id to give.
    const Result setUp = srvctl(connect(true) << "create" << "--json");
    QVERIFY2(setUp.exitCode == 0, describe(setUp));
    // A default-made QJsonValue is null, so the key "id" must be there with the value null, not
    // missing or an empty string.
    QCOMPARE(QJsonDocument::fromJson(setUp.out).object(), (QJsonObject{{"id", QJsonValue()}}));
}

// "-" as the password file means standard input. Only the first line may count as the password;
// the second is there to break the login if srvctl took everything it read.
void TestE2eSrvctl::passwordFromStandardInput()
{
    QProcess process;
    process.start(QStringLiteral(SRVCTL_PROGRAM), {"--url", url(false), "--user", kUser, "--password-file", "-", "info"});
    QVERIFY(process.waitForStarted());
    process.write(kPassword.toUtf8() + "\nnot the password\n");
    // Ends the input once the written bytes are through, so a reader that waits for the end of the
    // file cannot hang.
    process.closeWriteChannel();
    QVERIFY(process.waitForFinished(30000));
    QCOMPARE(process.exitCode(), 0);
    QVERIFY(process.readAllStandardOutput().startsWith("service version:  9.9-e2e\n"));
}

// script(1) gives srvctl a terminal; the password typed there is not echoed.
void TestE2eSrvctl::passwordAskedOnATerminal()
{
    const QString script = QStringLiteral("/usr/bin/script");
    // Without a terminal srvctl has no one to ask, so on a machine without script(1) this cannot
    // be tested.
    if (!QFileInfo(script).isExecutable())
        QSKIP("no script(1) to give srvctl a terminal");
    QProcess terminal;
    // -q leaves out script's own messages, -e passes on the exit code of the command, which the
    // check of exitCode() relies on, and -c gives the command. The record of the session goes to
    // /dev/null. The command passes through a shell, hence the quotes round the path and the URL.
    terminal.start(script, {"-qec",
                            QStringLiteral("'%1' --url '%2' --user %3 info").arg(SRVCTL_PROGRAM, url(false), kUser),
                            "/dev/null"});
    QVERIFY(terminal.waitForStarted());
    QByteArray shown;
    QDeadlineTimer deadline(20000);
    // The prompt may come in pieces, so output is gathered until it is complete, for at most about
    // 20 seconds. The password must not be sent earlier: before srvctl has turned echo off, the
    // terminal would show it and the last check would fail.
    while (!shown.contains("Password for alice: ") && !deadline.hasExpired() && terminal.waitForReadyRead(1000))
        shown += terminal.readAllStandardOutput();
    QVERIFY2(shown.contains("Password for alice: "), shown);
    terminal.write(kPassword.toUtf8() + "\n");
    QVERIFY(terminal.waitForFinished(30000));
    shown += terminal.readAllStandardOutput();
    QCOMPARE(terminal.exitCode(), 0);
    QVERIFY2(shown.contains("service version:  9.9-e2e"), shown);
    // script passes on what the terminal shows, so an echoed password would be in this text.
    QVERIFY2(!shown.contains(kPassword.toUtf8()), shown);
}

void TestE2eSrvctl::versionOfItsOwn()
{
    // No --url is given: srvctl answers from its own build and contacts no service.
    const Result version = srvctl({"version"});
    QCOMPARE(version.exitCode, 0);
    QCOMPARE(version.err, QByteArray());
    QVERIFY2(QRegularExpression("^srvctl \\d+\\.\\d+\\.\\d+ \\(Qt \\d+\\.\\d+\\.\\d+\\)\n$")
                 .match(QString::fromUtf8(version.out))
                 .hasMatch(),
             version.out);
}

void TestE2eSrvctl::bashCompletion_data()
{
    QTest::addColumn<QString>("typed"); ///< the words after the program name; the last is completed
    QTest::addColumn<QStringList>("offered");
    QTest::newRow("a command") << "pr" << QStringList{"processes"};
    QTest::newRow("a global option before the command") << "--ver" << QStringList{"--verbose"};
    // The completion has to skip the value of --url to find that the command is tail, and only
    // then knows that --follow belongs there.
    QTest::newRow("an option of the command") << "--url http://h/api tail --fo" << QStringList{"--follow"};
    // Options of the command and global ones are offered together. The expected names are in
    // sorted order because the test sorts what it gets.
    QTest::newRow("the process options of a bound command") << "get --pro"
                                                             << QStringList{"--process", "--progress", "--proxy"};
    QTest::newRow("not another command's option") << "info --fo" << QStringList();
}

// The script bash gets from "srvctl completion bash", asked as bash asks it.
void TestE2eSrvctl::bashCompletion()
{
    // Bash calls a completion function with the words typed so far in COMP_WORDS and the index of
    // the current word in COMP_CWORD, and reads the candidates from COMPREPLY. The test sets and
    // reads these variables itself, so it needs no interactive shell.
    QFETCH(QString, typed);
    QFETCH(QStringList, offered);
    const Result script = srvctl({"completion", "bash"});
    QVERIFY2(script.exitCode == 0, describe(script));
    SrvTest::writeFile(work->filePath("completion.bash"), script.out);
    const QString program = QFileInfo(QStringLiteral(SRVCTL_PROGRAM)).fileName();
    const QStringList words = typed.split(' ');
    // The program is word 0, so the index of the last typed word equals the number of typed words.
    // For "get --pro" that is 2, and COMP_WORDS[2] is "--pro". The typed text is put in unquoted
    // so that bash splits it at the spaces, as split() does above.
    const QString asked = QStringLiteral("source '%1'; COMP_WORDS=(%2 %3); COMP_CWORD=%4; _%5; "
                                         "printf '%s\\n' \"${COMPREPLY[@]}\"")
                              .arg(work->filePath("completion.bash"), program, typed)
                              .arg(words.size())
                              .arg(QString(program).replace('-', '_'));
    const Result completed = SrvTest::runProgram(QStringLiteral("bash"), {"-c", asked});
    QVERIFY2(completed.exitCode == 0, describe(completed));
    // With no candidates printf still prints one empty line; skipping empty parts turns that into
    // the empty list expected for "info --fo".
    QStringList shown = QString::fromUtf8(completed.out).split('\n', Qt::SkipEmptyParts);
    shown.sort();
    QCOMPARE(shown, offered);
}

void TestE2eSrvctl::progressOnRequest_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<bool>("shown");
    // The captured stderr of the test is not a terminal, so srvctl must stay quiet unless told
    // otherwise.
    QTest::newRow("not a terminal: none by default") << "" << false;
    QTest::newRow("--progress") << "--progress" << true;
    QTest::newRow("--no-progress") << "--no-progress" << false;
}

// A download that takes about half a second: the bar shows the size, the rate and the
// time left.
void TestE2eSrvctl::progressOnRequest()
{
    QFETCH(QString, option);
    QFETCH(bool, shown);
    SrvTest::TestService slow;
    // 128 KiB in pieces of 8 KiB are 16 pieces; at 30 ms each the transfer takes about 480 ms,
    // long enough for a rate and a remaining time to be worked out.
    SrvTest::Reply body = SrvTest::Reply::text(std::string(128 * 1024, 'x'));
    body.chunkSize = 8 * 1024;
    body.chunkDelayMs = 30;
    slow.setDefaultReply(body);
    QStringList arguments{"--url", QStringLiteral("http://127.0.0.1:%1/single").arg(slow.port()), "--single"};
    if (!option.isEmpty())
        arguments << option;
    const Result got = srvctl(arguments << "get" << "--stdout" << "data.bin");
    QVERIFY2(got.exitCode == 0, describe(got));
    // The bar goes to stderr, so stdout must hold the file's bytes and nothing more, with or
    // without the bar.
    QCOMPARE(got.out.size(), 128 * 1024);
    if (!shown) {
        QCOMPARE(got.err, QByteArray());
        return;
    }
    QVERIFY2(got.err.contains("get data.bin [") && got.err.contains("100% 128.0 KiB / 128.0 KiB"), got.err);
    // The rate depends on the machine, so any number is accepted, and any remaining time below ten
    // seconds.
    QVERIFY2(QRegularExpression(" [0-9.]+ KiB/s  ETA 0:0[0-9]").match(QString::fromUtf8(got.err)).hasMatch(), got.err);
}

void TestE2eSrvctl::singleCommands_data()
{
    QTest::addColumn<bool>("single");
    QTest::newRow("process-oriented layout") << false;
    QTest::newRow("single-process layout") << true;
}

void TestE2eSrvctl::singleCommands()
{
    QFETCH(bool, single);

    Result created = srvctl(connect(single) << "create" << "--name" << "step by step" << "--solver" << "Vorn"
                                            << "--params" << "-x" << "--base-program" << "vn");
    QVERIFY2(created.exitCode == 0, describe(created));
    // The options that tie a command to this process. The process-oriented layout adds the id
    // below, while the single-process layout has none and create prints nothing.
    QStringList bound{"--name", "step by step"};
    if (!single) {
        const QString id = QString::fromUtf8(created.out).trimmed();
        QVERIFY(!id.isEmpty());
        QCOMPARE(remainingProcesses(), QStringList{id});
        bound << "--process" << id;
    } else {
        QCOMPARE(created.out, QByteArray());
    }
    // Puts the binding options between the command and its own arguments: {"rm", "input.txt"}
    // becomes the global options, "rm", --name and perhaps --process, and then "input.txt".
    auto command = [&](const QStringList& arguments) {
        const QStringList all = connect(single) << arguments.first() << bound << arguments.mid(1);
        return srvctl(all);
    };
    // Logs a failure but does not stop the test: QVERIFY expands to a plain return, which does not
    // fit a lambda that returns a Result. The callers check the result they get.
    auto expectSuccess = [&](const QStringList& arguments) {
        const Result result = command(arguments);
        if (result.exitCode != 0 || !result.err.isEmpty())
            qWarning().noquote() << arguments.join(' ') << describe(result);
        return result;
    };

    QVERIFY(expectSuccess({"show"}).out.contains("base program: vn\n"));
    // From here the order matters: the input must be uploaded before start, and the results can be
    // fetched only after wait has seen the job end.
    QCOMPARE(expectSuccess({"put", work->filePath("in/input.txt")}).exitCode, 0);
    QVERIFY(expectSuccess({"ls"}).out.contains("  input.txt\n"));
    QCOMPARE(expectSuccess({"start"}).exitCode, 0);
    QCOMPARE(expectSuccess({"wait", "--timeout", "20"}).out, QByteArray("job ended: NoError\n"));
    const Result status = expectSuccess({"status"});
    QVERIFY2(status.out.startsWith("running: NotRunning\nerror:   NoError\n"), status.out);

    const QByteArray expected = expectedOutput("Vorn", "-x");
    QCOMPARE(expectSuccess({"get", "--stdout", "results/out.txt"}).out, expected);
    const QString local = work->filePath("got");
    QCOMPARE(expectSuccess({"get", "--dir", local, "results/out.txt"}).exitCode, 0);
    // The file already lies there whole from the line before. With --from-byte 8 the part from
    // byte 8 on is appended to it, so a file of 20 bytes would grow to 20 + 12 = 32, which is the
    // sum compared below.
    QCOMPARE(expectSuccess({"get", "--dir", local, "--from-byte", "8", "results/out.txt"}).exitCode, 0);
    QCOMPARE(SrvTest::readFile(local + "/results/out.txt"), expected + expected.mid(8));

    QCOMPARE(expectSuccess({"rm", "input.txt"}).exitCode, 0);
    QVERIFY(!expectSuccess({"ls"}).out.contains("input.txt"));
    QCOMPARE(expectSuccess({"clear"}).exitCode, 0);
    // Compared as bytes and not as parsed JSON, so the layout of the output is fixed as well, down
    // to the line break inside the empty array.
    QCOMPARE(expectSuccess({"ls", "--json"}).out, QByteArray("{\n    \"files\": [\n    ]\n}\n"));
    QCOMPARE(expectSuccess({"remove"}).exitCode, 0);

    // Called through command() because this failure is expected and should not be logged as a
    // warning.
    const Result gone = command({"show"});
    QCOMPARE(gone.exitCode, 1);
    QVERIFY2(gone.err.startsWith("error: HTTP 404 Not Found: "), gone.err);
    QVERIFY(remainingProcesses().isEmpty());
}

void TestE2eSrvctl::runKeepsTheProcessWhenAFileDoesNotComeBack_data()
{
    run_data();
}

void TestE2eSrvctl::runKeepsTheProcessWhenAFileDoesNotComeBack()
{
    QFETCH(bool, single);
    QFETCH(QString, solver);

    // A directory where a result file belongs: that one download fails, the others not.
    const QString output = work->filePath("out");
    // The subdirectory keeps out.txt from being empty, so it cannot be cleared away with a simple
    // rmdir to make room for the file.
    QVERIFY(QDir().mkpath(output + "/results/out.txt/taken"));
    const Result result = srvctl(connect(single) << "run" << "--solver" << solver << "--input"
                                                 << work->filePath("in/input.txt") << "--output" << output
                                                 << "--timeout" << "20");
    // The job itself succeeded; the exit code 3 comes from the local file that could not be
    // written.
    QVERIFY2(result.exitCode == 3, describe(result));
    QString id;
    // Only the process-oriented layout can list what was kept. The id found there must be the one
    // that run announced in its first line.
    if (!single) {
        const QStringList remaining = remainingProcesses();
        QCOMPARE(remaining.size(), 1);
        id = remaining.first();
        QVERIFY2(result.out.startsWith("created process " + id.toUtf8() + "\n"), result.out);
    }
    QVERIFY2(!result.out.contains("removed the process"), result.out);
    for (const char* name : {"input.txt", "stderr.txt", "stdout.txt"})
        QVERIFY2(result.out.contains(QByteArray("downloaded ") + name), result.out);
    const QByteArray kept = single ? QByteArray("kept the process") : "kept the process " + id.toUtf8();
    // The four files are input.txt, results/out.txt, stderr.txt and stdout.txt, and one of them
    // failed. The message names the id where there is one, so that the user can fetch the rest by
    // hand, as the test does next.
    QCOMPARE(QString::fromUtf8(result.err),
             QStringLiteral("error: cannot download results/out.txt: cannot write %1/results/out.txt: Is a directory\n"
                            "error: 1 of 4 files did not come back; %2\n")
                 .arg(output, QString::fromUtf8(kept)));
    QCOMPARE(SrvTest::readFile(output + "/input.txt"), kInput);

    // The result is still there to fetch; then the process goes.
    QVERIFY(QDir(output + "/results/out.txt").removeRecursively());
    // No --name is given here although run chose the name itself: the process is found under the
    // name the service lists for its id.
    QStringList bound;
    if (!single)
        bound << "--process" << id;
    const Result fetched = srvctl(connect(single) << "get" << bound << "--dir" << output << "results/out.txt");
    QVERIFY2(fetched.exitCode == 0, describe(fetched));
    QCOMPARE(SrvTest::readFile(output + "/results/out.txt"), expectedOutput(solver, QString()));
    const Result removed = srvctl(connect(single) << "remove" << bound);
    QVERIFY2(removed.exitCode == 0, describe(removed));
    QVERIFY(remainingProcesses().isEmpty());
}

// Redirects are never followed and never success: nothing is taken for created, uploaded
// or ended, and no process with an empty id is removed.
void TestE2eSrvctl::runAgainstAServiceThatRedirectsEverything()
{
    SrvTest::TestService redirecting;
    SrvTest::Reply moved = SrvTest::Reply::text("moved", 302);
    // Nothing useful answers at this address, so a followed redirect would show as another error
    // than the 302 expected below.
    moved.headers.push_back({"Location", "http://127.0.0.1:1/"});
    redirecting.setDefaultReply(moved);
    const QString redirectingUrl = QStringLiteral("http://127.0.0.1:%1/api").arg(redirecting.port());
    const Result result = srvctl({"--url", redirectingUrl, "run", "--output", work->filePath("out"),
                                  work->filePath("in/input.txt")});
    QVERIFY2(result.exitCode == 1, describe(result));
    QCOMPARE(result.out, QByteArray());
    QCOMPARE(result.err, QByteArray("error: HTTP 302 Found: moved\n"));
    // The single request is the POST that should create the process. Had the 302 passed for
    // success, an upload would have followed; had it been repeated, the count would be higher.
    QCOMPARE(redirecting.requestCount(), size_t(1));
    QCOMPARE(redirecting.lastRequest().method, std::string("POST"));
}

void TestE2eSrvctl::anInterruptedGetLeavesNothingBehind_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<QString>("name");
    QTest::newRow("SIGINT") << int(SIGINT) << "SIGINT";
    QTest::newRow("SIGTERM") << int(SIGTERM) << "SIGTERM";
}

// A signal during a download cancels it: the old file stays, the temporary goes, and
// srvctl says in one line what it left undone, with the signal's exit status.
void TestE2eSrvctl::anInterruptedGetLeavesNothingBehind()
{
    QFETCH(int, signalNumber);
    QFETCH(QString, name);
    SrvTest::TestService slow;
    SrvTest::Reply trickle;
    trickle.contentType = "application/octet-stream";
    // 64 MiB in pieces of 64 KiB are 1024 pieces; at 20 ms each that is more than 20 seconds, so
    // the download is still going on when the signal arrives.
    trickle.generatedSize = 64 * 1024 * 1024;
    trickle.chunkSize = 64 * 1024;
    trickle.chunkDelayMs = 20;
    slow.setDefaultReply(trickle);
    const QString local = work->filePath("interrupted");
    // The file that must survive: the new content may take its place only once it is complete.
    SrvTest::writeFile(local + "/big.bin", "old");

    QProcess process;
    // Started directly and not through srvctl(), because the test needs the process id to send the
    // signal while the download runs.
    process.start(QStringLiteral(SRVCTL_PROGRAM),
                  {"--url", QStringLiteral("http://127.0.0.1:%1/api").arg(slow.port()), "get", "--process", "p",
                   "--dir", local, "big.bin"});
    QVERIFY(process.waitForStarted());
    // Under way: its temporary has arrived beside the old file.
    QTRY_VERIFY_WITH_TIMEOUT(SrvTest::entriesUnder(local).size() == 2, 20000);
    ::kill(pid_t(process.processId()), signalNumber);
    QVERIFY(process.waitForFinished(20000));
    // QProcess reports a process killed by a signal as a crash. A normal exit shows that srvctl
    // caught the signal, cleaned up and ended by itself.
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    // The shell's convention for a death by signal: 130 for SIGINT, which is 2, and 143 for
    // SIGTERM, which is 15.
    QCOMPARE(process.exitCode(), 128 + signalNumber);
    QCOMPARE(QString::fromLocal8Bit(process.readAllStandardError()),
             "error: interrupted by " + name + ": get big.bin was not finished; nothing of it was kept\n");
    QCOMPARE(SrvTest::entriesUnder(local), QStringList({"big.bin"}));
    QCOMPARE(SrvTest::readFile(local + "/big.bin"), QByteArray("old"));
}

void TestE2eSrvctl::aFullStdoutSaysWhy_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<qint64>("generatedSize");
    QTest::newRow("get --stdout") << "get" << qint64(-1);
    // The large body checks that srvctl gives up with the same single line when many more pieces
    // are still to come.
    QTest::newRow("get --stdout, a file of many pieces") << "get" << qint64(8 * 1024 * 1024);
    QTest::newRow("tail") << "tail" << qint64(-1);
}

// Output that cannot be written is a local failure with the system's reason.
void TestE2eSrvctl::aFullStdoutSaysWhy()
{
    QFETCH(QString, command);
    QFETCH(qint64, generatedSize);
    // Linux offers /dev/full, where each write fails with "No space left on device"; other systems
    // may lack it.
    if (!QFileInfo::exists(QStringLiteral("/dev/full")))
        QSKIP("no /dev/full here");
    SrvTest::TestService service;
    SrvTest::Reply body = SrvTest::Reply::text("payload");
    body.contentType = "application/octet-stream";
    body.generatedSize = generatedSize;
    service.setDefaultReply(body);
    QStringList arguments{"--url", QStringLiteral("http://127.0.0.1:%1/api").arg(service.port()), command,
                          "--process", "p"};
    // get writes to a file unless told otherwise, while tail writes to stdout by itself.
    if (command == "get")
        arguments << "--stdout";
    arguments << "a.txt";
    QProcess process;
    // Must be set before start(). Only stdout is redirected, so the error line can still be read
    // from stderr.
    process.setStandardOutputFile(QStringLiteral("/dev/full"));
    process.start(QStringLiteral(SRVCTL_PROGRAM), arguments);
    QVERIFY(process.waitForFinished(20000));
    QCOMPARE(process.exitCode(), 3);
    QCOMPARE(QString::fromLocal8Bit(process.readAllStandardError()),
             QStringLiteral("error: cannot write to stdout: No space left on device\n"));
}

// A service may list any name; the terminal gets none of its control characters raw.
void TestE2eSrvctl::refusalWithAnErrorPage_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QByteArray>("err");

    const QByteArray page = "<html>\r\n<head><title>413 Request Entity Too Large</title></head>\r\n<body>\r\n"
                            "<center><h1>413 Request Entity Too Large</h1></center>\r\n</body>\r\n</html>\r\n";
    // The reason "Payload Too Large" differs from the page's "Request Entity Too Large", so the
    // row shows that the line is built from the response status and not from the page.
    QTest::newRow("the status line only") << QStringList() << QByteArray("error: HTTP 413 Payload Too Large\n");
    // The page arrives with CRLF line ends and is expected with plain LF, so srvctl must drop the
    // carriage returns before printing.
    QTest::newRow("-v adds the page")
        << QStringList{"-v"}
        << QByteArray("error: HTTP 413 Payload Too Large\n<html>\n<head><title>413 Request Entity Too Large</title>"
                      "</head>\n<body>\n<center><h1>413 Request Entity Too Large</h1></center>\n</body>\n</html>\n");
}

// A web server in front of the service refuses an upload with its own HTML page.
void TestE2eSrvctl::refusalWithAnErrorPage()
{
    QFETCH(QStringList, options);
    QFETCH(QByteArray, err);

    SrvTest::TestService proxyLike;
    proxyLike.setDefaultReply(SrvTest::Reply::text(
        "<html>\r\n<head><title>413 Request Entity Too Large</title></head>\r\n<body>\r\n"
        "<center><h1>413 Request Entity Too Large</h1></center>\r\n</body>\r\n</html>\r\n",
        413));
    const QString proxyUrl = QStringLiteral("http://127.0.0.1:%1/api").arg(proxyLike.port());
    // With --retries 0 there is one attempt and no message about repeating, which the exact
    // comparison of stderr would not allow.
    const Result result = srvctl(QStringList{"--url", proxyUrl, "--retries", "0"} + options
                                 + QStringList{"put", "--process", "1", work->filePath("in/input.txt")});
    QCOMPARE(result.exitCode, 1);
    QCOMPARE(result.err, err);
}

void TestE2eSrvctl::namesAreShownEscaped()
{
    SrvTest::TestService listing;
    listing.setDefaultReply(SrvTest::Reply::json(
        R"({"files":[{"fileName":"red\u001b[31m.txt","size":1,"mTime":0},{"fileName":"bell\u0007\u009b.txt"}]})"));
    const QString listingUrl = QStringLiteral("http://127.0.0.1:%1/api").arg(listing.port());
    const Result result = srvctl({"--url", listingUrl, "ls", "--process", "p"});
    QVERIFY2(result.exitCode == 0, describe(result));
    QVERIFY2(result.out.contains("  red\\x1b[31m.txt\n"), result.out);
    QVERIFY2(result.out.contains("  bell\\x07\\x9b.txt\n"), result.out);
    for (const char raw : {'\x1b', '\x07'})
        QVERIFY(!result.out.contains(raw));
    // U+009B is the two bytes C2 9B in UTF-8, so it is searched for as that pair and not as one
    // byte like the two above.
    QVERIFY(!result.out.contains("\xc2\x9b"));
}

// A proxy's page in place of the job status says nothing about the job.
void TestE2eSrvctl::waitTakesNoUnreadableStatusForAnEnd()
{
    SrvTest::TestService proxied;
    proxied.setDefaultReply(SrvTest::Reply::json("{}"));
    // Only the job status gets the HTML page, with a status of success, so srvctl can notice the
    // problem only by failing to read the body. The path carries the name "srvctl" after the id p,
    // since no --name is given.
    proxied.route("GET", "/api/processes/p-srvctl/job/", SrvTest::Reply::text("<html>gateway busy</html>"));
    const QString proxiedUrl = QStringLiteral("http://127.0.0.1:%1/api").arg(proxied.port());
    // The timeout bounds the test if srvctl took the page for a job still running and went on
    // asking.
    const Result result = srvctl({"--url", proxiedUrl, "wait", "--process", "p", "--timeout", "5"});
    QVERIFY2(result.exitCode == 1, describe(result));
    QVERIFY2(!result.out.contains("job ended"), result.out);
    QVERIFY2(result.err.startsWith("error: the job status request failed"), result.err);
}

void TestE2eSrvctl::failures_data()
{
    // The placeholders are needed because QtTest runs this slot before init: the service has no
    // port yet, and url() and work->path() would go through null pointers.
    QTest::addColumn<QStringList>("arguments"); // {url}, {single}, {closed}, {work} are replaced
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("line");

    const QStringList good{"--url", "{url}", "--user", kUser, "--password-env", kGoodPasswordVariable};
    // The start of a valid run command without an input file; rows add inputs or further options
    // at the end.
    const QStringList run{"run", "--output", "{work}/out"};

    // The service or the network fails: 1.
    QTest::newRow("wrong password") << (QStringList{"--url", "{url}", "--user", kUser, "--password-env",
                                                    kBadPasswordVariable, "info"})
                                    << 1 << "error: HTTP 401 Unauthorized: authentication required";
    QTest::newRow("no credentials") << (QStringList{"--url", "{url}", "info"}) << 1
                                    << "error: HTTP 401 Unauthorized: authentication required";
    QTest::newRow("wrong password, run") << (QStringList{"--url", "{url}", "--user", kUser, "--password-env",
                                                         kBadPasswordVariable} + run + QStringList{"{work}/in/input.txt"})
                                         << 1 << "error: HTTP 401 Unauthorized: authentication required";
    QTest::newRow("unknown process") << (good + QStringList{"status", "--process", "nope"}) << 1
                                     << "error: HTTP 404 Not Found: no such process: nope";
    QTest::newRow("no single process yet") << (QStringList{"--url", "{single}", "--single", "--user", kUser,
                                                           "--password-env", kGoodPasswordVariable, "get", "x.txt"})
                                           << 1 << "error: HTTP 404 Not Found: no process: set one up with POST param first";
    QTest::newRow("connection refused") << (QStringList{"--url", "{closed}", "info"}) << 1
                                        << "error: connection refused (ConnectionRefusedError)";
    // The 3 in the message is the exit status of the solver. srvctl's own exit code is 1, because
    // a failed job counts as a failure on the service's side.
    QTest::newRow("job fails without its input") << (good + run) << 1 << "error: the job failed: exit status 3";

    // The command line is wrong: 2.
    QTest::newRow("no command") << (QStringList{"--url", "{url}"}) << 2
                                << "error: no command given (see srvctl --help)";
    QTest::newRow("unknown command") << (good + QStringList{"frobnicate"}) << 2
                                     << "error: unknown command \"frobnicate\" (see srvctl --help)";
    QTest::newRow("unknown option") << (good + QStringList{"info", "--frob"}) << 2
                                    << "error: info: Unknown option 'frob'.";
    QTest::newRow("no url") << (QStringList{"info"}) << 2 << "error: --url is required (http(s)://host:port/base)";
    QTest::newRow("url of another scheme") << (QStringList{"--url", "ftp://127.0.0.1/x", "info"}) << 2
                                           << "error: --url must look like http(s)://host:port/base, not "
                                              "\"ftp://127.0.0.1/x\"";
    // The test gives srvctl no terminal, so it cannot ask for the password and must refuse, unlike
    // in passwordAskedOnATerminal.
    QTest::newRow("user without password") << (QStringList{"--url", "{url}", "--user", kUser, "info"}) << 2
                                           << "error: --user needs --password-file or --password-env";
    QTest::newRow("unset password variable") << (QStringList{"--url", "{url}", "--user", kUser, "--password-env",
                                                             "SRVCTL_TEST_UNSET_VARIABLE", "info"})
                                             << 2 << "error: the environment variable SRVCTL_TEST_UNSET_VARIABLE is not set";
    QTest::newRow("bad solver") << (good + run + QStringList{"--solver", "Bogus"}) << 2
                                << "error: --solver must be Vorn or Quilex, not \"Bogus\"";
    QTest::newRow("run without output") << (good + QStringList{"run", "{work}/in/input.txt"}) << 2
                                        << "error: run needs --output DIR";
    QTest::newRow("process-bound command without process") << (good + QStringList{"status"}) << 2
                                                           << "error: status needs --process ID";
    // Must be refused from the name alone: a request about the unknown process p would end in a
    // 404 and exit code 1 instead of 2.
    QTest::newRow("name leading out of the area") << (good + QStringList{"rm", "--process", "p", "../../p"}) << 2
                                                  << "error: refused file name \"../../p\": names are relative to the "
                                                     "file area, without . or .. segments";
    QTest::newRow("extra argument") << (good + QStringList{"info", "now"}) << 2
                                    << "error: info takes no arguments, not \"now\"";

    // A local file cannot be read or written: 3.
    QTest::newRow("missing input file") << (good + run + QStringList{"{work}/in/missing.txt"}) << 3
                                        << "error: cannot read {work}/in/missing.txt: No such file or directory";
    QTest::newRow("missing password file") << (QStringList{"--url", "{url}", "--user", kUser, "--password-file",
                                                           "{work}/no-such-file", "info"})
                                           << 3 << "error: cannot read the password file {work}/no-such-file: No such "
                                                   "file or directory";
    // input.txt is a regular file, so no directory can be made below it.
    QTest::newRow("output under a file") << (good + QStringList{"run", "--output", "{work}/in/input.txt/out",
                                                                "{work}/in/input.txt"})
                                         << 3 << "error: cannot create the directory {work}/in/input.txt/out";
}

void TestE2eSrvctl::failures()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, line);

    const QString closed = QStringLiteral("http://127.0.0.1:%1/").arg(SrvTest::closedPort());
    // QFETCH makes local copies, so the placeholders can be replaced in place without touching the
    // data row.
    for (QString& argument : arguments) {
        argument.replace("{url}", url(false)).replace("{single}", url(true)).replace("{closed}", closed);
        argument.replace("{work}", work->path());
    }
    // Messages about local files name the full path, so the expected line needs the same
    // replacement as the arguments.
    line.replace("{work}", work->path());

    const Result result = srvctl(arguments);
    QCOMPARE(result.exitCode, exitCode);
    // Compares the whole of stderr, so a second message or a usage text after the error line would
    // fail the row.
    QCOMPARE(QString::fromUtf8(result.err), line + "\n");
    // No failure leaves a process behind.
    QVERIFY(remainingProcesses().isEmpty());
}

void TestE2eSrvctl::help_data()
{
    QTest::addColumn<QString>("command");
    for (const char* command : {"info", "processes", "create", "show", "remove", "status", "start", "stop", "wait",
                                "ls", "get", "put", "rm", "clear", "run", "version", "completion"})
        QTest::newRow(command) << command;
}

// Every command describes itself, and needs no service for that.
void TestE2eSrvctl::help()
{
    QFETCH(QString, command);
    // Neither --url nor credentials are given, so the help must be printed before srvctl checks
    // for them.
    const Result result = srvctl({command, "--help"});
    QCOMPARE(result.exitCode, 0);
    QVERIFY2(result.out.startsWith("Usage: srvctl [global options] " + command.toUtf8() + " "), result.out);
    QVERIFY(result.out.contains("--url <URL>"));
    // Its help ends with an example of the command itself.
    QVERIFY2(QRegularExpression("\nExample:\n  srvctl [^\n]*\\b" + command + "\\b[^\n]*\n$")
                 .match(QString::fromUtf8(result.out))
                 .hasMatch(),
             result.out);
    QCOMPARE(result.err, QByteArray());

    const Result general = srvctl({"--help"});
    QCOMPARE(general.exitCode, 0);
    QVERIFY(general.out.contains("\n  " + command.toUtf8() + " "));
}

void TestE2eSrvctl::runFollowsAFileLive()
{
    // The job prints four ticks to its stdout.txt, which --follow copies to srvctl's own output
    // while the job runs. The test reads the order of events from the positions of the lines in
    // that output.
    const QString output = work->filePath("out");
    const Result result = srvctl(connect(false) << "run" << "--solver" << "Vorn" << "--params" << "--ticks 4"
                                                << "--input" << work->filePath("in/input.txt") << "--output" << output
                                                << "--follow" << "stdout.txt" << "--timeout" << "20");
    QVERIFY2(result.exitCode == 0, describe(result));
    // The solver's lines come while the job runs: before its end is announced.
    const int ended = result.out.indexOf("job ended: NoError");
    QVERIFY2(ended > 0, result.out);
    int previous = result.out.indexOf("started the job");
    for (int tick = 1; tick <= 4; ++tick) {
        const int at = result.out.indexOf("tick " + QByteArray::number(tick) + "\n");
        // Each tick must come after the one before it and ahead of the end line. A missing tick
        // has position -1, which is never greater than previous, so it fails the same check.
        QVERIFY2(at > previous && at < ended, result.out);
        previous = at;
    }
    QVERIFY2(result.out.indexOf("solver: wrote results/out.txt\n") < ended, result.out);
}

void TestE2eSrvctl::tailAndSync()
{
    // The job is never started, so the file area holds only what put uploads, and the counts of
    // the syncs below are exact.
    const Result created = srvctl(connect(true) << "create" << "--solver" << "Vorn");
    QVERIFY2(created.exitCode == 0, describe(created));
    const QString in = work->filePath("in");
    QVERIFY2(srvctl(connect(true) << "put" << "--dir" << in << "input.txt").exitCode == 0, "put");
    const Result tail = srvctl(connect(true) << "tail" << "input.txt");
    QVERIFY2(tail.exitCode == 0, describe(tail));
    QCOMPARE(tail.out, kInput);

    const QString mirror = work->filePath("mirror");
    const Result first = srvctl(connect(true) << "sync" << "--dir" << mirror);
    QVERIFY2(first.exitCode == 0 && first.out.contains("fetched 1,"), describe(first));
    QCOMPARE(SrvTest::readFile(mirror + "/input.txt"), kInput);
    // Nothing changed since the first sync, so the file counts as up to date and no byte is moved
    // again.
    const Result second = srvctl(connect(true) << "sync" << "--dir" << mirror);
    QVERIFY2(second.exitCode == 0 && second.out.contains("fetched 0, appended 0, up to date 1, failed 0 (0 bytes moved)"),
             describe(second));
}

void TestE2eSrvctl::retriesSayWhy_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<size_t>("requests");
    // The service fails only the first request. A command that repeats therefore makes two
    // requests and succeeds; one that does not makes a single request and ends with 1.
    QTest::newRow("ls repeats by default") << QStringList({"ls", "--process", "7"}) << 0 << size_t(2);
    QTest::newRow("--retries 0 turns it off") << QStringList({"--retries", "0", "ls", "--process", "7"}) << 1 << size_t(1);
    QTest::newRow("show does not repeat by default") << QStringList({"show", "--process", "7"}) << 1 << size_t(1);
    QTest::newRow("-q repeats without a word") << QStringList({"-q", "ls", "--process", "7"}) << 0 << size_t(2);
}

void TestE2eSrvctl::retriesSayWhy()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(size_t, requests);
    SrvTest::TestService busyOnce;
    // The handler holds its own reference to the counter, and the atomic keeps the count right
    // whatever thread the service calls it from.
    auto calls = std::make_shared<std::atomic<int>>(0);
    busyOnce.setHandler([calls](const SrvTest::Request&) {
        // The increment returns the old value, so only the first request sees 0 and gets the 503.
        if ((*calls)++ == 0) {
            SrvTest::Reply busy = SrvTest::Reply::withStatus(503, "busy");
            // Asks srvctl to repeat at once, which saves the test the usual pause between
            // attempts.
            busy.headers.push_back({"Retry-After", "0"});
            return busy;
        }
        return SrvTest::Reply::json(R"({"files":[]})");
    });
    const QString url = QStringLiteral("http://127.0.0.1:%1/api").arg(busyOnce.port());
    const Result result = srvctl(QStringList({"--url", url}) + arguments);
    QVERIFY2(result.exitCode == exitCode, describe(result).constData());
    QCOMPARE(busyOnce.requestCount(), requests);
    // With -q the repeat must still happen, as the request count shows, but without a word.
    // Otherwise the message has to give the reason, the 503, and not just say that it tries again.
    if (arguments.contains("-q"))
        QCOMPARE(result.err, QByteArray());
    else if (requests > 1)
        QVERIFY2(result.err.contains("retrying") && result.err.contains("HTTP 503"), describe(result).constData());
}

// Makes a main with a QCoreApplication, which is enough for processes and timers and needs no
// display. The .moc file is included below because a class with Q_OBJECT is defined in this source
// file and not in a header.
QTEST_GUILESS_MAIN(TestE2eSrvctl)

#include "tst_e2e_srvctl.moc"

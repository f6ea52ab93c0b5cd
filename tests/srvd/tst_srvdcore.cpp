// The service's core pieces: the credential check, the confinement of names to a file
// area, the runner and TLS settings of the configuration, and how Slurm's answers are read.

#include "Auth.h"
#include "Command.h"
#include "Config.h"
#include "FileArea.h"
#include "SlurmRunner.h"
#include "Text.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

class TstSrvdCore : public QObject
{
    Q_OBJECT

private slots:
    void constantTimeEqual_data();
    void constantTimeEqual();
    void openBelowTheArea_data();
    void openBelowTheArea();
    void directoriesAreCreatedAndRemovedBelowTheArea_data();
    void directoriesAreCreatedAndRemovedBelowTheArea();
    void addressableNames_data();
    void addressableNames();
    void decoding();
    void runnerSettings_data();
    void runnerSettings();
    void slurmJobEnd_data();
    void slurmJobEnd();
    void slurmAnswers();
    void commandTimeout();
    void tlsSettings_data();
    void tlsSettings();
};

void TstSrvdCore::constantTimeEqual_data()
{
    QTest::addColumn<QByteArray>("received");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<bool>("equal");
    QTest::newRow("equal") << QByteArray("0123abcd") << QByteArray("0123abcd") << true;
    QTest::newRow("both empty") << QByteArray() << QByteArray() << true;
    QTest::newRow("first byte differs") << QByteArray("x123abcd") << QByteArray("0123abcd") << false;
    QTest::newRow("last byte differs") << QByteArray("0123abcx") << QByteArray("0123abcd") << false;
    QTest::newRow("a prefix") << QByteArray("0123") << QByteArray("0123abcd") << false;
    QTest::newRow("longer") << QByteArray("0123abcd0") << QByteArray("0123abcd") << false;
    QTest::newRow("empty against text") << QByteArray() << QByteArray("0123") << false;
    QTest::newRow("NUL padding is no match") << QByteArray("01\0\0", 4) << QByteArray("01") << false;
}

void TstSrvdCore::constantTimeEqual()
{
    // The comparison looks at every byte of the expected text whatever differs first;
    // the timing itself is not measured here.
    QFETCH(QByteArray, received);
    QFETCH(QByteArray, expected);
    QFETCH(bool, equal);
    QCOMPARE(srvd::constantTimeEqual(std::string_view(received.constData(), size_t(received.size())),
                                     std::string_view(expected.constData(), size_t(expected.size()))),
             equal);
}

void TstSrvdCore::openBelowTheArea_data()
{
    QTest::addColumn<bool>("openat2");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("expected"); ///< the file's content, or the error
    for (const bool openat2 : {true, false}) {
        const char* walk = openat2 ? "openat2" : "component walk";
        QTest::addRow("%s: file", walk) << openat2 << "a.txt" << QByteArray("a");
        QTest::addRow("%s: dot segments and doubled slashes", walk) << openat2 << "./sub//b.txt" << QByteArray("b");
        QTest::addRow("%s: dotdot-like names are fine", walk) << openat2 << "..a/b.." << QByteArray("d");
        QTest::addRow("%s: missing levels", walk) << openat2 << "new/deeper/x" << QByteArray("ENOENT");
        QTest::addRow("%s: a file as a directory", walk) << openat2 << "a.txt/x" << QByteArray("ENOTDIR");
        QTest::addRow("%s: ..", walk) << openat2 << "../x" << QByteArray("refused");
        QTest::addRow("%s: .. after a real directory", walk) << openat2 << "sub/../a.txt" << QByteArray("refused");
        QTest::addRow("%s: absolute", walk) << openat2 << "/etc/passwd" << QByteArray("refused");
        QTest::addRow("%s: backslash", walk) << openat2 << "a\\b" << QByteArray("refused");
        // Symlinks are never followed, wherever they lead: the listing shows none.
        QTest::addRow("%s: symlink staying inside", walk) << openat2 << "inner/b.txt" << QByteArray("ELOOP");
        QTest::addRow("%s: symlink to a file inside", walk) << openat2 << "alias.txt" << QByteArray("ELOOP");
        QTest::addRow("%s: symlink out", walk) << openat2 << "out/passwd" << QByteArray("ELOOP");
        QTest::addRow("%s: symlink to the area's parent", walk) << openat2 << "up/area/a.txt" << QByteArray("ELOOP");
        QTest::addRow("%s: dangling symlink", walk) << openat2 << "dangling" << QByteArray("ELOOP");
    }
}

void TstSrvdCore::openBelowTheArea()
{
    QFETCH(bool, openat2);
    QFETCH(QString, name);
    QFETCH(QByteArray, expected);
    QTemporaryDir dir;
    const QString root = QDir(dir.path()).canonicalPath() + "/area";
    QDir().mkpath(root + "/sub");
    QDir().mkpath(root + "/..a");
    auto write = [](const QString& path, const QByteArray& content) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    };
    write(root + "/a.txt", "a");
    write(root + "/sub/b.txt", "b");
    write(root + "/..a/b..", "d");
    QFile::link(root + "/sub", root + "/inner");
    QFile::link(root + "/a.txt", root + "/alias.txt");
    QFile::link("/etc", root + "/out");
    QFile::link(root + "/..", root + "/up");
    QFile::link(root + "/missing", root + "/dangling");

    srvd::useOpenat2(openat2);
    const srvd::FileArea area(root.toStdString());
    const auto segments = srvd::FileArea::split(name.toStdString());
    QByteArray outcome = "refused";
    if (segments) {
        const int fd = area.open(*segments, O_RDONLY);
        if (fd >= 0) {
            char buffer[16];
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            ::close(fd);
            outcome = QByteArray(buffer, int(std::max<ssize_t>(got, 0)));
        } else {
            outcome = fd == -ENOENT ? "ENOENT" : fd == -ENOTDIR ? "ENOTDIR" : fd == -ELOOP ? "ELOOP" : "other error";
        }
    }
    srvd::useOpenat2(true);
    QCOMPARE(outcome, expected);
    QVERIFY(!srvd::FileArea::split(std::string("a\0b", 3)));
}

void TstSrvdCore::directoriesAreCreatedAndRemovedBelowTheArea_data()
{
    QTest::addColumn<bool>("openat2");
    QTest::newRow("openat2") << true;
    QTest::newRow("component walk") << false;
}

void TstSrvdCore::directoriesAreCreatedAndRemovedBelowTheArea()
{
    QFETCH(bool, openat2);
    QTemporaryDir dir;
    const QString root = QDir(dir.path()).canonicalPath() + "/area";
    const QString outside = QDir(dir.path()).canonicalPath() + "/outside";
    QDir().mkpath(root);
    QDir().mkpath(outside + "/kept");
    QFile(outside + "/kept/file").open(QIODevice::WriteOnly);
    QFile::link(outside, root + "/out");
    srvd::useOpenat2(openat2);
    const srvd::FileArea area(root.toStdString());

    const int made = area.openDirectory({"new", "deeper"}, true);
    QVERIFY(made >= 0);
    ::close(made);
    QVERIFY(QFileInfo(root + "/new/deeper").isDir());
    QCOMPARE(area.openDirectory({"out", "x"}, true), -ELOOP);
    QCOMPARE(area.openDirectory({"out"}, false), -ELOOP);
    QCOMPARE(area.remove({"out"}), -ELOOP);
    QCOMPARE(area.remove({"out", "kept"}), -ELOOP);
    QCOMPARE(area.remove({"nothing"}), -ENOENT);
    QVERIFY(!QFileInfo::exists(outside + "/x"));

    // A directory that holds a symlink out is removed; what the link leads to is kept.
    QFile::link(outside, root + "/new/deeper/link");
    QCOMPARE(area.remove({"new"}), 0);
    QVERIFY(!QFileInfo::exists(root + "/new"));
    area.clear();
    srvd::useOpenat2(true);
    QCOMPARE(QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System | QDir::Hidden), QStringList());
    QVERIFY(QFileInfo::exists(outside + "/kept/file"));
}

void TstSrvdCore::addressableNames_data()
{
    QTest::addColumn<QByteArray>("entry");
    QTest::addColumn<bool>("addressable");
    QTest::newRow("ASCII") << QByteArray("out put.txt") << true;
    QTest::newRow("two-byte UTF-8") << QByteArray("\xc3\xbc.txt") << true;
    QTest::newRow("four-byte UTF-8") << QByteArray("\xf0\x9f\x98\x80") << true;
    QTest::newRow("control character") << QByteArray("a\nb") << true;
    QTest::newRow("backslash") << QByteArray("a\\b") << false;
    QTest::newRow("Latin-1 byte") << QByteArray("\xfc.txt") << false;
    QTest::newRow("truncated sequence") << QByteArray("a\xc3") << false;
    QTest::newRow("overlong slash") << QByteArray("\xc0\xaf") << false;
    QTest::newRow("surrogate") << QByteArray("\xed\xa0\x80") << false;
    QTest::newRow("beyond U+10FFFF") << QByteArray("\xf4\x90\x80\x80") << false;
    QTest::newRow("an upload still arriving") << QByteArray(".srvd-upload-3f2a9c") << false;
    QTest::newRow("a file merely starting with a dot") << QByteArray(".srvd-uploads.txt") << true;
}

void TstSrvdCore::addressableNames()
{
    QFETCH(QByteArray, entry);
    QFETCH(bool, addressable);
    QCOMPARE(srvd::isAddressableName(entry.toStdString()), addressable);
}

void TstSrvdCore::decoding()
{
    QCOMPARE(srvd::percentDecode("a%20b%2Fc+d%zz%4"), std::string("a b/c+d%zz%4"));
    QCOMPARE(srvd::decodePartName("q%22x%0d%0A%20%"), std::string("q\"x\r\n%20%"));
    QCOMPARE(srvd::base64Decode("YStiLnR4dA=="), std::optional<std::string>("a+b.txt"));
    QCOMPARE(srvd::base64Decode("YStiLnR4dA"), std::optional<std::string>("a+b.txt"));
    QCOMPARE(srvd::base64Decode("//8="), std::optional<std::string>("\xff\xff"));
    QVERIFY(!srvd::base64Decode("a b"));
    QVERIFY(!srvd::base64Decode("abcde"));
    QCOMPARE(srvd::splitWhitespace("  a\tb  c \n"), (std::vector<std::string>{"a", "b", "c"}));
}

void TstSrvdCore::runnerSettings_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("error"); ///< a part of the message; empty: accepted

    QTest::newRow("local by default") << QByteArray("{}") << "";
    QTest::newRow("slurm with every setting")
        << QByteArray(R"({"runner": "slurm", "slurm": {"partition": "batch", "sbatchOptions": ["--mem=4G", "-N1"],
                          "timeLimit": "1:00:00", "pollIntervalMs": 250, "commandTimeoutMs": 5000}})")
        << "";
    QTest::newRow("unknown runner") << QByteArray(R"({"runner": "pbs"})") << "unknown runner \"pbs\"";
    QTest::newRow("a bare word among the options")
        << QByteArray(R"({"runner": "slurm", "slurm": {"sbatchOptions": ["--mem", "4G"]}})") << "sbatchOptions";
    QTest::newRow("options not a list")
        << QByteArray(R"({"runner": "slurm", "slurm": {"sbatchOptions": "--mem=4G"}})") << "sbatchOptions";
    QTest::newRow("poll interval too short")
        << QByteArray(R"({"runner": "slurm", "slurm": {"pollIntervalMs": 10}})") << "pollIntervalMs";
    QTest::newRow("command timeout not a number")
        << QByteArray(R"({"runner": "slurm", "slurm": {"commandTimeoutMs": "10s"}})") << "commandTimeoutMs";
    QTest::newRow("partition not a text")
        << QByteArray(R"({"runner": "slurm", "slurm": {"partition": 3}})") << "partition";
}

void TstSrvdCore::runnerSettings()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, error);
    QTemporaryDir dir;
    QFile file(dir.filePath("srvd.json"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(json);
    file.close();
    try {
        const srvd::Config config = srvd::loadConfig(file.fileName().toStdString());
        QVERIFY2(error.isEmpty(), "accepted");
        if (!json.contains("slurm")) {
            QVERIFY(config.runner == srvd::Config::Runner::Local);
            return;
        }
        QVERIFY(config.runner == srvd::Config::Runner::Slurm);
        QCOMPARE(config.slurm.partition, std::string("batch"));
        QCOMPARE(config.slurm.sbatchOptions, (std::vector<std::string>{"--mem=4G", "-N1"}));
        QCOMPARE(config.slurm.timeLimit, std::string("1:00:00"));
        QCOMPARE(config.slurm.pollIntervalMs, 250);
        QCOMPARE(config.slurm.commandTimeoutMs, 5000);
    } catch (const std::runtime_error& e) {
        QVERIFY2(!error.isEmpty() && QString::fromStdString(e.what()).contains(error), e.what());
    }
}

void TstSrvdCore::slurmJobEnd_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<QByteArray>("scontrol"); ///< scontrol show job -o output
    QTest::addColumn<bool>("ended");
    QTest::addColumn<QString>("errorStatus");

    const QByteArray failed = "JobId=7 JobName=srvd-a JobState=FAILED Reason=NonZeroExitCode ExitCode=3:0 "
                              "RunTime=00:00:01 Command=/s/job.sh /s/solver ExitCode=0:0 WorkDir=/d\n";
    QTest::newRow("pending") << "PENDING" << QByteArray() << false << "";
    QTest::newRow("configuring") << "CONFIGURING" << QByteArray() << false << "";
    QTest::newRow("running") << "RUNNING" << QByteArray() << false << "";
    QTest::newRow("completing") << "COMPLETING" << QByteArray() << false << "";
    QTest::newRow("suspended") << "SUSPENDED" << QByteArray() << false << "";
    QTest::newRow("requeued") << "REQUEUED" << QByteArray() << false << "";
    QTest::newRow("a state this service does not know") << "RESV_DEL_HOLD" << QByteArray() << false << "";
    QTest::newRow("completed") << "COMPLETED" << QByteArray("JobId=7 JobState=COMPLETED ExitCode=0:0\n") << true
                               << "NoError";
    // The first ExitCode counts: a parameter in the command line cannot pose as one.
    QTest::newRow("failed") << "FAILED" << failed << true << "FAILED: exit status 3";
    QTest::newRow("killed") << "FAILED" << QByteArray("JobId=7 JobState=FAILED ExitCode=0:9\n") << true
                            << "FAILED: killed by signal 9";
    QTest::newRow("cancelled") << "CANCELLED" << QByteArray("JobId=7 JobState=CANCELLED ExitCode=0:15\n") << true
                               << "CANCELLED: killed by signal 15";
    QTest::newRow("timeout") << "TIMEOUT" << QByteArray("JobId=7 JobState=TIMEOUT ExitCode=0:15\n") << true
                             << "TIMEOUT: killed by signal 15";
    QTest::newRow("out of memory") << "OUT_OF_MEMORY" << QByteArray("JobId=7 ExitCode=0:125\n") << true
                                   << "OUT_OF_MEMORY: killed by signal 125";
    QTest::newRow("node failure, exit code gone") << "NODE_FAIL" << QByteArray() << true
                                                  << "NODE_FAIL: exit status unknown";
}

void TstSrvdCore::slurmJobEnd()
{
    QFETCH(QString, state);
    QFETCH(QByteArray, scontrol);
    QFETCH(bool, ended);
    QFETCH(QString, errorStatus);
    QCOMPARE(srvd::slurm::isFinalState(state.toStdString()), ended);
    if (ended)
        QCOMPARE(QString::fromStdString(srvd::slurm::errorText(state.toStdString(),
                                                               srvd::slurm::parseExitCode(scontrol.toStdString()))),
                 errorStatus);
}

void TstSrvdCore::slurmAnswers()
{
    QCOMPARE(srvd::slurm::parseSubmittedId("123\n"), std::string("123"));
    QCOMPARE(srvd::slurm::parseSubmittedId("45;cluster2\n"), std::string("45"));
    QCOMPARE(srvd::slurm::parseSubmittedId("Submitted batch job 9\n"), std::string());
    QCOMPARE(srvd::slurm::parseSubmittedId("12abc\n"), std::string());
    QCOMPARE(srvd::slurm::parseSubmittedId(""), std::string());
    const auto queue = srvd::slurm::parseQueue("11 RUNNING\n12 PENDING\n\n13 COMPLETED\n");
    QCOMPARE(queue, (std::map<std::string, std::string>{{"11", "RUNNING"}, {"12", "PENDING"}, {"13", "COMPLETED"}}));
}

// A helper program that does not end in time is killed; one that cannot run says why.
void TstSrvdCore::commandTimeout()
{
    QElapsedTimer elapsed;
    elapsed.start();
    const srvd::CommandResult slow = srvd::runCommand({"sleep", "30"}, std::chrono::milliseconds(200));
    QVERIFY(slow.started);
    QVERIFY(slow.timedOut);
    QVERIFY(!slow.succeeded());
    QVERIFY(elapsed.elapsed() < 10000);
    QCOMPARE(QString::fromStdString(slow.describe("sleep")), QStringLiteral("sleep: no answer in time (killed)"));

    const srvd::CommandResult failing =
        srvd::runCommand({"sh", "-c", "echo partial; echo first >&2; echo 'sh: the reason' >&2; exit 4"},
                         std::chrono::milliseconds(10000));
    QCOMPARE(failing.exitCode, 4);
    QCOMPARE(failing.out, std::string("partial\n"));
    QCOMPARE(QString::fromStdString(failing.describe("sh")), QStringLiteral("sh: the reason"));

    const srvd::CommandResult missing = srvd::runCommand({"no-such-program-here"}, std::chrono::milliseconds(1000));
    QVERIFY(!missing.started);
    QVERIFY(QString::fromStdString(missing.describe("no-such-program-here")).contains("No such file"));
}

void TstSrvdCore::tlsSettings_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("certificate"); ///< relative to the configuration's directory
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("error");       ///< a part of the message; empty: accepted

    QTest::newRow("plain HTTP by default") << QByteArray("{}") << "" << "" << "";
    QTest::newRow("relative files") << QByteArray(R"({"tlsCert": "tls/server.pem", "tlsKey": "tls/server.key"})")
                                    << "tls/server.pem" << "tls/server.key" << "";
    QTest::newRow("absolute files") << QByteArray(R"({"tlsCert": "/etc/srvd/a.pem", "tlsKey": "/etc/srvd/a.key"})")
                                    << "/etc/srvd/a.pem" << "/etc/srvd/a.key" << "";
    QTest::newRow("certificate without key") << QByteArray(R"({"tlsCert": "server.pem"})") << "" << ""
                                             << "\"tlsCert\" and \"tlsKey\" go together";
    QTest::newRow("key without certificate") << QByteArray(R"({"tlsKey": "server.key"})") << "" << ""
                                             << "\"tlsCert\" and \"tlsKey\" go together";
    QTest::newRow("not a text") << QByteArray(R"({"tlsCert": 1, "tlsKey": "server.key"})") << "" << ""
                                << "\"tlsCert\" must be a string";
}

void TstSrvdCore::tlsSettings()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, certificate);
    QFETCH(QString, key);
    QFETCH(QString, error);
    QTemporaryDir dir;
    QFile file(dir.filePath("srvd.json"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(json);
    file.close();
    auto expected = [&dir](const QString& name) {
        return name.isEmpty() ? std::string() : QDir(dir.path()).absoluteFilePath(name).toStdString();
    };
    try {
        const srvd::Config config = srvd::loadConfig(file.fileName().toStdString());
        QVERIFY2(error.isEmpty(), "accepted");
        QCOMPARE(config.tlsCertFile, expected(certificate));
        QCOMPARE(config.tlsKeyFile, expected(key));
    } catch (const std::runtime_error& e) {
        QVERIFY2(!error.isEmpty() && QString::fromStdString(e.what()).contains(error), e.what());
    }
}

QTEST_GUILESS_MAIN(TstSrvdCore)
#include "tst_srvdcore.moc"

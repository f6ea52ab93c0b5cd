// srvctl get --stdout streaming a file larger than a few pieces: byte-exact whatever pace
// the reader of its output keeps, interruptible while that reader takes nothing, and
// continued after a transfer cut short only when the file still holds what was written.

#include "E2eService.h"
#include "Srvctl.h"

#include "support/FileTestHelpers.h"
#include "support/TestService.h"

#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <csignal>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

using namespace E2e;
using Result = SrvTest::ProgramRun;

namespace {

// More than five pieces of 1 MiB, and not a multiple of any buffer.
constexpr qint64 kFileBytes = 5 * 1024 * 1024 + 12345;

// srvctl started with its standard output on a pipe that the test reads itself.
struct PipedSrvctl
{
    QProcess process;
    int readEnd = -1;

    explicit PipedSrvctl(const QStringList& arguments)
    {
        int ends[2] = {-1, -1};
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return;
        readEnd = ends[0];
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(kGoodPasswordVariable, kPassword);
        process.setProcessEnvironment(environment);
        process.setStandardOutputFile(QStringLiteral("/proc/self/fd/%1").arg(ends[1]));
        process.start(QStringLiteral(SRVCTL_PROGRAM), arguments);
        process.waitForStarted();
        ::close(ends[1]);
    }
    ~PipedSrvctl()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
        }
        if (readEnd >= 0)
            ::close(readEnd);
    }
    /// Reads the pipe to its end in reads of at most \a chunk bytes, pausing \a pauseMs
    /// before each.
    QByteArray readAll(int chunk, int pauseMs)
    {
        QByteArray all;
        std::vector<char> buffer(static_cast<size_t>(chunk));
        for (;;) {
            if (pauseMs > 0)
                QThread::msleep(pauseMs);
            const ssize_t count = ::read(readEnd, buffer.data(), size_t(chunk));
            if (count <= 0)
                return all;
            all.append(buffer.data(), int(count));
        }
    }
    /// The bytes waiting in the pipe.
    int unread() const
    {
        int count = 0;
        return ::ioctl(readEnd, FIONREAD, &count) == 0 ? count : -1;
    }
};

} // namespace

class TestE2eSrvctlStdout : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void theWholeFileComesOutAsItIs_data();
    void theWholeFileComesOutAsItIs();
    void aSignalEndsAGetHeldByAStalledReader_data();
    void aSignalEndsAGetHeldByAStalledReader();
    void aCutTransferContinuesOnlyWhereTheFileStillFits_data();
    void aCutTransferContinuesOnlyWhereTheFileStillFits();

private:
    QStringList connect() const
    {
        return {"--url", srvd->url(kSingleBase), "--single", "--user", kUser, "--password-env", kGoodPasswordVariable};
    }

    std::unique_ptr<SrvdInstance> srvd;
    std::unique_ptr<QTemporaryDir> work;
    QByteArray content;
};

void TestE2eSrvctlStdout::initTestCase()
{
    srvd = std::make_unique<SrvdInstance>(serviceConfig());
    QVERIFY(srvd->started());
    work = std::make_unique<QTemporaryDir>();
    content = SrvTest::TestService::pattern(0, kFileBytes);
    SrvTest::writeFile(work->filePath("big.bin"), content);
    const Result created = srvctl(connect() << "create" << "--solver" << "Vorn");
    QVERIFY2(created.exitCode == 0, describe(created));
    const Result put = srvctl(connect() << "put" << "--dir" << work->path() << "big.bin");
    QVERIFY2(put.exitCode == 0, describe(put));
}

void TestE2eSrvctlStdout::cleanupTestCase()
{
    work.reset();
    srvd.reset();
}

void TestE2eSrvctlStdout::theWholeFileComesOutAsItIs_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<int>("chunk");
    QTest::addColumn<int>("pauseMs");
    QTest::newRow("get, read at once") << "get" << 1024 * 1024 << 0;
    QTest::newRow("get, a slow reader") << "get" << 64 * 1024 << 4;
    QTest::newRow("tail, a slow reader") << "tail" << 64 * 1024 << 4;
}

void TestE2eSrvctlStdout::theWholeFileComesOutAsItIs()
{
    QFETCH(QString, command);
    QFETCH(int, chunk);
    QFETCH(int, pauseMs);
    QStringList arguments = connect() << command;
    if (command == "get")
        arguments << "--stdout";
    PipedSrvctl run(arguments << "big.bin");
    QVERIFY(run.readEnd >= 0);
    const QByteArray out = run.readAll(chunk, pauseMs);
    QVERIFY(run.process.waitForFinished(30000));
    const QByteArray err = run.process.readAllStandardError();
    QVERIFY2(run.process.exitStatus() == QProcess::NormalExit && run.process.exitCode() == 0, err.constData());
    QCOMPARE(err, QByteArray());
    QCOMPARE(out.size(), content.size());
    QVERIFY(out == content);
}

void TestE2eSrvctlStdout::aSignalEndsAGetHeldByAStalledReader_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<QString>("name");
    QTest::newRow("SIGINT") << int(SIGINT) << "SIGINT";
    QTest::newRow("SIGTERM") << int(SIGTERM) << "SIGTERM";
}

// Nothing reads the pipe once it is full: srvctl waits for it without blocking, so a
// signal still ends the get.
void TestE2eSrvctlStdout::aSignalEndsAGetHeldByAStalledReader()
{
    QFETCH(int, signalNumber);
    QFETCH(QString, name);
    PipedSrvctl run(connect() << "get" << "--stdout" << "big.bin");
    QVERIFY(run.readEnd >= 0);
    const int capacity = ::fcntl(run.readEnd, F_GETPIPE_SZ);
    QTRY_VERIFY_WITH_TIMEOUT(run.unread() == capacity, 20000);
    ::kill(pid_t(run.process.processId()), signalNumber);
    QVERIFY(run.process.waitForFinished(20000));
    QCOMPARE(run.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(run.process.exitCode(), 128 + signalNumber);
    QCOMPARE(QString::fromLocal8Bit(run.process.readAllStandardError()),
             "error: interrupted by " + name + ": get big.bin was not finished\n");
    const QByteArray out = run.readAll(1024 * 1024, 0);
    QVERIFY(out.size() >= capacity && out.size() < content.size());
    QVERIFY(out == content.left(out.size()));
}

void TestE2eSrvctlStdout::aCutTransferContinuesOnlyWhereTheFileStillFits_data()
{
    QTest::addColumn<qint64>("shift");
    QTest::newRow("the same file") << qint64(0);
    QTest::newRow("a file replaced meanwhile") << qint64(1);
}

// The first answer closes after 2 MiB; the repeated request asks from the first byte not
// written on, with the bytes before it, and gets the file whose bytes start \a shift
// later: only the one that repeats what was written is continued.
void TestE2eSrvctlStdout::aCutTransferContinuesOnlyWhereTheFileStillFits()
{
    QFETCH(qint64, shift);
    SrvTest::TestService service;
    const qint64 cut = 2 * 1024 * 1024;
    service.setHandler([shift, cut](const SrvTest::Request& request) {
        const long long from = std::stoll("0" + request.queryItem("fromByte"));
        SrvTest::Reply reply;
        reply.contentType = "application/octet-stream";
        reply.generatedOffset = from == 0 ? 0 : from + shift;
        reply.generatedSize = kFileBytes - from;
        if (from == 0)
            reply.cutAfter = cut;
        return reply;
    });
    const Result got = srvctl({"-q", "--url", QStringLiteral("http://127.0.0.1:%1/single").arg(service.port()),
                               "--single", "get", "--stdout", "big.bin"});
    const std::vector<SrvTest::Request> requests = service.requests();
    QCOMPARE(requests.size(), size_t(2));
    const qint64 askedFrom = std::stoll(requests[1].queryItem("fromByte"));
    QVERIFY2(askedFrom > 0 && askedFrom < cut, requests[1].target.c_str());
    if (shift == 0) {
        QVERIFY2(got.exitCode == 0, describe(got));
        QCOMPARE(got.err, QByteArray());
        QCOMPARE(got.out.size(), content.size());
        QVERIFY(got.out == content);
        return;
    }
    QCOMPARE(got.exitCode, 1);
    QCOMPARE(QString::fromLocal8Bit(got.err),
             QStringLiteral("error: big.bin was replaced while it was read; stdout has its first %1 bytes\n")
                 .arg(got.out.size()));
    QVERIFY(got.out.size() > askedFrom && got.out.size() <= cut);
    QVERIFY(got.out == content.left(got.out.size()));
}

QTEST_GUILESS_MAIN(TestE2eSrvctlStdout)

#include "tst_e2e_srvctl_stdout.moc"

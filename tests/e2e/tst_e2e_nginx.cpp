// srvd behind Debian's nginx with the configuration shipped in tools/srvd/deploy: nginx
// ends TLS and serves the service under the path prefix /compute/. srvctl drives both
// layouts through it: a whole computation, a large upload that nginx passes on without
// buffering it, a download resumed from an offset, names that must reach srvd byte for
// byte, and nginx's own refusal of a body over its limit.

#include "E2eService.h"
#include "Srvctl.h"

#include "support/LocalFiles.h"
#include "support/NginxProcess.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRandomGenerator>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <memory>

using namespace E2e;
using Result = SrvTest::ProgramRun;

namespace {

// nginx's limit in the test, below the shipped 1g so that a refusal costs little.
const QByteArray kTestBodyLimit = "48m";
const qint64 kLargeUpload = 40 * 1024 * 1024;

QByteArray randomBytes(qint64 size)
{
    QByteArray bytes(int(size), Qt::Uninitialized);
    QRandomGenerator generator(31);
    generator.fillRange(reinterpret_cast<quint32*>(bytes.data()), int(size / 4));
    return bytes;
}

// nginx in front of srvd with the shipped site configuration, its listening port, srvd's
// port and the certificate paths replaced; check started() before use.
class NginxInFront
{
public:
    NginxInFront(const QString& directory, quint16 srvdPort, const QString& certificate, const QString& key)
        : nginx(QStringLiteral(NGINX_PROGRAM), directory)
    {
        QFile shipped(QStringLiteral(SRVD_DEPLOY_DIR "/srvd-nginx.conf"));
        if (!shipped.open(QIODevice::ReadOnly)) {
            problem = "cannot read " + shipped.fileName();
            return;
        }
        const QByteArray site = shipped.readAll();
        for (int attempt = 0; attempt < 5; ++attempt) {
            const quint16 port = SrvTest::closedPort();
            QByteArray conf = site;
            replaceOnce(conf, "listen 443 ssl;", "listen 127.0.0.1:" + QByteArray::number(port) + " ssl;");
            // Loopback IPv4 alone: the test must not depend on IPv6.
            replaceOnce(conf, "listen [::]:443 ssl;", "");
            replaceOnce(conf, "server 127.0.0.1:8080;", "server 127.0.0.1:" + QByteArray::number(srvdPort) + ";");
            replaceOnce(conf, "/etc/ssl/srvd/fullchain.pem", certificate.toUtf8());
            replaceOnce(conf, "/etc/ssl/srvd/privkey.pem", key.toUtf8());
            replaceOnce(conf, "client_max_body_size 1g;", "client_max_body_size " + kTestBodyLimit + ";");
            if (!problem.isEmpty())
                return;
            SrvTest::writeFile(nginx.path("srvd-nginx.conf"), conf);
            // The port may have been taken meanwhile: another one then.
            if (nginx.start(port, "    include " + nginx.path("srvd-nginx.conf").toUtf8() + ";\n"))
                return;
        }
    }

    bool started() const { return nginx.started(); }
    /// Why it did not start.
    QString failure() const { return problem.isEmpty() ? QString::fromUtf8(nginx.errorLog()) : problem; }
    quint16 port() const { return nginx.port(); }
    QByteArray errorLog() const { return nginx.errorLog(); }

private:
    void replaceOnce(QByteArray& text, const QByteArray& from, const QByteArray& to)
    {
        if (text.count(from) != 1) {
            problem = "the shipped configuration no longer holds \"" + QString::fromUtf8(from) + "\" once";
            return;
        }
        text.replace(from, to);
    }

    SrvTest::NginxProcess nginx;
    QString problem;
};

} // namespace

class TestE2eNginx : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void runThroughThePrefix_data();
    void runThroughThePrefix();
    void namesReachTheServiceUnchanged();
    void largeUploadIsPassedOnUnbuffered();
    void downloadResumesThroughTheProxy();
    void bodyOverTheProxysLimitIsRefusedReadably();
    void servicesEarlyRefusalPassesThroughTheProxy_data();
    void servicesEarlyRefusalPassesThroughTheProxy();

private:
    QString url(bool single) const
    {
        return QStringLiteral("https://127.0.0.1:%1/compute/%2").arg(nginx->port()).arg(single ? kSingleBase : kProcessBase);
    }
    /// The global options for the layout through nginx.
    QStringList connect(bool single) const
    {
        QStringList arguments{"--url", url(single), "--cacert", certificate(), "--user", kUser, "--password-env",
                              kGoodPasswordVariable};
        if (single)
            arguments << "--single";
        return arguments;
    }
    /// A new process in the process-oriented layout, as srvctl's --process and --name.
    QStringList newProcess()
    {
        const Result created = srvctl(connect(false) << "create" << "--name" << "behind");
        if (created.exitCode != 0)
            qWarning().noquote() << describe(created);
        return {"--process", QString::fromUtf8(created.out).trimmed(), "--name", "behind"};
    }
    QString certificate() const { return certificates.filePath("service.pem"); }

    QTemporaryDir certificates;
    QTemporaryDir nginxDir;
    std::unique_ptr<SrvdInstance> srvd;
    std::unique_ptr<NginxInFront> nginx;
    std::unique_ptr<QTemporaryDir> work;
};

void TestE2eNginx::initTestCase()
{
    if (!QFileInfo(QStringLiteral(NGINX_PROGRAM)).isExecutable())
        QSKIP("nginx is not installed (scripts/install-deps.sh installs Debian's nginx)");
    const Result made = SrvTest::runProgram(
        QStringLiteral(OPENSSL_PROGRAM),
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
         certificates.filePath("service.key"), "-out", certificate(), "-days", "2", "-subj", "/CN=127.0.0.1",
         "-addext", "subjectAltName=IP:127.0.0.1"});
    QVERIFY2(made.exitCode == 0, describe(made));
    srvd = std::make_unique<SrvdInstance>(serviceConfig());
    QVERIFY(srvd->started());
    nginx = std::make_unique<NginxInFront>(nginxDir.path(), srvd->port(), certificate(),
                                           certificates.filePath("service.key"));
    QVERIFY2(nginx->started(), qPrintable(nginx->failure()));
}

void TestE2eNginx::cleanupTestCase()
{
    nginx.reset();
    srvd.reset();
}

void TestE2eNginx::init()
{
    work = std::make_unique<QTemporaryDir>();
    SrvTest::writeFile(work->filePath("in/input.txt"), kInput);
}

void TestE2eNginx::runThroughThePrefix_data()
{
    QTest::addColumn<bool>("single");
    QTest::addColumn<QString>("solver");
    QTest::newRow("process-oriented layout") << false << "Vorn";
    QTest::newRow("single-process layout") << true << "Quilex";
}

void TestE2eNginx::runThroughThePrefix()
{
    QFETCH(bool, single);
    QFETCH(QString, solver);

    const Result info = srvctl(connect(single) << "info");
    QVERIFY2(info.exitCode == 0, describe(info));
    QVERIFY2(info.out.startsWith("service version:  9.9-e2e\n"), info.out);

    const QString output = work->filePath("out");
    const Result result = srvctl(connect(single) << "run" << "--solver" << solver << "--params" << "-n 2"
                                                 << "--input" << work->filePath("in/input.txt") << "--output" << output
                                                 << "--timeout" << "20");
    QVERIFY2(result.exitCode == 0, describe(result));
    QVERIFY2(result.out.contains("job ended: NoError\n"), result.out);
    QCOMPARE(SrvTest::readFile(output + "/results/out.txt"), expectedOutput(solver, "-n 2"));
}

// Names that travel percent-encoded (space, non-ASCII) or base64-encoded ("%", "+", "=")
// come through the prefix and back unchanged.
void TestE2eNginx::namesReachTheServiceUnchanged()
{
    const QStringList process = newProcess();
    const QStringList names{"with space.txt", "100%.txt", "a+b=c.txt", "dir/ü.txt"};
    for (const QString& name : names)
        SrvTest::writeFile(work->filePath("names/" + name), name.toUtf8());
    for (const QString& name : names) {
        const Result put = srvctl(connect(false) << "put" << process << "--dir" << work->filePath("names") << name);
        QVERIFY2(put.exitCode == 0, describe(put));
    }
    const Result listed = srvctl(connect(false) << "ls" << "--json" << process);
    QVERIFY2(listed.exitCode == 0, describe(listed));
    for (const QString& name : names) {
        QVERIFY2(listed.out.contains("\"" + name.toUtf8() + "\""), listed.out);
        const Result got = srvctl(connect(false) << "get" << process << "--stdout" << name);
        QVERIFY2(got.exitCode == 0, describe(got));
        QCOMPARE(got.out, name.toUtf8());
    }
    QCOMPARE(srvctl(connect(false) << "remove" << process).exitCode, 0);
}

void TestE2eNginx::largeUploadIsPassedOnUnbuffered()
{
    const QStringList process = newProcess();
    const QByteArray bytes = randomBytes(kLargeUpload);
    SrvTest::writeFile(work->filePath("large.bin"), bytes);
    const Result put = srvctl(connect(false) << "put" << process << work->filePath("large.bin"));
    QVERIFY2(put.exitCode == 0, describe(put));

    const Result got = srvctl(connect(false) << "get" << process << "--dir" << work->filePath("back") << "large.bin");
    QVERIFY2(got.exitCode == 0, describe(got));
    QVERIFY(SrvTest::readFile(work->filePath("back/large.bin")) == bytes);
    // With request buffering on, nginx would have written the body to a file first and
    // said so in its log.
    QVERIFY2(!nginx->errorLog().contains("buffered to a temporary file"), nginx->errorLog().constData());
    QCOMPARE(srvctl(connect(false) << "remove" << process).exitCode, 0);
}

void TestE2eNginx::downloadResumesThroughTheProxy()
{
    const QStringList process = newProcess();
    const QByteArray bytes = randomBytes(8 * 1024 * 1024);
    SrvTest::writeFile(work->filePath("data.bin"), bytes);
    QCOMPARE(srvctl(connect(false) << "put" << process << work->filePath("data.bin")).exitCode, 0);

    // A download that broke after 3 MiB goes on from there.
    const qint64 offset = 3 * 1024 * 1024;
    SrvTest::writeFile(work->filePath("back/data.bin"), bytes.left(int(offset)));
    const Result resumed = srvctl(connect(false) << "get" << process << "--dir" << work->filePath("back")
                                                 << "--from-byte" << QString::number(offset) << "data.bin");
    QVERIFY2(resumed.exitCode == 0, describe(resumed));
    QVERIFY(SrvTest::readFile(work->filePath("back/data.bin")) == bytes);
    QCOMPARE(srvctl(connect(false) << "remove" << process).exitCode, 0);
}

// nginx answers a body over client_max_body_size itself, with an HTML page.
void TestE2eNginx::bodyOverTheProxysLimitIsRefusedReadably()
{
    const QStringList process = newProcess();
    SrvTest::writeFile(work->filePath("huge.bin"), QByteArray(49 * 1024 * 1024, 'x'));
    const Result put = srvctl(connect(false) << "--retries" << "0" << "put" << process << work->filePath("huge.bin"));
    QCOMPARE(put.exitCode, 1);
    QCOMPARE(put.err, QByteArray("error: HTTP 413 Request Entity Too Large\n"));

    const Result verbose = srvctl(connect(false) << "-v" << "--retries" << "0" << "put" << process
                                                 << work->filePath("huge.bin"));
    QCOMPARE(verbose.exitCode, 1);
    QVERIFY2(verbose.err.startsWith("error: HTTP 413 Request Entity Too Large\n<html>\n"), verbose.err);
    QVERIFY2(verbose.err.contains("<center>nginx"), verbose.err);
    QCOMPARE(srvctl(connect(false) << "remove" << process).exitCode, 0);
}

void TestE2eNginx::servicesEarlyRefusalPassesThroughTheProxy_data()
{
    QTest::addColumn<bool>("wrongPassword");
    QTest::addColumn<QByteArray>("status");
    QTest::newRow("wrong password") << true << QByteArray("error: HTTP 401 ");
    QTest::newRow("no such process") << false << QByteArray("error: HTTP 404 ");
}

// srvd refuses a large upload from its head, while nginx still passes the body on
// unbuffered: the refusal reaches srvctl with its status, not as a broken connection.
void TestE2eNginx::servicesEarlyRefusalPassesThroughTheProxy()
{
    QFETCH(bool, wrongPassword);
    QFETCH(QByteArray, status);
    QStringList process = newProcess();
    if (!wrongPassword)
        process = QStringList{"--process", "999999", "--name", "behind"};
    QStringList options = connect(false);
    if (wrongPassword)
        options.replaceInStrings(kGoodPasswordVariable, kBadPasswordVariable);
    SrvTest::writeFile(work->filePath("large.bin"), randomBytes(kLargeUpload));
    const Result put = srvctl(options << "put" << process << work->filePath("large.bin"));
    QCOMPARE(put.exitCode, 1);
    QVERIFY2(put.err.startsWith(status), describe(put));
    QVERIFY2(!put.err.contains("retry"), describe(put));
}

QTEST_GUILESS_MAIN(TestE2eNginx)
#include "tst_e2e_nginx.moc"

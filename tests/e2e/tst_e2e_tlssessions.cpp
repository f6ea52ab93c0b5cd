// TLS sessions of the transfer thread's connections: Debian's nginx serves small files
// over HTTPS with a session cache and logs, for each request, its connection and whether
// that connection resumed a session. A client's later connections resume its session;
// its pinned keys are checked on every connection; no other client is offered its session.

#include "support/FileTestHelpers.h"
#include "support/LocalFiles.h"
#include "support/NginxProcess.h"
#include "support/ProgramRun.h"
#include "support/TestHelpers.h"
#include "support/TestService.h"

#include <client/FileTransferClient.h>

#include <QtCore/QTemporaryDir>
#include <QtNetwork/QSslCertificate>
#include <QtTest/QtTest>

#include <memory>

using Srv::Cli::BaseAddress;
using Srv::Cli::ClientBase;
using Srv::Cli::FileTransferClient;

namespace {

const QString kProcessId = QStringLiteral("7");
const QString kProcessName = QStringLiteral("tls");
constexpr int kFiles = 6;

// One request as nginx logged it.
struct LoggedRequest
{
    QByteArray connection;
    bool resumed = false;
    QByteArray file;
};

// nginx in a directory of its own on a loopback port, serving the files below www/ over
// HTTPS with \a certificate, offering only \a protocol, and logging for each request its
// connection and whether that connection resumed a session.
class SessionLoggingNginx
{
public:
    SessionLoggingNginx(const QString& directory, quint16 port, const QString& certificate, const QByteArray& protocol)
        : nginx(QStringLiteral(NGINX_PROGRAM), directory)
    {
        QFile::remove(nginx.path("access.log"));
        nginx.start(port,
                    "    log_format sessions '$connection $ssl_session_reused $uri';\n"
                    "    default_type application/octet-stream;\n"
                    "    server {\n"
                    "        listen 127.0.0.1:" + QByteArray::number(port) + " ssl;\n"
                    "        ssl_certificate " + certificate.toUtf8() + ".pem;\n"
                    "        ssl_certificate_key " + certificate.toUtf8() + ".key;\n"
                    "        ssl_protocols " + protocol + ";\n"
                    "        ssl_session_cache shared:sessions:1m;\n"
                    "        root " + directory.toUtf8() + "/www;\n"
                    "    }\n",
                    "sessions");
    }

    bool started() const { return nginx.started(); }
    quint16 port() const { return nginx.port(); }
    QString failure() const { return QString::fromUtf8(nginx.errorLog()); }

    /// The requests logged so far, once at least \a count are there.
    QList<LoggedRequest> requests(int count) const
    {
        QList<LoggedRequest> logged;
        SrvTest::spinUntil([&] {
            logged.clear();
            for (const QByteArray& line : SrvTest::readFile(nginx.path("access.log")).split('\n')) {
                const QList<QByteArray> fields = line.split(' ');
                if (fields.size() == 3)
                    logged.append({fields[0], fields[1] == "r", fields[2].mid(fields[2].lastIndexOf('/') + 1)});
            }
            return logged.size() >= count;
        });
        return logged;
    }

private:
    SrvTest::NginxProcess nginx;
};

QByteArray describe(const SrvTest::Outcome& outcome)
{
    if (!outcome.error)
        return QByteArray::number(outcome.successes) + " successes";
    return "error " + QByteArray::number(outcome.error->error()) + ": " + outcome.error->description().toUtf8();
}

QString pinText(const QByteArray& digest)
{
    return QStringLiteral("sha256//") + QString::fromLatin1(digest.toBase64());
}

} // namespace

class TestE2eTlsSessions : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void laterConnectionsResumeAndKeepThePin_data();
    void laterConnectionsResumeAndKeepThePin();
    void clientsNeverShareASession_data();
    void clientsNeverShareASession();

private:
    QString certificate(const QString& name) const { return dir.filePath(name); }
    QByteArray digest(const QString& name) const
    {
        return ClientBase::publicKeyDigest(QSslCertificate::fromPath(certificate(name) + ".pem").value(0));
    }
    /// Starts nginx with the certificate \a name, on \a port (0: a free one).
    std::unique_ptr<SessionLoggingNginx> start(const QString& name, const QByteArray& protocol, quint16 port = 0)
    {
        return std::make_unique<SessionLoggingNginx>(dir.path(), port ? port : SrvTest::closedPort(),
                                                     certificate(name), protocol);
    }
    /// A client of the files served, pinned to the keys named, downloading to \a local.
    std::unique_ptr<FileTransferClient> client(quint16 port, const QStringList& pins, const QString& local) const
    {
        auto files = std::make_unique<FileTransferClient>(BaseAddress(QStringLiteral("127.0.0.1"), port, QString(), true),
                                                          kProcessId, kProcessName, local + '/', QStringLiteral("u"),
                                                          "p");
        for (const QString& pin : pins)
            files->pinServerPublicKey(digest(pin));
        return files;
    }
    /// Downloads \a names at once through \a files; the outcome of each.
    static std::vector<SrvTest::Outcome> download(FileTransferClient& files, const QStringList& names)
    {
        std::vector<SrvTest::Outcome> outcomes(size_t(names.size()));
        for (int i = 0; i < names.size(); ++i)
            files.downloadFile(names.at(i), outcomes[size_t(i)].onSuccess(), outcomes[size_t(i)].onError());
        for (SrvTest::Outcome& outcome : outcomes)
            outcome.wait(20000);
        return outcomes;
    }

    QTemporaryDir dir;
    QByteArray content = SrvTest::TestService::pattern(3, 256 * 1024);
};

void TestE2eTlsSessions::initTestCase()
{
    if (!QFileInfo::exists(QStringLiteral(NGINX_PROGRAM)))
        QSKIP("nginx is not installed");
    for (const QString name : {"a", "b"}) {
        const SrvTest::ProgramRun run = SrvTest::runProgram(
            QStringLiteral(OPENSSL_PROGRAM),
            {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
             certificate(name) + ".key", "-out", certificate(name) + ".pem", "-days", "2", "-subj",
             "/CN=session test " + name, "-addext", "subjectAltName=IP:127.0.0.1"});
        QVERIFY2(run.exitCode == 0, run.err.constData());
        QCOMPARE(digest(name).size(), 32);
    }
    for (int i = 0; i < kFiles; ++i)
        SrvTest::writeFile(dir.filePath(QStringLiteral("www/processes/%1-%2/files/f%3").arg(kProcessId, kProcessName).arg(i)),
                           content);
}

void TestE2eTlsSessions::laterConnectionsResumeAndKeepThePin_data()
{
    QTest::addColumn<QByteArray>("protocol");
    QTest::newRow("TLS 1.2") << QByteArray("TLSv1.2");
    QTest::newRow("TLS 1.3") << QByteArray("TLSv1.3");
}

// One download, then several at once: a connection opened for them resumes the first
// one's session. Once the service's key has changed, a later connection is refused by the
// pin in the same words as a first one, although the client holds a session for the address.
void TestE2eTlsSessions::laterConnectionsResumeAndKeepThePin()
{
    QFETCH(QByteArray, protocol);
    QTemporaryDir local;
    quint16 port = 0;
    {
        auto nginx = start("a", protocol);
        QVERIFY2(nginx->started(), qPrintable(nginx->failure()));
        port = nginx->port();
        auto files = client(port, {"a"}, local.path());
        const std::vector<SrvTest::Outcome> first = download(*files, {"f0"});
        QVERIFY2(first[0].successes == 1, describe(first[0]));
        // Downloads at once take further connections, unless each ends before the next starts.
        // A TLS 1.3 session resumes once (the service forgets it then), so of connections
        // opened together one resumes it and the others make a full handshake.
        QSet<QByteArray> later;
        QSet<QByteArray> resumed;
        int count = 1;
        for (int burst = 0; burst < 5 && resumed.isEmpty(); ++burst) {
            const std::vector<SrvTest::Outcome> more = download(*files, {"f1", "f2", "f3", "f4"});
            for (const SrvTest::Outcome& outcome : more)
                QVERIFY2(outcome.successes == 1, describe(outcome));
            count += 4;
            const QList<LoggedRequest> logged = nginx->requests(count);
            QCOMPARE(logged.size(), count);
            QCOMPARE(logged[0].file, QByteArray("f0"));
            QVERIFY(!logged[0].resumed);
            for (const LoggedRequest& request : logged.mid(1)) {
                if (request.connection == logged[0].connection)
                    continue;
                later.insert(request.connection);
                if (request.resumed)
                    resumed.insert(request.connection);
            }
        }
        QVERIFY2(!later.isEmpty(), "the downloads at once took no connection of their own");
        QVERIFY2(!resumed.isEmpty(), "no later connection resumed the session");
        QCOMPARE(SrvTest::readFile(local.filePath("f4")), content);

        // The same address, another key: the client's session is of no use there.
        nginx.reset();
        nginx = start("b", protocol, port);
        QVERIFY2(nginx->started(), qPrintable(nginx->failure()));
        const std::vector<SrvTest::Outcome> refused = download(*files, {"f5"});
        QVERIFY2(refused[0].errors == 1 && refused[0].error->error() == QNetworkReply::SslHandshakeFailedError,
                 describe(refused[0]));
        QCOMPARE(refused[0].error->description(),
                 "server certificate refused: public key " + pinText(digest("b")) + " is not a pinned one");
        QVERIFY(!QFileInfo::exists(local.filePath("f5")));
    }
}

void TestE2eTlsSessions::clientsNeverShareASession_data()
{
    QTest::addColumn<QStringList>("pins"); ///< of the second client; the first pins "a"
    QTest::addColumn<bool>("accepted");
    QTest::newRow("the same pin") << QStringList{"a"} << true;
    QTest::newRow("another set of pins") << QStringList{"b", "a"} << true;
    QTest::newRow("a wrong pin") << QStringList{"b"} << false;
}

// A second client of the same service makes a full handshake of its own, whatever its
// pins, while the first client's connections hold a session; a wrong pin is refused.
void TestE2eTlsSessions::clientsNeverShareASession()
{
    QFETCH(QStringList, pins);
    QFETCH(bool, accepted);
    auto nginx = start("a", "TLSv1.2 TLSv1.3");
    QVERIFY2(nginx->started(), qPrintable(nginx->failure()));
    QTemporaryDir local;
    auto first = client(nginx->port(), {"a"}, local.filePath("first"));
    QVERIFY2(download(*first, {"f0"})[0].successes == 1, "the first client's download failed");
    QVERIFY2(download(*first, {"f1", "f2"})[1].successes == 1, "the first client's downloads failed");
    const int before = nginx->requests(3).size();

    auto second = client(nginx->port(), pins, local.filePath("second"));
    const std::vector<SrvTest::Outcome> outcome = download(*second, {"f3"});
    if (!accepted) {
        QVERIFY2(outcome[0].errors == 1 && outcome[0].error->error() == QNetworkReply::SslHandshakeFailedError,
                 describe(outcome[0]));
        QCOMPARE(outcome[0].error->description(),
                 "server certificate refused: public key " + pinText(digest("a")) + " is not a pinned one");
        QCOMPARE(nginx->requests(before).size(), before);
        return;
    }
    QVERIFY2(outcome[0].successes == 1, describe(outcome[0]));
    const QList<LoggedRequest> logged = nginx->requests(before + 1);
    QCOMPARE(logged.size(), before + 1);
    QCOMPARE(logged.last().file, QByteArray("f3"));
    QVERIFY2(!logged.last().resumed, "the second client resumed the first one's session");
    for (const LoggedRequest& request : logged.mid(0, before))
        QVERIFY(request.connection != logged.last().connection);
}

QTEST_GUILESS_MAIN(TestE2eTlsSessions)
#include "tst_e2e_tlssessions.moc"

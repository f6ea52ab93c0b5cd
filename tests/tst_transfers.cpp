// The transfer thread against real peers on 127.0.0.1: uploads and downloads through a
// proxy, uploads stopped while their body is going out, downloads stopped while the disk
// is behind, answers that come before the body is sent, answers that do not come after it,
// and the requests that must reach the service once.

#include "support/FileTestHelpers.h"
#include "support/LocalFiles.h"
#include "support/ProxyService.h"
#include "support/RawService.h"
#include "support/TestService.h"

#include <client/ClientError.h>
#include <client/ClientV2.h>
#include <client/FileFetch.h>
#include <client/FileTransferClient.h>
#include <client/GeneralClient.h>
#include <client/ProcessControlClient.h>
#include <client/RemoteProcessConfiguration.h>
#include <client/RetryPolicy.h>

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkProxy>
#include <QtNetwork/QNetworkReply>
#include <QtTest/QtTest>

#include <atomic>
#include <functional>
#include <memory>

using Srv::Cli::BaseAddress;
using Srv::Cli::ClientBase;
using Srv::Cli::ClientError;
using Srv::Cli::ClientV2;
using Srv::Cli::FileTransferClient;
using Srv::Cli::GeneralClient;
using Srv::Cli::ProcessControlClient;
using Srv::Cli::RemoteProcessConfiguration;
using Srv::Cli::RetryPolicy;
using SrvTest::Outcome;
using SrvTest::RawConnection;
using SrvTest::RawService;

namespace {

// A file client whose manager goes through a proxy of the test's (the application-wide
// proxy is never used for loopback addresses).
class ProxiedFiles : public FileTransferClient
{
public:
    using FileTransferClient::FileTransferClient;
    void useProxy(const QNetworkProxy& proxy) { manager().setProxy(proxy); }
};

RetryPolicy repeating()
{
    RetryPolicy policy;
    policy.setAttempts(4);
    policy.setFirstPause(50);
    policy.setJitter(0);
    return policy;
}

BaseAddress rawAddress(const RawService& service)
{
    return BaseAddress(QStringLiteral("127.0.0.1"), service.port(), QString(), false);
}

// A file of \a size bytes that takes no time to write.
void makeSparseFile(const QString& path, qint64 size)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QVERIFY(file.resize(size));
}

// Slows every step of the disk threads while it exists, so that a download's body waits
// for the disk.
class SlowDisk
{
public:
    explicit SlowDisk(int ms) { qputenv("SRVCLIENT_DISK_STEP_DELAY_MS", QByteArray::number(ms)); }
    ~SlowDisk() { qunsetenv("SRVCLIENT_DISK_STEP_DELAY_MS"); }
    SlowDisk(const SlowDisk&) = delete;
    SlowDisk& operator=(const SlowDisk&) = delete;
};

SrvTest::Reply generatedBody(long long size)
{
    SrvTest::Reply reply = SrvTest::Reply::text(std::string());
    reply.contentType = "application/octet-stream";
    reply.generatedSize = size;
    return reply;
}

enum class Stop { Handle, CancelAll, Destroy };
enum class Close { WithoutAnswer, MidStatusLine, AfterAnswer };
using ControlCall = std::function<void(const BaseAddress&)>;

} // namespace

Q_DECLARE_METATYPE(Stop)
Q_DECLARE_METATYPE(Close)
Q_DECLARE_METATYPE(ControlCall)

class TransfersTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();

    void uploadThroughAProxy_data();
    void uploadThroughAProxy();
    void uploadStoppedMidBodyEndsOnce_data();
    void uploadStoppedMidBodyEndsOnce();
    void downloadThroughAProxy_data();
    void downloadThroughAProxy();
    void downloadStoppedWhileTheDiskIsBehindEndsOnce_data();
    void downloadStoppedWhileTheDiskIsBehindEndsOnce();
    void downloadHeldBackByASlowDiskCompletes();
    void downloadsOfAClientShareItsConnectionAlone();
    void earlyRefusalOfALargeUploadReachesTheCaller_data();
    void earlyRefusalOfALargeUploadReachesTheCaller();
    void slowAnswerToAWholeUploadIsNotRepeated();
    void requestsThatChangeTheServiceGoOutOnce_data();
    void requestsThatChangeTheServiceGoOutOnce();

private:
    std::unique_ptr<QTemporaryDir> temp;
    QString localDir;
};

void TransfersTest::init()
{
    temp = std::make_unique<QTemporaryDir>();
    localDir = temp->path() + QLatin1Char('/');
}

void TransfersTest::uploadThroughAProxy_data()
{
    QTest::addColumn<QByteArray>("credentials");
    QTest::newRow("open proxy") << QByteArray();
    QTest::newRow("proxy that asks for credentials") << QByteArray("proxyuser:secret");
}

// The body arrives whole and the proxy carried the request; the proxy's credentials are
// the ones of the client's proxy.
void TransfersTest::uploadThroughAProxy()
{
    QFETCH(QByteArray, credentials);
    SrvTest::TestService service;
    service.setDefaultReply(SrvTest::Reply::text("stored", 201));
    SrvTest::ProxyService proxy(credentials);
    const QByteArray content = SrvTest::TestService::pattern(5, 3 << 20);
    SrvTest::writeFile(localDir + "in.bin", content);

    ProxiedFiles client(service.address(), QStringLiteral("p1"), QStringLiteral("run"), localDir, QStringLiteral("u"),
                        QStringLiteral("pw"));
    const QList<QByteArray> userAndPassword = credentials.split(':');
    client.useProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), proxy.port(),
                                  QString::fromUtf8(userAndPassword.value(0)), QString::fromUtf8(userAndPassword.value(1))));
    Outcome outcome;
    client.uploadFile(QStringLiteral("in.bin"), outcome.onSuccess(), outcome.onError(), outcome.onProgress());
    QVERIFY(outcome.wait());
    QVERIFY2(outcome.successes == 1, outcome.error ? qPrintable(outcome.error->description()) : "");
    QCOMPARE(outcome.bodyInCallback, QByteArray("stored"));
    QCOMPARE(proxy.refused(), 0);
    const std::vector<std::string> lines = proxy.requestLines();
    QCOMPARE(lines.size(), size_t(1));
    QCOMPARE(QByteArray::fromStdString(lines[0]),
             "PUT http://127.0.0.1:" + QByteArray::number(service.address().port) + "/processes/p1-run/files/in.bin HTTP/1.1");
    const SrvTest::Request request = service.lastRequest();
    QCOMPARE(request.parts.size(), size_t(1));
    QVERIFY(QByteArray::fromStdString(request.parts[0].content) == content);
    QVERIFY(outcome.progress.last().first >= content.size());
}

void TransfersTest::uploadStoppedMidBodyEndsOnce_data()
{
    QTest::addColumn<Stop>("stop");
    QTest::newRow("its handle") << Stop::Handle;
    QTest::newRow("cancelAllRequests()") << Stop::CancelAll;
    QTest::newRow("the client destroyed") << Stop::Destroy;
}

// Stopped while the transfer thread sends its body, an upload ends in one cancellation
// before the stopping call returns, reports nothing afterwards, and its connection goes.
void TransfersTest::uploadStoppedMidBodyEndsOnce()
{
    QFETCH(Stop, stop);
    auto closed = std::make_shared<std::atomic<bool>>(false);
    RawService service([closed](RawConnection& c) {
        // A slow reader: the body stays on its way for seconds.
        while (c.readSome(256 * 1024) >= 256 * 1024 && c.pause(20)) {
        }
        *closed = true;
    });
    makeSparseFile(localDir + "big.bin", qint64(64) << 20);

    Outcome outcome;
    auto client = std::make_unique<FileTransferClient>(rawAddress(service), QStringLiteral("p1"), QStringLiteral("run"),
                                                       localDir, QString(), QString());
    client->setRetryPolicy(repeating());
    const Srv::Cli::RequestHandle handle =
        client->uploadFile(QStringLiteral("big.bin"), outcome.onSuccess(), outcome.onError(), outcome.onProgress());
    QVERIFY(SrvTest::spinUntil([&] { return !outcome.progress.isEmpty() && outcome.progress.last().first > (1 << 20); }));
    QCOMPARE(outcome.calls(), 0);
    switch (stop) {
    case Stop::Handle:
        handle.abort();
        break;
    case Stop::CancelAll:
        client->cancelAllRequests();
        break;
    case Stop::Destroy:
        client.reset();
        break;
    }
    QCOMPARE(outcome.errors, 1);
    QCOMPARE(outcome.successes, 0);
    QCOMPARE(outcome.error->error(), (unsigned short)QNetworkReply::OperationCanceledError);
    QVERIFY(!handle.isActive());
    QVERIFY2(SrvTest::spinUntil([&] { return closed->load(); }, 5000), "the connection stayed open");
    SrvTest::spinFor(100);
    QCOMPARE(outcome.calls(), 1);
    QCOMPARE(outcome.progressAfterOutcome, 0);
    QCOMPARE(service.connections(), 1);
    // The local file is the caller's again.
    QVERIFY(QFile::remove(localDir + "big.bin"));
}

void TransfersTest::downloadThroughAProxy_data()
{
    QTest::addColumn<QByteArray>("credentials");
    QTest::addColumn<qint64>("fromByte");
    QTest::newRow("open proxy, whole file") << QByteArray() << qint64(-1);
    QTest::newRow("proxy that asks for credentials, whole file") << QByteArray("proxyuser:secret") << qint64(-1);
    QTest::newRow("open proxy, from an offset") << QByteArray() << qint64(1000);
}

// A download to a file goes through the client's proxy with the proxy's credentials and
// arrives whole.
void TransfersTest::downloadThroughAProxy()
{
    QFETCH(QByteArray, credentials);
    QFETCH(qint64, fromByte);
    SrvTest::TestService service;
    const long long size = 3 << 20;
    service.setDefaultReply(generatedBody(size));
    SrvTest::ProxyService proxy(credentials);

    ProxiedFiles client(service.address(), QStringLiteral("p1"), QStringLiteral("run"), localDir, QStringLiteral("u"),
                        QStringLiteral("pw"));
    const QList<QByteArray> userAndPassword = credentials.split(':');
    client.useProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), proxy.port(),
                                  QString::fromUtf8(userAndPassword.value(0)), QString::fromUtf8(userAndPassword.value(1))));
    Outcome outcome;
    if (fromByte < 0)
        client.downloadFile(QStringLiteral("out.bin"), outcome.onSuccess(), outcome.onError(), outcome.onProgress());
    else
        client.downloadPartialFile(QStringLiteral("out.bin"), fromByte, outcome.onSuccess(), outcome.onError(),
                                   outcome.onProgress());
    QVERIFY(outcome.wait());
    QVERIFY2(outcome.successes == 1, outcome.error ? qPrintable(outcome.error->description()) : "");
    QVERIFY(SrvTest::readFile(localDir + "out.bin") == SrvTest::TestService::pattern(0, size));
    QCOMPARE(proxy.refused(), 0);
    const std::vector<std::string> lines = proxy.requestLines();
    QCOMPARE(lines.size(), size_t(1));
    const QByteArray query = fromByte < 0 ? QByteArray() : "?fromByte=" + QByteArray::number(fromByte);
    QCOMPARE(QByteArray::fromStdString(lines[0]), "GET http://127.0.0.1:" + QByteArray::number(service.address().port)
                                                      + "/processes/p1-run/files/out.bin" + query + " HTTP/1.1");
    const SrvTest::Request request = service.lastRequest();
    QCOMPARE(QByteArray::fromStdString(request.header("Accept-Encoding")), QByteArray("identity"));
    QVERIFY(outcome.progressIsMonotonic());
    QCOMPARE(outcome.progress.last(), qMakePair(qint64(size), qint64(size)));
}

void TransfersTest::downloadStoppedWhileTheDiskIsBehindEndsOnce_data()
{
    QTest::addColumn<Stop>("stop");
    QTest::addColumn<qint64>("received");
    // With the first piece, it waits on the disk strand; well beyond what the disk strand
    // and the reply may hold, the transfer itself waits for room.
    for (const auto& when : {std::make_pair("a piece queued on the disk", qint64(1)),
                             std::make_pair("the transfer paused", qint64(6) << 20)}) {
        QTest::addRow("%s, its handle", when.first) << Stop::Handle << when.second;
        QTest::addRow("%s, cancelAllRequests()", when.first) << Stop::CancelAll << when.second;
        QTest::addRow("%s, the client destroyed", when.first) << Stop::Destroy << when.second;
    }
}

// Stopped while its body waits for a slow disk, a download ends in one cancellation,
// reports nothing afterwards and leaves nothing on disk.
void TransfersTest::downloadStoppedWhileTheDiskIsBehindEndsOnce()
{
    QFETCH(Stop, stop);
    QFETCH(qint64, received);
    SrvTest::TestService service;
    service.setDefaultReply(generatedBody(256ll << 20));
    const SlowDisk slow(40);

    Outcome outcome;
    auto client = std::make_unique<FileTransferClient>(service.address(), QStringLiteral("p1"), QStringLiteral("run"),
                                                       localDir + "area/", QString(), QString());
    const Srv::Cli::RequestHandle handle =
        client->downloadFile(QStringLiteral("big.bin"), outcome.onSuccess(), outcome.onError(), outcome.onProgress());
    QVERIFY(SrvTest::spinUntil([&] { return !outcome.progress.isEmpty() && outcome.progress.last().first >= received; }));
    QCOMPARE(outcome.calls(), 0);
    switch (stop) {
    case Stop::Handle:
        handle.abort();
        break;
    case Stop::CancelAll:
        client->cancelAllRequests();
        break;
    case Stop::Destroy:
        client.reset();
        break;
    }
    // A destroyed client's callable runs before it is gone; otherwise it runs once the disk
    // strand has removed what the download made.
    if (stop == Stop::Destroy)
        QCOMPARE(outcome.calls(), 1);
    QVERIFY(outcome.wait(5000));
    QCOMPARE(outcome.errors, 1);
    QCOMPARE(outcome.error->error(), (unsigned short)QNetworkReply::OperationCanceledError);
    QVERIFY(!handle.isActive());
    // The disk strand removes the temporary and the directories made for it.
    QVERIFY2(SrvTest::spinUntil([&] { return !QFileInfo::exists(localDir + "area"); }, 5000),
             qPrintable(SrvTest::entriesUnder(localDir).join(QLatin1Char(','))));
    SrvTest::spinFor(100);
    QCOMPARE(outcome.calls(), 1);
    QCOMPARE(outcome.progressAfterOutcome, 0);
}

// A disk slower than the network holds the transfer back again and again; the file still
// arrives byte for byte.
void TransfersTest::downloadHeldBackByASlowDiskCompletes()
{
    SrvTest::TestService service;
    const long long size = 12 << 20;
    service.setDefaultReply(generatedBody(size));
    const SlowDisk slow(5);

    FileTransferClient client(service.address(), QStringLiteral("p1"), QStringLiteral("run"), localDir, QString(),
                              QString());
    Outcome outcome;
    client.downloadFile(QStringLiteral("big.bin"), outcome.onSuccess(), outcome.onError(), outcome.onProgress());
    QVERIFY(outcome.wait(15000));
    QVERIFY2(outcome.successes == 1, outcome.error ? qPrintable(outcome.error->description()) : "");
    QVERIFY(SrvTest::readFile(localDir + "big.bin") == SrvTest::TestService::pattern(0, size));
    QVERIFY(outcome.progressIsMonotonic());
    QCOMPARE(outcome.progress.last(), qMakePair(qint64(size), qint64(size)));
    QCOMPARE(service.requestCount(), size_t(1));
}

// A client's sequential downloads go over one connection, which no other client uses and
// which closes when the client goes or its proxy settings change.
void TransfersTest::downloadsOfAClientShareItsConnectionAlone()
{
    auto closed = std::make_shared<std::atomic<int>>(0);
    RawService service([closed](RawConnection& c) {
        do {
            if (!c.send("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 5\r\n\r\nhello"))
                break;
        } while (c.readHead());
        ++*closed;
    });
    auto first = std::make_unique<FileTransferClient>(rawAddress(service), QStringLiteral("p1"), QStringLiteral("run"),
                                                      localDir, QString(), QString());
    auto second = std::make_unique<FileTransferClient>(rawAddress(service), QStringLiteral("p1"), QStringLiteral("run"),
                                                       localDir, QString(), QString());
    const auto download = [&](FileTransferClient& client, const QString& name) {
        Outcome outcome;
        client.downloadFile(name, outcome.onSuccess(), outcome.onError(), outcome.onProgress());
        QVERIFY(outcome.wait(10000));
        QVERIFY2(outcome.successes == 1, outcome.error ? qPrintable(outcome.error->description()) : "");
        QCOMPARE(SrvTest::readFile(localDir + name), QByteArray("hello"));
    };
    download(*first, QStringLiteral("a.bin"));
    download(*first, QStringLiteral("b.bin"));
    // The streaming fetch of the client's file area (a follower's pieces) takes it too.
    for (int i = 0; i < 2; ++i) {
        std::unique_ptr<Srv::Cli::FileFetch> fetch(first->fileArea().fetch(QStringLiteral("g.bin"), 0));
        QByteArray bytes;
        QObject::connect(fetch.get(), &Srv::Cli::FileFetch::dataArrived, [&bytes](const QByteArray& piece) { bytes += piece; });
        QVERIFY(fetch->waitForFinished(QDeadlineTimer(10000)));
        QCOMPARE(bytes, QByteArray("hello"));
    }
    QCOMPARE(service.connections(), 1);
    download(*second, QStringLiteral("c.bin"));
    download(*second, QStringLiteral("d.bin"));
    QCOMPARE(service.connections(), 2);
    QCOMPARE(closed->load(), 0);

    first.reset();
    QVERIFY2(SrvTest::spinUntil([&] { return closed->load() == 1; }, 5000), "the connection stayed open");
    SrvTest::spinFor(100);
    QCOMPARE(closed->load(), 1); // the other client's is still open
    download(*second, QStringLiteral("e.bin"));
    QCOMPARE(service.connections(), 2);
    // New proxy settings: the connections opened under the old ones go.
    second->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    QVERIFY2(SrvTest::spinUntil([&] { return closed->load() == 2; }, 5000), "the connection stayed open");
    download(*second, QStringLiteral("f.bin"));
    QCOMPARE(service.connections(), 3);
    second.reset();
    QVERIFY2(SrvTest::spinUntil([&] { return closed->load() == 3; }, 5000), "the connection stayed open");
}

void TransfersTest::earlyRefusalOfALargeUploadReachesTheCaller_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("reason");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("code");
    QTest::newRow("401 wrong password") << 401 << QByteArray("Unauthorized") << QByteArray("authentication required")
                                        << int(QNetworkReply::AuthenticationRequiredError);
    QTest::newRow("413 body too large") << 413 << QByteArray("Payload Too Large")
                                        << QByteArray("the body exceeds maxBodyBytes")
                                        << int(QNetworkReply::UnknownContentError);
}

// A service that refuses from the request head and keeps reading what still comes: the
// refusal reaches the error callable with its status and body, the rest of the body is
// not sent, and nothing is sent again.
void TransfersTest::earlyRefusalOfALargeUploadReachesTheCaller()
{
    QFETCH(int, status);
    QFETCH(QByteArray, reason);
    QFETCH(QByteArray, body);
    QFETCH(int, code);
    constexpr qint64 kSize = qint64(384) << 20;
    auto drained = std::make_shared<std::atomic<long long>>(0);
    const QByteArray answer = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason
        + "\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: " + QByteArray::number(body.size())
        + "\r\n\r\n" + body;
    RawService service([answer, drained](RawConnection& c) {
        c.send(answer);
        *drained = c.readSome(kSize);
    });
    makeSparseFile(localDir + "huge.bin", kSize);

    FileTransferClient client(rawAddress(service), QStringLiteral("p1"), QStringLiteral("run"), localDir, QString(),
                              QString());
    client.setRetryPolicy(repeating());
    Outcome outcome;
    client.uploadFile(QStringLiteral("huge.bin"), outcome.onSuccess(), outcome.onError());
    QVERIFY(outcome.wait(30000));
    QCOMPARE(outcome.successes, 0);
    QCOMPARE(outcome.errors, 1);
    QCOMPARE(int(outcome.error->error()), code);
    QCOMPARE(outcome.error->message(), QString::number(status));
    QCOMPARE(outcome.error->description(), QString::fromUtf8(body));
    SrvTest::spinFor(300);
    QCOMPARE(service.connections(), 1);
    QVERIFY2(drained->load() < kSize, qPrintable(QString::number(drained->load())));
}

// The whole body went out and the answer does not come: the upload fails once with the
// answer's own limit, says the service may have stored the file, and is not sent again.
void TransfersTest::slowAnswerToAWholeUploadIsNotRepeated()
{
    RawService service([](RawConnection& c) {
        c.readBody();
        c.hang();
    });
    SrvTest::writeFile(localDir + "in.bin", SrvTest::TestService::pattern(1, 1 << 20));
    FileTransferClient client(rawAddress(service), QStringLiteral("p1"), QStringLiteral("run"), localDir, QString(),
                              QString());
    client.setRetryPolicy(repeating());
    client.setTimeout(300);
    Outcome outcome;
    QElapsedTimer clock;
    clock.start();
    client.uploadFile(QStringLiteral("in.bin"), outcome.onSuccess(), outcome.onError());
    QVERIFY(outcome.wait());
    // Three transfer timeouts for the answer, not one.
    QVERIFY2(clock.elapsed() >= 800, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(outcome.errors, 1);
    QCOMPARE(outcome.error->error(), (unsigned short)QNetworkReply::TimeoutError);
    QVERIFY2(outcome.error->description().contains("the service may have stored it"),
             qPrintable(outcome.error->description()));
    SrvTest::spinFor(300);
    QCOMPARE(service.connections(), 1);
}

void TransfersTest::requestsThatChangeTheServiceGoOutOnce_data()
{
    QTest::addColumn<Close>("close");
    QTest::addColumn<ControlCall>("call");
    const RemoteProcessConfiguration vorn(RemoteProcessConfiguration::Vorn, QString(), QString(), QString());
    const QList<QPair<const char*, ControlCall>> calls = {
        {"createProcess",
         [vorn](const BaseAddress& a) { GeneralClient(a, QString(), QString()).createProcess(QStringLiteral("j"), vorn); }},
        {"removeProcess", [](const BaseAddress& a) { GeneralClient(a, QString(), QString()).removeProcess("p1"); }},
        {"startJob",
         [](const BaseAddress& a) { ProcessControlClient(a, "p1", "j", QString(), QString()).startJob(); }},
        {"stopJob",
         [](const BaseAddress& a) { ProcessControlClient(a, "p1", "j", QString(), QString()).stopJob(false); }},
        {"initProcess", [vorn](const BaseAddress& a) { ClientV2(a, QString()).initProcess(QStringLiteral("j"), vorn); }},
    };
    const QList<QPair<const char*, Close>> closes = {
        {"closes without an answer", Close::WithoutAnswer},
        {"closes in the status line", Close::MidStatusLine},
        {"answers, then closes", Close::AfterAnswer},
    };
    for (const auto& call : calls) {
        for (const auto& close : closes)
            QTest::addRow("%s, %s", call.first, close.first) << close.second << call.second;
    }
}

// A service that closes each connection once it has read a request: every request that
// changes something arrives once. An answer that came is the outcome; without one, the
// error says that the service may have carried the request out.
void TransfersTest::requestsThatChangeTheServiceGoOutOnce()
{
    QFETCH(Close, close);
    QFETCH(ControlCall, call);
    auto requests = std::make_shared<std::atomic<int>>(0);
    RawService service([close, requests](RawConnection& c) {
        c.readBody();
        ++*requests;
        if (close == Close::MidStatusLine)
            c.send("HTTP/1.1 2");
        else if (close == Close::AfterAnswer)
            c.send("HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"id\":\"p1\"}");
    });
    const BaseAddress address = rawAddress(service);
    const int calls = close == Close::AfterAnswer ? 2 : 1;
    for (int i = 0; i < calls; ++i) {
        std::optional<ClientError> error;
        try {
            call(address);
        } catch (const ClientError& e) {
            error = e;
        }
        if (close == Close::AfterAnswer) {
            QVERIFY2(!error, error ? qPrintable(error->message() + ' ' + error->description()) : "");
        } else {
            QVERIFY(error);
            QCOMPARE(error->message(), QString());
            QVERIFY2(error->description().contains("the service may have carried out the request"),
                     qPrintable(error->description()));
        }
    }
    SrvTest::spinFor(200);
    QCOMPARE(requests->load(), calls);
    QCOMPARE(service.connections(), calls);
}

QTEST_GUILESS_MAIN(TransfersTest)
#include "tst_transfers.moc"

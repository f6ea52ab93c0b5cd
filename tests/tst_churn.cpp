// Load and cancellation churn: 200 concurrent asynchronous downloads and uploads through
// several file clients of both layouts, with cancelAllRequests() and client destruction
// at random moments. Every request ends in exactly one callable, completed transfers are
// byte-identical, cancelled downloads leave the old local file and nothing temporary.

#include "support/FileLoad.h"
#include "support/TestService.h"

#include <client/ClientV2.h>
#include <client/FileTransferClient.h>

#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

using Srv::Cli::ClientV2;
using Srv::Cli::FileTransferClient;
using SrvTest::LoadRequest;
using SrvTest::TestService;

namespace {

// Download names end in "-<size>.bin": the service sends that many pattern bytes, from
// the offset given by "fromByte".
SrvTest::Reply serveFiles(const SrvTest::Request& request)
{
    const size_t files = request.path.find("/files/");
    if (files == std::string::npos)
        return SrvTest::Reply::withStatus(404, "not a file");
    if (request.method == "PUT") {
        SrvTest::Reply reply = SrvTest::Reply::json("{}");
        // Keeps some uploads in flight long enough to be cancelled.
        reply.delayMs = int(request.body.size() % 7) * 10 + int(request.parts.size()) * 20;
        return reply;
    }
    const std::string name = request.path.substr(files + 7);
    const size_t dash = name.rfind('-');
    const long long size = dash == std::string::npos ? -1 : std::atoll(name.c_str() + dash + 1);
    if (request.method != "GET" || size < 0)
        return SrvTest::Reply::withStatus(404, "no such file");
    const long long from = std::atoll(request.queryItem("fromByte").c_str());
    SrvTest::Reply reply;
    reply.contentType = "application/octet-stream";
    reply.generatedOffset = from;
    reply.generatedSize = size - from;
    reply.chunkSize = 32 * 1024;
    reply.chunkDelayMs = 3;
    return reply;
}

} // namespace

class ChurnTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void everyRequestEndsOnceAndLeavesFilesWhole();
};

void ChurnTest::everyRequestEndsOnceAndLeavesFilesWhole()
{
    QRandomGenerator random(SrvTest::churnSeed());
    TestService service;
    service.setHandler(serveFiles);
    QTemporaryDir root;
    QVERIFY(root.isValid());

    SrvTest::FileLoad load;
    load.root = root.path();
    constexpr int kTransferClients = 4;
    constexpr int kSingleClients = 2;
    for (int c = 0; c < kTransferClients + kSingleClients; ++c) {
        const QString localDir = root.filePath(QStringLiteral("c%1/").arg(c));
        if (c < kTransferClients) {
            load.clients.push_back(SrvTest::LoadClient::of(
                std::make_unique<FileTransferClient>(service.address(), QStringLiteral("p%1").arg(c),
                                                     QStringLiteral("run"), localDir, QStringLiteral("u"),
                                                     QStringLiteral("pw")),
                localDir));
        } else {
            load.clients.push_back(SrvTest::LoadClient::of(std::make_unique<ClientV2>(service.address(), localDir), localDir));
        }
    }

    constexpr int kRequests = 200;
    for (int i = 0; i < kRequests; ++i) {
        LoadRequest r;
        r.client = int(random.bounded(quint32(load.clients.size())));
        const qint64 size = 4096 + qint64(random.bounded(384u * 1024));
        switch (random.bounded(5u)) {
        case 0:
        case 1: {
            r.kind = LoadRequest::Download;
            const quint32 where = random.bounded(3u);
            // Over an old file, as a new file, or into directories that do not exist yet.
            r.fileName = where == 2 ? QStringLiteral("new%1/sub/d%1-%2.bin").arg(i).arg(size)
                                    : QStringLiteral("results/d%1-%2.bin").arg(i).arg(size);
            if (where == 0)
                r.before = QByteArray("old content of ") + r.fileName.toUtf8();
            r.expected = TestService::pattern(0, size);
            break;
        }
        case 2: {
            r.kind = LoadRequest::DownloadPartial;
            r.fileName = QStringLiteral("partial/p%1-%2.bin").arg(i).arg(size);
            r.fromByte = qint64(random.bounded(quint32(size)));
            if (r.fromByte > 0)
                r.before = TestService::pattern(0, r.fromByte);
            r.expected = TestService::pattern(0, size);
            break;
        }
        default:
            r.kind = LoadRequest::Upload;
            r.fileName = QStringLiteral("up/u%1.dat").arg(i);
            r.before = TestService::pattern(i * 1000, 1 + qint64(random.bounded(256u * 1024)));
            break;
        }
        load.requests.push_back(r);
    }
    load.prepareLocalFiles();

    // One client of each layout is never destroyed, so both always see completions.
    load.start(random, 400, 4, 2, {0, kTransferClients});
    QVERIFY2(load.waitForAll(60000), "some request had no callable");
    load.verifyLocalSide();

    // What the service received for every completed upload is the local file.
    const std::vector<SrvTest::Request> received = service.requests();
    for (const LoadRequest& r : load.requests) {
        if (r.kind != LoadRequest::Upload || !r.successes)
            continue;
        const std::string partName = QFileInfo(r.fileName).fileName().toStdString();
        bool found = false;
        for (const SrvTest::Request& request : received) {
            if (request.method == "PUT" && request.parts.size() == 1 && request.parts[0].name == partName) {
                found = request.parts[0].content == r.before->toStdString();
                break;
            }
        }
        QVERIFY2(found, qPrintable(r.fileName + QStringLiteral(" did not arrive whole")));
    }
    qInfo("%d requests: %d completed, %d cancelled", kRequests, load.count(true), load.count(false));
}

QTEST_GUILESS_MAIN(ChurnTest)
#include "tst_churn.moc"

// The churn load against the reference service: 50 concurrent clients of both layouts
// upload, download and append, with cancellation and destruction at random moments.
// Every request is answered, and afterwards every file area holds only whole files.

#include "support/FileLoad.h"
#include "support/SrvdInstance.h"
#include "support/TestService.h"

#include <client/ClientV2.h>
#include <client/FileTransferClient.h>
#include <client/GeneralClient.h>

#include <QtCore/QDirIterator>
#include <QtCore/QHash>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

using Srv::Cli::ClientV2;
using Srv::Cli::FileTransferClient;
using Srv::Cli::RemoteProcessConfiguration;
using SrvTest::LoadRequest;
using SrvTest::TestService;

namespace {

constexpr int kProcesses = 9;
constexpr int kClientsPerProcess = 5;
constexpr int kSingleClients = 5;
// 9 * 5 + 5 makes 50 clients. Numbers 0 to 44 belong to the processes and 45 to 49 to the single
// process.
constexpr int kClients = kProcesses * kClientsPerProcess + kSingleClients;
constexpr int kChurnPerClient = 4;

// The content depends on the two numbers alone, so it can be made again wherever it is needed.
// Sizes run from 8 KiB to 127 KiB: client 1 with seed 2 gives (37 + 202) % 120 = 119, so 8192 +
// 119 * 1024 = 130048 bytes. It is never empty, which the random start of a partial download
// relies on.
QByteArray seedContent(int client, int seed)
{
    return TestService::pattern(client * 7919 + seed * 131, 8192 + ((client * 37 + seed * 101) % 120) * 1024);
}

// The leading "c" and the ending ".dat" are how the final scan tells the test's files from others
// in the data directory.
QString seedName(int client, int seed)
{
    return QStringLiteral("c%1_s%2.dat").arg(client).arg(seed);
}

} // namespace

class SrvdLoadTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void fiftyClientsLeaveEveryFileAreaWhole();

private:
    void addClients(SrvTest::FileLoad& load, quint16 port, const QStringList& processIds, const QString& root);
};

// Seeding and churn both build their clients here, so a client number means the same file area in
// both. c / kClientsPerProcess picks the process: client 44 gets index 8, the last one. Each
// client has a local directory of its own, with a trailing "/".
void SrvdLoadTest::addClients(SrvTest::FileLoad& load, quint16 port, const QStringList& processIds,
                              const QString& root)
{
    const Srv::Cli::BaseAddress open(QStringLiteral("127.0.0.1"), port, QString(), false);
    const Srv::Cli::BaseAddress single(QStringLiteral("127.0.0.1"), port, QStringLiteral("single/"), false);
    for (int c = 0; c < kClients; ++c) {
        const QString localDir = root + QStringLiteral("/c%1/").arg(c);
        if (c < kProcesses * kClientsPerProcess) {
            auto client = std::make_unique<FileTransferClient>(open, processIds.at(c / kClientsPerProcess),
                                                               QStringLiteral("load"), localDir, QString(), QString());
            load.clients.push_back(SrvTest::LoadClient::of(std::move(client), localDir));
        } else {
            load.clients.push_back(SrvTest::LoadClient::of(std::make_unique<ClientV2>(single, localDir), localDir));
        }
        // Set on the stored client after either branch, so both layouts get the same timeout.
        load.clients.back().client->setTimeout(20000);
    }
}

// Works in stages whose order matters: create the file areas, plan the churn, upload what its
// downloads will fetch, run the churn, then compare the areas with what they must hold. The
// seeding has to be complete before the churn starts, or a download could fail for want of its
// file.
void SrvdLoadTest::fiftyClientsLeaveEveryFileAreaWhole()
{
    SrvdInstance srvd(QJsonObject{{"basePath", ""}, {"singleBasePath", "single/"}, {"threads", 400}});
    QVERIFY(srvd.started());
    // One generator serves the plan and both loads, so adding or removing a draw changes the
    // random choices after it.
    QRandomGenerator random(SrvTest::churnSeed());
    QTemporaryDir scratch;
    QVERIFY(scratch.isValid());

    // The process areas, and the single process.
    const Srv::Cli::BaseAddress open(QStringLiteral("127.0.0.1"), srvd.port(), QString(), false);
    const RemoteProcessConfiguration config(RemoteProcessConfiguration::Vorn, QString(), QString(), QString());
    QStringList processIds;
    {
        Srv::Cli::GeneralClient general(open, QString(), QString());
        for (int p = 0; p < kProcesses; ++p)
            processIds.append(general.createProcess(QStringLiteral("load"), config));
        ClientV2 single(Srv::Cli::BaseAddress(QStringLiteral("127.0.0.1"), srvd.port(), QStringLiteral("single/"), false),
                        QString());
        single.initProcess(QStringLiteral("load"), config);
    }
    // A null and an empty QString compare equal, so this catches either as an id.
    QVERIFY(!processIds.contains(QString()));
    int seeds = 0;
    int failedUploads = 0;

    // The churn, planned first: downloads (whole, over old files, appending) of files that
    // the seeding puts in place under the same names, and new uploads.
    SrvTest::FileLoad load;
    load.root = scratch.filePath(QStringLiteral("churn"));
    addClients(load, srvd.port(), processIds, load.root);
    // Filled while planning, under the full names with their directories. The names are cut to
    // base names later, for the comparison.
    QHash<QString, QByteArray> remoteContent; ///< file name -> what its area must hold
    QHash<QString, QByteArray> uploadedNow;   ///< uploads of the churn, which may be cancelled
    for (int c = 0; c < kClients; ++c) {
        for (int i = 0; i < kChurnPerClient; ++i) {
            LoadRequest r;
            r.client = c;
            const QByteArray content = seedContent(c, i);
            switch (random.bounded(4u)) {
            case 0:
                r.kind = LoadRequest::Download;
                r.fileName = seedName(c, i);
                // The local file exists beforehand with other content, which the download has to
                // replace completely.
                r.before = QByteArray("old ") + r.fileName.toUtf8();
                r.expected = content;
                break;
            case 1:
                r.kind = LoadRequest::Download;
                // The name has a directory part, for example new2/c7_s2.dat, so the local file
                // belongs in a subdirectory.
                r.fileName = QStringLiteral("new%1/").arg(i) + seedName(c, i);
                r.expected = content;
                break;
            case 2:
                r.kind = LoadRequest::DownloadPartial;
                r.fileName = QStringLiteral("part%1/").arg(i) + seedName(c, i);
                // bounded() leaves out its upper limit, so the start is at most size - 1 and at
                // least one byte remains to fetch.
                r.fromByte = qint64(random.bounded(quint32(content.size())));
                // The local file holds the first fromByte bytes, and the appended rest must
                // complete it to the whole content. From byte 0 there is nothing to keep, and no
                // earlier file is planned.
                if (r.fromByte > 0)
                    r.before = content.left(int(r.fromByte));
                r.expected = content;
                break;
            default:
                r.kind = LoadRequest::Upload;
                // The "_n" keeps new uploads apart from the "_s" of the seeds, so an upload cannot
                // replace a file that a download reads.
                r.fileName = QStringLiteral("c%1_n%2.dat").arg(c).arg(i);
                // The size lies between 1 byte and 512 KiB, so an upload is never empty and an
                // empty remote file cannot pass for a whole one.
                r.before = TestService::pattern(c * 100 + i, 1 + qint64(random.bounded(512u * 1024)));
                uploadedNow.insert(QFileInfo(r.fileName).fileName(), *r.before);
                break;
            }
            if (r.kind != LoadRequest::Upload)
                remoteContent.insert(r.fileName, r.expected);
            load.requests.push_back(r);
        }
    }

    // Every client uploads the files its downloads will fetch, all at once; every upload
    // must succeed.
    std::vector<LoadRequest> pending;
    // Turns each planned download into an upload by the same client under the same name. What the
    // download expects becomes the local file to send, so it lands in the area that the download
    // will read.
    for (const LoadRequest& download : load.requests) {
        if (download.kind == LoadRequest::Upload)
            continue;
        LoadRequest r;
        r.kind = LoadRequest::Upload;
        r.client = download.client;
        r.fileName = download.fileName;
        r.before = download.expected;
        pending.push_back(r);
    }
    for (int round = 0; round < 1 && !pending.empty(); ++round) {
        SrvTest::FileLoad seeding;
        // A local root of its own keeps the files to be sent out of the churn's directories, where
        // they would pass for downloaded ones.
        seeding.root = scratch.filePath(QStringLiteral("seed%1").arg(round));
        addClients(seeding, srvd.port(), processIds, seeding.root);
        seeding.requests = pending;
        seeding.prepareLocalFiles();
        seeding.start(random, 1, 0, 0, {});
        QVERIFY2(seeding.waitForAll(60000), "an upload had no callable");
        seeding.verifyLocalSide(false);
        seeds += int(seeding.requests.size());
        pending.clear();
        // A copy, because a failed request is reset to its unsent state before it goes back into
        // pending. As pending was emptied first, it ends up holding just the failures.
        for (LoadRequest r : seeding.requests) {
            if (r.errors) {
                qWarning("seed upload %s failed: %d %s %s", qPrintable(r.fileName), int(r.error->error()),
                         qPrintable(r.error->message()), qPrintable(r.error->description()));
                ++failedUploads;
                r.successes = r.errors = 0;
                r.error.reset();
                pending.push_back(r);
            }
        }
    }
    QVERIFY2(pending.empty(), "seed uploads failed");

    load.prepareLocalFiles();
    // The braces hold the first and the last client number, 0 and 49, so one client of each layout
    // is named.
    load.start(random, 300, 8, 4, {0, kClients - 1});
    QVERIFY2(load.waitForAll(120000), "some request had no callable");
    // Exactly one callable each, the local files right, and no failure but cancellation.
    load.verifyLocalSide(true);
    for (const LoadRequest& r : load.requests) {
        // Cancellation is part of the load, so it is passed over here and other errors are
        // reported with their texts.
        if (r.errors && r.error->error() != QNetworkReply::OperationCanceledError) {
            qWarning("%s failed: %d %s %s", qPrintable(r.fileName), int(r.error->error()),
                     qPrintable(r.error->message()), qPrintable(r.error->description()));
            ++failedUploads;
        }
    }
    // Names in the areas are unique (the client number is in each), so they are
    // compared by base name.
    QHash<QString, QByteArray> mustHold;
    // new2/c7_s2.dat becomes c7_s2.dat. The scan sees paths inside the service's data directory
    // and has just the last part in common with these names.
    for (auto it = remoteContent.constBegin(); it != remoteContent.constEnd(); ++it)
        mustHold.insert(QFileInfo(it.key()).fileName(), it.value());
    for (const LoadRequest& r : load.requests) {
        // A cancelled upload stays out of this map and remains in uploadedNow alone, which is why
        // its absence is no problem below.
        if (r.kind == LoadRequest::Upload && r.successes)
            mustHold.insert(r.fileName, *r.before);
    }

    // The file areas: every seed and every completed upload whole, a cancelled upload
    // either whole or absent, nothing else. The service may notice an aborted upload a
    // little later, so its temporaries get a moment to go.
    const QString areas = srvd.dataDir();
    QStringList problems;
    const bool settled = SrvTest::spinUntil(
        [&] {
            // Each try starts afresh, so the list reported at the end describes the last scan and
            // not passing states.
            problems.clear();
            QSet<QString> seen;
            // Hidden and System are needed to see files with a leading dot, which are reported as
            // left behind.
            QDirIterator it(areas, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
            while (it.hasNext()) {
                const QString path = it.next();
                const QString name = QFileInfo(path).fileName();
                // Other names are not the test's files. They are skipped unless they begin with a
                // dot.
                if (!name.startsWith(QLatin1Char('c')) || !name.endsWith(QLatin1String(".dat"))) {
                    if (name.startsWith(QLatin1Char('.')))
                        problems.append(QStringLiteral("left behind: ") + path);
                    continue;
                }
                seen.insert(name);
                // Falls back to the planned content for a cancelled upload, which must be whole if
                // it is there. A name in neither map gives an empty array, so an unexpected file
                // with content is reported as well.
                const QByteArray expected = mustHold.value(name, uploadedNow.value(name));
                if (SrvTest::readFile(path) != expected)
                    problems.append(QStringLiteral("not whole: ") + path);
            }
            // The walk above can judge just the files that exist, so this second pass finds the
            // required ones that do not.
            for (auto it = mustHold.constBegin(); it != mustHold.constEnd(); ++it) {
                if (!seen.contains(it.key()))
                    problems.append(QStringLiteral("missing: ") + it.key());
            }
            return problems.isEmpty();
        },
        5000);
    QVERIFY2(settled, qPrintable(problems.join(QLatin1Char('\n'))));
    qInfo("%d clients, %d requests: %d seed uploads, then %d completed and %d ended in errors; %d failed other "
          "than by cancellation",
          kClients, seeds + int(load.requests.size()), seeds, load.count(true), load.count(false), failedUploads);
    // Stopped last, because the scan above gives the service time to clear away aborted uploads
    // while it still runs.
    QCOMPARE(srvd.stop(), 0);
}

QTEST_GUILESS_MAIN(SrvdLoadTest)
#include "tst_srvd_load.moc"

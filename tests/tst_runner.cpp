// The request runner seen from a client: bulk transfers wait in order behind five on the
// wire while control requests pass, one request aborts alone, a download's local side
// runs on the disk threads (slowed here through SRVCLIENT_DISK_STEP_DELAY_MS) and still
// ends once and in order, and a synchronous call ends cleanly when the application quits.

#include "support/FileTestHelpers.h"
#include "support/ServiceAndScratch.h"
#include "support/TestHelpers.h"
#include "support/TestService.h"

#include <client/ClientV2.h>
#include <client/FileTransferClient.h>
#include <client/GeneralClient.h>
#include <client/RequestHandle.h>

#include <QtTest/QtTest>

#include <memory>
#include <vector>

using Srv::Cli::ClientError;
using Srv::Cli::ClientV2;
using Srv::Cli::GeneralClient;
using Srv::Cli::RequestHandle;
using Srv::Cmn::RemoteJobStatus;
using SrvTest::Outcome;
using SrvTest::Reply;
using SrvTest::TestService;

namespace {

// Slows every step of the disk threads while it lives.
class SlowDisk
{
public:
    // The variable belongs to the whole process. Create this object before the client: locals are
    // destroyed in reverse order, so the slowing then outlasts the client and its last disk steps.
    explicit SlowDisk(int ms) { qputenv("SRVCLIENT_DISK_STEP_DELAY_MS", QByteArray::number(ms)); }
    // Removes the variable instead of restoring an earlier value, so two of these objects must not
    // overlap.
    ~SlowDisk() { qunsetenv("SRVCLIENT_DISK_STEP_DELAY_MS"); }
};

Reply generated(long long size)
{
    Reply reply;
    reply.contentType = "application/octet-stream";
    reply.generatedSize = size;
    return reply;
}

// Such a request stays on the wire until the client ends it, which lets a test hold transfer slots
// for as long as it needs.
Reply hanging()
{
    Reply reply;
    reply.hang = true;
    return reply;
}

// Qt's network error codes start at 0, so -1 cannot be mistaken for one and a missing error fails
// the comparison.
int code(const std::optional<ClientError>& error)
{
    return error ? int(error->error()) : -1;
}

} // namespace

// Qt Test runs these slots in the order of declaration, and the last one leaves the application
// told to quit. Add new tests above it.
class RunnerTest : public QObject, private SrvTest::ServiceAndScratch
{
    Q_OBJECT

private Q_SLOTS:
    void init() { startFresh(); }
    void cleanup() { stopAndRemove(); }

    void controlRequestsPassQueuedTransfers()
    {
        service->setHandler([](const SrvTest::Request& request) {
            if (request.path == "/")
                return Reply::json(R"({"runningStatus":"Running","errorStatus":"NoError"})");
            return hanging();
        });
        ClientV2 client(service->address(), localDir);
        // Sized once and not grown afterwards, so the callables made from its elements are not
        // left pointing at moved ones.
        std::vector<Outcome> outcomes(8);
        std::vector<RequestHandle> handles;
        for (int i = 0; i < 8; ++i) {
            handles.push_back(client.downloadFileNoWrite(QStringLiteral("t%1").arg(i), outcomes[size_t(i)].onSuccess(),
                                                         outcomes[size_t(i)].onError()));
        }
        QVERIFY(service->waitForRequests(5));
        // Five requests have arrived; the extra wait gives a sixth transfer, sent by mistake, time
        // to show up.
        SrvTest::spinFor(200);
        QCOMPARE(service->requestCount(), size_t(5));
        for (const RequestHandle& handle : handles)
            QVERIFY(handle.isActive());

        // Answered while every transfer slot is taken.
        const RemoteJobStatus status = client.getJobStatus(false);
        QCOMPARE(status.runningStatus, RemoteJobStatus::Running);
        QCOMPARE(service->requestCount(), size_t(6));

        // One transfer ends: the first queued one goes out, and only it.
        handles[0].abort();
        // Checked right after abort(), with no event loop in between: the error callable runs
        // inside the call.
        QCOMPARE(outcomes[0].errors, 1);
        QCOMPARE(code(outcomes[0].error), int(QNetworkReply::OperationCanceledError));
        QVERIFY(!handles[0].isActive());
        handles[0].abort(); // ended: nothing happens
        // Seven are five transfers, the status request and t5, which takes the slot freed by t0.
        QVERIFY(service->waitForRequests(7));
        SrvTest::spinFor(100);
        const std::vector<SrvTest::Request> received = service->requests();
        QCOMPARE(received.size(), size_t(7));
        QStringList order;
        for (const SrvTest::Request& r : received) {
            if (r.path != "/")
                order.append(r.qPath());
        }
        // The first five went out at once, on five connections; then the first queued one.
        QCOMPARE(order.size(), 6);
        // Requests sent at once on separate connections may arrive in any order, so the first five
        // are compared sorted. The position of t5 at the end is what shows the order of the queue.
        QStringList firstFive = order.mid(0, 5);
        firstFive.sort();
        QCOMPARE(firstFive, QStringList({"/files/t0", "/files/t1", "/files/t2", "/files/t3", "/files/t4"}));
        QCOMPARE(order.last(), QStringLiteral("/files/t5"));

        // Cancellation empties the queue: every request ends once, nothing more is sent.
        client.cancelAllRequests();
        // Covers t0 too, which was aborted earlier and must not be reported a second time, as well
        // as t6 and t7, which were still queued.
        for (const Outcome& outcome : outcomes) {
            QCOMPARE(outcome.calls(), 1);
            QCOMPARE(code(outcome.error), int(QNetworkReply::OperationCanceledError));
        }
        SrvTest::spinFor(200);
        QCOMPARE(service->requestCount(), size_t(7));
    }

    void abortingOneDownloadLeavesTheOthers()
    {
        Reply slow = Reply::text(std::string(256 * 1024, 'n'));
        slow.contentType = "application/octet-stream";
        // 256 KiB in pieces of 16 KiB with 20 ms between them take about 300 ms, long enough to
        // abort one download while all three are under way.
        slow.chunkSize = 16 * 1024;
        slow.chunkDelayMs = 20;
        service->setDefaultReply(slow);
        auto client = files();
        std::vector<Outcome> outcomes(3);
        std::vector<RequestHandle> handles;
        for (int i = 0; i < 3; ++i) {
            SrvTest::writeFile(localDir + QStringLiteral("f%1").arg(i), "old");
            handles.push_back(client->downloadFile(QStringLiteral("f%1").arg(i), outcomes[size_t(i)].onSuccess(),
                                                   outcomes[size_t(i)].onError(), outcomes[size_t(i)].onProgress()));
        }
        // Waiting for progress makes sure that some of f1 has arrived, so the abort has a
        // half-finished download to discard.
        QVERIFY(SrvTest::spinUntil([&] { return !outcomes[1].progress.isEmpty(); }));
        handles[1].abort();
        QVERIFY(SrvTest::spinUntil([&] { return outcomes[0].calls() + outcomes[1].calls() + outcomes[2].calls() == 3; }));
        SrvTest::spinFor(50);
        QCOMPARE(outcomes[0].successes, 1);
        QCOMPARE(outcomes[2].successes, 1);
        QCOMPARE(outcomes[1].errors, 1);
        QCOMPARE(code(outcomes[1].error), int(QNetworkReply::OperationCanceledError));
        QCOMPARE(SrvTest::readFile(localDir + "f0"), QByteArray(256 * 1024, 'n'));
        QCOMPARE(SrvTest::readFile(localDir + "f1"), QByteArray("old"));
        QCOMPARE(SrvTest::readFile(localDir + "f2"), QByteArray(256 * 1024, 'n'));
        QCOMPARE(SrvTest::entriesUnder(localDir), QStringList({"f0", "f1", "f2"}));
    }

    void slowDiskStillEndsOnceAndInOrder()
    {
        const SlowDisk slowDisk(20);
        // The 17 odd bytes keep the size from being a multiple of a round block size, so a lost
        // short last block would show.
        const long long size = 3 * 1024 * 1024 + 17;
        service->setDefaultReply(generated(size));
        auto client = files();
        Outcome outcome;
        client->downloadFile(QStringLiteral("big.bin"), outcome.onSuccess(), outcome.onError(), outcome.onProgress());
        QVERIFY(outcome.wait());
        SrvTest::spinFor(100);
        QCOMPARE(outcome.successes, 1);
        QCOMPARE(outcome.errors, 0);
        QVERIFY(outcome.progressIsMonotonic());
        QCOMPARE(outcome.progress.last().first, qint64(size));
        // With the disk steps slowed, the outcome comes well after the last bytes. Every progress
        // report still has to come before it.
        QCOMPARE(outcome.progressAfterOutcome, 0);
        QCOMPARE(SrvTest::readFile(localDir + "big.bin"), TestService::pattern(0, size));
        QCOMPARE(SrvTest::entriesUnder(localDir), QStringList({"big.bin"}));
    }

    void endingDuringTheLocalStep_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("partial");
        // Two kinds of download times three ways of ending give six rows.
        for (const bool partial : {false, true}) {
            const char* kind = partial ? "partial" : "whole";
            QTest::addRow("cancelAllRequests, %s", kind) << QStringLiteral("cancel") << partial;
            QTest::addRow("handle, %s", kind) << QStringLiteral("handle") << partial;
            QTest::addRow("client destroyed, %s", kind) << QStringLiteral("destroy") << partial;
        }
    }

    void endingDuringTheLocalStep()
    {
        QFETCH(QString, how);
        QFETCH(bool, partial);
        // Each disk step now takes at least 300 ms, which opens a gap between the last byte
        // received and the end of the download. All three ways of ending are tried inside that
        // gap.
        const SlowDisk slowDisk(300);
        service->setDefaultReply(generated(64 * 1024));
        SrvTest::writeFile(localDir + "kept.bin", "old content");
        auto client = files();
        Outcome outcome;
        // 11 is the length of "old content", so the partial download continues right at the end of
        // the existing file.
        const RequestHandle handle = partial
            ? client->downloadPartialFile(QStringLiteral("kept.bin"), 11, outcome.onSuccess(), outcome.onError(),
                                          outcome.onProgress())
            : client->downloadFile(QStringLiteral("kept.bin"), outcome.onSuccess(), outcome.onError(),
                                   outcome.onProgress());
        // The whole body has arrived; its local side is still ahead on the slowed strand.
        QVERIFY(SrvTest::spinUntil([&] { return !outcome.progress.isEmpty() && outcome.progress.last().first == 64 * 1024; }));
        // Receiving everything is not success: until the local side is done the request counts as
        // active and can still be cancelled.
        QCOMPARE(outcome.calls(), 0);
        QVERIFY(handle.isActive());
        if (how == "cancel")
            client->cancelAllRequests();
        else if (how == "handle")
            handle.abort();
        else
            client.reset();
        if (how == "destroy")
            QCOMPARE(outcome.calls(), 1); // from the destructor, never later
        QVERIFY(outcome.wait());
        QCOMPARE(outcome.successes, 0);
        QCOMPARE(outcome.errors, 1);
        QCOMPARE(code(outcome.error), int(QNetworkReply::OperationCanceledError));
        // The handle may outlive its client. In the "destroy" rows it is asked here after the
        // client is gone.
        QVERIFY(!handle.isActive());
        // The temporary goes on the disk thread, after the step it is waiting for.
        QTRY_COMPARE_WITH_TIMEOUT(SrvTest::entriesUnder(localDir), QStringList({"kept.bin"}), 5000);
        QCOMPARE(SrvTest::readFile(localDir + "kept.bin"), QByteArray("old content"));
        // Counted again after the disk thread has finished, to catch a late second call.
        QCOMPARE(outcome.calls(), 1);
    }

    // A callable that cancelAllRequests() runs may destroy the client: the cancellation stops
    // there, every request has still ended once, and nothing runs later.
    void aCancelledCallableDestroysTheClient_data()
    {
        QTest::addColumn<int>("requests");
        QTest::addColumn<int>("destroyingOne");
        QTest::newRow("first of three") << 3 << 0;
        QTest::newRow("last of three") << 3 << 2;
        // Five of the eight are on the wire and t5 to t7 are queued, so the client is destroyed
        // from the callable of a request that was not sent.
        QTest::newRow("last of eight, three queued") << 8 << 7;
    }

    void aCancelledCallableDestroysTheClient()
    {
        QFETCH(int, requests);
        QFETCH(int, destroyingOne);
        service->setDefaultReply(hanging());
        auto client = files();
        // Both callables add to the same slot, so 1 means that the request ended exactly once,
        // whichever way.
        std::vector<int> ends(size_t(requests), 0);
        for (int i = 0; i < requests; ++i) {
            client->downloadFileNoWrite(
                QStringLiteral("t%1").arg(i), [&ends, i](QNetworkReply&) { ++ends[size_t(i)]; },
                [&ends, &client, i, destroyingOne](const ClientError&) {
                    ++ends[size_t(i)];
                    // This runs inside cancelAllRequests() of the very client it destroys. With
                    // destroyingOne at 0, t1 and t2 still have to be ended, once each, although
                    // their client is already going away.
                    if (i == destroyingOne)
                        client.reset();
                });
        }
        // No more than five transfers are sent at a time, so waiting for all eight would time out.
        QVERIFY(service->waitForRequests(size_t(std::min(requests, 5))));
        client->cancelAllRequests();
        // The test touches just the pointer from here on, because the object was destroyed during
        // the call above.
        QVERIFY(!client);
        SrvTest::spinFor(200);
        for (int i = 0; i < requests; ++i)
            QCOMPARE(ends[size_t(i)], 1);
    }

    // Last: once the application has been told to quit, every later nested loop of this
    // process ends at once.
    void applicationQuitEndsASynchronousCall()
    {
        service->route("GET", "/info", hanging());
        GeneralClient client(service->address(), QString(), QString());
        // getServiceVersion() blocks this function, so the timer can fire only in the event loop
        // that the call runs itself. The 200 ms let the request reach the service first.
        QTimer::singleShot(200, [] { QCoreApplication::exit(0); });
        std::optional<ClientError> error;
        try {
            client.getServiceVersion();
        } catch (const ClientError& e) {
            error = e;
        }
        // The waiting call has to end with an exception. Had it returned normally, code() would
        // give -1.
        QCOMPARE(code(error), int(QNetworkReply::OperationCanceledError));
        QCOMPARE(service->requestCount(), size_t(1));
    }
};

QTEST_GUILESS_MAIN(RunnerTest)
#include "tst_runner.moc"

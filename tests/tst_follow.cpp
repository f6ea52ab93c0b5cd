// Following a growing file: only the new bytes are fetched, a shorter file starts again
// from 0, failures in a row end it, the last fetch after the job's end, stopping and the
// client's destruction in the middle of a request.

#include "support/FileTestHelpers.h"
#include "support/ServiceAndScratch.h"
#include "support/TestHelpers.h"
#include "support/TestService.h"

#include <client/ClientV2.h>
#include <client/FileFollower.h>
#include <client/FileTransferClient.h>

#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <memory>
#include <mutex>

using Srv::Cli::ClientBase;
using Srv::Cli::ClientError;
using Srv::Cli::ClientV2;
using Srv::Cli::FileFollower;
using SrvTest::Reply;
using SrvTest::TestService;

namespace {

// The size test comes first because the unsigned subtraction would wrap for a text shorter than
// the ending, and compare would then throw std::out_of_range. An empty ending matches any text.
bool endsWith(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A file area holding one file, "log.txt", whose content the test changes.
class GrowingArea
{
public:
    void set(const std::string& text)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        content = text;
    }
    void append(const std::string& text)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        content += text;
    }
    void setFailing(bool fail)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        failing = fail;
    }
    void setDelay(int ms)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        delayMs = ms;
    }
    // Returns a copy made under the lock, so the caller can go through it while further fetches
    // are being recorded.
    std::vector<long long> fetchOffsets() const
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return offsets;
    }
    // The returned function holds a pointer to this area, so the area has to outlive its use by
    // the service; cleanup() destroys it last for that reason. Failure is tested first, so while
    // it is set both listings and content requests get status 500 and no offset is recorded.
    TestService::Handler handler()
    {
        return [this](const SrvTest::Request& request) {
            const std::lock_guard<std::mutex> lock(mutex);
            Reply reply;
            if (failing) {
                reply = Reply::withStatus(500, "broken");
            } else if (endsWith(request.path, "/files/") || endsWith(request.path, "/files")) {
                // The size is that of the content at this moment, while both times stay constant,
                // so a changed file shows in the listing by its size alone.
                reply = Reply::json(R"({"files":[{"fileName":"log.txt","cTime":1,"mTime":2,"size":)"
                                    + std::to_string(content.size()) + "}]}");
            } else {
                const std::string from = request.queryItem("fromByte");
                // A request without fromByte gets the whole content. An offset past the end is cut
                // to the size, since substr would throw beyond it: with "abc" stored, 10 becomes 3
                // and the body is empty.
                const size_t offset = from.empty() ? 0 : std::min(size_t(std::stoll(from)), content.size());
                // What is recorded is the offset after cutting, not the number asked for.
                offsets.push_back((long long)offset);
                reply = Reply::text(content.substr(offset));
            }
            // The delay travels with the reply instead of being slept here, so the lock is not
            // held for its length. It applies to failing replies too.
            reply.delayMs = delayMs;
            return reply;
        };
    }

private:
    mutable std::mutex mutex;
    std::string content;
    // Start offsets of the content requests answered, in order; listings leave no entry.
    std::vector<long long> offsets;
    bool failing = false;
    int delayMs = 0;
};

// Records what a follower signals, so that a test can wait on the totals and then check them.
struct Received
{
    // Holds the bytes since the last restart, and so should equal the file as followed so far. The
    // offsets below are not cleared by a restart.
    QByteArray bytes;
    QList<qint64> offsets;
    int restarts = 0;
    int failures = 0;
    int finishes = 0;
    // The latest failure, empty before the first one; the tests wait for a failure before they
    // dereference it.
    std::optional<ClientError> error;

    // The connected lambdas hold this object's address, so it must not be copied or moved in place
    // of the original while the follower can still emit.
    void watch(FileFollower& follower)
    {
        QObject::connect(&follower, &FileFollower::dataArrived, [this](const QByteArray& b, qint64 offset) {
            bytes += b;
            offsets.append(offset);
        });
        QObject::connect(&follower, &FileFollower::restarted, [this] {
            ++restarts;
            bytes.clear();
        });
        QObject::connect(&follower, &FileFollower::failed, [this](const ClientError& e) {
            ++failures;
            error = e;
        });
        QObject::connect(&follower, &FileFollower::finished, [this] { ++finishes; });
    }
};

} // namespace

// Runs a real follower against the local test service. Qt Test calls init() and cleanup() around
// each test function and each data row, so no row sees the file, requests or local copy of
// another.
class FollowTest : public QObject, private SrvTest::ServiceAndScratch
{
    Q_OBJECT

private:
    std::unique_ptr<GrowingArea> area;
    std::unique_ptr<ClientBase> client;
    std::unique_ptr<FileFollower> follower;

    // Builds the follower on one of the two client kinds. The follower is made before the client
    // is moved into the base class pointer, because it needs the concrete type; the move changes
    // only the owner, so the pointer it was given stays valid.
    void makeFollower(bool single)
    {
        if (single) {
            auto v2 = std::make_unique<ClientV2>(service->address(), localDir);
            follower = std::make_unique<FileFollower>(v2.get(), QStringLiteral("log.txt"));
            client = std::move(v2);
        } else {
            auto files = ServiceAndScratch::files();
            follower = std::make_unique<FileFollower>(files.get(), QStringLiteral("log.txt"));
            client = std::move(files);
        }
        follower->setInterval(20);
    }

private Q_SLOTS:
    void init()
    {
        // Has to come first: the service is dereferenced two lines down.
        startFresh();
        area = std::make_unique<GrowingArea>();
        service->setHandler(area->handler());
    }
    void cleanup()
    {
        // The follower goes before the client it sends through, and the area after the service,
        // whose handler points into it. Resetting a client that a test has already destroyed does
        // nothing.
        follower.reset();
        client.reset();
        stopAndRemove();
        area.reset();
    }

    void followsAGrowingFileToTheByte_data()
    {
        QTest::addColumn<bool>("single");
        QTest::newRow("process-oriented") << false;
        QTest::newRow("single-process") << true;
    }

    void followsAGrowingFileToTheByte()
    {
        QFETCH(bool, single);
        makeFollower(single);
        const QString local = localDir + "copy.txt";
        follower->setLocalPath(local);
        Received received;
        received.watch(*follower);
        area->set("step one\n");
        follower->start();
        // Waiting for one piece before appending the next keeps the pieces apart; otherwise two
        // could arrive in one fetch and the offsets checked below would differ.
        QVERIFY(SrvTest::spinUntil([&] { return received.bytes == "step one\n"; }));
        area->append("step two\n");
        QVERIFY(SrvTest::spinUntil([&] { return received.bytes == "step one\nstep two\n"; }));
        // Appended before the finish is asked for, so the last fetch has to bring it.
        area->append("step three, the last\n");
        follower->finishAfterLastFetch();
        QVERIFY(SrvTest::spinUntil([&] { return received.finishes == 1; }));
        QCOMPARE(received.bytes, QByteArray("step one\nstep two\nstep three, the last\n"));
        // Offsets of the new bytes within the file: the first two lines are 9 bytes long each,
        // which gives 0, 9 and 18.
        QCOMPARE(received.offsets, QList<qint64>({0, 9, 18}));
        QVERIFY(!follower->isActive());
        // Each fetch asked again for what had come before it (all of it: less than the
        // 64 KiB overlap), and only the new bytes were handed on.
        const std::vector<long long> offsets = area->fetchOffsets();
        QCOMPARE(offsets, std::vector<long long>({0, 0, 0}));
        // Asked for as stored, so that a body cut short shows.
        for (const SrvTest::Request& request : service->requests()) {
            // Listing requests carry no fromByte and are passed over.
            if (!request.queryItem("fromByte").empty())
                QCOMPARE(request.header("Accept-Encoding"), std::string("identity"));
        }
        // Polled, so that the check does not depend on the copy being complete when the finished
        // signal arrives.
        QTRY_COMPARE(SrvTest::readFile(local), received.bytes);
        QCOMPARE(received.failures, 0);
        QCOMPARE(received.restarts, 0);
    }

    void aShorterFileStartsAgainFromZero()
    {
        makeFollower(false);
        const QString local = localDir + "copy.txt";
        follower->setLocalPath(local);
        Received received;
        received.watch(*follower);
        area->set("0123456789");
        follower->start();
        QVERIFY(SrvTest::spinUntil([&] { return received.bytes == "0123456789"; }));
        area->set("abc");
        // Both conditions are needed: the restart clears the bytes, and the new content comes only
        // after it.
        QVERIFY(SrvTest::spinUntil([&] { return received.restarts == 1 && received.bytes == "abc"; }));
        QCOMPARE(follower->position(), qint64(3));
        QTRY_COMPARE(SrvTest::readFile(local), QByteArray("abc"));
    }

    void aReplacedFileStartsAgainFromZero_data()
    {
        QTest::addColumn<int>("oldSize");
        QTest::addColumn<int>("newSize");
        QTest::newRow("small, replaced by a longer one") << 10 << 20;
        // Here the first file is longer than the overlap: 102400 - 65536 = 36864, so the second
        // fetch starts there and not at 0.
        QTest::newRow("beyond the overlap, replaced by a longer one") << 100 * 1024 << 150 * 1024;
    }

    // A file replaced by a longer, different one is no growth: the overlap differs, the
    // follower starts again from 0 and its copy holds the new file alone.
    void aReplacedFileStartsAgainFromZero()
    {
        QFETCH(int, oldSize);
        QFETCH(int, newSize);
        makeFollower(false);
        const QString local = localDir + "copy.txt";
        follower->setLocalPath(local);
        Received received;
        received.watch(*follower);
        const std::string before(size_t(oldSize), 'o');
        std::string after;
        // The running alphabet agrees with the old file's "o" at only one place in 26, so the
        // overlap is sure to differ. It also makes a piece put in the wrong place visible in the
        // comparison.
        for (int i = 0; i < newSize; ++i)
            after += char('a' + i % 26);
        area->set(before);
        follower->start();
        QVERIFY(SrvTest::spinUntil([&] { return received.bytes.size() == oldSize; }));
        area->set(after);
        QVERIFY(SrvTest::spinUntil([&] { return received.restarts == 1 && received.bytes.size() == newSize; }));
        QVERIFY(received.bytes == QByteArray::fromStdString(after));
        QCOMPARE(follower->position(), qint64(newSize));
        QTRY_VERIFY(SrvTest::readFile(local) == QByteArray::fromStdString(after));
        // The second fetch asked from at most 64 KiB before the end of the first file.
        const std::vector<long long> offsets = area->fetchOffsets();
        // At least the first fetch, the one that finds the overlap changed, and the one from 0. It
        // also guards the index below.
        QVERIFY(offsets.size() >= 3);
        QCOMPARE(offsets[1], std::max(0LL, (long long)oldSize - 64 * 1024));
        QCOMPARE(received.failures, 0);
    }

    // The local copy's own name is never followed: a link there ends the following with
    // the reason, and the file it leads to stays as it was.
    void aLinkInPlaceOfTheCopyIsRefused()
    {
        makeFollower(false);
        QTemporaryDir elsewhere;
        QVERIFY(elsewhere.isValid());
        // The target lies outside the local directory, and its content is compared at the end to
        // show that nothing was written through the link.
        const QString outside = elsewhere.path() + "/outside.txt";
        SrvTest::writeFile(outside, "outside");
        QVERIFY(QFile::link(outside, localDir + "copy.txt"));
        follower->setLocalPath(localDir + "copy.txt");
        Received received;
        received.watch(*follower);
        area->set("remote bytes");
        follower->start();
        QVERIFY(SrvTest::spinUntil([&] { return received.failures == 1; }));
        QVERIFY(received.error->isLocalFailure());
        QCOMPARE(received.error->description(),
                 "cannot write " + localDir + "copy.txt: copy.txt is a symbolic link");
        QVERIFY(!follower->isActive());
        QCOMPARE(SrvTest::readFile(outside), QByteArray("outside"));
    }

    void failuresInARowEndIt()
    {
        makeFollower(false);
        follower->setMaxFailures(3);
        Received received;
        received.watch(*follower);
        area->set("x");
        area->setFailing(true);
        follower->start();
        QVERIFY(SrvTest::spinUntil([&] { return received.failures == 1; }));
        // Leaves time for further rounds, so that the counts below show the follower has stopped
        // and not merely paused. Three failed requests lead to one failed signal.
        SrvTest::spinFor(100);
        QCOMPARE(received.failures, 1);
        QCOMPARE(received.error->message(), QStringLiteral("500"));
        QVERIFY(!follower->isActive());
        QCOMPARE(service->requestCount(), size_t(3));
    }

    // A page that is no list says nothing about the file: a failure, not "nothing new".
    void aListingThatIsNoListIsAFailure()
    {
        makeFollower(false);
        follower->setMaxFailures(2);
        // Replaces the area's handler. The status is a successful one, so only the check of the
        // body can turn this into a failure; the message still carries the status "200" and the
        // description the body.
        service->setHandler([](const SrvTest::Request&) { return Reply::text("<html>gateway busy</html>"); });
        Received received;
        received.watch(*follower);
        follower->start();
        QVERIFY(SrvTest::spinUntil([&] { return received.failures == 1; }));
        QCOMPARE(int(received.error->error()), int(QNetworkReply::UnknownContentError));
        QCOMPARE(received.error->message(), QStringLiteral("200"));
        QCOMPARE(received.error->description(), QStringLiteral("<html>gateway busy</html>"));
        QCOMPARE(received.finishes, 0);
        QVERIFY(!follower->isActive());
    }

    // The follower sends through its client: cancelling all of the client's requests fails
    // its check in flight, counted like any other failure.
    void cancellingTheClientsRequestsIsAFailure_data()
    {
        QTest::addColumn<bool>("single");
        QTest::newRow("process-oriented") << false;
        QTest::newRow("single-process") << true;
    }

    void cancellingTheClientsRequestsIsAFailure()
    {
        QFETCH(bool, single);
        makeFollower(single);
        // With a limit of one, the single cancelled request is enough to end the following.
        follower->setMaxFailures(1);
        Received received;
        received.watch(*follower);
        area->set("slow");
        area->setDelay(300);
        follower->start();
        // The request must have reached the service before the cancelling, and the delay keeps it
        // unanswered until then.
        QVERIFY(service->waitForRequests(1));
        client->cancelAllRequests();
        QVERIFY(SrvTest::spinUntil([&] { return received.failures == 1; }));
        QCOMPARE(received.error->kind(), ClientError::Kind::Cancelled);
        QVERIFY(!follower->isActive());
        QCOMPARE(received.bytes, QByteArray());
    }

    void stoppedOrDestroyedMidRequest_data()
    {
        QTest::addColumn<bool>("destroyClient");
        QTest::newRow("stop()") << false;
        QTest::newRow("client destroyed") << true;
    }

    void stoppedOrDestroyedMidRequest()
    {
        QFETCH(bool, destroyClient);
        makeFollower(false);
        Received received;
        received.watch(*follower);
        area->set("slow");
        area->setDelay(300);
        follower->start();
        QVERIFY(service->waitForRequests(1));
        if (destroyClient)
            client.reset();
        else
            follower->stop();
        QVERIFY(!follower->isActive());
        // Twice the reply's delay, so a late answer or another check would show up in the counts
        // below.
        SrvTest::spinFor(600);
        QCOMPARE(received.bytes, QByteArray());
        QCOMPARE(received.failures, 0);
        QCOMPARE(received.finishes, 0);
        QCOMPARE(service->requestCount(), size_t(1));
        follower->start(); // harmless without a client, and restarts with one
        if (destroyClient)
            QVERIFY(!follower->isActive());
        else
            QVERIFY(SrvTest::spinUntil([&] { return received.bytes == "slow"; }));
    }
};

// Runs the tests with a QCoreApplication, which gives the event loop that signals and network need
// without a display. The moc file is included below because the Q_OBJECT class is defined in this
// source file.
QTEST_GUILESS_MAIN(FollowTest)
#include "tst_follow.moc"

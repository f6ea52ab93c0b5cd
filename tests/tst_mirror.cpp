// Mirroring a file area: what is missing comes whole, what grew brings only its new
// bytes, what is up to date is skipped, a failing file does not stop the others, and
// names that lead out of the local directory are refused.

#include "support/FileTestHelpers.h"
#include "support/ServiceAndScratch.h"
#include "support/TestHelpers.h"
#include "support/TestService.h"

#include <client/AreaMirror.h>
#include <client/ClientV2.h>
#include <client/FileTransferClient.h>

#include <QtCore/QDateTime>
#include <QtTest/QtTest>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

using Srv::Cli::AreaMirror;
using Srv::Cli::ClientBase;
using Srv::Cli::ClientV2;
using SrvTest::Reply;
using SrvTest::TestService;

namespace {

// An aggregate, so tests fill it in member order: {"fine"} is content alone, with time 1000 and no
// failure. A new member belongs at the end, or those brace lists change their meaning.
struct RemoteFile
{
    std::string content;
    // The fixed default lets an unchanged file list the same time in every run; a test shows a
    // change by giving another value.
    long long mTime = 1000;
    bool failing = false;
};

// A file area the test changes; it counts the bytes it sends for file bodies.
class Area
{
public:
    // Replaces the whole entry, so time and failing flag fall back to their defaults unless given
    // again. The handler holds the same mutex, so a change lands between two requests and not
    // inside one.
    void put(const std::string& name, RemoteFile file)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        files[name] = std::move(file);
    }
    long long bodyBytesSent() const
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return sent;
    }
    int fileRequests() const
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return fileGets;
    }
    // Returns a copy made under the lock, so the caller can search it while requests go on adding
    // to the original.
    std::vector<std::string> fromBytes() const
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return offsets;
    }
    // Builds a handler that answers both the listing and the file bodies. It keeps a plain pointer
    // to this area, which must therefore outlive the handler. The prefix has to end in a slash,
    // because what follows it is the file name: "/files/" turns "/files/results/b.dat" into
    // "results/b.dat".
    TestService::Handler handler(const std::string& filesPrefix)
    {
        return [this, filesPrefix](const SrvTest::Request& request) {
            const std::lock_guard<std::mutex> lock(mutex);
            // The listing may be asked for with or without the last slash: "/files" plus "/"
            // equals "/files/".
            if (request.path == filesPrefix || request.path + "/" == filesPrefix) {
                std::string list = R"({"files":[)";
                bool first = true;
                for (const auto& [name, file] : files) {
                    // Names go into the JSON unescaped, so a test must not use quotes or
                    // backslashes in them.
                    list += std::string(first ? "" : ",") + R"({"fileName":")" + name + R"(","cTime":1,"mTime":)"
                        + std::to_string(file.mTime) + R"(,"size":)" + std::to_string(file.content.size()) + "}";
                    first = false;
                }
                return Reply::json(list + "]}");
            }
            const std::string name = request.path.substr(filesPrefix.size());
            const auto found = files.find(name);
            if (found == files.end())
                return Reply::withStatus(404, "no such file");
            // Decided before the counters, so a failing file adds neither a request nor an offset
            // nor bytes.
            if (found->second.failing)
                return Reply::withStatus(500, "disk on fire");
            ++fileGets;
            // Kept as text, which tells a missing fromByte (an empty entry) from an explicit "0".
            const std::string from = request.queryItem("fromByte");
            offsets.push_back(from);
            // The offset is capped at the size, since substr() throws beyond the end. For 14 bytes
            // of content, no fromByte or "0" sends 14 bytes, "7" sends 7 and "20" sends an empty
            // body.
            const size_t offset = from.empty() ? 0 : std::min(size_t(std::stoll(from)), found->second.content.size());
            sent += (long long)(found->second.content.size() - offset);
            Reply reply = Reply::text(found->second.content.substr(offset));
            reply.contentType = "application/octet-stream";
            return reply;
        };
    }

private:
    // Mutable so that the const getters can lock it too.
    mutable std::mutex mutex;
    // Sorted by name, which also fixes the order of the listing.
    std::map<std::string, RemoteFile> files;
    long long sent = 0;
    int fileGets = 0;
    // One entry for each body served, in request order, gathered over all runs of a test.
    std::vector<std::string> offsets;
};

// The mirror's record of what each local copy was made from.
const QString kRecord = QStringLiteral(".srvclient-mirror");

// One minute ahead of now, in milliseconds: different from the default 1000 and also later than
// the moment the local copies were written.
long long later()
{
    return QDateTime::currentMSecsSinceEpoch() + 60000;
}

} // namespace

// Each test calls makeMirror() before run(), as init() leaves client and mirror empty. The service
// and localDir come from the private base.
class MirrorTest : public QObject, private SrvTest::ServiceAndScratch
{
    Q_OBJECT

private:
    std::unique_ptr<Area> area;
    // Held through the base class, so one member fits the clients of both layouts.
    std::unique_ptr<ClientBase> client;
    // Works on a raw pointer to the client above and so has to go first.
    std::unique_ptr<AreaMirror> mirror;

    // Installs the area under the path the chosen client asks for, then builds client and mirror.
    // A test that wants another handler must set it after this call, which would otherwise replace
    // it.
    void makeMirror(bool single)
    {
        if (single) {
            service->setHandler(area->handler("/files/"));
            auto v2 = std::make_unique<ClientV2>(service->address(), localDir);
            // The mirror takes the address before ownership moves to the member; moving the
            // unique_ptr does not move the client, so the pointer stays valid.
            mirror = std::make_unique<AreaMirror>(v2.get());
            client = std::move(v2);
        } else {
            service->setHandler(area->handler("/processes/1-p/files/"));
            // Qualified because the new variable already hides the base's function of the same
            // name at this point.
            auto files = ServiceAndScratch::files();
            mirror = std::make_unique<AreaMirror>(files.get());
            client = std::move(files);
        }
    }

    // Runs the mirror once and turns its finished signal into a return value. If the wait runs
    // out, the caller gets a default Summary, and the warning explains the comparisons that then
    // fail.
    AreaMirror::Summary run()
    {
        AreaMirror::Summary result;
        bool ended = false;
        // Connected before start(), so that even an early finish is caught.
        const auto connection = QObject::connect(mirror.get(), &AreaMirror::finished,
                                                 [&](const AreaMirror::Summary& s) { result = s, ended = true; });
        mirror->start();
        const bool finished = SrvTest::spinUntil([&] { return ended; });
        // The lambda writes to locals of this call, while the mirror lives on for the next run; a
        // late signal must not reach them.
        QObject::disconnect(connection);
        if (!finished)
            qWarning("the mirror did not finish");
        return result;
    }

private Q_SLOTS:
    // Runs before every data row, so each starts with an area that has no files and zero counters.
    void init()
    {
        startFresh();
        area = std::make_unique<Area>();
    }
    // The mirror goes before the client it points to. The area stays until the next init(),
    // because the service's handler still points to it here.
    void cleanup()
    {
        mirror.reset();
        client.reset();
        stopAndRemove();
    }

    // Rows shared by tests that run in both layouts; QtTest does not run a slot ending in _data as
    // a test.
    void layouts_data()
    {
        QTest::addColumn<bool>("single");
        QTest::newRow("process-oriented") << false;
        QTest::newRow("single-process") << true;
    }

    void secondRunMovesOnlyWhatChanged_data() { layouts_data(); }
    void secondRunMovesOnlyWhatChanged()
    {
        QFETCH(bool, single);
        makeMirror(single);
        area->put("a.txt", {std::string(1000, 'a')});
        area->put("results/b.dat", {std::string(5000, 'b')});
        area->put("log.txt", {"line 1\n"});
        const AreaMirror::Summary first = run();
        QCOMPARE(first.fetched.size(), 3);
        QCOMPARE(first.bytesMoved, qint64(6007));
        QCOMPARE(SrvTest::readFile(localDir + "results/b.dat"), QByteArray(5000, 'b'));

        // Nothing changed: nothing moves.
        const int requestsBefore = area->fileRequests();
        const AreaMirror::Summary second = run();
        QCOMPARE(second.skipped.size(), 3);
        QCOMPARE(second.bytesMoved, qint64(0));
        // The byte count alone would miss a request that was answered with an empty body, so the
        // requests are compared as well.
        QCOMPARE(area->fileRequests(), requestsBefore);

        // The log grew, a.txt changed at the same size: the log brings its new bytes only.
        area->put("log.txt", {"line 1\nline 2\n", later()});
        area->put("a.txt", {std::string(1000, 'A'), later()});
        const long long sentBefore = area->bodyBytesSent();
        const AreaMirror::Summary third = run();
        QCOMPARE(third.appended, QStringList({"log.txt"}));
        QCOMPARE(third.fetched, QStringList({"a.txt"}));
        QCOMPARE(third.skipped, QStringList({"results/b.dat"}));
        // The log's 7 old bytes are asked for again (all of them: fewer than the overlap)
        // and compared before its 7 new ones are appended.
        QCOMPARE(area->bodyBytesSent() - sentBefore, 14LL + 1000LL);
        // Looks for an explicit "0", the offset of the log's append; a request without fromByte
        // would have left an empty string.
        const std::vector<std::string> offsets = area->fromBytes();
        QVERIFY(std::find(offsets.begin(), offsets.end(), "0") != offsets.end());
        QCOMPARE(SrvTest::readFile(localDir + "log.txt"), QByteArray("line 1\nline 2\n"));
        QCOMPARE(SrvTest::readFile(localDir + "a.txt"), QByteArray(1000, 'A'));
    }

    // Two kinds of failure next to one good file: a body the service answers with 500, and a name
    // that climbs out of the local directory.
    void aFailingFileDoesNotStopTheOthers()
    {
        makeMirror(false);
        area->put("good.txt", {"fine"});
        RemoteFile broken{"never", 1000, true};
        area->put("broken.txt", broken);
        area->put("../outside.txt", {"escape"});
        const AreaMirror::Summary summary = run();
        QCOMPARE(summary.fetched, QStringList({"good.txt"}));
        QCOMPARE(summary.failed.keys(), QStringList({"../outside.txt", "broken.txt"}));
        // The text of the service's reply has to reach the summary, not just the fact of a
        // failure.
        QVERIFY(summary.failed.value("broken.txt").contains("disk on fire"));
        // Nothing of broken.txt may remain, not even a partial or temporary file.
        QCOMPARE(SrvTest::entriesUnder(localDir), QStringList({kRecord, "good.txt"}));
        QVERIFY(!QFile::exists(localDir + "../outside.txt"));
    }

    // Read as an empty area, a page that is no list would make every local file extra.
    void aListingThatIsNoListRemovesNothing()
    {
        makeMirror(false);
        // Set after makeMirror(), in place of the area's handler.
        service->setHandler([](const SrvTest::Request&) { return Reply::text("<html>gateway busy</html>"); });
        SrvTest::writeFile(localDir + "mine.txt", "local only");
        // Without this the local file would stay in any case and the test would prove nothing.
        mirror->setRemovesExtraFiles(true);
        const AreaMirror::Summary summary = run();
        QVERIFY(summary.listingFailed);
        QVERIFY(summary.removed.isEmpty());
        // The record is absent too: a first run that got no listing leaves none behind.
        QCOMPARE(SrvTest::entriesUnder(localDir), QStringList({"mine.txt"}));
    }

    void extraLocalFilesStayUnlessAsked()
    {
        makeMirror(false);
        area->put("kept.txt", {"k"});
        SrvTest::writeFile(localDir + "mine.txt", "local only");
        run();
        QVERIFY(QFile::exists(localDir + "mine.txt"));
        mirror->setRemovesExtraFiles(true);
        // The setting changes between two runs of the same mirror. Its own record is not in the
        // remote listing either, yet it must be neither deleted nor reported as removed.
        const AreaMirror::Summary summary = run();
        QCOMPARE(summary.removed, QStringList({"mine.txt"}));
        QCOMPARE(SrvTest::entriesUnder(localDir), QStringList({kRecord, "kept.txt"}));
    }

    // The outcome column names the Summary list in which run.log must turn up after the second
    // run. The first version always has time 1000.
    void changedRemoteFiles_data()
    {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QByteArray>("after");
        QTest::addColumn<long long>("afterMTime");
        QTest::addColumn<QString>("outcome");
        const QByteArray big(200 * 1024, 'o');
        // Longer, like a grown file, but its bytes differ from the first one on, so the comparison
        // with the local copy must turn the append into a full fetch.
        QTest::newRow("replaced by a longer, different file") << big << QByteArray(300 * 1024, 'n') << 2000LL
                                                                << "fetched";
        QTest::newRow("grown, small") << QByteArray("abc") << QByteArray("abcdef") << 2000LL << "appended";
        // Grows from 204800 to 204805 bytes; only the end of the old content is compared here,
        // unlike in the row above, where all 3 old bytes are.
        QTest::newRow("grown beyond the overlap") << big << big + QByteArray(5, 'x') << 2000LL << "appended";
        // Both versions have 9 bytes, so only the time gives the change away, and it went back
        // from 1000 to 500.
        QTest::newRow("same size, an older time") << QByteArray("version 1") << QByteArray("version 0") << 500LL
                                                  << "fetched";
        QTest::newRow("same size, a later time") << QByteArray("version 1") << QByteArray("version 2") << 2000LL
                                                 << "fetched";
        QTest::newRow("unchanged") << QByteArray("same") << QByteArray("same") << 1000LL << "skipped";
    }

    // The mirror knows what each copy was made from: a remote time that changed either
    // way fetches the file again, and a longer file is appended to only when the bytes
    // already here are still its first ones.
    void changedRemoteFiles()
    {
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, after);
        QFETCH(long long, afterMTime);
        QFETCH(QString, outcome);
        makeMirror(false);
        area->put("run.log", {before.toStdString(), 1000});
        QCOMPARE(run().fetched, QStringList({"run.log"}));
        area->put("run.log", {after.toStdString(), afterMTime});
        const AreaMirror::Summary second = run();
        const QMap<QString, QStringList> lists{
            {"fetched", second.fetched}, {"appended", second.appended}, {"skipped", second.skipped}};
        // A misspelled outcome finds no entry and yields an empty list, which fails here.
        QCOMPARE(lists.value(outcome), QStringList({"run.log"}));
        QVERIFY(second.failed.isEmpty());
        // Catches overlap bytes written twice: "abc" grown to "abcdef" must not end as
        // "abcabcdef".
        QVERIFY(SrvTest::readFile(localDir + "run.log") == after);
        QCOMPARE(SrvTest::entriesUnder(localDir), QStringList({kRecord, "run.log"}));
    }

    // The local copy changes while its new bytes are on the way: they are not appended to
    // what is no longer the copy they continue.
    void aCopyChangedLocallyDuringTheAppendIsLeftAlone()
    {
        makeMirror(false);
        area->put("run.log", {"line 1\n"});
        QCOMPARE(run().fetched, QStringList({"run.log"}));
        area->put("run.log", {"line 1\nline 2\n", 2000});
        const TestService::Handler areaHandler = area->handler("/processes/1-p/files/");
        const QString copy = localDir + "run.log";
        // Overwrites the copy when the append's request arrives and before it is answered, so the
        // edit falls between the mirror's decision to append and the arrival of the bytes. The
        // captures are copies because the handler outlives this scope.
        service->setHandler([areaHandler, copy](const SrvTest::Request& request) {
            if (!request.queryItem("fromByte").empty())
                SrvTest::writeFile(copy, "edited here\n");
            return areaHandler(request);
        });
        const AreaMirror::Summary summary = run();
        QCOMPARE(summary.failed.keys(), QStringList({"run.log"}));
        QVERIFY2(summary.failed.value("run.log").endsWith("the local file changed during the download"),
                 qPrintable(summary.failed.value("run.log")));
        // The edit survives whole: neither appended to nor replaced by a fresh fetch.
        QCOMPARE(SrvTest::readFile(copy), QByteArray("edited here\n"));
    }

    // The link is a name inside the local directory, the target a name outside it; a target ending
    // in .txt is made as a file, any other as a directory.
    void linksInTheLocalDirectory_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("target");
        QTest::newRow("a file link") << "run.log" << "outside.txt";
        QTest::newRow("a directory link") << "sub" << "outside";
    }

    // A link in the local directory fails its own file with a clear error; nothing is
    // written where it leads, and the other files go on.
    void linksInTheLocalDirectory()
    {
        QFETCH(QString, link);
        QFETCH(QString, target);
        makeMirror(false);
        QTemporaryDir elsewhere;
        QVERIFY(elsewhere.isValid());
        const QString outside = elsewhere.path() + "/" + target;
        if (target.endsWith(".txt"))
            SrvTest::writeFile(outside, "outside");
        else
            QVERIFY(QDir().mkpath(outside));
        QVERIFY(QFile::link(outside, localDir + link));
        // Starts with the very bytes of the linked file, so a mirror that followed the link would
        // take it for a shorter copy and append to it.
        area->put("run.log", {"outside plus remote bytes"});
        area->put("sub/new.txt", {"new"});
        area->put("other.txt", {"other"});
        const AreaMirror::Summary summary = run();
        // Only the file whose path crosses the link fails; in the directory row run.log is an
        // ordinary file.
        const QString name = link == "sub" ? "sub/new.txt" : "run.log";
        QCOMPARE(summary.failed.keys(), QStringList({name}));
        // The message names the link itself, so "sub" and not "sub/new.txt".
        QVERIFY2(summary.failed.value(name).contains(link + " is a symbolic link"),
                 qPrintable(summary.failed.value(name)));
        QVERIFY(summary.fetched.contains("other.txt"));
        if (target.endsWith(".txt"))
            QCOMPARE(SrvTest::readFile(outside), QByteArray("outside"));
        else
            QCOMPARE(QDir(outside).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden), QStringList());
        // The link must not have been replaced by a real file or directory.
        QVERIFY(QFileInfo(localDir + link).isSymLink());
    }
};

QTEST_GUILESS_MAIN(MirrorTest)
#include "tst_mirror.moc"

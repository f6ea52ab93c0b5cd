// The layout-neutral layer: one table runs the same steps against the test service and
// against srvd, in both layouts; then the rules of operation objects (one end, never
// from inside the call, continuations bound to a context, the wait that leaves user
// input alone) and the error kinds.
//
// The wait is shown against real window-system input: a key press queued the way a
// platform plugin queues it, for a window shown under the offscreen platform.

#include <client/AreaMirror.h>
#include <client/ClientV2.h>
#include <client/FileFetch.h>
#include <client/FileFollower.h>
#include <client/FileTransferClient.h>
#include <client/JobWatcher.h>
#include <client/Service.h>

#include "support/LocalFiles.h"
#include "support/SrvdInstance.h"
#include "support/TestService.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QTemporaryDir>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtGui/QKeyEvent>
#include <QtGui/QWindow>
#include <QtGui/qpa/qwindowsysteminterface.h>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <utility>

using namespace Srv::Cli;
using namespace SrvTest;
using Srv::Cmn::RemoteJobStatus;
using Layout = Service::Layout;

// Drives the client library against live HTTP peers and checks what each handle, operation and
// watcher delivers. A data-driven slot picks a peer and a layout, startPeer() or startFileStore()
// brings that peer up and returns its base address, and the slot builds a Service on it and works
// down from process to file area and job. The slots share testService, so one that uses it resets
// it first and routes afterwards; srvd is set only by rows that ask for it. Operations are started
// first, then given spies or continuations, and only then waited for, which works because their
// signals come later, from the event loop. Requests are counted or awaited on the peer wherever a
// step needs them to be in flight.
Q_DECLARE_METATYPE(Srv::Cli::Service::Layout)
Q_DECLARE_METATYPE(Srv::Cli::ClientError::Kind)

enum class Peer { TestService, Srvd };
// Lets Peer be a column type for addColumn() and QFETCH. The macro specialises a template of the
// global namespace, so it and the enum stand outside the unnamed namespace below.
Q_DECLARE_METATYPE(Peer)

namespace {

// These values must agree with the JSON that routeOneProcess() answers: bothLayoutsOnBothPeers()
// reads the configuration back and compares baseProgram and params, and the test service replies
// with its own fixed text whatever was posted.
const RemoteProcessConfiguration kConfiguration(RemoteProcessConfiguration::Vorn, "base", "2", "steps=1");

// The test service answering one process "job1" (id "p1") of either layout as srvd would.
void routeOneProcess(TestService& service, Layout layout)
{
    // The version is the one startPeer() also gives to srvd, so one comparison serves both peers.
    service.route("GET", layout == Layout::SingleProcess ? "/single/info" : "/info",
                  Reply::json(R"({"hostInfo":{"serviceVersion":"7.1-test","operatingSystem":"Linux"}})"));
    const std::string configuration = R"({"name":"job1","type":"Vorn","baseProgram":"base","version":"2","params":"steps=1"})";
    // The job is idle from the beginning and stays so; no route here starts it.
    const std::string idle = R"({"runningStatus":"NotRunning","errorStatus":"NoError"})";
    if (layout == Layout::SingleProcess) {
        service.route("POST", "/single/param", Reply::json("{}"));
        service.route("GET", "/single/param", Reply::json(configuration));
        service.route("DELETE", "/single/param", Reply::json("{}"));
        service.route("GET", "/single/", Reply::json(idle));
    } else {
        service.route("POST", "/processes", Reply::json(R"({"id":"p1"})"));
        service.route("GET", "/processes", Reply::json(R"({"processNames":[{"id":"p1","name":"job1"}]})"));
        service.route("GET", "/processes/p1", Reply::json(configuration));
        service.route("DELETE", "/processes/p1", Reply::json("{}"));
        // Below a process the path segment joins id and name, p1 and job1 giving p1-job1, while
        // the process itself is addressed by its id alone.
        service.route("GET", "/processes/p1-job1/job/", Reply::json(idle));
    }
    // The file area holds "in.txt" from its upload until its removal.
    const std::string area = layout == Layout::SingleProcess ? "/single/files" : "/processes/p1-job1/files/";
    // The handler compares whole paths, so the slashes matter: the list path ends in one in the
    // process layout and has none in the single-process layout.
    const std::string file = layout == Layout::SingleProcess ? "/single/files/in.txt" : "/processes/p1-job1/files/in.txt";
    // Shared ownership because the handler outlives this function, and atomic because a handler
    // can run while the test's thread goes on, as waitLeavesUserInputQueued() relies on.
    auto present = std::make_shared<std::atomic<bool>>(false);
    service.setHandler([area, file, present](const Request& request) {
        const std::string content = "two lines\nof input\n";
        // The size of 19 is the length of the content above, 10 bytes for the first line and 9 for
        // the second; change both together, as the client sees the size in the list and the bytes
        // in the download.
        if (request.method == "GET" && request.path == area)
            return Reply::json(*present ? R"({"files":[{"fileName":"in.txt","size":19,"mTime":2,"cTime":1}]})"
                                        : R"({"files":[]})");
        if (request.path != file)
            return Reply::withStatus(404);
        // Only the fact of the upload is kept, not its body: a later GET gives the fixed content,
        // so a test using these routes has to upload exactly those 19 bytes.
        if (request.method == "PUT")
            *present = true;
        if (request.method == "DELETE")
            *present = false;
        // PUT and DELETE end here once the flag is set, with the same empty object; a DELETE of a
        // file that is not there succeeds too.
        if (request.method != "GET")
            return Reply::json("{}");
        if (!*present)
            return Reply::withStatus(404);
        // The answer starts at "fromByte": 10 gives "of input\n", and no value gives the whole.
        // The start is held to the content's size, since substr() throws for a position beyond the
        // end; a start of 19 or more gives an empty body.
        const std::string from = request.queryItem("fromByte");
        return Reply::text(content.substr(std::min<size_t>(from.empty() ? 0 : std::stoul(from), content.size())));
    });
}

// The test service keeping the files uploaded to the area of routeOneProcess(), listing
// them, and answering a GET of one from its "fromByte" on.
void routeFileStore(TestService& service, Layout layout)
{
    // Must come before setHandler() below: its process and job routes are kept, while the handler
    // it installs for the single fixed file gives way to the one that stores files.
    routeOneProcess(service, layout);
    // Ends in a slash in both layouts, unlike the list path in routeOneProcess(), because it also
    // serves as the prefix that is cut off to get a file's name.
    const std::string area = layout == Layout::SingleProcess ? "/single/files/" : "/processes/p1-job1/files/";
    auto files = std::make_shared<std::map<std::string, std::string>>();
    // Held for the whole of a request, so a list or a download sees a file either before or after
    // an upload, not during it.
    auto lock = std::make_shared<std::mutex>();
    service.setHandler([area, files, lock](const Request& request) {
        const std::lock_guard<std::mutex> locked(*lock);
        // The list is accepted with or without the closing slash, so one test covers the paths of
        // both layouts.
        if (request.method == "GET" && (request.path == area || request.path + "/" == area)) {
            std::string list;
            // The map gives the files in the order of their names. Their times are constants, so a
            // rewritten file shows in the list only by its size.
            for (const auto& file : *files) {
                list += (list.empty() ? "" : ",") + std::string(R"({"fileName":")") + file.first + R"(","size":)"
                    + std::to_string(file.second.size()) + R"(,"mTime":2,"cTime":1})";
            }
            return Reply::json(R"({"files":[)" + list + "]}");
        }
        // What is left must name a file below the area: a path elsewhere, or the area itself with
        // a method other than GET, is answered with 404.
        if (request.path.compare(0, area.size(), area) != 0 || request.path.size() == area.size())
            return Reply::withStatus(404);
        const std::string name = request.path.substr(area.size());
        // An upload may arrive as a plain body or as multipart; in the second case the first
        // part's content is the file. An empty plain body has no parts either and is stored as an
        // empty file.
        if (request.method == "PUT") {
            (*files)[name] = request.body.empty() && !request.parts.empty() ? request.parts.front().content : request.body;
            return Reply::json("{}");
        }
        // Past this point only GET of a stored file is served; unlike in routeOneProcess(), DELETE
        // is answered with 404 and the file stays.
        const auto file = files->find(name);
        if (request.method != "GET" || file == files->end())
            return Reply::withStatus(404);
        // Same rule as in routeOneProcess(): with 18 bytes stored, "fromByte" 9 gives the last 9,
        // and 18 or more gives an empty body instead of an exception from substr().
        const std::string from = request.queryItem("fromByte");
        return Reply::text(file->second.substr(std::min<size_t>(from.empty() ? 0 : std::stoul(from), file->second.size())));
    });
}

// Waits for an operation of the table: a generous bound, as the peers run on loopback.
template <typename Op>
bool ends(Op* operation)
{
    // False stands for a failure as well as for the deadline; error() tells them apart, which is
    // why the callers print it in their failure message.
    return operation->waitForFinished(QDeadlineTimer(30000));
}

// A shown window that counts the key presses it receives.
class KeyCountingWindow : public QWindow
{
public:
    int presses = 0;

protected:
    void keyPressEvent(QKeyEvent* event) override
    {
        ++presses;
        // Accepted so that the key press ends at this window and is counted once.
        event->accept();
    }
};

} // namespace

// Qt Test runs the private slots in the order of their declaration and calls a slot's _data
// partner first; the slot then runs once for each row.
class ServiceTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void bothLayoutsOnBothPeers_data();
    void bothLayoutsOnBothPeers();
    void fetchStreamsAndProves_data();
    void fetchStreamsAndProves();
    void followerThroughTheArea_data();
    void followerThroughTheArea();
    void endsFromTheEventLoopExactlyOnce();
    void continuationDroppedWithItsContext();
    void continuationOnAnEndedOperation();
    void waitLeavesUserInputQueued_data();
    void waitLeavesUserInputQueued();
    void waitDeadlineTimesOut();
    void abortAndServiceDestruction();
    void errorKinds_data();
    void errorKinds();
    void credentials_data();
    void credentials();
    void layoutClientsFileArea_data();
    void layoutClientsFileArea();

private:
    // Returns a default address when srvd does not come up. The macros of Qt Test cannot leave a
    // function that returns a value, so the caller checks started() itself.
    BaseAddress startPeer(Peer peer, Layout layout);
    /// As startPeer(), with the test service keeping the files uploaded to the area.
    BaseAddress startFileStore(Peer peer, Layout layout);
    TestService testService;
    // Null in the rows for the test service, so it may be dereferenced only after looking at the
    // peer. When a check fails midway the instance stays until the next srvd row replaces it or
    // the test object goes.
    std::unique_ptr<SrvdInstance> srvd;
};

BaseAddress ServiceTest::startPeer(Peer peer, Layout layout)
{
    const QString basePath = layout == Layout::SingleProcess ? QStringLiteral("single") : QString();
    if (peer == Peer::TestService) {
        testService.reset();
        routeOneProcess(testService, layout);
        return testService.address(basePath);
    }
    // SRVD_DEMO_DIR has to be a string literal, as it is joined with the script's name at compile
    // time. The key has to match the type in kConfiguration.
    const QJsonObject solvers{{"Vorn", QJsonArray{QStringLiteral(SRVD_DEMO_DIR "/solver.sh")}}};
    // One srvd serves both layouts, the process-oriented one at the root and the single one below
    // "single/"; the returned base path chooses between them. The assignment constructs the new
    // instance before it destroys an earlier one.
    srvd = std::make_unique<SrvdInstance>(QJsonObject{
        {"basePath", ""}, {"singleBasePath", "single/"}, {"serviceVersion", "7.1-test"}, {"solvers", solvers}});
    if (!srvd->started())
        return BaseAddress();
    return BaseAddress(QStringLiteral("127.0.0.1"), srvd->port(), basePath, false);
}

// srvd keeps uploaded files by itself, so only the test service needs other routes than
// startPeer() gives it.
BaseAddress ServiceTest::startFileStore(Peer peer, Layout layout)
{
    if (peer != Peer::TestService)
        return startPeer(peer, layout);
    testService.reset();
    routeFileStore(testService, layout);
    return testService.address(layout == Layout::SingleProcess ? QStringLiteral("single") : QString());
}

// Two peers times two layouts. The _data slots of the fetch and the follower call this one, so a
// row added here runs in all three tests.
void ServiceTest::bothLayoutsOnBothPeers_data()
{
    QTest::addColumn<Peer>("peer");
    QTest::addColumn<Layout>("layout");
    QTest::newRow("test service, processes") << Peer::TestService << Layout::ProcessOriented;
    QTest::newRow("test service, single") << Peer::TestService << Layout::SingleProcess;
    QTest::newRow("srvd, processes") << Peer::Srvd << Layout::ProcessOriented;
    QTest::newRow("srvd, single") << Peer::Srvd << Layout::SingleProcess;
}

// The steps build on one another: the process is created first, "in.txt" is uploaded before the
// download, resume, follower and mirror that read it, and it is removed before the process is.
void ServiceTest::bothLayoutsOnBothPeers()
{
    QFETCH(Peer, peer);
    QFETCH(Layout, layout);
    Service service(startPeer(peer, layout), layout);
    // The peer is tested first because srvd is null in the rows for the test service. A failed
    // check returns from the slot.
    QVERIFY(peer == Peer::TestService || srvd->started());

    // Operations obtained from a Service are its children, as abortAndServiceDestruction() checks,
    // so the ones not deleted here go when the Service leaves scope.
    auto* version = service.serviceVersion();
    QVERIFY2(ends(version), qPrintable(version->error().toString()));
    QCOMPARE(version->value(), QStringLiteral("7.1-test"));

    auto* created = service.createProcess(QStringLiteral("job1"), kConfiguration);
    QVERIFY2(ends(created), qPrintable(created->error().toString()));
    const Process process = created->value();
    QCOMPARE(process.name(), QStringLiteral("job1"));
    // The single-process layout has no process ids: the id is empty there and set, "p1" with the
    // test service, in the other layout.
    QCOMPARE(process.id().isEmpty(), layout == Layout::SingleProcess);

    // The process list with names; the single-process layout has none.
    auto* listed = service.processes();
    // The result is left unchecked on purpose of the branch below, since one layout has to fail
    // and the other to succeed.
    ends(listed);
    if (layout == Layout::SingleProcess) {
        // The kind is Local, not HttpStatus: the layout rules the question out, rather than a 404
        // from the peer.
        QCOMPARE(listed->error().kind(), ClientError::Kind::Local);
    } else {
        QVERIFY2(listed->state() == Operation::State::Finished, qPrintable(listed->error().toString()));
        QCOMPARE(listed->value(), QList<Process>{process});
    }

    auto* configuration = process.configuration();
    QVERIFY2(ends(configuration), qPrintable(configuration->error().toString()));
    QCOMPARE(configuration->value().baseProgram, QStringLiteral("base"));
    QCOMPARE(configuration->value().params, QStringLiteral("steps=1"));

    auto* status = process.job().status();
    QVERIFY2(ends(status), qPrintable(status->error().toString()));
    QCOMPARE(status->value().runningStatus, RemoteJobStatus::NotRunning);
    auto* temporary = process.job().status(Srv::Cli::Job::StatusOption::TempAnaState);
    QVERIFY2(ends(temporary), qPrintable(temporary->error().toString()));
    QCOMPARE(temporary->value().runningStatus, RemoteJobStatus::NotRunning);
    // A handle reports the very Service it came from, and a default-constructed one reports null.
    QCOMPARE(process.job().service(), &service);
    QCOMPARE(Srv::Cli::Job().service(), nullptr);

    auto* files = process.fileArea().list();
    QVERIFY2(ends(files), qPrintable(files->error().toString()));
    QVERIFY(files->value().isEmpty());

    // A file there and back, each way with its progress.
    QTemporaryDir scratch;
    QDir().mkpath(scratch.filePath("up"));
    QFile input(scratch.filePath("up/in.txt"));
    QVERIFY(input.open(QIODevice::WriteOnly));
    input.write("two lines\nof input\n");
    // Closed before the upload reads it, so that the buffered bytes are on disk.
    input.close();
    Operation* upload = process.fileArea().upload(QStringLiteral("in.txt"), scratch.filePath("up"));
    // Connecting after upload() has returned loses nothing, because an operation does not signal
    // from inside the call that starts it.
    QSignalSpy sent(upload, &Operation::progressChanged);
    QVERIFY2(ends(upload), qPrintable(upload->error().toString()));
    QVERIFY(!sent.isEmpty());
    // "down" has not been created, unlike "up", so opening the output below also depends on
    // download() making its target directory.
    Operation* download = process.fileArea().download(QStringLiteral("in.txt"), scratch.filePath("down"));
    QSignalSpy received(download, &Operation::progressChanged);
    QVERIFY2(ends(download), qPrintable(download->error().toString()));
    QVERIFY(!received.isEmpty());
    QFile output(scratch.filePath("down/in.txt"));
    QVERIFY(output.open(QIODevice::ReadOnly));
    QCOMPARE(output.readAll(), QByteArray("two lines\nof input\n"));

    // Into memory, and the rest of a file cut short.
    auto* read = process.fileArea().read(QStringLiteral("in.txt"));
    QVERIFY2(ends(read), qPrintable(read->error().toString()));
    QCOMPARE(read->value(), QByteArray("two lines\nof input\n"));
    QDir().mkpath(scratch.filePath("part"));
    QFile part(scratch.filePath("part/in.txt"));
    QVERIFY(part.open(QIODevice::WriteOnly));
    part.write("two lines\n");
    part.close();
    // The local part holds the 10 bytes of the first line; asked from byte 10, the peer sends the
    // remaining 9 and they are added to the file, giving all 19.
    Operation* rest = process.fileArea().download(QStringLiteral("in.txt"), scratch.filePath("part"), 10);
    QVERIFY2(ends(rest), qPrintable(rest->error().toString()));
    QVERIFY(part.open(QIODevice::ReadOnly));
    QCOMPARE(part.readAll(), QByteArray("two lines\nof input\n"));
    part.close();

    // Continued only when the remote file still ends the local one as it stands here.
    QDir().mkpath(scratch.filePath("grown"));
    // One case of resume(): what the local file holds, the last bytes of it that the remote file
    // must repeat, the value expected from the operation, and the local file afterwards.
    struct Grown
    {
        QByteArray local, tail;
        bool appended;
        QByteArray after;
    };
    // Both local files have 10 bytes and a tail of 6, so the tail covers bytes 4 to 9. The remote
    // file has "lines\n" there: the first case matches and gains "of input\n", the second differs
    // in case and keeps its content.
    for (const Grown& grown : {Grown{"two lines\n", "lines\n", true, "two lines\nof input\n"},
                               Grown{"TWO LINES\n", "LINES\n", false, "TWO LINES\n"}}) {
        QFile local(scratch.filePath("grown/in.txt"));
        QVERIFY(local.open(QIODevice::WriteOnly | QIODevice::Truncate));
        local.write(grown.local);
        local.close();
        auto* resumed = process.fileArea().resume(QStringLiteral("in.txt"), scratch.filePath("grown"),
                                                  grown.local.size(), grown.tail);
        // A mismatch is not a failure: the operation finishes in both cases, and its value says
        // whether anything was appended.
        QVERIFY2(ends(resumed), qPrintable(resumed->error().toString()));
        QCOMPARE(resumed->value(), grown.appended);
        QVERIFY(local.open(QIODevice::ReadOnly));
        QCOMPARE(local.readAll(), grown.after);
    }
    QCOMPARE(process.fileArea().service(), &service);
    QCOMPARE(Srv::Cli::FileArea().service(), nullptr);

    // The watchers on the handles: the job's end, the file followed to its end, the area
    // mirrored into a directory of its own.
    JobWatcher watcher(process.job());
    JobWatchOptions watchOptions;
    watchOptions.interval = 50;
    // The job is not started in this test, so the watcher has to take the first NotRunning as the
    // end instead of allowing time for a start.
    watchOptions.startGrace = 0;
    watcher.setOptions(watchOptions);
    QSignalSpy jobEnded(&watcher, &JobWatcher::jobEnded);
    watcher.start();
    // wait() counts only signals that arrive while it runs; no event loop may turn between start()
    // and here, or a signal that came early would be missed.
    QVERIFY(jobEnded.wait(30000));
    QCOMPARE(jobEnded.first().first().value<RemoteJobStatus>().runningStatus, RemoteJobStatus::NotRunning);

    FileFollower follower(process.fileArea(), QStringLiteral("in.txt"));
    follower.setInterval(50);
    QByteArray followed;
    connect(&follower, &FileFollower::dataArrived, this, [&followed](const QByteArray& bytes) { followed += bytes; });
    QSignalSpy followEnded(&follower, &FileFollower::finished);
    follower.start();
    // No event loop has run since start(), so nothing has been fetched yet; the follower must
    // still deliver the whole file before it signals its end.
    follower.finishAfterLastFetch();
    QVERIFY(followEnded.wait(30000));
    QCOMPARE(followed, QByteArray("two lines\nof input\n"));

    AreaMirror mirror(process.fileArea(), scratch.filePath("mirror"));
    QDir().mkpath(scratch.filePath("mirror"));
    // Empty until the mirror has finished, which keeps "not yet" apart from a summary that lists
    // nothing.
    std::optional<AreaMirror::Summary> summary;
    connect(&mirror, &AreaMirror::finished, this, [&summary](const AreaMirror::Summary& s) { summary = s; });
    mirror.start();
    QTRY_VERIFY_WITH_TIMEOUT(summary.has_value(), 30000);
    QCOMPARE(summary->fetched, QStringList{QStringLiteral("in.txt")});
    QFile copy(scratch.filePath("mirror/in.txt"));
    QVERIFY(copy.open(QIODevice::ReadOnly));
    QCOMPARE(copy.readAll(), QByteArray("two lines\nof input\n"));
    copy.close();
    // A copy cut short is grown again by its new bytes only.
    QVERIFY(copy.resize(10));
    // Without this the wait below would succeed at once on the summary of the first run.
    summary.reset();
    mirror.start();
    QTRY_VERIFY_WITH_TIMEOUT(summary.has_value(), 30000);
    // The local copy has 10 of the 19 bytes, so the file has to be reported as appended, not as
    // fetched again.
    QCOMPARE(summary->appended, QStringList{QStringLiteral("in.txt")});
    QVERIFY(copy.open(QIODevice::ReadOnly));
    QCOMPARE(copy.readAll(), QByteArray("two lines\nof input\n"));

    // One file removed; the area lists nothing again.
    Operation* removedFile = process.fileArea().remove(QStringLiteral("in.txt"));
    QVERIFY2(ends(removedFile), qPrintable(removedFile->error().toString()));
    auto* emptied = process.fileArea().list();
    QVERIFY2(ends(emptied), qPrintable(emptied->error().toString()));
    QVERIFY(emptied->value().isEmpty());

    auto* removed = process.remove();
    QVERIFY2(ends(removed), qPrintable(removed->error().toString()));
    QCOMPARE(removed->state(), Operation::State::Finished);
    // Stops srvd with its row, so the next one starts from an instance without this row's process
    // and files.
    srvd.reset();
}

void ServiceTest::fetchStreamsAndProves_data()
{
    bothLayoutsOnBothPeers_data();
}

// The streaming fetch: a file of several pieces whole and in order, a continuation whose
// known bytes come back, one whose file was rewritten, and the two ways to end it early.
void ServiceTest::fetchStreamsAndProves()
{
    QFETCH(Peer, peer);
    QFETCH(Layout, layout);
    // The fixed 19 bytes of routeOneProcess() would not do here; the fetch needs the uploaded
    // megabytes back.
    const BaseAddress address = startFileStore(peer, layout);
    QVERIFY(peer == Peer::TestService || srvd->started());
    // On the heap because the last step destroys it while a fetch is still running.
    auto* service = new Service(address, layout);
    auto* created = service->createProcess(QStringLiteral("job1"), kConfiguration);
    QVERIFY2(ends(created), qPrintable(created->error().toString()));
    const FileArea area = created->value().fileArea();

    // Five pieces and a bit, each byte telling its place.
    QByteArray content(5 * (1 << 20) + 777, Qt::Uninitialized);
    // The factor 7 is odd, so the low byte walks through all 256 values, and i / 4096 shifts that
    // walk by one at each 4 KiB: content[0] is 0 and content[4096] is 1.
    for (int i = 0; i < content.size(); ++i)
        content[i] = char((i * 7 + i / 4096) & 0xff);
    QTemporaryDir scratch;
    QFile file(scratch.filePath("big.bin"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
    file.close();
    Operation* upload = area.upload(QStringLiteral("big.bin"), scratch.path());
    QVERIFY2(ends(upload), qPrintable(upload->error().toString()));

    // Gathers what one fetch hands on. The two flags start true and, once false, stay false, so a
    // single wrong piece is still seen after the last one.
    struct Received
    {
        QByteArray bytes;
        // The offset expected of the next piece; negative until the first piece has come, whose
        // own offset is therefore taken as given.
        qint64 next = -1;
        bool inOrder = true;
        bool small = true;
        int pieces = 0;
    };
    // The handler keeps a reference to the Received, which must outlive the fetch's signals. The
    // fetch is its own context, so the connection ends with it.
    auto collect = [](FileFetch* fetch, Received& into) {
        connect(fetch, &FileFetch::dataArrived, fetch, [&into](const QByteArray& piece, qint64 offset) {
            // A first piece of 1048576 bytes at offset 0 sets next to 1048576, and the second
            // piece must carry exactly that offset; a gap or a repeated range clears the flag.
            into.inOrder = into.inOrder && (into.next < 0 || offset == into.next);
            into.small = into.small && piece.size() <= (1 << 20);
            into.next = offset + piece.size();
            into.bytes += piece;
            ++into.pieces;
        });
    };

    // Whole, in order, in pieces of at most 1 MiB.
    FileFetch* whole = area.fetch(QStringLiteral("big.bin"), 0);
    Received all;
    collect(whole, all);
    QSignalSpy wholeHead(whole, &FileFetch::headReceived);
    QVERIFY2(ends(whole), qPrintable(whole->error().toString()));
    QCOMPARE(wholeHead.count(), 1);
    QVERIFY(!whole->isReplaced());
    QCOMPARE(whole->fileSize(), qint64(content.size()));
    QVERIFY(all.inOrder);
    QVERIFY(all.small);
    // More than one piece shows that the body is handed on while it arrives and not collected
    // first.
    QVERIFY(all.pieces > 1);
    QVERIFY(all.bytes == content);

    // Continued: the known bytes come back and only the ones after them are handed on.
    const qint64 from = 3 * (1 << 20) + 5;
    // The 100 bytes before the start, 3145733, are given as known. The request therefore begins at
    // 3145633; the answer's first 100 bytes are only compared, and the 2097924 after them are
    // handed on.
    FileFetch* continued = area.fetch(QStringLiteral("big.bin"), from, content.mid(int(from) - 100, 100));
    Received rest;
    collect(continued, rest);
    QVERIFY2(ends(continued), qPrintable(continued->error().toString()));
    QVERIFY(!continued->isReplaced());
    // The overlap does not show outside: the first byte is the one asked for, not the one 100
    // earlier where the request began.
    QCOMPARE(continued->firstByte(), from);
    QCOMPARE(continued->position(), qint64(content.size()));
    QVERIFY(rest.next < 0 || rest.inOrder);
    QVERIFY(rest.bytes == content.mid(int(from)));
    // Only the test service records its requests, so the overlap on the wire can be checked there
    // alone.
    if (peer == Peer::TestService)
        QCOMPARE(testService.lastRequest().queryItem("fromByte"), std::to_string(from - 100));

    // Rewritten: other bytes where the known ones were, so nothing is handed on.
    QByteArray other = content.mid(int(from) - 100, 100);
    // One byte in the middle of the 100 is changed, so a comparison of just the ends or the length
    // would not notice. XOR with a non-zero value changes the byte whatever it was.
    other[50] = char(other[50] ^ 0x55);
    FileFetch* replaced = area.fetch(QStringLiteral("big.bin"), from, other);
    Received none;
    collect(replaced, none);
    // A rewritten file is a regular outcome, not an error: the fetch finishes and isReplaced()
    // tells the caller to start again from 0.
    QVERIFY2(ends(replaced), qPrintable(replaced->error().toString()));
    QVERIFY(replaced->isReplaced());
    QCOMPARE(none.pieces, 0);

    // Aborted with the body under way: one end, failed and cancelled.
    FileFetch* aborted = area.fetch(QStringLiteral("big.bin"), 0);
    QSignalSpy abortedFinished(aborted, &Operation::finished);
    QSignalSpy abortedFailed(aborted, &Operation::failed);
    // Aborts from inside the handler of the first piece, while the fetch is in the middle of
    // delivering data.
    connect(aborted, &FileFetch::dataArrived, aborted, [aborted] { aborted->abort(); });
    QVERIFY(abortedFailed.wait(30000));
    // Gives the event loop time to bring a second end, which the counts below would then show.
    QTest::qWait(50);
    QCOMPARE(abortedFailed.count(), 1);
    QCOMPARE(abortedFinished.count(), 0);
    QCOMPARE(aborted->error().kind(), ClientError::Kind::Cancelled);

    // Deleted with the body under way: no signal.
    QPointer<FileFetch> deleted = area.fetch(QStringLiteral("big.bin"), 0);
    QSignalSpy deletedEnds(deleted.data(), &Operation::failed);
    QSignalSpy deletedData(deleted.data(), &FileFetch::dataArrived);
    // Holding the fetch at its first piece keeps the rest of the body back, so it is still running
    // when it is deleted. Without the hold a fast loopback transfer could have ended by then.
    connect(deleted.data(), &FileFetch::dataArrived, deleted.data(), [deleted] { deleted->setHeld(true); });
    QVERIFY(deletedData.wait(30000));
    QVERIFY(deleted->isRunning());
    // Deleted from the test's own code and not from inside one of its signals. The spy outlives
    // its sender and can still be asked afterwards.
    delete deleted.data();
    QTest::qWait(50);
    QCOMPARE(deletedEnds.count(), 0);

    // Held with the body under way, then the Service destroyed: one end, cancelled.
    QPointer<FileFetch> held = area.fetch(QStringLiteral("big.bin"), 0);
    QSignalSpy heldFinished(held.data(), &Operation::finished);
    QSignalSpy heldFailed(held.data(), &Operation::failed);
    QSignalSpy heldData(held.data(), &FileFetch::dataArrived);
    connect(held.data(), &FileFetch::dataArrived, held.data(), [held] { held->setHeld(true); });
    QVERIFY(heldData.wait(30000));
    // With the fetch held, turning the event loop for a while must bring no second piece; the
    // count of 1 below checks that.
    QTest::qWait(50);
    QVERIFY(held->isRunning());
    QCOMPARE(heldData.count(), 1);
    // The failure is signalled during the destruction itself: the count is checked with no event
    // loop in between, and the fetch, a child of the Service, is already gone.
    delete service;
    QVERIFY(!held);
    QCOMPARE(heldFailed.count(), 1);
    QCOMPARE(heldFinished.count(), 0);
    // Read from the recorded signal, as the operation that carried the error no longer exists.
    QCOMPARE(heldFailed.at(0).at(0).value<ClientError>().kind(), ClientError::Kind::Cancelled);
    srvd.reset();
}

void ServiceTest::followerThroughTheArea_data()
{
    bothLayoutsOnBothPeers_data();
}

// The follower of a file area's file: its growth to the byte, into a local copy, and a
// rewrite that starts it again from 0.
void ServiceTest::followerThroughTheArea()
{
    QFETCH(Peer, peer);
    QFETCH(Layout, layout);
    const BaseAddress address = startFileStore(peer, layout);
    QVERIFY(peer == Peer::TestService || srvd->started());
    Service service(address, layout);
    auto* created = service.createProcess(QStringLiteral("job1"), kConfiguration);
    QVERIFY2(ends(created), qPrintable(created->error().toString()));
    const FileArea area = created->value().fileArea();
    QTemporaryDir scratch;
    // Rewrites the local file and uploads it under the same name; false means that either the file
    // could not be opened or the upload failed.
    auto put = [&](const QByteArray& content) {
        QFile file(scratch.filePath("log.txt"));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        file.write(content);
        file.close();
        return ends(area.upload(QStringLiteral("log.txt"), scratch.path()));
    };
    QVERIFY(put("step one\n"));

    FileFollower follower(area, QStringLiteral("log.txt"));
    follower.setInterval(20);
    follower.setLocalPath(scratch.filePath("copy.txt"));
    QByteArray followed;
    int restarts = 0;
    connect(&follower, &FileFollower::dataArrived, this, [&followed](const QByteArray& bytes) { followed += bytes; });
    connect(&follower, &FileFollower::restarted, this, [&] {
        ++restarts;
        // After a restart the data comes again from byte 0, so clearing keeps followed equal to
        // what the remote file holds.
        followed.clear();
    });
    QSignalSpy failed(&follower, &FileFollower::failed);
    QSignalSpy finished(&follower, &FileFollower::finished);
    follower.start();
    QTRY_COMPARE_WITH_TIMEOUT(followed, QByteArray("step one\n"), 30000);
    // The 9 bytes already followed are repeated at the front, so this is growth: only the second
    // line may be delivered, and no restart may happen.
    QVERIFY(put("step one\nstep two\n"));
    QTRY_COMPARE_WITH_TIMEOUT(followed, QByteArray("step one\nstep two\n"), 30000);
    QCOMPARE(restarts, 0);
    if (peer == Peer::TestService) {
        // Asked again from 0: all that came before is the overlap the answer must repeat.
        std::string lastFrom;
        // Keeps the last start asked for; requests without a "fromByte", such as uploads, are
        // passed over.
        for (const Request& request : testService.requests()) {
            if (!request.queryItem("fromByte").empty())
                lastFrom = request.queryItem("fromByte");
        }
        QCOMPARE(lastFrom, std::string("0"));
    }

    // Its 29 bytes are more than the 18 already followed, so by size alone it would pass for
    // growth. Only comparing the known bytes, which now differ in case, reveals the rewrite.
    const QByteArray rewritten("STEP ONE\nSTEP TWO\nstep three\n");
    QVERIFY(put(rewritten));
    QTRY_COMPARE_WITH_TIMEOUT(followed, rewritten, 30000);
    QVERIFY(restarts >= 1);
    follower.finishAfterLastFetch();
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 30000);
    QCOMPARE(failed.count(), 0);
    QCOMPARE(follower.position(), qint64(rewritten.size()));
    // Read anew on each try of the wait below; a copy that cannot be opened counts as empty and
    // lets the wait go on.
    auto copy = [&scratch] {
        QFile file(scratch.filePath("copy.txt"));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    QTRY_COMPARE_WITH_TIMEOUT(copy(), rewritten, 30000);
    srvd.reset();
}

void ServiceTest::endsFromTheEventLoopExactlyOnce()
{
    testService.reset();
    routeOneProcess(testService, Layout::ProcessOriented);
    Service service(testService.address(), Layout::ProcessOriented);
    // A success, an HTTP failure and a handle whose Service is gone.
    Process orphan = [] {
        // Destroyed when the lambda returns, so the process handle it gave out outlives its
        // Service.
        Service gone(BaseAddress(), Layout::ProcessOriented);
        return gone.process(QStringLiteral("p1"), QStringLiteral("job1"));
    }();
    // The second asks for a process id the test service does not know and gets a 404. The third
    // has no Service to send through, yet it still yields an operation.
    const QList<Operation*> operations{service.serviceVersion(), service.process("nope", "x").configuration(),
                                       orphan.job().start()};
    // Two spies per operation: that of operation i for finished() is at 2i and for failed() at 2i
    // + 1, so ends[3] is the failure of the second one. The name hides the ends() helper in this
    // slot.
    std::vector<std::unique_ptr<QSignalSpy>> ends;
    for (Operation* operation : operations) {
        ends.push_back(std::make_unique<QSignalSpy>(operation, &Operation::finished));
        ends.push_back(std::make_unique<QSignalSpy>(operation, &Operation::failed));
        QVERIFY(operation->isRunning());
    }
    // No event loop has turned since the operations were started, so none may have ended, not even
    // the one whose failure was certain from the beginning.
    for (const auto& spy : ends)
        QCOMPARE(spy->count(), 0);
    QTRY_VERIFY(std::none_of(operations.begin(), operations.end(), [](Operation* o) { return o->isRunning(); }));
    // Time for a second end to show up, which must not happen.
    QTest::qWait(50);
    QCOMPARE(ends[0]->count() + ends[1]->count(), 1);
    QCOMPARE(ends[0]->count(), 1);
    QCOMPARE(ends[3]->count(), 1);
    QCOMPARE(operations[1]->error().kind(), ClientError::Kind::HttpStatus);
    QCOMPARE(ends[5]->count(), 1);
    QCOMPARE(operations[2]->error().kind(), ClientError::Kind::Cancelled);
    // It came from a handle without a Service and so has no parent to delete it; the other two go
    // with the Service.
    delete operations[2];
}

void ServiceTest::continuationDroppedWithItsContext()
{
    testService.reset();
    Reply slow = Reply::json(R"({"hostInfo":{"serviceVersion":"7.1"}})");
    // Keeps the answer back for long enough that the context is deleted while the request is still
    // under way.
    slow.delayMs = 200;
    testService.route("GET", "/info", slow);
    Service service(testService.address(), Layout::ProcessOriented);
    int calls = 0;
    auto* context = new QObject;
    QPointer<ValueOperation<QString>> version = service.serviceVersion();
    // Both continuations count into the same variable, so the zero at the end covers success as
    // well as failure.
    version->then(context, [&calls](const QString&) { ++calls; }, [&calls](const ClientError&) { ++calls; });
    QSignalSpy finished(version.data(), &Operation::finished);
    delete context;
    // The operation itself still runs to its end; only the continuations are dropped with the
    // context.
    QVERIFY(finished.wait(10000));
    QTRY_VERIFY(!version); // then() deletes the operation after its end
    QCOMPARE(calls, 0);
}

void ServiceTest::continuationOnAnEndedOperation()
{
    testService.reset();
    routeOneProcess(testService, Layout::ProcessOriented);
    Service service(testService.address(), Layout::ProcessOriented);
    QPointer<ValueOperation<QString>> version = service.serviceVersion();
    QVERIFY(version->waitForFinished(QDeadlineTimer(10000)));
    QString seen;
    version->then(this, [&seen](const QString& text) { seen = text; });
    QVERIFY(seen.isEmpty()); // not from inside then()
    QTRY_COMPARE(seen, QStringLiteral("7.1-test"));
    // then() takes charge of deleting the operation even when it had ended before the call.
    QTRY_VERIFY(!version);
}

void ServiceTest::waitLeavesUserInputQueued_data()
{
    // The control row waits for the same answer in a plain event loop, which delivers the
    // key press: so the first row shows what waitForFinished() holds back.
    QTest::addColumn<bool>("waitForFinished");
    QTest::addColumn<bool>("deliveredDuringWait");
    QTest::newRow("waitForFinished") << true << false;
    QTest::newRow("control: plain event loop") << false << true;
}

void ServiceTest::waitLeavesUserInputQueued()
{
    QFETCH(bool, waitForFinished);
    QFETCH(bool, deliveredDuringWait);

    KeyCountingWindow window;
    window.resize(100, 100);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window.requestActivate();
    // Activation takes effect through the event loop, so the focus is polled for; this also lets
    // the window's own start-up events pass before the key press is queued.
    QTRY_COMPARE(QGuiApplication::focusWindow(), static_cast<QWindow*>(&window));

    // The service holds the answer back until the test lets it go.
    testService.reset();
    std::promise<void> release;
    // A shared_future can be copied, so the handler can hold it by value and more than one request
    // can wait on it.
    std::shared_future<void> released = release.get_future().share();
    testService.setHandler([released](const Request&) {
        released.wait_for(std::chrono::seconds(30)); // bounded: a failed check never lets it go
        return Reply::json(R"({"hostInfo":{"serviceVersion":"7.1-test"}})");
    });
    // Lets the answer go once, from the timer or, when a failed check leaves the slot early, from
    // the destructor, so the handler does not sit out its 30 seconds. It is declared after the
    // promise and so destroyed before it.
    struct Releaser
    {
        std::promise<void>& promise;
        bool done = false;
        void operator()()
        {
            // exchange() sets the flag and returns its old value; a second set_value() on the same
            // promise would throw.
            if (!std::exchange(done, true))
                promise.set_value();
        }
        ~Releaser() { (*this)(); }
    } letGo{release};

    Service service(testService.address(), Layout::ProcessOriented);
    auto* version = service.serviceVersion();
    // The request has reached the test service and waits in the handler, so the operation cannot
    // end before the release.
    QVERIFY(testService.waitForRequests(1));

    // A key press queued for the event loop as a platform plugin queues it, and the answer
    // let go from inside the wait.
    QVERIFY(QWindowSystemInterface::handleKeyEvent<QWindowSystemInterface::AsynchronousDelivery>(
        &window, QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a")));
    // Asynchronous delivery only queues the event; nothing has been dispatched yet.
    QCOMPARE(window.presses, 0);
    // A zero timer fires only once an event loop runs, here the one inside the wait or the
    // control's own. This rules out an answer that came before the wait began.
    QTimer::singleShot(0, &service, [&letGo] { letGo(); });

    if (waitForFinished) {
        QVERIFY2(version->waitForFinished(QDeadlineTimer(30000)), qPrintable(version->error().toString()));
    } else {
        QEventLoop loop;
        connect(version, &Operation::finished, &loop, &QEventLoop::quit);
        // A failure has to leave the loop as well, or the test would sit there until the bound.
        connect(version, &Operation::failed, &loop, &QEventLoop::quit);
        QTimer::singleShot(30000, &loop, &QEventLoop::quit); // bound only; the answer comes first
        loop.exec();
        // The loop also ends on failure or at the bound, so the state has to be checked before
        // value() is used.
        QCOMPARE(version->state(), Operation::State::Finished);
    }
    // Shows that the answer was let go from inside the wait and that timers do run there, while
    // user input is held back.
    QVERIFY(letGo.done);
    QCOMPARE(version->value(), QStringLiteral("7.1-test"));
    QCOMPARE(window.presses, deliveredDuringWait ? 1 : 0);

    // Held back, not lost: the next turn of the application's own loop delivers it.
    QTRY_COMPARE(window.presses, 1);
    delete version;
}

void ServiceTest::waitDeadlineTimesOut()
{
    testService.reset();
    Reply hanging;
    hanging.hang = true;
    testService.route("GET", "/info", hanging);
    Service service(testService.address(), Layout::ProcessOriented);
    auto* version = service.serviceVersion();
    QSignalSpy failed(version, &Operation::failed);
    // The service accepts the request but does not answer. At the deadline the operation is
    // failed, not just left running, and failed() has been emitted by the time the call returns,
    // as the next check needs no event loop.
    QVERIFY(!version->waitForFinished(QDeadlineTimer(100)));
    QCOMPARE(failed.count(), 1);
    QCOMPARE(version->state(), Operation::State::Failed);
    QCOMPARE(version->error().kind(), ClientError::Kind::TimedOut);
    delete version;
}

void ServiceTest::abortAndServiceDestruction()
{
    testService.reset();
    Reply hanging;
    hanging.hang = true;
    testService.route("GET", "/info", hanging);
    // On the heap so that it can be destroyed in the middle of the test, with a request pending.
    auto* service = new Service(testService.address(), Layout::ProcessOriented);
    QPointer<ValueOperation<QString>> aborted = service->serviceVersion();
    QPointer<ValueOperation<QString>> pending = service->serviceVersion();
    QPointer<Operation> deleted = service->serviceVersion();
    QSignalSpy abortedFailed(aborted.data(), &Operation::failed);
    QSignalSpy pendingFailed(pending.data(), &Operation::failed);
    QSignalSpy deletedEnds(deleted.data(), &Operation::failed);
    // All three requests must have arrived, so that abort, deletion and destruction meet
    // operations that are truly in flight.
    QVERIFY(testService.waitForRequests(3));
    aborted->abort();
    // Unlike an ordinary end, an abort is signalled before abort() returns.
    QCOMPARE(abortedFailed.count(), 1);
    QCOMPARE(aborted->error().kind(), ClientError::Kind::Cancelled);
    delete deleted.data(); // no signal from a deleted operation
    QCOMPARE(deletedEnds.count(), 0);
    delete service;
    QCOMPARE(pendingFailed.count(), 1);
    QCOMPARE(pendingFailed.at(0).at(0).value<ClientError>().kind(), ClientError::Kind::Cancelled);
    QVERIFY(!pending); // a child of the Service
    QVERIFY(!aborted);
}

void ServiceTest::errorKinds_data()
{
    QTest::addColumn<int>("status");  // 0: no HTTP answer
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("refuse"); // nothing listens
    QTest::addColumn<int>("timeoutMs");
    QTest::addColumn<ClientError::Kind>("kind");
    QTest::addColumn<QString>("errorString");
    // The expected text carries the body after a colon; the 503 row with its empty body ends after
    // the reason phrase, with no colon left over.
    QTest::newRow("HTTP 404") << 404 << QByteArray("no such thing") << false << 0 << ClientError::Kind::HttpStatus
                              << "The service answered HTTP 404 Not Found: no such thing";
    QTest::newRow("HTTP 503") << 503 << QByteArray() << false << 0 << ClientError::Kind::HttpStatus
                              << "The service answered HTTP 503 Service Unavailable";
    // The body is valid JSON but an array, so the status is accepted and the failure comes from
    // reading the content.
    QTest::newRow("unreadable 200") << 200 << QByteArray("[1,2]") << false << 0
                                    << ClientError::Kind::UnreadableContent
                                    << "The service's answer cannot be read: HTTP 200, UnknownContentError: [1,2]";
    QTest::newRow("refused") << 0 << QByteArray() << true << 0 << ClientError::Kind::Network
                             << "Cannot reach the service: connection refused";
    // The only row with a timeout: the service hangs and the 100 ms given to setTimeout() must end
    // the request.
    QTest::newRow("transfer timeout") << 0 << QByteArray() << false << 100 << ClientError::Kind::TimedOut
                                      << "The request timed out";
}

void ServiceTest::errorKinds()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, refuse);
    QFETCH(int, timeoutMs);
    QFETCH(ClientError::Kind, kind);
    QFETCH(QString, errorString);
    testService.reset();
    // Status 0 is no HTTP status, so the reply gets 200 in its place; with hang set, that reply is
    // not sent.
    Reply reply = Reply::text(body.toStdString(), status == 0 ? 200 : status);
    reply.hang = status == 0;
    // The file list refuses a 2xx body that is no file list; the other rows use it too.
    testService.route("GET", "/processes/p1-job1/files/", reply);
    BaseAddress address = testService.address();
    // The second service is destroyed at the end of the block, which leaves an address where
    // nothing listens any more.
    if (refuse) {
        TestService closed;
        address = closed.address();
    }
    Service service(address, Layout::ProcessOriented);
    service.setTimeout(timeoutMs);
    auto* files = service.process("p1", "job1").fileArea().list();
    // The deadline of 20 seconds lies far beyond the 100 ms of the timeout row, so the TimedOut
    // expected there comes from the Service's own timeout and not from this wait.
    QVERIFY(!files->waitForFinished(QDeadlineTimer(20000)));
    QCOMPARE(files->error().kind(), kind);
    QCOMPARE(files->error().errorString(), errorString);
    delete files;
}

void ServiceTest::credentials_data()
{
    QTest::addColumn<int>("form");
    QTest::newRow("QString password") << 0;
    QTest::newRow("string literal password") << 1;
    QTest::newRow("password digest") << 2;
}

// The three ways to give the password send the same credentials: the user and the MD5
// hex digest of the password's UTF-8 bytes.
void ServiceTest::credentials()
{
    QFETCH(int, form);
    testService.reset();
    routeOneProcess(testService, Layout::ProcessOriented);
    Service service(testService.address(), Layout::ProcessOriented);
    // The literal is split because a hex escape takes all hex digits that follow: unsplit, the "c"
    // of "cret" would be read as part of \xa9.
    const QByteArray digest = QCryptographicHash::hash("s\xc3\xa9" "cret", QCryptographicHash::Md5).toHex();
    QCOMPARE(digest, QByteArray("e6a0d5dd68c8cad86d2b5deffcf914de")); // "sécret" in UTF-8
    // The type of the second argument selects the form: a QString or a literal is taken as the
    // password and hashed, while a QByteArray is taken as the finished digest and must not be
    // hashed again.
    if (form == 0)
        service.setCredentials(QStringLiteral("alice"), QString::fromUtf8("s\xc3\xa9" "cret"));
    else if (form == 1)
        service.setCredentials("alice", "s\xc3\xa9" "cret");
    else
        service.setCredentials(QStringLiteral("alice"), digest);
    auto* version = service.serviceVersion();
    QVERIFY2(ends(version), qPrintable(version->error().toString()));
    // The digest stands in the place of the password, so the header is Basic with the base64 of
    // the user, a colon and the 32 hex digits.
    QCOMPARE(testService.lastRequest().qHeader("Authorization"), "Basic " + QByteArray("alice:" + digest).toBase64());
}

// The class with Q_OBJECT is defined in this source file, so its generated meta-object code is
// included below. The member functions that follow the include are linked like the others.
QTEST_MAIN(ServiceTest)

#include "tst_service.moc"

void ServiceTest::layoutClientsFileArea_data()
{
    QTest::addColumn<Layout>("layout");
    QTest::newRow("process-oriented") << Layout::ProcessOriented;
    QTest::newRow("single-process") << Layout::SingleProcess;
}

// The file area a layout client hands out sends through that client: its address, its
// credentials, its cancellation of all requests; its operations are the client's children.
void ServiceTest::layoutClientsFileArea()
{
    QFETCH(Layout, layout);
    testService.reset();
    routeFileStore(testService, layout);
    QTemporaryDir local;
    QVERIFY(local.isValid());
    // The closing slash is needed because file names are appended to this string directly.
    const QString localDir = local.path() + QLatin1Char('/');
    writeFile(localDir + "in.txt", "two lines\nof input\n");
    std::unique_ptr<ClientBase> client;
    FileArea area;
    // Gives both client types one form of call. It holds a plain pointer to the client and may not
    // be called once the client is reset.
    std::function<QByteArray()> ownDownload;
    if (layout == Layout::SingleProcess) {
        auto* single = new ClientV2(testService.address(QStringLiteral("single")), localDir);
        area = single->fileArea();
        ownDownload = [single] { return single->downloadFileNoWriteSync(QStringLiteral("in.txt")); };
        client.reset(single);
    } else {
        auto* files = new FileTransferClient(testService.address(), QStringLiteral("p1"), QStringLiteral("job1"),
                                             localDir, QStringLiteral("alice"), QStringLiteral("secret"));
        area = files->fileArea();
        ownDownload = [files] { return files->downloadFileNoWriteSync(QStringLiteral("in.txt")); };
        client.reset(files);
    }
    // Set after the area was handed out: the handle has to use the credentials the client has when
    // a request is sent, not those it had when fileArea() was called.
    client->setAuth(QStringLiteral("alice"), "secret");
    QVERIFY(area.isValid());
    // Valid without a Service: this area sends through the layout client, so service() has nothing
    // to report.
    QVERIFY(!area.service());

    QPointer<Operation> upload = area.upload(QStringLiteral("in.txt"), localDir);
    QCOMPARE(upload->parent(), client.get());
    QVERIFY(ends(upload.data()));
    // Kept to compare with the request of the listing, which must carry the same credentials.
    const QByteArray authorization = testService.lastRequest().qHeader("authorization");
    QVERIFY(authorization.startsWith("Basic "));
    auto* listing = area.list();
    QVERIFY(ends(listing));
    QCOMPARE(listing->value().size(), 1);
    QCOMPARE(listing->value().first().fileName, QStringLiteral("in.txt"));
    QCOMPARE(testService.lastRequest().qHeader("authorization"), authorization);
    auto* read = area.read(QStringLiteral("in.txt"));
    QVERIFY(ends(read));
    QCOMPARE(read->value(), QByteArray("two lines\nof input\n"));
    // The same request the client's own download sends.
    const QString fileTarget = testService.lastRequest().qTarget();
    // The synchronous download is the newest request from here on, so the target of the area's
    // read had to be saved before it.
    QCOMPARE(ownDownload(), read->value());
    QCOMPARE(testService.lastRequest().qTarget(), fileTarget);

    // cancelAllRequests() of the client fails what the area has in flight.
    Reply hanging;
    hanging.hang = true;
    // A route for this one file takes precedence over the file store's handler, which would answer
    // the unknown name with 404 at once.
    testService.route("GET", layout == Layout::SingleProcess ? "/single/files/slow.txt" : "/processes/p1-job1/files/slow.txt",
                      hanging);
    // waitForRequests() counts from the last reset, so the waits below are given relative to the
    // requests already made.
    const size_t before = testService.requestCount();
    QPointer<ValueOperation<QByteArray>> slow = area.read(QStringLiteral("slow.txt"));
    QSignalSpy slowFailed(slow.data(), &Operation::failed);
    // Cancelling makes sense only once the request has reached the service and hangs there.
    QVERIFY(testService.waitForRequests(before + 1));
    client->cancelAllRequests();
    QTRY_COMPARE(slowFailed.count(), 1);
    QCOMPARE(slow->error().kind(), ClientError::Kind::Cancelled);

    // Destroying the client fails the rest, takes its children along, and leaves the
    // handle with nothing to send through.
    QPointer<ValueOperation<QByteArray>> pending = area.read(QStringLiteral("slow.txt"));
    QSignalSpy pendingFailed(pending.data(), &Operation::failed);
    QVERIFY(testService.waitForRequests(before + 2));
    // The handle in area outlives its client. The pending read fails during the destruction, so
    // its count can be checked at once, and it is then deleted with its parent.
    client.reset();
    QCOMPARE(pendingFailed.count(), 1);
    QVERIFY(!pending);
    QVERIFY(!area.isValid());
    // Even without a client the call returns an operation instead of null, so a caller can connect
    // to it as usual and learns of the failure from the event loop.
    auto* late = area.list();
    QSignalSpy lateFailed(late, &Operation::failed);
    QCOMPARE(lateFailed.count(), 0); // never from inside the call
    QVERIFY(lateFailed.wait(5000));
    QCOMPARE(late->error().kind(), ClientError::Kind::Cancelled);
    // There is no client left to be its parent, so the test has to delete it.
    delete late;
}

// Watching a job to its end: JobWatcher's signals and waitForJobEnd() of both layouts
// against scripted jobs, failing and silent services, deadlines, cancellation, and clients
// destroyed under a watch.

#include "support/TestHelpers.h"
#include "support/TestService.h"

#include <client/ClientV2.h>
#include <client/Job.h>
#include <client/Process.h>
#include <client/Service.h>
#include <client/JobWatcher.h>
#include <client/ProcessControlClient.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtTest/QSignalSpy>
#include <QtTest/QtTest>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

using Srv::Cli::ClientBase;
using Srv::Cli::ClientError;
using Srv::Cli::ClientV2;
using Srv::Cli::JobWatcher;
using Srv::Cli::JobWatchOptions;
using Srv::Cli::ProcessControlClient;
using Srv::Cmn::RemoteJobStatus;
using SrvTest::Reply;

namespace {

// A job as the service reports it, one step per status query; the last step repeats.
// N: not running, R: running, E: not running with an error text, F: the query fails with
// 503, H: the service stays silent.
class ScriptedJob
{
public:
    // Installs the script on the service, so it has to be created before the first query is sent.
    // The handler shares ownership of the state, and the counters stay readable through this
    // object for the whole test.
    explicit ScriptedJob(SrvTest::TestService& service, const QStringList& script)
        : state(std::make_shared<State>(script))
    {
        // The service's threads may still answer after this object is gone.
        service.setHandler([state = state](const SrvTest::Request& request) { return state->answer(request); });
    }

    // Counts GET requests on arrival, including those that are then failed or left unanswered.
    int queries() const { return state->queryCount.load(); }
    // The highest number of status queries handled at the same moment; 1 means that the client
    // waited for each answer before asking again.
    int mostAtOnce() const { return state->maxInFlight.load(); }

private:
    // Kept apart from ScriptedJob so that the handler's copy of the pointer can outlive it.
    struct State
    {
        explicit State(const QStringList& script) : steps(script) {}

        // Answers one request from the script. Other methods than GET get an empty object and do
        // not advance the script.
        Reply answer(const SrvTest::Request& request)
        {
            if (request.method != "GET")
                return Reply::json("{}");
            // The post-increment hands each query its own index, even if two arrive together.
            const int index = queryCount++;
            const int now = ++inFlight;
            int seen = maxInFlight.load();
            // Raises the maximum without a lock. A failed exchange reloads seen, so the loop ends
            // once this thread has stored its value or another has stored one at least as large.
            while (now > seen && !maxInFlight.compare_exchange_weak(seen, now)) {
            }
            // Long enough for a second query to overlap if one were sent.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // Lowered before the reply is chosen, so a query left hanging does not count as
            // overlapping with the one that follows its timeout.
            --inFlight;
            // The index is capped at the last step: with {"R", "N"} the first query gets R, and
            // the second and all later ones get N. For an empty script the index would be -1,
            // value() would give an empty string, and the reply would be the plain not-running
            // one.
            const QString step = steps.value(std::min(index, int(steps.size()) - 1));
            if (step == "R")
                return Reply::json(R"({"runningStatus":"Running","errorStatus":"NoError","ProcState":{"step":1}})");
            // The error text is no known status word, which checks that free text gets through to
            // the client.
            if (step == "E")
                return Reply::json(R"({"runningStatus":"NotRunning","errorStatus":"Segfault in solver"})");
            if (step == "F")
                return Reply::text("busy", 503);
            if (step == "H") {
                // No status or body is set: the client can only end this query by its own timeout,
                // by cancelling or by being destroyed.
                Reply silent;
                silent.hang = true;
                return silent;
            }
            // Serves N, and any other letter as well.
            return Reply::json(R"({"runningStatus":"NotRunning","errorStatus":"NoError"})");
        }

        // Constant after construction, so the service's threads may read it without a lock.
        const QStringList steps;
        // The counters are written on the service's threads and read by the test, hence atomic.
        std::atomic<int> queryCount{0};
        std::atomic<int> inFlight{0};
        std::atomic<int> maxInFlight{0};
    };

    std::shared_ptr<State> state;
};

// Turns a status into one string such as "Running/NoError" or "NotRunning/Segfault in solver", so
// that expected sequences can be written as string lists in the rows.
QString shortText(const RemoteJobStatus& status)
{
    const QString running = status.runningStatus == RemoteJobStatus::Running ? "Running" : "NotRunning";
    // RequestFailed has to be tested first: such a status can carry an empty text, which the next
    // branch would show as NoError.
    const QString error = status.errorStatus == RemoteJobStatus::RequestFailed ? QStringLiteral("RequestFailed")
                          : status.errorStatusText.isEmpty()                    ? QStringLiteral("NoError")
                                                                                : status.errorStatusText;
    return running + "/" + error;
}

// Both layouts behind one face, through their clients or through a Service's Job.
struct Watched
{
    // Exactly one of the three pointers is set, depending on the constructor's flags; the other
    // methods choose their path by which one it is.
    std::unique_ptr<ProcessControlClient> job;
    std::unique_ptr<ClientV2> single;
    std::unique_ptr<Srv::Cli::Service> service;

    // viaService takes precedence. singleLayout then selects the Service's layout instead of the
    // type of client.
    Watched(const Srv::Cli::BaseAddress& address, bool singleLayout, bool viaService = false)
    {
        if (viaService) {
            service = std::make_unique<Srv::Cli::Service>(
                address, singleLayout ? Srv::Cli::Service::Layout::SingleProcess
                                      : Srv::Cli::Service::Layout::ProcessOriented);
            service->setCredentials("alice", "secret");
        } else if (singleLayout) {
            single = std::make_unique<ClientV2>(address, QString());
        } else {
            job = std::make_unique<ProcessControlClient>(address, "17", "job1", "alice", QStringLiteral("secret"));
        }
    }
    // Cancels through whatever owns the requests: the Service as a whole, or the one client.
    void cancelAll() const
    {
        if (service)
            service->abortAll();
        else
            client()->cancelAllRequests();
    }
    // Returns null when the object was built through a Service, so those tests use cancelAll()
    // instead. The cast gives both branches of the conditional a common type.
    ClientBase* client() const { return single ? static_cast<ClientBase*>(single.get()) : job.get(); }
    // Gives a new watcher, not yet started, which the caller owns. It is separate from the watched
    // client, so a test can destroy one and keep the other.
    std::unique_ptr<JobWatcher> watcher() const
    {
        if (service)
            return std::make_unique<JobWatcher>(service->process("17", "job1").job());
        return single ? std::make_unique<JobWatcher>(single.get()) : std::make_unique<JobWatcher>(job.get());
    }
    // Needs one of the two clients, so it must not be called on an object built with viaService.
    RemoteJobStatus waitForJobEnd(int milliseconds, const JobWatchOptions& options) const
    {
        return single ? single->waitForJobEnd(milliseconds, options) : job->waitForJobEnd(milliseconds, options);
    }
    // Drops whichever of the three is set, while watchers handed out earlier live on. Resetting
    // the empty pointers does nothing.
    void destroy()
    {
        job.reset();
        single.reset();
        service.reset();
    }
};

// Options for fast tests: a query every 20 ms instead of the default 1000. The start grace is how
// long a job that has not been seen running may stay so before the watch takes it as ended; the
// failure limit is the number of failed queries in a row that ends the watch.
JobWatchOptions quick(int startGrace = 2000, int failureLimit = 3)
{
    JobWatchOptions options;
    options.interval = 20;
    options.startGrace = startGrace;
    options.failureLimit = failureLimit;
    return options;
}

} // namespace

// Needed for the options column of the data table; it stands at global scope because it
// specialises a Qt template.
Q_DECLARE_METATYPE(JobWatchOptions)

class JobWatcherTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // A new service for each row, so that request counts start at zero.
    void init() { service = std::make_unique<SrvTest::TestService>(); }
    void cleanup() { service.reset(); }

    void watcherFollowsTheJob_data();
    void watcherFollowsTheJob();
    // Runs the same table through the blocking call, so both ways of watching must agree on the
    // outcome. A new row therefore has to hold for both tests.
    void waitForJobEndFollowsTheJob_data() { watcherFollowsTheJob_data(); }
    void waitForJobEndFollowsTheJob();

    void defaultsAndAccessors();
    void cancellationIsNoFailure_data();
    void cancellationIsNoFailure();
    void stopEndsSilently();
    void clientDestroyedUnderTheWatch_data();
    void clientDestroyedUnderTheWatch();
    void watcherDeletedByItsOwnSignal();
    void restartAfterTheEnd();
    void waitForJobEndEndsOnCancellation_data() { layouts(); }
    void waitForJobEndEndsOnCancellation();
    void waitForJobEndSurvivesTheClientsDestruction();

private:
    // Rows for tests that differ only in the layout.
    static void layouts()
    {
        QTest::addColumn<bool>("single");
        QTest::newRow("process layout") << false;
        QTest::newRow("single layout") << true;
    }

    std::unique_ptr<SrvTest::TestService> service;
};

// Seven scenarios for each layout, 14 rows in all. The script and the options determine the
// expected end, the reported changes and, where timing does not matter, the exact number of
// queries.
void JobWatcherTest::watcherFollowsTheJob_data()
{
    QTest::addColumn<bool>("single");
    QTest::addColumn<QStringList>("script");
    QTest::addColumn<JobWatchOptions>("options");
    QTest::addColumn<int>("deadline");
    QTest::addColumn<int>("transferTimeout");
    // Names the one closing signal expected: "ended", "deadline" or "unreachable".
    QTest::addColumn<QString>("end");
    QTest::addColumn<QStringList>("changes");
    // The status at the end. The blocking call returns it for every kind of end; the watcher test
    // compares it only where the closing signal carries a status.
    QTest::addColumn<QString>("last");
    QTest::addColumn<int>("queries"); ///< exact count; -1: at least the script's length
    QTest::addColumn<QStringList>("recoveries"); ///< the answers after failed queries

    for (const bool single : {false, true}) {
        const QString layout = single ? QStringLiteral("single: ") : QString();
        // Starts a row with the layout in its label and the first column already filled; the
        // caller streams the remaining columns in order.
        auto row = [&](const char* name) -> QTestData& { return QTest::newRow(qPrintable(layout + name)) << single; };
        // Five queries but three changes: the repeated R answers equal the status before them and
        // are not reported again.
        row("runs, then ends with an error text")
            << QStringList{"N", "R", "R", "R", "E"} << quick() << -1 << 0 << "ended"
            << QStringList{"NotRunning/NoError", "Running/NoError", "NotRunning/Segfault in solver"}
            << "NotRunning/Segfault in solver" << 5 << QStringList{};
        // The first two N answers fall inside the start grace and do not end the watch. Once R has
        // been seen, a single N does, so four queries are sent.
        row("not running for the first two polls after the start")
            << QStringList{"N", "N", "R", "N"} << quick() << -1 << 0 << "ended"
            << QStringList{"NotRunning/NoError", "Running/NoError", "NotRunning/NoError"} << "NotRunning/NoError" << 4
            << QStringList{};
        // With a grace of 150 ms and a query every 20 ms the number of queries depends on timing,
        // so it is left open with -1.
        row("never seen running: ends after the start grace")
            << QStringList{"N"} << quick(150) << -1 << 0 << "ended" << QStringList{"NotRunning/NoError"}
            << "NotRunning/NoError" << -1 << QStringList{};
        // Two failures stay below the limit of 3. The R after them is reported as a recovery but
        // not as a change, since the last answered status was Running too.
        row("single failures are retried")
            << QStringList{"R", "F", "F", "R", "N"} << quick() << -1 << 0 << "ended"
            << QStringList{"Running/NoError", "NotRunning/NoError"} << "NotRunning/NoError" << 5
            << QStringList{"Running/NoError"};
        // One answer and then three failures in a row reach the limit: 1 + 3 = 4 queries.
        row("a failing service becomes unreachable")
            << QStringList{"R", "F"} << quick(2000, 3) << -1 << 0 << "unreachable" << QStringList{"Running/NoError"}
            << "NotRunning/RequestFailed" << 4 << QStringList{};
        // Each query is given up after the transfer timeout of 100 ms, and the second one reaches
        // the limit of 2. No status was ever received, so the list of changes is empty.
        row("a silent service becomes unreachable")
            << QStringList{"H"} << quick(2000, 2) << -1 << 100 << "unreachable" << QStringList{}
            << "NotRunning/RequestFailed" << 2 << QStringList{};
        // The job keeps running, so only the deadline of 150 ms can end the watch.
        row("the deadline passes while the job runs")
            << QStringList{"N", "R"} << quick() << 150 << 0 << "deadline"
            << QStringList{"NotRunning/NoError", "Running/NoError"} << "Running/NoError" << -1 << QStringList{};
    }
}

// Records what the watcher emits, lets it run to its closing signal and a little beyond, and then
// compares the records with the row.
void JobWatcherTest::watcherFollowsTheJob()
{
    QFETCH(bool, single);
    QFETCH(QStringList, script);
    QFETCH(JobWatchOptions, options);
    QFETCH(int, deadline);
    QFETCH(int, transferTimeout);
    QFETCH(QString, end);
    QFETCH(QStringList, changes);
    QFETCH(QString, last);
    QFETCH(int, queries);
    QFETCH(QStringList, recoveries);

    ScriptedJob job(*service, script);
    Watched watched(service->address(QStringLiteral("api")), single);
    // 0 in the row means that the client's own timeout stays.
    if (transferTimeout > 0)
        watched.client()->setTimeout(transferTimeout);
    const std::unique_ptr<JobWatcher> watcher = watched.watcher();
    watcher->setOptions(options);
    watcher->setDeadline(deadline);

    QStringList seen;
    QStringList ends;
    RemoteJobStatus endStatus;
    // Empty until serviceUnreachable arrives, which the check below relies on.
    std::optional<ClientError> unreachableError;
    int failures = 0;
    connect(watcher.get(), &JobWatcher::statusChanged, this,
            [&](const RemoteJobStatus& status) { seen.append(shortText(status)); });
    connect(watcher.get(), &JobWatcher::queryFailed, this, [&](const ClientError&, int inARow) {
        ++failures;
        // Within the lambda QVERIFY returns from the lambda alone; the failure is still recorded
        // for the test.
        QVERIFY(inARow >= 1 && inARow <= options.failureLimit);
    });
    QStringList recovered;
    connect(watcher.get(), &JobWatcher::recovered, this,
            [&](const RemoteJobStatus& status) { recovered.append(shortText(status)); });
    connect(watcher.get(), &JobWatcher::jobEnded, this, [&](const RemoteJobStatus& status) {
        ends.append("ended");
        endStatus = status;
    });
    connect(watcher.get(), &JobWatcher::deadlineReached, this, [&](const RemoteJobStatus& status) {
        ends.append("deadline");
        endStatus = status;
    });
    connect(watcher.get(), &JobWatcher::serviceUnreachable, this, [&](const ClientError& error) {
        ends.append("unreachable");
        unreachableError = error;
    });

    QElapsedTimer clock;
    clock.start();
    watcher->start();
    // The watch counts as active as soon as start() returns, before the first answer.
    QVERIFY(watcher->isActive());
    QVERIFY(SrvTest::spinUntil([&] { return !ends.isEmpty(); }));
    // Noted at the moment of the end, so that a query sent during the following pause shows up as
    // a difference.
    const int queriesAtTheEnd = job.queries();
    SrvTest::spinFor(150); // nothing more once the watch has ended

    // Comparing whole lists also catches a second closing signal.
    QCOMPARE(ends, QStringList{end});
    QVERIFY(!watcher->isActive());
    QCOMPARE(seen, changes);
    QCOMPARE(recovered, recoveries);
    // The last answer the service gave, whatever came after it.
    QCOMPARE(shortText(watcher->lastStatus()), changes.isEmpty() ? QStringLiteral("NotRunning/RequestFailed")
                                                                 : changes.last());
    if (end == "unreachable") {
        QVERIFY(unreachableError);
        // Holds because in the unreachable rows the failures come in one unbroken run up to the
        // limit.
        QCOMPARE(failures, options.failureLimit);
    } else {
        QCOMPARE(shortText(endStatus), last);
    }
    QCOMPARE(job.queries(), queriesAtTheEnd);
    QCOMPARE(job.mostAtOnce(), 1);
    if (queries >= 0)
        QCOMPARE(queriesAtTheEnd, queries);
    else
        QVERIFY2(queriesAtTheEnd >= script.size(), qPrintable(QString::number(queriesAtTheEnd)));
    if (options.startGrace < 1000 && end == "ended")
        QVERIFY2(clock.elapsed() >= options.startGrace, qPrintable(QString::number(clock.elapsed())));
    if (deadline >= 0)
        QVERIFY2(clock.elapsed() >= deadline && clock.elapsed() < deadline + 2000,
                 qPrintable(QString::number(clock.elapsed())));
}

// The same scenarios through the blocking call. There are no signals to record, so the returned
// status, the number of queries and the time taken are checked.
void JobWatcherTest::waitForJobEndFollowsTheJob()
{
    QFETCH(bool, single);
    QFETCH(QStringList, script);
    QFETCH(JobWatchOptions, options);
    QFETCH(int, deadline);
    QFETCH(int, transferTimeout);
    QFETCH(QString, end);
    QFETCH(QString, last);
    QFETCH(int, queries);

    ScriptedJob job(*service, script);
    Watched watched(service->address(QStringLiteral("api")), single);
    if (transferTimeout > 0)
        watched.client()->setTimeout(transferTimeout);

    QElapsedTimer clock;
    clock.start();
    // A deadline of -1 sets no limit; those rows end through the job or through the failure limit.
    const RemoteJobStatus status = watched.waitForJobEnd(deadline, options);
    QCOMPARE(shortText(status), last);
    if (queries >= 0)
        QCOMPARE(job.queries(), queries);
    QCOMPARE(job.mostAtOnce(), 1);
    // The clock is read straight after the call, so for a deadline of 150 ms the time must lie
    // between 150 and 2150 ms.
    if (deadline >= 0)
        QVERIFY2(clock.elapsed() >= deadline && clock.elapsed() < deadline + 2000,
                 qPrintable(QString::number(clock.elapsed())));
    // Nothing may go on polling once the call has returned.
    const int queriesAtTheEnd = job.queries();
    SrvTest::spinFor(100);
    QCOMPARE(job.queries(), queriesAtTheEnd);
}

// Checks the values of an unused watcher, then that the temporary-state option reaches the request
// both for a plain client and for a Service's Job.
void JobWatcherTest::defaultsAndAccessors()
{
    ProcessControlClient client(service->address(), "1", "a", QString(), QString());
    JobWatcher watcher(&client);
    QCOMPARE(watcher.options().interval, 1000);
    QCOMPARE(watcher.options().failureLimit, 3);
    QVERIFY(watcher.options().startGrace > 0);
    QVERIFY(!watcher.options().useTempAnaState);
    QCOMPARE(watcher.deadline(), -1);
    QVERIFY(!watcher.isActive());
    QVERIFY(!watcher.hasStatus());
    // Before the first answer the status reads as a failed request, so it cannot be mistaken for a
    // job that ended cleanly; hasStatus() tells the two situations apart.
    QCOMPARE(watcher.lastStatus(), RemoteJobStatus(RemoteJobStatus::NotRunning, RemoteJobStatus::RequestFailed));

    // The temporary state is asked for when set.
    ScriptedJob job(*service, {"R"});
    JobWatchOptions options = quick();
    options.useTempAnaState = true;
    watcher.setOptions(options);
    watcher.start();
    QVERIFY(SrvTest::spinUntil([&] { return watcher.hasStatus(); }));
    QCOMPARE(service->lastRequest().qTarget(), QStringLiteral("/processes/1-a/job/?useTempAnaState=yes"));
    QCOMPARE(watcher.lastStatus().runningStatus, RemoteJobStatus::Running);

    // The same through a Service's Job.
    Watched viaService(service->address(), false, true);
    const std::unique_ptr<JobWatcher> serviceWatcher = viaService.watcher();
    serviceWatcher->setOptions(options);
    serviceWatcher->start();
    QVERIFY(SrvTest::spinUntil([&] { return serviceWatcher->hasStatus(); }));
    // The first watcher is still polling process 1-a, so the last request could belong to either.
    // The whole list is searched for the path 17-job1 instead.
    const std::vector<SrvTest::Request> received = service->requests();
    QVERIFY(std::any_of(received.begin(), received.end(), [](const SrvTest::Request& request) {
        return request.qTarget() == QStringLiteral("/processes/17-job1/job/?useTempAnaState=yes");
    }));
    // The flag must be on each query for this process, not just on one of them.
    QVERIFY(std::none_of(received.begin(), received.end(), [](const SrvTest::Request& request) {
        return request.qTarget() == QStringLiteral("/processes/17-job1/job/");
    }));

    // A watcher without a client does nothing.
    JobWatcher orphan(static_cast<ProcessControlClient*>(nullptr));
    orphan.start();
    QVERIFY(!orphan.isActive());
}

// Covers both ways of cancelling: cancelAllRequests() on a client and abortAll() on a Service.
void JobWatcherTest::cancellationIsNoFailure_data()
{
    QTest::addColumn<bool>("single");
    QTest::addColumn<bool>("viaService");
    QTest::newRow("process layout") << false << false;
    QTest::newRow("single layout") << true << false;
    QTest::newRow("process layout, a Service's Job and abortAll()") << false << true;
    QTest::newRow("single layout, a Service's Job and abortAll()") << true << true;
}

// A query cancelled from outside is replaced by a new one and not counted as failed. Three are
// cancelled in a row, and the fourth is left to finish.
void JobWatcherTest::cancellationIsNoFailure()
{
    QFETCH(bool, single);
    QFETCH(bool, viaService);
    Reply slow = Reply::json(R"({"runningStatus":"Running"})");
    // The answer takes 100 ms and the cancel comes about 30 ms after the request arrives, so it
    // hits a query in flight.
    slow.delayMs = 100;
    service->setDefaultReply(slow);
    Watched watched(service->address(), single, viaService);
    const std::unique_ptr<JobWatcher> watcher = watched.watcher();
    // With a failure limit of 1, a single cancellation taken for a failure would already end the
    // watch.
    watcher->setOptions(quick(2000, 1));
    QSignalSpy failed(watcher.get(), &JobWatcher::queryFailed);
    QSignalSpy unreachable(watcher.get(), &JobWatcher::serviceUnreachable);
    QSignalSpy changed(watcher.get(), &JobWatcher::statusChanged);
    watcher->start();
    for (int i = 0; i < 3; ++i) {
        // Waiting for request i + 1 proves that the watcher asked again after the previous cancel.
        QVERIFY(SrvTest::spinUntil([&] { return service->requestCount() == size_t(i + 1); }));
        SrvTest::spinFor(30);
        watched.cancelAll();
    }
    QVERIFY(SrvTest::spinUntil([&] { return changed.count() == 1; }));
    QCOMPARE(failed.count(), 0);
    QCOMPARE(unreachable.count(), 0);
    QVERIFY(watcher->isActive());
}

// No events are processed between start() and stop(), so no answer can have been delivered.
// Neither a change nor an end may be signalled afterwards.
void JobWatcherTest::stopEndsSilently()
{
    ScriptedJob job(*service, {"R", "N"});
    ProcessControlClient client(service->address(), "1", "a", QString(), QString());
    JobWatcher watcher(&client);
    watcher.setOptions(quick());
    QSignalSpy changed(&watcher, &JobWatcher::statusChanged);
    QSignalSpy ended(&watcher, &JobWatcher::jobEnded);
    watcher.start();
    watcher.stop();
    QVERIFY(!watcher.isActive());
    SrvTest::spinFor(150);
    QCOMPARE(changed.count(), 0);
    QCOMPARE(ended.count(), 0);
    // The first query may or may not have reached the service before the stop; a second one must
    // not.
    QVERIFY(job.queries() <= 1);
}

// Eight rows: both layouts, with and without a Service, destroyed during a query or in the pause
// after one.
void JobWatcherTest::clientDestroyedUnderTheWatch_data()
{
    QTest::addColumn<bool>("single");
    QTest::addColumn<bool>("duringQuery");
    QTest::addColumn<bool>("viaService");
    for (const bool viaService : {false, true}) {
        for (const bool single : {false, true}) {
            const QString layout = QString(viaService ? "Service, " : "") + (single ? "single: " : "");
            QTest::newRow(qPrintable(layout + "while its query is in flight")) << single << true << viaService;
            QTest::newRow(qPrintable(layout + "between two queries")) << single << false << viaService;
        }
    }
}

// When the client goes, the watch must simply become inactive, without a failure, an end or an
// unreachable signal.
void JobWatcherTest::clientDestroyedUnderTheWatch()
{
    QFETCH(bool, single);
    QFETCH(bool, duringQuery);
    QFETCH(bool, viaService);
    Reply answer = Reply::json(R"({"runningStatus":"Running"})");
    answer.delayMs = duringQuery ? 300 : 0;
    service->setDefaultReply(answer);
    Watched watched(service->address(), single, viaService);
    const std::unique_ptr<JobWatcher> watcher = watched.watcher();
    // The strictest options: with no grace and a limit of 1, taking the destruction for a failure
    // or for the job's end would signal at once.
    JobWatchOptions options = quick(0, 1);
    // For the pause case the interval of 400 ms leaves ample room: the client is destroyed about
    // 30 ms after the first answer.
    options.interval = duringQuery ? 20 : 400;
    watcher->setOptions(options);
    QSignalSpy changed(watcher.get(), &JobWatcher::statusChanged);
    QSignalSpy failed(watcher.get(), &JobWatcher::queryFailed);
    QSignalSpy ended(watcher.get(), &JobWatcher::jobEnded);
    QSignalSpy unreachable(watcher.get(), &JobWatcher::serviceUnreachable);
    watcher->start();
    if (duringQuery)
        QVERIFY(SrvTest::spinUntil([&] { return service->requestCount() == 1; }));
    else
        QVERIFY(SrvTest::spinUntil([&] { return changed.count() == 1; }));
    SrvTest::spinFor(30);
    watched.destroy();
    // Waits past the moment when trouble would show: 400 ms cover the delayed answer at 300 ms,
    // and 500 ms cover the next query due after 400.
    SrvTest::spinFor(duringQuery ? 400 : 500);
    QVERIFY(!watcher->isActive());
    QCOMPARE(failed.count(), 0);
    QCOMPARE(ended.count(), 0);
    QCOMPARE(unreachable.count(), 0);
    // In the pause case the one change is the answer that came before the destruction.
    QCOMPARE(changed.count(), duringQuery ? 0 : 1);
    QCOMPARE(service->requestCount(), size_t(1));
    watcher->start(); // the client is gone: nothing happens
    QVERIFY(!watcher->isActive());
}

// A slot may delete the watcher while it is still emitting, so the watcher must not touch its own
// members after a signal without checking that it still exists.
void JobWatcherTest::watcherDeletedByItsOwnSignal()
{
    ScriptedJob job(*service, {"R", "N"});
    ClientV2 client(service->address(), QString());
    // The QPointer turns null on deletion, which is how the test sees that the watcher is gone.
    QPointer<JobWatcher> watcher = new JobWatcher(&client);
    watcher->setOptions(quick());
    bool ended = false;
    connect(watcher.data(), &JobWatcher::statusChanged, this, [&](const RemoteJobStatus& status) {
        if (status.runningStatus == RemoteJobStatus::NotRunning) {
            ended = true;
            delete watcher.data();
        }
    });
    watcher->start();
    QVERIFY(SrvTest::spinUntil([&] { return ended; }));
    QVERIFY(watcher.isNull());
    SrvTest::spinFor(100);
    // R and then N were asked for; the deleted watcher sends nothing more.
    QCOMPARE(job.queries(), 2);
}

// start() may be called from within jobEnded, so the watcher must have finished its old watch
// before it emits the signal.
void JobWatcherTest::restartAfterTheEnd()
{
    ScriptedJob job(*service, {"R", "N"});
    ProcessControlClient client(service->address(), "1", "a", QString(), QString());
    JobWatcher watcher(&client);
    // Without a grace the second watch ends on its first answer, N, although it has not seen the
    // job running itself.
    watcher.setOptions(quick(0));
    int ends = 0;
    connect(&watcher, &JobWatcher::jobEnded, this, [&] {
        if (++ends == 1)
            watcher.start(); // from its own signal
    });
    watcher.start();
    QVERIFY(SrvTest::spinUntil([&] { return ends == 2; }));
    SrvTest::spinFor(100);
    QCOMPARE(ends, 2);
    QCOMPARE(job.queries(), 3); // R, N, then N at once: the grace is 0
}

// The blocking call treats a cancellation as its end, whereas a JobWatcher carries on with a new
// query. The caller gets RequestFailed, not the Running status seen last.
void JobWatcherTest::waitForJobEndEndsOnCancellation()
{
    QFETCH(bool, single);
    ScriptedJob job(*service, {"R"});
    Watched watched(service->address(), single);
    ClientBase* client = watched.client();
    // Fires inside the blocking call, whose wait processes events.
    QTimer::singleShot(150, client, [client] { client->cancelAllRequests(); });
    QElapsedTimer clock;
    clock.start();
    const RemoteJobStatus status = watched.waitForJobEnd(5000, quick());
    QCOMPARE(status, RemoteJobStatus(RemoteJobStatus::NotRunning, RemoteJobStatus::RequestFailed));
    QVERIFY2(clock.elapsed() < 1500, qPrintable(QString::number(clock.elapsed())));
    // More than one query shows that the call was polling before it was cancelled.
    QVERIFY(job.queries() >= 2);
}

// The client is deleted from a timer while its own waitForJobEnd() is running. The call must still
// return, using nothing that belonged to the client.
void JobWatcherTest::waitForJobEndSurvivesTheClientsDestruction()
{
    Reply slow = Reply::json(R"({"runningStatus":"Running"})");
    slow.delayMs = 50;
    service->setDefaultReply(slow);
    QPointer<ProcessControlClient> client = new ProcessControlClient(service->address(), "1", "a", QString(), QString());
    // The callback holds its own copy of the QPointer, so deleting through it also clears the one
    // in the test.
    QTimer::singleShot(200, [client] { delete client.data(); });
    QElapsedTimer clock;
    clock.start();
    // There is no deadline and the job keeps running, so the destruction is what ends the call.
    const RemoteJobStatus status = client->waitForJobEnd(-1, quick());
    QVERIFY(client.isNull());
    // An abandoned watch reads as a failed request, the same result as after a cancellation.
    QCOMPARE(status, RemoteJobStatus(RemoteJobStatus::NotRunning, RemoteJobStatus::RequestFailed));
    QVERIFY2(clock.elapsed() < 1500, qPrintable(QString::number(clock.elapsed())));
}

QTEST_GUILESS_MAIN(JobWatcherTest)
#include "tst_jobwatcher.moc"

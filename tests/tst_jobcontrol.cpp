// Job control of a hosted process: the job resource and its query items, the reading of
// the job-status reply, the fixed statuses, and the polling wait.

#include "support/TestHelpers.h"
#include "support/TestService.h"

#include <client/ClientError.h>
#include <client/ProcessControlClient.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QJsonDocument>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtTest/QtTest>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

using Srv::Cli::ClientError;
using Srv::Cli::ProcessControlClient;
using Srv::Cmn::RemoteJobStatus;
using SrvTest::Reply;

// Lets the data tables hold callables. The type is spelled out because the alias JobCall comes
// later; the alias names the same type, so JobCall columns are covered too.
Q_DECLARE_METATYPE(std::function<void(ProcessControlClient&)>)

namespace {

using JobCall = std::function<void(ProcessControlClient&)>;

// Minimal job replies with both keys present. The lenient-reading test covers what happens when
// keys are missing or have the wrong type.
const char* const kRunning = R"({"runningStatus":"Running","errorStatus":"NoError"})";
const char* const kNotRunning = R"({"runningStatus":"NotRunning","errorStatus":"NoError"})";

} // namespace

// Each test gets a fresh local service, points a client at it, and then checks either the request
// the service recorded or what the client made of the reply. The client's calls are synchronous,
// so a request can be inspected as soon as the call returns.
class TestJobControl : public QObject
{
    Q_OBJECT

private:
    // Created by init() and dropped by cleanup(), so no request count or reply setting carries
    // over to the next row.
    std::unique_ptr<SrvTest::TestService> service;

    // Makes a client for the current service, so init() must have run. The defaults lead to
    // /api/processes/17-job1/job/, and the credentials are there so that the Authorization header
    // can be checked.
    std::unique_ptr<ProcessControlClient> client(const QString& id = QStringLiteral("17"),
                                                 const QString& name = QStringLiteral("job1"))
    {
        return std::make_unique<ProcessControlClient>(service->address(QStringLiteral("api")), id, name,
                                                      QStringLiteral("alice"), QStringLiteral("secret"));
    }

private Q_SLOTS:
    // Qt Test runs this before each data row as well as before each plain test, which is why the
    // tests may compare requestCount() with absolute numbers.
    void init()
    {
        service = std::make_unique<SrvTest::TestService>();
        service->setDefaultReply(Reply::json(kNotRunning));
    }
    void cleanup() { service.reset(); }

    // Each row pairs one client call with the HTTP method and the exact encoded target it must
    // produce.
    void requestsGoToTheJobResource_data()
    {
        QTest::addColumn<QString>("processId");
        QTest::addColumn<QString>("processName");
        QTest::addColumn<JobCall>("call");
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("target");

        // The callables are stored as JobCall because a row's value must have exactly the type of
        // its column; a bare lambda would be rejected.
        const JobCall status = [](ProcessControlClient& c) { c.getJobStatus(false); };
        const JobCall tempStatus = [](ProcessControlClient& c) { c.getJobStatus(true); };
        const JobCall start = [](ProcessControlClient& c) { c.startJob(); };
        const JobCall stop = [](ProcessControlClient& c) { c.stopJob(false); };
        const JobCall forceStop = [](ProcessControlClient& c) { c.stopJob(true); };
        const JobCall running = [](ProcessControlClient& c) { c.isRunning(true); };

        const QString job = QStringLiteral("/api/processes/17-job1/job/");
        QTest::newRow("status") << "17" << "job1" << status << "GET" << job;
        QTest::newRow("status with temporary state")
            << "17" << "job1" << tempStatus << "GET" << job + "?useTempAnaState=yes";
        // With a single bool this is the one-shot query. The overload taking milliseconds first is
        // the polling one.
        QTest::newRow("isRunning passes the flag") << "17" << "job1" << running << "GET" << job + "?useTempAnaState=yes";
        QTest::newRow("start") << "17" << "job1" << start << "POST" << job;
        QTest::newRow("stop") << "17" << "job1" << stop << "DELETE" << job;
        QTest::newRow("forced stop") << "17" << "job1" << forceStop << "DELETE" << job + "?force=true";
        QTest::newRow("dash inside the id stays literal")
            << "a-b" << "c" << status << "GET" << "/api/processes/a-b-c/job/";
        // The dash between id and name stays even when the name is empty.
        QTest::newRow("empty name") << "7" << "" << status << "GET" << "/api/processes/7-/job/";
        // Left as they are, the slash would split the path, and the question mark or hash would
        // end it. So "a/b?c" becomes a%2Fb%3Fc, and "x y#%" becomes x%20y%23%25.
        QTest::newRow("URL characters in id and name are encoded")
            << "a/b?c" << "x y#%" << stop << "DELETE" << "/api/processes/a%2Fb%3Fc-x%20y%23%25/job/";
        // The accented letter is two bytes in UTF-8, C3 A9, and each byte is percent-encoded on
        // its own.
        QTest::newRow("non-ASCII name as UTF-8")
            << "1" << QString::fromUtf8("r\xc3\xa9sultat") << status << "GET" << "/api/processes/1-r%C3%A9sultat/job/";
    }
    void requestsGoToTheJobResource()
    {
        QFETCH(QString, processId);
        QFETCH(QString, processName);
        QFETCH(JobCall, call);
        QFETCH(QString, method);
        QFETCH(QString, target);

        auto c = client(processId, processName);
        call(*c);
        // Exactly one request: the call neither repeats itself nor asks for anything beforehand.
        QCOMPARE(service->requestCount(), size_t(1));
        const SrvTest::Request request = service->lastRequest();
        QCOMPARE(QString::fromStdString(request.method), method);
        QCOMPARE(request.qTarget(), target);
        QVERIFY(request.hasHeader("Authorization"));
    }

    // The POST carries no content but still declares a JSON type and an explicit length of 0.
    void startSendsAnEmptyJsonBody()
    {
        auto c = client();
        c->startJob();
        const SrvTest::Request request = service->lastRequest();
        QCOMPARE(request.qHeader("Content-Type"), QByteArray("application/json"));
        QCOMPARE(request.qHeader("Content-Length"), QByteArray("0"));
        QVERIFY(request.body.empty());
    }

    // The lambdas are wrapped in JobCall on the spot so that their type matches the column.
    void startAndStopThrowOnFailure_data()
    {
        QTest::addColumn<JobCall>("call");
        QTest::addColumn<int>("status");
        QTest::newRow("start 409") << JobCall([](ProcessControlClient& c) { c.startJob(); }) << 409;
        QTest::newRow("stop 404") << JobCall([](ProcessControlClient& c) { c.stopJob(false); }) << 404;
        QTest::newRow("forced stop 500") << JobCall([](ProcessControlClient& c) { c.stopJob(true); }) << 500;
    }
    // Unlike the status query, which turns a failure into a status value, starting and stopping
    // report it by exception. A 409 reply with the body "refused" gives the message "409" and the
    // description "refused".
    void startAndStopThrowOnFailure()
    {
        QFETCH(JobCall, call);
        QFETCH(int, status);
        service->setDefaultReply(Reply::withStatus(status, "refused"));
        auto c = client();
        try {
            call(*c);
            // Reached only when the call returned normally; QFAIL then leaves the test.
            QFAIL("no ClientError thrown");
        } catch (const ClientError& error) {
            QCOMPARE(error.message(), QString::number(status));
            QCOMPARE(error.description(), QStringLiteral("refused"));
        }
    }

    // The rows fall into two groups. Missing keys, wrong value types and empty bodies fall back to
    // NotRunning and NoError, while a body that cannot be read as a JSON object gives
    // RequestFailed with both texts empty.
    void statusReplyIsReadLeniently_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("running");
        QTest::addColumn<int>("error");
        QTest::addColumn<QString>("runningText");
        QTest::addColumn<QString>("errorText");
        QTest::addColumn<QByteArray>("procState");

        // The texts are kept as sent beside the enum values, ProcState is passed on as an object,
        // and the unknown key x is ignored.
        QTest::newRow("all present")
            << QByteArray(R"({"runningStatus":"Running","errorStatus":"Failed","ProcState":{"step":3},"x":1})")
            << 1 << 2 << "Running" << "Failed" << QByteArray(R"({"step":3})");
        QTest::newRow("empty object") << QByteArray("{}") << 0 << 0 << "NotRunning" << "NoError" << QByteArray("{}");
        // A value of the wrong type counts as absent: the number 1 does not mean Running, and an
        // array is no ProcState.
        QTest::newRow("wrong types")
            << QByteArray(R"({"runningStatus":1,"errorStatus":null,"ProcState":[1,2]})") << 0 << 0 << "NotRunning"
            << "NoError" << QByteArray("{}");
        QTest::newRow("empty body") << QByteArray() << 0 << 0 << "NotRunning" << "NoError" << QByteArray("{}");
        QTest::newRow("blank body") << QByteArray(" \r\n") << 0 << 0 << "NotRunning" << "NoError" << QByteArray("{}");
        // A body that is there but no JSON object says nothing about the job: it reads as a
        // failed request, never as a clean end.
        const int failed = RemoteJobStatus::RequestFailed;
        QTest::newRow("not JSON") << QByteArray("<html>busy</html>") << 0 << failed << "" << "" << QByteArray("{}");
        QTest::newRow("an array") << QByteArray(R"([{"runningStatus":"Running"}])") << 0 << failed << "" << ""
                                  << QByteArray("{}");
        // 1e400 exceeds the largest double, about 1.8e308. One such number spoils the whole reply,
        // even though both status keys are fine.
        QTest::newRow("a number out of range")
            << QByteArray(R"({"runningStatus":"Running","errorStatus":"NoError","t":1e400})") << 0 << failed << ""
            << "" << QByteArray("{}");
        // Nothing is salvaged from a truncated reply, although the running status had arrived
        // complete.
        QTest::newRow("cut short") << QByteArray("{\"runningStatus\":\"Running\",\"error") << 0 << failed << "" << ""
                                   << QByteArray("{}");
        QTest::newRow("a bare string") << QByteArray("\"Running\"") << 0 << failed << "" << "" << QByteArray("{}");
    }
    void statusReplyIsReadLeniently()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, running);
        QFETCH(int, error);
        QFETCH(QString, runningText);
        QFETCH(QString, errorText);
        QFETCH(QByteArray, procState);

        service->setDefaultReply(Reply::json(body.toStdString()));
        auto c = client();
        const RemoteJobStatus status = c->getJobStatus(false);
        QCOMPARE(int(status.runningStatus), running);
        QCOMPARE(int(status.errorStatus), error);
        QCOMPARE(status.runningStatusText, runningText);
        QCOMPARE(status.errorStatusText, errorText);
        // Compared as parsed objects, so spacing and key order do not matter.
        QCOMPARE(status.procState, QJsonDocument::fromJson(procState).object());
        // Sends a second query, which gets the same default reply, and checks that both ways of
        // asking agree.
        QCOMPARE(c->isRunning(false), running == 1);
    }

    // Covers the two statuses that do not come from a reply body: an empty process id is answered
    // locally without a request, and a failed request yields RequestFailed without throwing.
    void fixedStatuses()
    {
        auto noId = client(QString(), QStringLiteral("job1"));
        QCOMPARE(noId->getJobStatus(true), RemoteJobStatus(RemoteJobStatus::NotRunning, RemoteJobStatus::NoError));
        QVERIFY(!noId->isRunning(false));
        QCOMPARE(service->requestCount(), size_t(0));

        service->setDefaultReply(Reply::withStatus(500, "down"));
        auto c = client();
        QCOMPARE(c->getJobStatus(false),
                 RemoteJobStatus(RemoteJobStatus::NotRunning, RemoteJobStatus::RequestFailed));
        QVERIFY(!c->isRunning(false));
        // One request for getJobStatus() and one for isRunning(): a failed query is not retried.
        QCOMPARE(service->requestCount(), size_t(2));
    }

    // The service reports the job as running from the third query on, so the answers are
    // NotRunning, NotRunning, Running, and polling has to stop right there.
    void pollingStopsWhenTheJobRuns()
    {
        // Atomic because the handler runs on the service's side while the test reads the count.
        std::atomic<int> polls{0};
        service->setHandler([&polls](const SrvTest::Request&) {
            return Reply::json(++polls >= 3 ? kRunning : kNotRunning);
        });
        auto c = client();
        QElapsedTimer clock;
        clock.start();
        QVERIFY(c->isRunning(5000, false));
        QCOMPARE(polls.load(), 3);
        // Far below the 5000 ms allowed, so the call returned on the answer and did not sit out
        // its time.
        QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
    }

    // The bounds are wide to tolerate a busy machine. At 50 ms per query, 400 ms make about eight
    // queries and the row accepts 3 to 10; 200 ms make about four and the row accepts 2 to 6.
    void pollingIntervals_data()
    {
        QTest::addColumn<int>("milliseconds");
        QTest::addColumn<int>("minPolls");
        QTest::addColumn<int>("maxPolls");
        QTest::addColumn<int>("maxElapsed");
        QTest::newRow("0 ms: one query") << 0 << 1 << 1 << 1000;
        QTest::newRow("negative: as 0") << -20 << 1 << 1 << 1000;
        QTest::newRow("400 ms: every 50 ms") << 400 << 3 << 10 << 3000;
        QTest::newRow("200 ms: every 50 ms") << 200 << 2 << 6 << 3000;
        QTest::newRow("30 ms: every 30 ms") << 30 << 1 << 3 << 2000;
    }
    // The job never runs here, so the call must use up its whole time and then return false.
    void pollingIntervals()
    {
        QFETCH(int, milliseconds);
        QFETCH(int, minPolls);
        QFETCH(int, maxPolls);
        QFETCH(int, maxElapsed);

        auto c = client();
        QElapsedTimer clock;
        clock.start();
        QVERIFY(!c->isRunning(milliseconds, false));
        const qint64 elapsed = clock.elapsed();
        const int polls = int(service->requestCount());
        QVERIFY2(polls >= minPolls && polls <= maxPolls, qPrintable(QString::number(polls)));
        // Allows 5 ms for timers that fire slightly early. A negative time is taken as 0.
        QVERIFY(elapsed >= qMax(0, milliseconds) - 5);
        QVERIFY2(elapsed < maxElapsed, qPrintable(QString::number(elapsed)));
    }

    // Cancelling hits at most the query in flight; the polling goes on until its 400 ms are over.
    void cancellationDoesNotEndThePolling()
    {
        auto c = client();
        ProcessControlClient* raw = c.get();
        // The client is the timer's context object, so the callback is dropped if the client goes
        // first. It runs while isRunning() waits, because that wait processes events.
        QTimer::singleShot(100, raw, [raw] { raw->cancelAllRequests(); });
        QElapsedTimer clock;
        clock.start();
        QVERIFY(!c->isRunning(400, false));
        QVERIFY(clock.elapsed() >= 395);
    }

    void destroyingTheClientDuringPollingEndsIt_data()
    {
        QTest::addColumn<bool>("duringQuery");
        // Deletion comes at 120 ms. With a query every 50 ms and prompt answers, that falls
        // between the queries at about 100 and 150 ms.
        QTest::newRow("during a pause") << false;
        QTest::newRow("during a status query") << true;
    }
    void destroyingTheClientDuringPollingEndsIt()
    {
        QFETCH(bool, duringQuery);
        if (duringQuery) {
            // A reply held back for 300 ms keeps the first query open when the deletion comes at
            // 100 ms.
            Reply slow = Reply::json(kNotRunning);
            slow.delayMs = 300;
            service->setDefaultReply(slow);
        }
        // release() gives up ownership, and the QPointer does not take it over: the timer callback
        // does the deleting, and the pointer turns null by itself.
        QPointer<ProcessControlClient> c = client().release();
        QTimer::singleShot(duringQuery ? 100 : 120, [c] { delete c.data(); });
        QElapsedTimer clock;
        clock.start();
        // The object is destroyed while its own method is still on the stack, so after the wait
        // the method must not touch any member before it returns false.
        QVERIFY(!c->isRunning(5000, false));
        QVERIFY(c.isNull());
        QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
    }

    // Assignment takes over the process id and the current name, "2" and "renamed", but not the
    // timeout: a still has 30000 ms although b was set to 5.
    void assignmentCopiesTheProcess()
    {
        auto a = client(QStringLiteral("1"), QStringLiteral("a"));
        auto b = client(QStringLiteral("2"), QStringLiteral("b"));
        b->setTimeout(5);
        b->setProcessName(QStringLiteral("renamed"));
        *a = *b;
        QCOMPARE(a->timeout(), 30000);
        a->getJobStatus(false);
        QCOMPARE(service->lastRequest().qPath(), QStringLiteral("/api/processes/2-renamed/job/"));
    }
};

// Runs the tests under a QCoreApplication, which supplies the event loop without needing a
// display.
QTEST_GUILESS_MAIN(TestJobControl)
#include "tst_jobcontrol.moc"

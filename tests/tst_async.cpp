// The asynchronous twins of the service, process and job operations of both layouts: each
// sends what its synchronous twin sends, and success, failure and cancellation reach the
// right callable exactly once, from the event loop.

#include "support/TestHelpers.h"
#include "support/TestService.h"

#include <client/ClientV2.h>
#include <client/FileTransferClient.h>
#include <client/GeneralClient.h>
#include <client/ProcessControlClient.h>

#include <QtCore/QDebug>
#include <QtTest/QtTest>

#include <functional>
#include <memory>
#include <optional>

using Srv::Cli::ClientError;
using Srv::Cli::ClientV2;
using Srv::Cli::FileTransferClient;
using Srv::Cli::ErrorCallback;
using Srv::Cli::GeneralClient;
using Srv::Cli::ProcessControlClient;
using Srv::Cli::RemoteProcessConfiguration;
using Srv::Cli::RequestHandle;
using Srv::Cmn::RemoteJobStatus;
using SrvTest::Reply;

namespace {

// One reply that every reader finds its keys in.
const char* const kEverything = R"({
  "hostInfo": {"serviceVersion": "2.1", "operatingSystem": "Linux",
               "softwares": [{"software": "s", "programs": [{"name": "p",
                              "versions": [{"version": "1", "status": "ok"}, {"version": "2", "status": "old"}]}]}]},
  "processNames": [{"id": "a"}, {"id": "b"}],
  "id": "p9", "name": "ignored", "type": "Quilex", "baseProgram": "qx", "version": "4", "params": "-t 2",
  "runningStatus": "Running", "errorStatus": "NoError", "ProcState": {"step": 2}})";

// Shared by the "create" and "initProcess" rows, so both twins of a row send the same
// configuration. Its values match the type, baseProgram, version and params of kEverything.
const RemoteProcessConfiguration kConfig(RemoteProcessConfiguration::Quilex, QStringLiteral("qx"), QStringLiteral("4"),
                                         QStringLiteral("-t 2"));

// One client of each kind on the same service. A data row is a plain function over this struct and
// picks the client it needs, so rows can be built before any service exists.
struct Clients
{
    GeneralClient general;
    ProcessControlClient job;
    ClientV2 single;

    explicit Clients(const Srv::Cli::BaseAddress& address)
        : general(address, QStringLiteral("alice"), QStringLiteral("secret"))
        , job(address, QStringLiteral("17"), QStringLiteral("job1"), QStringLiteral("alice"), QStringLiteral("secret"))
        , single(address, QString())
    {
        // The other two clients take their credentials in the constructor. Setting them here as
        // well gives describe() an Authorization header to compare for this client too.
        single.setAuth(QStringLiteral("alice"), QStringLiteral("secret"));
    }
};

// Renders a result through its QDebug operator, so that answers of different types fit one QString
// column. Two results count as equal when their debug output is equal; a string comes out in
// quotes, which does no harm because both twins pass through here.
template <typename Value>
QString text(const Value& value)
{
    QString out;
    QDebug(&out) << value;
    return out;
}

// Chosen over the template for a job status because a non-template overload wins. It writes
// procState explicitly, so a twin that loses the state differs in the text. It has to stay above
// asText(): argument-dependent lookup searches the namespace of the status type, not this one, so
// a later overload would be passed over for the template without an error.
QString text(const RemoteJobStatus& status)
{
    QString out;
    QDebug(&out) << status << status.procState;
    return out;
}

// What the synchronous twin answers, as text; a ClientError passes through.
using SyncCall = std::function<QString(Clients&)>;
// The asynchronous twin: hands its answer, as text, to the callable it is given.
using AsyncCall =
    std::function<RequestHandle(Clients&, const std::function<void(const QString&)>& onValue, const ErrorCallback&)>;

// Turns the text callable of a row into the typed callable an operation expects. Value appears
// only in the result type, so it cannot be deduced and callers name it, as in
// asText<QStringList>(v). The lambda copies onValue because it runs after the call that received
// it has returned.
template <typename Value>
std::function<void(const Value&)> asText(const std::function<void(const QString&)>& onValue)
{
    return [onValue](const Value& value) { onValue(text(value)); };
}

// The counterpart of asText() for operations without a result. The word has to equal the one the
// synchronous lambdas return, since the test compares the two.
std::function<void()> done(const std::function<void(const QString&)>& onValue)
{
    return [onValue] { onValue(QStringLiteral("done")); };
}

// What one asynchronous call delivered.
struct Delivery
{
    // Lists rather than single values, so that a callable that runs twice shows up as size 2
    // instead of overwriting the first delivery.
    QStringList values;
    QList<ClientError> errors;
    // True when a callable ran before the asynchronous function returned, that is, without the
    // event loop.
    bool ranInsideTheCall = false;
    // Counts both outcomes together: one value followed by one error gives 2.
    int calls() const { return int(values.size() + errors.size()); }
};

// The parts of a request that an operation decides.
QString describe(const SrvTest::Request& request)
{
    // All six texts go into a single arg() call, which replaces the placeholders in one pass. With
    // chained calls, a percent-encoded target such as p%2F9 would have its %2 taken for a
    // placeholder. The arrival time and the remaining headers are left out of the comparison.
    return QStringLiteral("%1 %2 auth=%3 type=%4 length=%5 body=%6")
        .arg(QString::fromStdString(request.method), request.qTarget(),
             QString::fromLatin1(request.qHeader("Authorization")), QString::fromLatin1(request.qHeader("Content-Type")),
             QString::fromLatin1(request.qHeader("Content-Length")), QString::fromUtf8(request.qBody()));
}

} // namespace

// addColumn() and QFETCH carry the callables through the meta-type system, which needs these
// declarations. They stand outside the unnamed namespace because the macro specializes a Qt
// template and must be used at global scope.
Q_DECLARE_METATYPE(SyncCall)
Q_DECLARE_METATYPE(AsyncCall)

class AsyncTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs this before every data row, not once per function. Each row therefore starts
    // with no recorded requests, which the exact request counts below rely on.
    void init()
    {
        service = std::make_unique<SrvTest::TestService>();
        clients = std::make_unique<Clients>(service->address(QStringLiteral("api")));
    }
    // Runs after every row, also after a failed one, and takes things down in the reverse order of
    // init(): the clients end while their server still runs.
    void cleanup()
    {
        clients.reset();
        service.reset();
    }

    void twinsSendTheSameRequest_data();
    void twinsSendTheSameRequest();
    // Reuses the rows of the twin test, so an operation added there is also checked for failure
    // and cancellation. The "sync" column is simply not fetched by those two tests.
    void failuresReachTheErrorCallable_data() { twinsSendTheSameRequest_data(); }
    void failuresReachTheErrorCallable();
    void cancellationReachesTheErrorCallable_data() { twinsSendTheSameRequest_data(); }
    void cancellationReachesTheErrorCallable();
    void handleAbortsOneRequestAlone();
    void emptyCallablesAreAllowed();
    void statusWithoutProcessIdSendsNothing();
    void clientDestroyedWithAQueryInFlight();
    void unreadableStatusReachesTheErrorCallable();
    void fileListingsMatchTheirSynchronousTwins_data();
    void fileListingsMatchTheirSynchronousTwins();

private:
    // Starts one asynchronous call and reports everything it delivered. The callables share
    // ownership of the Delivery, so one that runs after this function has given up waiting still
    // writes to a live object. The caller gets a copy.
    Delivery deliver(const AsyncCall& call)
    {
        auto delivery = std::make_shared<Delivery>();
        call(
            *clients, [delivery](const QString& value) { delivery->values.append(value); },
            [delivery](const ClientError& error) { delivery->errors.append(error); });
        // Has to be read before the event loop turns; afterwards an early delivery could not be
        // told from a regular one.
        delivery->ranInsideTheCall = delivery->calls() != 0;
        // The result of the wait is not checked here: when nothing arrives, the lists stay empty
        // and the size checks of the caller fail.
        SrvTest::spinUntil([&] { return delivery->calls() > 0; });
        // Keeps the loop turning after the first delivery, so that a wrong second one is counted
        // as well.
        SrvTest::spinFor(30);
        return *delivery;
    }

    std::unique_ptr<SrvTest::TestService> service;
    // Declared after the service, so it is destroyed first even without cleanup().
    std::unique_ptr<Clients> clients;
};

// Each row pairs a synchronous call with its asynchronous twin, using the same client and the same
// arguments. Both sides yield text: the result through text(), or "done" where there is none. To
// cover a new operation, add a row here; three tests pick it up.
void AsyncTest::twinsSendTheSameRequest_data()
{
    QTest::addColumn<SyncCall>("sync");
    QTest::addColumn<AsyncCall>("async");

    using Value = const std::function<void(const QString&)>&;
    using Error = const ErrorCallback&;

    // ---- process-oriented layout ----
    QTest::newRow("service version")
        << SyncCall([](Clients& c) { return text(c.general.getServiceVersion()); })
        << AsyncCall([](Clients& c, Value v, Error e) { return c.general.getServiceVersionAsync(asText<QString>(v), e); });
    QTest::newRow("operating system")
        << SyncCall([](Clients& c) { return text(c.general.getOperatingSystem()); })
        << AsyncCall([](Clients& c, Value v, Error e) { return c.general.getOperatingSystemAsync(asText<QString>(v), e); });
    QTest::newRow("programs status")
        << SyncCall([](Clients& c) { return text(c.general.getProgramsStatus()); })
        << AsyncCall([](Clients& c, Value v, Error e) {
               return c.general.getProgramsStatusAsync(asText<QMap<QString, QString>>(v), e);
           });
    QTest::newRow("program status list")
        << SyncCall([](Clients& c) { return text(c.general.programStatusList()); })
        << AsyncCall([](Clients& c, Value v, Error e) {
               return c.general.programStatusListAsync(asText<QList<Srv::Cli::ProgramStatus>>(v), e);
           });
    QTest::newRow("process list")
        << SyncCall([](Clients& c) { return text(c.general.getProcessIdList()); })
        << AsyncCall([](Clients& c, Value v, Error e) { return c.general.getProcessIdListAsync(asText<QStringList>(v), e); });
    QTest::newRow("create")
        << SyncCall([](Clients& c) { return text(c.general.createProcess("run 1", kConfig)); })
        << AsyncCall([](Clients& c, Value v, Error e) {
               return c.general.createProcessAsync("run 1", kConfig, asText<QString>(v), e);
           });
    // The slash in the id shows whether both twins put it into the path the same way, because
    // describe() compares the target as it was sent.
    QTest::newRow("info")
        << SyncCall([](Clients& c) { return text(c.general.getProcessInfo("p/9")); })
        << AsyncCall([](Clients& c, Value v, Error e) {
               return c.general.getProcessInfoAsync("p/9", asText<RemoteProcessConfiguration>(v), e);
           });
    // The comma operator runs the call for its effect and then yields the text. If the call
    // throws, "done" is not reached.
    QTest::newRow("remove")
        << SyncCall([](Clients& c) { return c.general.removeProcess("p9"), QStringLiteral("done"); })
        << AsyncCall([](Clients& c, Value v, Error e) { return c.general.removeProcessAsync("p9", done(v), e); });
    QTest::newRow("job status")
        << SyncCall([](Clients& c) { return text(c.job.getJobStatus(false)); })
        << AsyncCall([](Clients& c, Value v, Error e) {
               return c.job.getJobStatusAsync(false, asText<RemoteJobStatus>(v), e);
           });
    // The flag gets a row for each value, here and for the stop operations, so a twin that ignores
    // or inverts it sends a different request in one of them.
    QTest::newRow("job status, temporary state")
        << SyncCall([](Clients& c) { return text(c.job.getJobStatus(true)); })
        << AsyncCall([](Clients& c, Value v, Error e) {
               return c.job.getJobStatusAsync(true, asText<RemoteJobStatus>(v), e);
           });
    QTest::newRow("start")
        << SyncCall([](Clients& c) { return c.job.startJob(), QStringLiteral("done"); })
        << AsyncCall([](Clients& c, Value v, Error e) { return c.job.startJobAsync(done(v), e); });
    QTest::newRow("stop")
        << SyncCall([](Clients& c) { return c.job.stopJob(false), QStringLiteral("done"); })
        << AsyncCall([](Clients& c, Value v, Error e) { return c.job.stopJobAsync(false, done(v), e); });
    QTest::newRow("forced stop")
        << SyncCall([](Clients& c) { return c.job.stopJob(true), QStringLiteral("done"); })
        << AsyncCall([](Clients& c, Value v, Error e) { return c.job.stopJobAsync(true, done(v), e); });

    // ---- single-process layout ----
    QTest::newRow("single: service version")
        << SyncCall([](Clients& c) { return text(c.single.getServiceVersion()); })
        << AsyncCall([](Clients& c, Value v, Error e) { return c.single.getServiceVersionAsync(asText<QString>(v), e); });
    QTest::newRow("single: operating system")
        << SyncCall([](Clients& c) { return text(c.single.getOperatingSystem()); })
        << AsyncCall([](Clients& c, Value v, Error e) { return c.single.getOperatingSystemAsync(asText<QString>(v), e); });
    QTest::newRow("single: programs status")
        << SyncCall([](Clients& c) { return text(c.single.getProgramsStatus()); })
        << AsyncCall([](Clients& c, Value v, Error e) {
               return c.single.getProgramsStatusAsync(asText<QMap<QString, QString>>(v), e);
           });
    QTest::newRow("single: program status list")
        << SyncCall([](Clients& c) { return text(c.single.programStatusList()); })
        << AsyncCall([](Clients& c, Value v, Error e) {
               return c.single.programStatusListAsync(asText<QList<Srv::Cli::ProgramStatus>>(v), e);
           });
    // Unlike createProcess, which answers with a text, this operation delivers no value, hence
    // done().
    QTest::newRow("single: initProcess")
        << SyncCall([](Clients& c) { return c.single.initProcess("run 1", kConfig), QStringLiteral("done"); })
        << AsyncCall([](Clients& c, Value v, Error e) { return c.single.initProcessAsync("run 1", kConfig, done(v), e); });
    QTest::newRow("single: info")
        << SyncCall([](Clients& c) { return text(c.single.getProcessInfo()); })
        << AsyncCall([](Clients& c, Value v, Error e) {
               return c.single.getProcessInfoAsync(asText<RemoteProcessConfiguration>(v), e);
           });
    QTest::newRow("single: eraseProcess")
        << SyncCall([](Clients& c) { return c.single.eraseProcess(), QStringLiteral("done"); })
        << AsyncCall([](Clients& c, Value v, Error e) { return c.single.eraseProcessAsync(done(v), e); });
    QTest::newRow("single: job status")
        << SyncCall([](Clients& c) { return text(c.single.getJobStatus(false)); })
        << AsyncCall([](Clients& c, Value v, Error e) {
               return c.single.getJobStatusAsync(false, asText<RemoteJobStatus>(v), e);
           });
    QTest::newRow("single: job status, temporary state")
        << SyncCall([](Clients& c) { return text(c.single.getJobStatus(true)); })
        << AsyncCall([](Clients& c, Value v, Error e) {
               return c.single.getJobStatusAsync(true, asText<RemoteJobStatus>(v), e);
           });
    QTest::newRow("single: start")
        << SyncCall([](Clients& c) { return c.single.startJob(), QStringLiteral("done"); })
        << AsyncCall([](Clients& c, Value v, Error e) { return c.single.startJobAsync(done(v), e); });
    QTest::newRow("single: stop")
        << SyncCall([](Clients& c) { return c.single.stopJob(false), QStringLiteral("done"); })
        << AsyncCall([](Clients& c, Value v, Error e) { return c.single.stopJobAsync(false, done(v), e); });
    QTest::newRow("single: forced stop")
        << SyncCall([](Clients& c) { return c.single.stopJob(true), QStringLiteral("done"); })
        << AsyncCall([](Clients& c, Value v, Error e) { return c.single.stopJobAsync(true, done(v), e); });
}

// Records what the synchronous call sends and answers, then holds the asynchronous one to both.
void AsyncTest::twinsSendTheSameRequest()
{
    QFETCH(SyncCall, sync);
    QFETCH(AsyncCall, async);
    service->setDefaultReply(Reply::json(kEverything));

    // A ClientError is not caught here, so a row whose synchronous call fails does not get as far
    // as the comparison.
    const QString expected = sync(*clients);
    QCOMPARE(service->requestCount(), size_t(1));
    const SrvTest::Request syncRequest = service->lastRequest();
    // Without this the count below would be 2, and lastRequest() could return the synchronous
    // request when the asynchronous one sent nothing.
    service->clearRequests();

    const Delivery delivery = deliver(async);
    QVERIFY(!delivery.ranInsideTheCall);
    QCOMPARE(delivery.errors.size(), 0);
    // Comparing the whole list checks the value and that it came exactly once.
    QCOMPARE(delivery.values, QStringList{expected});
    QCOMPARE(service->requestCount(), size_t(1));
    QCOMPARE(describe(service->lastRequest()), describe(syncRequest));
}

void AsyncTest::failuresReachTheErrorCallable()
{
    QFETCH(AsyncCall, async);
    // Two lines on purpose: description() has to keep the whole body, while toString() ends with
    // its first line.
    service->setDefaultReply(Reply::text("broken\nsecond line", 500));

    const Delivery delivery = deliver(async);
    QVERIFY(!delivery.ranInsideTheCall);
    QCOMPARE(delivery.values, QStringList());
    QCOMPARE(delivery.errors.size(), 1);
    const ClientError& error = delivery.errors.front();
    QCOMPARE(error.httpStatus(), 500);
    QCOMPARE(int(error.error()), int(QNetworkReply::InternalServerError));
    QCOMPARE(error.description(), QStringLiteral("broken\nsecond line"));
    QCOMPARE(error.toString(), QStringLiteral("HTTP 500 Internal Server Error: broken"));
}

// Does not use deliver(), which waits for a delivery: here nothing may arrive until the requests
// are cancelled.
void AsyncTest::cancellationReachesTheErrorCallable()
{
    QFETCH(AsyncCall, async);
    Reply silent;
    // The service holds the answer back until it stops, so the cancellation is the only thing that
    // can end the request.
    silent.hang = true;
    service->setDefaultReply(silent);

    auto delivery = std::make_shared<Delivery>();
    async(
        *clients, [delivery](const QString& value) { delivery->values.append(value); },
        [delivery](const ClientError& error) { delivery->errors.append(error); });
    // Cancels only once the server has the request, so that a request in flight is tested and not
    // one still waiting to be sent.
    QVERIFY(SrvTest::spinUntil([&] { return service->requestCount() == 1; }));
    SrvTest::spinFor(20);
    QCOMPARE(delivery->calls(), 0);
    // Which client sent the request depends on the row, so all three are told to cancel.
    clients->general.cancelAllRequests();
    clients->job.cancelAllRequests();
    clients->single.cancelAllRequests();
    QVERIFY(SrvTest::spinUntil([&] { return delivery->calls() > 0; }));
    SrvTest::spinFor(30);
    QCOMPARE(delivery->values, QStringList());
    QCOMPARE(delivery->errors.size(), 1);
    QVERIFY(delivery->errors.front().error() == QNetworkReply::OperationCanceledError);
}

void AsyncTest::handleAbortsOneRequestAlone()
{
    Reply slow = Reply::json(kEverything);
    // Leaves time to abort the first request after both have arrived and before either is
    // answered.
    slow.delayMs = 200;
    service->setDefaultReply(slow);
    // Counts the successes of both requests, so the expected total is 1: the start succeeds and
    // the query is aborted.
    int statuses = 0;
    std::optional<ClientError> aborted;
    std::optional<ClientError> unexpected;
    const RequestHandle first = clients->job.getJobStatusAsync(
        false, [&](const RemoteJobStatus&) { ++statuses; }, [&](const ClientError& e) { aborted = e; });
    const RequestHandle second = clients->job.startJobAsync([&] { ++statuses; },
                                                            [&](const ClientError& e) { unexpected = e; });
    // A handle is active as soon as the call returns, before the event loop has run.
    QVERIFY(first.isActive());
    QVERIFY(second.isActive());
    QVERIFY(SrvTest::spinUntil([&] { return service->requestCount() == 2; }));
    first.abort();
    QVERIFY(SrvTest::spinUntil([&] { return aborted.has_value(); }));
    QVERIFY(aborted->error() == QNetworkReply::OperationCanceledError);
    QVERIFY(!first.isActive());
    QVERIFY(SrvTest::spinUntil([&] { return statuses == 1; }));
    // Time for the aborted query to deliver a late success, which would raise the count to 2.
    SrvTest::spinFor(50);
    QCOMPARE(statuses, 1); // the start, not the aborted query
    QVERIFY(!unexpected);
    QVERIFY(!second.isActive());
    first.abort(); // ended: nothing happens
}

// {} becomes an empty std::function, and invoking one throws std::bad_function_call. The first
// three calls take the success path without a callable, the fourth takes the error path.
void AsyncTest::emptyCallablesAreAllowed()
{
    service->setDefaultReply(Reply::json(kEverything));
    clients->job.getJobStatusAsync(false, {}, {});
    clients->single.startJobAsync({}, {});
    clients->general.getProcessIdListAsync({}, {});
    QVERIFY(SrvTest::spinUntil([&] { return service->requestCount() == 3; }));
    // The requests have arrived, but their answers still have to come back and be handled; this is
    // where a missing check for an empty callable would show.
    SrvTest::spinFor(50);
    service->setDefaultReply(Reply::withStatus(404));
    clients->general.getServiceVersionAsync({}, {});
    QVERIFY(SrvTest::spinUntil([&] { return service->requestCount() == 4; }));
    SrvTest::spinFor(50);
}

// With an empty process id there is nothing to ask the service. The client answers NotRunning and
// NoError by itself, but still through the event loop like any other answer.
void AsyncTest::statusWithoutProcessIdSendsNothing()
{
    ProcessControlClient noId(service->address(), QString(), QStringLiteral("job1"), QString(), QString());
    std::optional<RemoteJobStatus> status;
    int calls = 0;
    noId.getJobStatusAsync(
        false,
        [&](const RemoteJobStatus& s) {
            ++calls;
            status = s;
        },
        [&](const ClientError&) { ++calls; });
    // Even an answer that needs no network must not run its callable inside the call.
    QCOMPARE(calls, 0);
    QVERIFY(SrvTest::spinUntil([&] { return calls > 0; }));
    SrvTest::spinFor(20);
    QCOMPARE(calls, 1);
    QCOMPARE(*status, RemoteJobStatus(RemoteJobStatus::NotRunning, RemoteJobStatus::NoError));
    QCOMPARE(service->requestCount(), size_t(0));

    // Cancelled before the event loop ran: the error callable instead.
    std::optional<ClientError> error;
    noId.getJobStatusAsync(false, [&](const RemoteJobStatus&) { ++calls; }, [&](const ClientError& e) { error = e; });
    noId.cancelAllRequests();
    // No event loop has run since the call, so the error callable must have run inside
    // cancelAllRequests().
    QVERIFY(error && error->error() == QNetworkReply::OperationCanceledError);
    SrvTest::spinFor(20);
    // Still 1 from the first query: the success that was pending when the query was cancelled must
    // not follow later.
    QCOMPARE(calls, 1);
}

// Destroying a client has to end its open query with a cancellation instead of dropping it
// silently or delivering into a client that is gone.
void AsyncTest::clientDestroyedWithAQueryInFlight()
{
    Reply slow = Reply::json(kEverything);
    slow.delayMs = 300;
    service->setDefaultReply(slow);
    auto client = std::make_unique<ClientV2>(service->address(), QString());
    int successes = 0;
    std::optional<ClientError> error;
    client->getJobStatusAsync(false, [&](const RemoteJobStatus&) { ++successes; },
                              [&](const ClientError& e) { error = e; });
    QVERIFY(SrvTest::spinUntil([&] { return service->requestCount() == 1; }));
    client.reset();
    // Outlasts the 300 ms delay of the reply, so an answer that still got through would be counted
    // as a success.
    SrvTest::spinFor(400);
    QCOMPARE(successes, 0);
    QVERIFY(error && error->error() == QNetworkReply::OperationCanceledError);
}

// The synchronous call reads a page that is no JSON object as RequestFailed; the
// asynchronous one says why.
void AsyncTest::unreadableStatusReachesTheErrorCallable()
{
    // The status stays at 200, so the failure can come from the content alone.
    Reply page = Reply::text("<html>proxy error</html>");
    page.contentType = "text/html";
    service->setDefaultReply(page);
    ClientV2 client(service->address(), QString());
    QCOMPARE(client.getJobStatus(false).errorStatus, RemoteJobStatus::RequestFailed);
    int successes = 0;
    std::optional<ClientError> error;
    client.getJobStatusAsync(false, [&](const RemoteJobStatus&) { ++successes; },
                             [&](const ClientError& e) { error = e; });
    QVERIFY(SrvTest::spinUntil([&] { return error.has_value(); }));
    QCOMPARE(successes, 0);
    // The message holds the HTTP status, 200 here although the call failed; the page itself is
    // found in the description.
    QCOMPARE(error->message(), QStringLiteral("200"));
    QVERIFY2(error->description().contains("proxy error"), qPrintable(error->description()));
}

void AsyncTest::fileListingsMatchTheirSynchronousTwins_data()
{
    QTest::addColumn<bool>("single");
    QTest::addColumn<QString>("body");
    QTest::addColumn<bool>("readable");
    // Three bodies for each of the two layouts make six rows.
    for (const bool single : {false, true}) {
        const char* layout = single ? "single-process" : "process-oriented";
        // The second file has no times and a slash in its name, so the twins must also agree on
        // absent fields and on names with a path.
        QTest::addRow("%s, two files", layout)
            << single << R"({"files":[{"fileName":"a.txt","cTime":1,"mTime":2,"size":3},{"fileName":"b/c","size":9}]})"
            << true;
        // An empty body is a valid answer and not an error, unlike the page in the next row.
        QTest::addRow("%s, empty body", layout) << single << QString() << true;
        QTest::addRow("%s, a page that is no list", layout) << single << "<html>oops</html>" << false;
    }
}

// Runs the listing both ways on the same body: either both give the same files, or the synchronous
// call throws and the asynchronous one reports an error.
void AsyncTest::fileListingsMatchTheirSynchronousTwins()
{
    QFETCH(bool, single);
    QFETCH(QString, body);
    QFETCH(bool, readable);
    service->setDefaultReply(Reply::json(body.toStdString()));
    // Clients has no file client for the process-oriented layout, so one is made here. It is also
    // constructed in the single-process rows, which do not call it.
    FileTransferClient files(service->address(QStringLiteral("api")), QStringLiteral("17"), QStringLiteral("job1"),
                             QString(), QString(), QString());
    auto listSync = [&] { return single ? clients->single.getRemoteFileList() : files.getRemoteFileList(); };
    // Stays empty when the call throws, which keeps a failure apart from a successful empty list.
    std::optional<QList<Srv::Cmn::FileInfo>> expected;
    try {
        expected = listSync();
    } catch (const ClientError&) {
    }
    QCOMPARE(expected.has_value(), readable);
    const SrvTest::Request syncRequest = service->lastRequest();

    std::optional<QList<Srv::Cmn::FileInfo>> got;
    std::optional<ClientError> error;
    auto onFiles = [&](const QList<Srv::Cmn::FileInfo>& f) { got = f; };
    auto onError = [&](const ClientError& e) { error = e; };
    if (single)
        clients->single.getRemoteFileListAsync(onFiles, onError);
    else
        files.getRemoteFileListAsync(onFiles, onError);
    // Ends on either outcome, so a wrong one fails the checks below at once instead of running
    // into the timeout.
    QVERIFY(SrvTest::spinUntil([&] { return got || error; }));
    QCOMPARE(describe(service->lastRequest()), describe(syncRequest));
    if (readable) {
        QVERIFY(got && !error);
        QCOMPARE(*got, *expected);
    } else {
        QVERIFY(error && !got);
        QCOMPARE(error->message(), QStringLiteral("200"));
    }
}

// Provides a QCoreApplication, whose event loop the asynchronous calls need, without requiring a
// display. The moc output is included below because the Q_OBJECT class is defined in this source
// file and not in a header.
QTEST_GUILESS_MAIN(AsyncTest)
#include "tst_async.moc"

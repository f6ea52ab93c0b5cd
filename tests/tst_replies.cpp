// Waiting for replies: the error record, the asynchronous dispatcher, cancellation,
// destruction of a client with requests in flight, and the service probes.

#include "support/FileTestHelpers.h"
#include "support/ProbeClient.h"
#include "support/RawService.h"
#include "support/TestHelpers.h"
#include "support/TestService.h"

#include <client/ClientBase.h>
#include <client/ClientError.h>
#include <client/GeneralClient.h>
#include <client/TestClient.h>

#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtNetwork/QNetworkReply>
#include <QtTest/QtTest>

#include <cstring>
#include <memory>
#include <optional>

using Srv::Cli::BaseAddress;
using Srv::Cli::ClientBase;
using Srv::Cli::ClientError;
using SrvTest::Outcome;
using SrvTest::Reply;

namespace {

using ReplyProbe = SrvTest::ProbeClient;

} // namespace

// Exercises how a client reports the end of a request, on two routes: getSync() waits and hands
// back an optional ClientError, empty on success, while handleReplyAsync() runs one of two
// callables later. Most tests set routes on the shared service, build a short-lived client, send,
// and compare the error record or the callable counts. Asynchronous results need a running event
// loop, so the tests spin until a call arrives and often spin on a little to catch a second one.
// The last slots apply the same ideas to the TestClient and GeneralClient probes.
class RepliesTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs init() before each test function and before each data row. The absolute request
    // counts further down, such as waitForRequests(4), rely on this reset to start from zero.
    void init() { service.reset(); }

    void successfulReplyCanBeRead();
    void errorRecords_data();
    void errorRecords();
    void refusedConnection();
    void descriptionStopsAtNul();
    void whatIsTheStatusText();
    void errorRecordForCallers_data();
    void errorRecordForCallers();
    void transferTimeoutAbortsASilentReply();

    void dispatcherBranches_data();
    void dispatcherBranches();
    void dispatcherRunsOncePerReply();
    void callablesMayBeDestroyedAfterTheCall();
    void cancelAllRequestsAbortsWhatIsInFlight();
    void cancelFromAHandlerEndsASynchronousWait();
    void destroyingAClientAbortsItsRequests();
    void clientDestroyedDuringItsOwnSynchronousWait();
    void clientDestroyedByItsOwnCallable();
    void redirectsAreNotFollowed();
    void onlyAFinal2xxAnswerSucceeds_data();
    void onlyAFinal2xxAnswerSucceeds();

    void probes_data();
    void probes();
    void probeOfAClosedPort();
    void asyncProbeWithEmptyCallback();
    void asyncProbeCancelled();
    void probeWithDefaultAddressStartsWithTwoSlashes();

private:
    // Shared by the slots and alive as long as the test object, so it outlasts the clients that
    // the slots create.
    SrvTest::TestService service;
};

void RepliesTest::successfulReplyCanBeRead()
{
    service.route("GET", "/api/data", Reply::text("hello body"));
    ReplyProbe client(service.address(QStringLiteral("api")), QString(), QString());
    QByteArray body;
    // An empty optional means success, hence the negation. The body comes back through the second
    // argument, since the caller never sees the reply itself.
    QVERIFY(!client.getSync(QStringLiteral("data"), &body));
    QCOMPARE(body, QByteArray("hello body"));
}

void RepliesTest::errorRecords_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("reason"); ///< the test service's status line
    QTest::addColumn<QString>("line");   ///< toString()

    // The bodies are wrapped in QByteArray because Qt Test stores a bare string literal as a
    // QString, which would not match the column type. The reason and line columns are QStrings, so
    // plain literals fit there.
    QTest::newRow("404 with body") << 404 << QByteArray("no such thing") << int(QNetworkReply::ContentNotFoundError)
                                   << "Not Found" << "HTTP 404 Not Found: no such thing";
    QTest::newRow("401") << 401 << QByteArray("who are you") << int(QNetworkReply::AuthenticationRequiredError)
                         << "Unauthorized" << "HTTP 401 Unauthorized: who are you";
    QTest::newRow("409 conflict") << 409 << QByteArray("{\"busy\":true}") << int(QNetworkReply::ContentConflictError)
                                  << "Conflict" << "HTTP 409 Conflict: {\"busy\":true}";
    QTest::newRow("500 without body") << 500 << QByteArray() << int(QNetworkReply::InternalServerError)
                                      << "Internal Server Error" << "HTTP 500 Internal Server Error";
    // An HTML page stays out of the one-line text but is still kept whole in description(), which
    // errorRecords() compares with the full body.
    QTest::newRow("503") << 503 << QByteArray("<html>down</html>") << int(QNetworkReply::ServiceUnavailableError)
                         << "Service Unavailable" << "HTTP 503 Service Unavailable";
    // The page title and the status line differ on purpose: "Payload Too Large" in the expected
    // line shows that the reason comes from the status line and not from the body.
    QTest::newRow("413 with a server's error page")
        << 413 << QByteArray("<html>\r\n<head><title>413 Request Entity Too Large</title></head>\r\n</html>\r\n")
        << int(QNetworkReply::UnknownContentError) << "Payload Too Large" << "HTTP 413 Payload Too Large";
}

void RepliesTest::errorRecords()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(int, code);

    service.route("GET", "/api/x", Reply::text(body.toStdString(), status));
    ReplyProbe client(service.address(QStringLiteral("api")), QString(), QString());

    // Synchronous: thrown.
    const std::optional<ClientError> thrown = client.getSync(QStringLiteral("x"));
    // QVERIFY leaves the function when it fails, so the dereferences below are reached only with a
    // value present.
    QVERIFY(thrown);
    // message() holds just the status digits, for example "404". The words of the status line are
    // kept apart in reasonPhrase().
    QCOMPARE(thrown->message(), QString::number(status));
    QCOMPARE(thrown->description(), QString::fromUtf8(body));
    QCOMPARE(int(thrown->error()), code);
    QCOMPARE(thrown->httpStatus(), status);
    QVERIFY(!thrown->isLocalFailure());
    QFETCH(QString, reason);
    QFETCH(QString, line);
    QCOMPARE(thrown->reasonPhrase(), reason);
    QCOMPARE(thrown->toString(), line);

    // Asynchronous: the same record reaches the error callable.
    Outcome outcome;
    client.handleReplyAsync(client.get(QStringLiteral("x")), outcome.onSuccess(), outcome.onError());
    QVERIFY(SrvTest::spinUntil([&] { return outcome.calls() > 0; }));
    // The first spin ends at the first call. These extra 50 ms give a wrongly repeated call time
    // to arrive, so that the counts below would show it.
    SrvTest::spinFor(50);
    QCOMPARE(outcome.successes, 0);
    QCOMPARE(outcome.errors, 1);
    QCOMPARE(outcome.error->message(), thrown->message());
    QCOMPARE(outcome.error->description(), thrown->description());
    QCOMPARE(outcome.error->error(), thrown->error());
}

// Without any HTTP response there is no status to record: message() and description() stay empty,
// httpStatus() is 0, and toString() falls back to words for the network error code.
void RepliesTest::refusedConnection()
{
    ReplyProbe client(BaseAddress(QStringLiteral("127.0.0.1"), SrvTest::closedPort(), QString(), false),
                      QString(), QString());
    const std::optional<ClientError> error = client.getSync(QStringLiteral("info"));
    QVERIFY(error);
    QCOMPARE(int(error->error()), int(QNetworkReply::ConnectionRefusedError));
    QVERIFY(error->message().isEmpty());
    QVERIFY(error->description().isEmpty());
    // what() yields an empty C string here, not a null pointer, so strlen() may be called on it.
    QCOMPARE(std::strlen(error->what()), size_t(0));
    QCOMPARE(error->httpStatus(), 0);
    QCOMPARE(error->toString(), QStringLiteral("connection refused"));
}

void RepliesTest::descriptionStopsAtNul()
{
    // The explicit length carries the NUL into the string: 6 characters, the NUL and 5 more make
    // 12. Built from the literal alone, the string would end at "before" and the test would prove
    // nothing.
    service.route("GET", "/x", Reply::text(std::string("before\0after", 12), 400));
    ReplyProbe client(service.address(), QString(), QString());
    const std::optional<ClientError> error = client.getSync(QStringLiteral("x"));
    QVERIFY(error);
    QCOMPARE(error->description(), QStringLiteral("before"));
}

void RepliesTest::whatIsTheStatusText()
{
    const ClientError error(QNetworkReply::InternalServerError, QStringLiteral("500"), QStringLiteral("x"));
    const char* text = error.what();
    QCOMPARE(QByteArray(text), QByteArray("500"));
    // Copies keep their own text; the original's pointer stays usable.
    const ClientError copy = error;
    QCOMPARE(QByteArray(copy.what()), QByteArray("500"));
    QCOMPARE(QByteArray(text), QByteArray("500"));
    // Calling through the base class checks that what() is a true override, as code that catches
    // std::exception by reference depends on it.
    const std::exception& base = error;
    QCOMPARE(QByteArray(base.what()), QByteArray("500"));

    const ClientError noStatus(QNetworkReply::ConnectionRefusedError, QString(), QString());
    QVERIFY(noStatus.what() != nullptr);
    QCOMPARE(noStatus.what()[0], '\0');
}

void RepliesTest::errorRecordForCallers_data()
{
    QTest::addColumn<ClientError>("error");
    QTest::addColumn<int>("httpStatus");
    QTest::addColumn<bool>("local");
    QTest::addColumn<QString>("line");

    QTest::newRow("status with a body")
        << ClientError(QNetworkReply::ContentConflictError, "409", "job already runs") << 409 << false
        << "HTTP 409: job already runs";
    QTest::newRow("status without a body")
        << ClientError(QNetworkReply::InternalServerError, "500", QString()) << 500 << false << "HTTP 500";
    // The leading blank line is skipped and the indentation trimmed, and then only the first line
    // with text is kept. A fragment that merely contains tags is still shown, unlike the whole
    // pages in the later rows.
    QTest::newRow("a page cut to its first line")
        << ClientError(QNetworkReply::ServiceUnavailableError, "503", "\n  <h1>down</h1>\n<p>later</p>") << 503
        << false << "HTTP 503: <h1>down</h1>";
    // The limit counts the dots but not the "HTTP 500: " prefix: 197 characters and 3 dots make
    // 200 out of the 300 given.
    QTest::newRow("a long body cut to 200 characters")
        << ClientError(QNetworkReply::InternalServerError, "500", QString(300, QLatin1Char('x'))) << 500 << false
        << "HTTP 500: " + QString(197, QLatin1Char('x')) + "...";
    // A 2xx status paired with an error code means the answer began well and then broke off. The
    // status alone would read like a success, so the line names the closed connection as well.
    QTest::newRow("success status, then the connection closed")
        << ClientError(QNetworkReply::RemoteHostClosedError, "200", QString()) << 200 << false
        << "HTTP 200, connection closed by the service";
    QTest::newRow("no response") << ClientError(QNetworkReply::HostNotFoundError, QString(), QString()) << 0 << false
                                 << "host not found";
    QTest::newRow("aborted") << ClientError(QNetworkReply::OperationCanceledError, QString(), QString()) << 0 << false
                             << "aborted (cancelled, or no data within the transfer timeout)";
    // Codes that have no wording of their own fall back to the name of the enum value, so the line
    // is not left empty.
    QTest::newRow("a code without words")
        << ClientError(QNetworkReply::ProtocolInvalidOperationError, QString(), QString()) << 0 << false
        << "ProtocolInvalidOperationError";
    // A local failure has no HTTP status, and its line is the given text without any prefix.
    QTest::newRow("local failure")
        << ClientError::localFailure("cannot write /data/a.txt: No space left on device") << 0 << true
        << "cannot write /data/a.txt: No space left on device";
    // A local failure carries UnknownContentError too, as errorRecordForCallers() checks. This row
    // keeps the two apart: the same code with status 422 must not count as local, so the code
    // alone cannot decide it.
    QTest::newRow("the local code from a reply is no local failure")
        << ClientError(QNetworkReply::UnknownContentError, "422", "bad") << 422 << false << "HTTP 422: bad";
    QTest::newRow("reason phrase and a text body")
        << ClientError(QNetworkReply::ContentConflictError, "409", "job already runs", "Conflict") << 409 << false
        << "HTTP 409 Conflict: job already runs";
    QTest::newRow("reason phrase, an HTML page left out")
        << ClientError(QNetworkReply::UnknownContentError, "413",
                       "<html>\r\n<head><title>413 Request Entity Too Large</title></head>\r\n<body>\r\n"
                       "<center><h1>413 Request Entity Too Large</h1></center>\r\n</body>\r\n</html>\r\n",
                       "Request Entity Too Large")
        << 413 << false << "HTTP 413 Request Entity Too Large";
    // The error code here belongs to another status on purpose: 502 is read from the message text
    // and not derived from the code. The page is recognised despite the leading newline and the
    // lower-case "doctype".
    QTest::newRow("a DOCTYPE page left out, whatever the case")
        << ClientError(QNetworkReply::ServiceUnavailableError, "502", "\n<!doctype HTML>\n<html><body>x</body></html>",
                       "Bad Gateway")
        << 502 << false << "HTTP 502 Bad Gateway";
    // UnknownContentError with a 3xx status gets no remark about a closed connection. That remark
    // appears in the rows that pair a 2xx status with RemoteHostClosedError.
    QTest::newRow("a redirect is the failure itself")
        << ClientError(QNetworkReply::UnknownContentError, "302", "moved", "Found") << 302 << false
        << "HTTP 302 Found: moved";
    QTest::newRow("success status with its reason, then the connection closed")
        << ClientError(QNetworkReply::RemoteHostClosedError, "206", QString(), "Partial Content") << 206 << false
        << "HTTP 206 Partial Content, connection closed by the service";
}

void RepliesTest::errorRecordForCallers()
{
    QFETCH(ClientError, error);
    QFETCH(int, httpStatus);
    QFETCH(bool, local);
    QFETCH(QString, line);

    QCOMPARE(error.httpStatus(), httpStatus);
    QCOMPARE(error.isLocalFailure(), local);
    QCOMPARE(error.toString(), line);
    // Copies keep everything.
    const ClientError copy = error;
    QCOMPARE(copy.isLocalFailure(), local);
    QCOMPARE(copy.httpStatus(), httpStatus);
    // For a local failure the message is empty, and so is what(). Code that logs only what() would
    // print nothing, while toString() gives the text.
    if (local) {
        QCOMPARE(int(error.error()), int(QNetworkReply::UnknownContentError));
        QVERIFY(error.message().isEmpty());
        QCOMPARE(QByteArray(error.what()), QByteArray());
    }
}

void RepliesTest::transferTimeoutAbortsASilentReply()
{
    Reply silent;
    silent.hang = true;
    service.route("GET", "/slow", silent);
    ReplyProbe client(service.address(), QString(), QString());
    // The route stays silent, so the wait can end only through this limit. The timeout surfaces as
    // OperationCanceledError, the same code as a cancelled request, which is why toString() names
    // both causes.
    client.setTimeout(300);
    const std::optional<ClientError> error = client.getSync(QStringLiteral("slow"));
    QVERIFY(error);
    QCOMPARE(int(error->error()), int(QNetworkReply::OperationCanceledError));
    QVERIFY(error->message().isEmpty());
}

void RepliesTest::dispatcherBranches_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("withSuccess");
    QTest::addColumn<bool>("withError");
    QTest::addColumn<int>("successes");
    QTest::addColumn<int>("errors");
    QTest::addColumn<int>("errorCode");
    QTest::addColumn<QString>("errorMessage");

    // The -1 and the empty message in this and other rows without an error are placeholders:
    // dispatcherBranches() looks at them only when an error call is expected.
    QTest::newRow("success to success callable") << 200 << true << true << 1 << 0 << -1 << "";
    // With no success callable, a good reply is not dropped but goes to the error callable. A
    // handler must therefore be ready for NoError together with a 2xx message.
    QTest::newRow("success without success callable goes to error with code 0")
        << 200 << false << true << 0 << 1 << int(QNetworkReply::NoError) << "200";
    QTest::newRow("failure to error callable") << 404 << true << true << 0 << 1
                                               << int(QNetworkReply::ContentNotFoundError) << "404";
    QTest::newRow("failure without error callable runs nothing") << 404 << true << false << 0 << 0 << -1 << "";
    QTest::newRow("both empty runs nothing") << 200 << false << false << 0 << 0 << -1 << "";
}

void RepliesTest::dispatcherBranches()
{
    QFETCH(int, status);
    QFETCH(bool, withSuccess);
    QFETCH(bool, withError);
    QFETCH(int, successes);
    QFETCH(int, errors);
    QFETCH(int, errorCode);
    QFETCH(QString, errorMessage);

    service.route("GET", "/r", Reply::text("the body", status));
    ReplyProbe client(service.address(), QString(), QString());
    Outcome outcome;
    QNetworkReply* reply = client.get(QStringLiteral("r"));
    // The QPointer turns null once the reply is deleted. That gives the test something to wait for
    // even in the rows where no callable runs.
    QPointer<QNetworkReply> watched(reply);
    client.handleReplyAsync(reply, withSuccess ? outcome.onSuccess() : Srv::Cli::SuccessCallback(),
                            withError ? outcome.onError() : Srv::Cli::ErrorCallback());
    // The reply is released in every branch.
    QVERIFY(SrvTest::spinUntil([&] { return watched.isNull(); }));
    QCOMPARE(outcome.successes, successes);
    QCOMPARE(outcome.errors, errors);
    // The body is compared from a copy taken inside the callable, because the reply itself no
    // longer exists at this point.
    if (successes)
        QCOMPARE(outcome.bodyInCallback, QByteArray("the body"));
    if (errors) {
        QCOMPARE(int(outcome.error->error()), errorCode);
        QCOMPARE(outcome.error->message(), errorMessage);
        QCOMPARE(outcome.error->description(), QStringLiteral("the body"));
    }
}

void RepliesTest::dispatcherRunsOncePerReply()
{
    // A failed reply emits both errorOccurred and finished; an aborted one too.
    service.route("GET", "/missing", Reply::withStatus(404, "gone"));
    Reply silent;
    silent.hang = true;
    service.route("GET", "/hang", silent);
    ReplyProbe client(service.address(), QString(), QString());
    Outcome failed, aborted, succeeded;
    service.route("GET", "/ok", Reply::text("fine"));
    client.handleReplyAsync(client.get(QStringLiteral("missing")), failed.onSuccess(), failed.onError());
    client.handleReplyAsync(client.get(QStringLiteral("ok")), succeeded.onSuccess(), succeeded.onError());
    // The raw pointer is kept so that abort() can be called on it later. It stays valid until then
    // because the silent route does not let the reply finish.
    QNetworkReply* hanging = client.get(QStringLiteral("hang"));
    client.handleReplyAsync(hanging, aborted.onSuccess(), aborted.onError());
    QVERIFY(SrvTest::spinUntil([&] { return failed.calls() && succeeded.calls(); }));
    // abort() makes Qt emit both signals on a reply that has not yet finished, so a dispatcher
    // without a guard would call the error callable twice.
    hanging->abort();
    SrvTest::spinFor(100);
    QCOMPARE(failed.calls(), 1);
    QCOMPARE(failed.errors, 1);
    QCOMPARE(succeeded.calls(), 1);
    QCOMPARE(succeeded.successes, 1);
    QCOMPARE(aborted.calls(), 1);
    QCOMPARE(aborted.errors, 1);
    QCOMPARE(int(aborted.error->error()), int(QNetworkReply::OperationCanceledError));
}

void RepliesTest::callablesMayBeDestroyedAfterTheCall()
{
    service.route("GET", "/ok", Reply::text("fine"));
    ReplyProbe client(service.address(), QString(), QString());
    auto counter = std::make_shared<int>(0);
    {
        // Both callables go out of scope before the event loop runs, so the reply arrives after
        // they are gone. The dispatcher must hold copies; references to these locals would dangle.
        // The counter is a shared_ptr and lives on in the copied lambda.
        Srv::Cli::SuccessCallback onSuccess = [counter](QNetworkReply&) { ++*counter; };
        Srv::Cli::ErrorCallback onError = [](const ClientError&) {};
        client.handleReplyAsync(client.get(QStringLiteral("ok")), onSuccess, onError);
    }
    QVERIFY(SrvTest::spinUntil([&] { return *counter == 1; }));
}

void RepliesTest::cancelAllRequestsAbortsWhatIsInFlight()
{
    Reply silent;
    silent.hang = true;
    service.route("GET", "/hang", silent);
    service.route("GET", "/ok", Reply::text("fine"));
    ReplyProbe client(service.address(), QString(), QString());

    // One request is finished before the cancel, so the end of the test can show that cancelling
    // neither reports it again nor turns it into an error.
    Outcome done;
    client.handleReplyAsync(client.get(QStringLiteral("ok")), done.onSuccess(), done.onError());
    QVERIFY(SrvTest::spinUntil([&] { return done.calls() == 1; }));

    Outcome pending[3];
    for (Outcome& outcome : pending)
        client.handleReplyAsync(client.get(QStringLiteral("hang")), outcome.onSuccess(), outcome.onError());
    // One finished request and three silent ones make 4. Waiting until the service has seen them
    // ensures that the cancel hits requests already on the wire and not ones still waiting to be
    // sent.
    QVERIFY(service.waitForRequests(4));
    client.cancelAllRequests();
    SrvTest::spinFor(100);
    for (const Outcome& outcome : pending) {
        QCOMPARE(outcome.successes, 0);
        QCOMPARE(outcome.errors, 1);
        QCOMPARE(int(outcome.error->error()), int(QNetworkReply::OperationCanceledError));
        QVERIFY(outcome.error->message().isEmpty());
    }
    // The finished request is unaffected.
    QCOMPARE(done.successes, 1);
    QCOMPARE(done.errors, 0);
}

void RepliesTest::cancelFromAHandlerEndsASynchronousWait()
{
    Reply silent;
    silent.hang = true;
    service.route("GET", "/hang", silent);
    ReplyProbe client(service.address(), QString(), QString());
    // A timeout and a cancel produce the same error code. Setting 0 takes the time limit out of
    // play, so the error below can come only from cancelAllRequests().
    client.setTimeout(0);
    // getSync() does not return until the reply ends, so this timer can fire only because the wait
    // runs an event loop of its own. With the client as context, the timer is dropped if the
    // client goes first.
    QTimer::singleShot(200, &client, [&client] { client.cancelAllRequests(); });
    const std::optional<ClientError> error = client.getSync(QStringLiteral("hang"));
    QVERIFY(error);
    QCOMPARE(int(error->error()), int(QNetworkReply::OperationCanceledError));
}

void RepliesTest::destroyingAClientAbortsItsRequests()
{
    Reply silent;
    silent.hang = true;
    service.route("GET", "/hang", silent);
    auto client = std::make_unique<ReplyProbe>(service.address(), QString(), QString());
    Outcome outcome;
    client->handleReplyAsync(client->get(QStringLiteral("hang")), outcome.onSuccess(), outcome.onError());
    QVERIFY(service.waitForRequests(1));
    // The error callable runs inside the destructor, not on a later turn of the event loop: the
    // count is compared right after reset() without spinning. Whatever a callable captures must
    // therefore still be alive when the client is destroyed.
    client.reset();
    QCOMPARE(outcome.errors, 1);
    QCOMPARE(int(outcome.error->error()), int(QNetworkReply::OperationCanceledError));
    SrvTest::spinFor(100);
    QCOMPARE(outcome.calls(), 1);
}

void RepliesTest::clientDestroyedDuringItsOwnSynchronousWait()
{
    Reply silent;
    silent.hang = true;
    service.route("GET", "/hang", silent);
    // A raw pointer, because the timer handler takes over the deletion; a smart pointer here would
    // delete the client a second time.
    auto* client = new ReplyProbe(service.address(), QString(), QString());
    QPointer<ReplyProbe> watched(client);
    // A window closed while a synchronous call waits: the handler deletes the client.
    QTimer::singleShot(200, [client] { delete client; });
    // The client is deleted while this call is still on the stack. After its wait, getSync() must
    // not touch the client's members, and the error it returns must not depend on the client.
    const std::optional<ClientError> error = client->getSync(QStringLiteral("hang"));
    QVERIFY(watched.isNull());
    QVERIFY(error);
    QCOMPARE(int(error->error()), int(QNetworkReply::OperationCanceledError));
}

void RepliesTest::clientDestroyedByItsOwnCallable()
{
    service.route("GET", "/ok", Reply::text("fine"));
    service.route("GET", "/missing", Reply::withStatus(404));
    // Both paths through the dispatcher are covered: "ok" reaches the success callable and
    // "missing" the error callable, each with a fresh client to delete.
    for (const QString& path : {QStringLiteral("ok"), QStringLiteral("missing")}) {
        auto* client = new ReplyProbe(service.address(), QString(), QString());
        QPointer<ReplyProbe> watched(client);
        int calls = 0;
        // The dispatcher must not use the client once a callable has returned. Destroying a client
        // aborts its requests, and that must not lead back into a callable for the reply being
        // handled: a second call would delete the client twice.
        client->handleReplyAsync(
            client->get(path), [&](QNetworkReply&) { ++calls; delete client; },
            [&](const ClientError&) { ++calls; delete client; });
        QVERIFY(SrvTest::spinUntil([&] { return watched.isNull(); }));
        SrvTest::spinFor(50);
        QCOMPARE(calls, 1);
    }
}

void RepliesTest::redirectsAreNotFollowed()
{
    Reply redirect = Reply::text("moved", 302);
    redirect.headers.push_back({"Location", "/elsewhere"});
    service.route("GET", "/old", redirect);
    service.route("GET", "/elsewhere", Reply::text("new place"));
    ReplyProbe client(service.address(), QString(), QString());
    // A redirect is a failure with its status and body, never a success.
    const std::optional<ClientError> error = client.getSync(QStringLiteral("old"));
    QVERIFY(error);
    // Qt sets no error code for a redirect that it does not follow, so UnknownContentError has to
    // come from the client's own check of the status.
    QCOMPARE(int(error->error()), int(QNetworkReply::UnknownContentError));
    QCOMPARE(error->message(), QStringLiteral("302"));
    QCOMPARE(error->description(), QStringLiteral("moved"));
    // A single recorded request shows that "/elsewhere" was never asked for, even though it has a
    // working route.
    QCOMPARE(service.requestCount(), size_t(1));
}

void RepliesTest::onlyAFinal2xxAnswerSucceeds_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("succeeds");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("body");

    const QByteArray hello = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    QTest::newRow("200") << hello << true << "200" << "hello";
    QTest::newRow("201 created") << QByteArray("HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nid") << true
                                 << "201" << "id";
    QTest::newRow("204 without body") << QByteArray("HTTP/1.1 204 No Content\r\n\r\n") << true << "204" << "";
    // Qt skips a 100 by itself and reports the answer that follows, so this row ends like the
    // plain 200.
    QTest::newRow("100 continue, then 200") << "HTTP/1.1 100 Continue\r\n\r\n" + hello << true << "200" << "hello";
    QTest::newRow("301 with body")
        << QByteArray("HTTP/1.1 301 Moved Permanently\r\nLocation: /y\r\nContent-Length: 5\r\n\r\nmoved") << false
        << "301" << "moved";
    QTest::newRow("304 not modified") << QByteArray("HTTP/1.1 304 Not Modified\r\n\r\n") << false << "304" << "";
    // There is nowhere to redirect to here, yet the answer still fails: the status decides, not
    // the Location header.
    QTest::newRow("307 without Location") << QByteArray("HTTP/1.1 307 Temporary Redirect\r\nContent-Length: 0\r\n\r\n")
                                          << false << "307" << "";
    // Qt takes these interim answers for the final one; the real answer is lost.
    QTest::newRow("102 processing, then 200") << "HTTP/1.1 102 Processing\r\n\r\n" + hello << false << "102" << "";
    QTest::newRow("103 early hints, then 200") << "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n" + hello
                                               << false << "103" << "";
}

void RepliesTest::onlyAFinal2xxAnswerSucceeds()
{
    QFETCH(QByteArray, answer);
    QFETCH(bool, succeeds);
    QFETCH(QString, status);
    QFETCH(QString, body);

    // The rows contain interim answers and exact header bytes, so they are written to the
    // connection as they stand. The same bytes answer each request below, whichever client sends
    // it and whatever path it asks for.
    SrvTest::RawService raw([answer](SrvTest::RawConnection& c) {
        c.send(answer);
        c.pause(200);
    });
    ReplyProbe client(BaseAddress(QStringLiteral("127.0.0.1"), raw.port(), QString(), false), QString(), QString());

    QByteArray received;
    const std::optional<ClientError> thrown = client.getSync(QStringLiteral("x"), &received);
    // An error must be present exactly when the row expects failure. Passing this line is also
    // what allows thrown to be dereferenced in the else branch.
    QCOMPARE(!thrown, succeeds);
    if (succeeds) {
        QCOMPARE(received, body.toUtf8());
    } else {
        QCOMPARE(int(thrown->error()), int(QNetworkReply::UnknownContentError));
        QCOMPARE(thrown->message(), status);
        QCOMPARE(thrown->description(), body);
    }

    Outcome outcome;
    client.handleReplyAsync(client.get(QStringLiteral("x")), outcome.onSuccess(), outcome.onError());
    QVERIFY(SrvTest::spinUntil([&] { return outcome.calls() > 0; }));
    SrvTest::spinFor(50);
    QCOMPARE(outcome.calls(), 1);
    QCOMPARE(outcome.successes, succeeds ? 1 : 0);
    if (!succeeds) {
        QCOMPARE(outcome.error->message(), status);
        QCOMPARE(outcome.error->description(), body);
    }

    // A probe counts any answer below 400: the service answered.
    Srv::Cli::TestClient probe(BaseAddress(QStringLiteral("127.0.0.1"), raw.port(), QString(), false), QString(),
                               QString());
    // The probes must say true for every row, including those that getSync() has just reported as
    // errors: 102, 103, 301, 304 and 307 all lie below 400.
    QVERIFY(probe.serviceIsUp());
    Srv::Cli::GeneralClient general(BaseAddress(QStringLiteral("127.0.0.1"), raw.port(), QString(), false), QString(),
                                    QString());
    QVERIFY(general.serviceIsUp());
    QVERIFY(general.serviceIsUp(1000));
}

void RepliesTest::probes_data()
{
    QTest::addColumn<int>("infoStatus");
    QTest::addColumn<int>("longrunningStatus");
    QTest::addColumn<bool>("syncUp");
    QTest::addColumn<bool>("asyncUp");

    QTest::newRow("both up") << 200 << 200 << true << true;
    // The synchronous probe asks for "info" and the asynchronous one for "longrunning". With 200
    // and 404 they give opposite answers about the same service.
    QTest::newRow("info only: the two probes use different paths") << 200 << 404 << true << false;
    QTest::newRow("longrunning only") << 404 << 200 << false << true;
    QTest::newRow("500") << 500 << 500 << false << false;
    QTest::newRow("3xx counts as up") << 304 << 302 << true << true;
}

void RepliesTest::probes()
{
    QFETCH(int, infoStatus);
    QFETCH(int, longrunningStatus);
    QFETCH(bool, syncUp);
    QFETCH(bool, asyncUp);

    service.route("GET", "/api/info", Reply::text("", infoStatus));
    service.route("GET", "/api/longrunning", Reply::text("", longrunningStatus));
    Srv::Cli::TestClient probe(service.address(QStringLiteral("api")), QStringLiteral("u"), QStringLiteral("p"));
    QCOMPARE(probe.serviceIsUp(), syncUp);
    // This must be read before the asynchronous probe starts, since that probe's request then
    // becomes the last one.
    QCOMPARE(service.lastRequest().target, std::string("/api/info"));

    // Answers are collected in a list and not in a single bool, so a callback that runs twice
    // shows up as two entries.
    QList<bool> answers;
    probe.serviceInfoAsync([&](bool up) { answers << up; });
    QVERIFY(SrvTest::spinUntil([&] { return !answers.isEmpty(); }));
    SrvTest::spinFor(50);
    QCOMPARE(answers, QList<bool>{asyncUp});
    QCOMPARE(service.lastRequest().target, std::string("/api/longrunning"));
    QVERIFY(service.lastRequest().hasHeader("Authorization"));
}

void RepliesTest::probeOfAClosedPort()
{
    Srv::Cli::TestClient probe(BaseAddress(QStringLiteral("127.0.0.1"), SrvTest::closedPort(), QString(), false),
                               QString(), QString());
    QVERIFY(!probe.serviceIsUp());
    QList<bool> answers;
    // A connection that cannot be made is still reported, as false. The callback is not left
    // waiting.
    probe.serviceInfoAsync([&](bool up) { answers << up; });
    QVERIFY(SrvTest::spinUntil([&] { return !answers.isEmpty(); }));
    QCOMPARE(answers, QList<bool>{false});
}

void RepliesTest::asyncProbeWithEmptyCallback()
{
    service.route("GET", "/longrunning", Reply::text("ok"));
    Srv::Cli::TestClient probe(service.address(), QString(), QString());
    // Calling an empty std::function throws std::bad_function_call, so the probe has to test it
    // before use. The request is sent all the same, and the spin below lets its reply arrive with
    // nobody to tell.
    probe.serviceInfoAsync(std::function<void(bool)>());
    QVERIFY(service.waitForRequests(1));
    SrvTest::spinFor(100);
    QCOMPARE(service.lastRequest().target, std::string("/longrunning"));
}

void RepliesTest::asyncProbeCancelled()
{
    Reply silent;
    silent.hang = true;
    service.route("GET", "/longrunning", silent);
    Srv::Cli::TestClient probe(service.address(), QString(), QString());
    QList<bool> answers;
    probe.serviceInfoAsync([&](bool up) { answers << up; });
    QVERIFY(service.waitForRequests(1));
    // A cancelled probe answers false, so a caller cannot tell it from a service that is down.
    probe.cancelAllRequests();
    SrvTest::spinFor(100);
    QCOMPARE(answers, QList<bool>{false});

    // Its handle ends it alone.
    answers.clear();
    const Srv::Cli::RequestHandle handle = probe.serviceInfoAsync([&](bool up) { answers << up; });
    // The count includes the cancelled probe above, so the second request is the one awaited here.
    QVERIFY(service.waitForRequests(2));
    QVERIFY(handle.isActive());
    // The callback runs inside abort(): the answer is compared on the next line without spinning,
    // and the handle is inactive by then.
    handle.abort();
    QCOMPARE(answers, QList<bool>{false});
    QVERIFY(!handle.isActive());
}

void RepliesTest::probeWithDefaultAddressStartsWithTwoSlashes()
{
    Srv::Cli::TestClient probe(service.address(), QString(), QString());
    // The route is registered with a single slash. A request line that kept both slashes would
    // name another target, and the comparison at the end would fail.
    service.route("GET", "/info", Reply::text("ok"));
    QVERIFY(probe.serviceIsUp());
    // Composed as http://127.0.0.1:P//info; Qt sends the request line with one slash.
    QCOMPARE(service.lastRequest().target, std::string("/info"));
}

// Provides a main() with a QCoreApplication, so the event loop and the network classes work
// without a display. The moc output is included after it because the Q_OBJECT class is declared in
// this source file and not in a header.
QTEST_GUILESS_MAIN(RepliesTest)
#include "tst_replies.moc"

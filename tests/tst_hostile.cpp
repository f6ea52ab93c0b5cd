// A misbehaving service and a bad network: every case ends in exactly one outcome, within
// the transfer timeout, and a failure is never reported as success.

#include "support/Misbehaviours.h"
#include "support/ProbeClient.h"
#include "support/RawService.h"
#include "support/TestHelpers.h"
#include "support/TestService.h"

#include <client/ClientBase.h>
#include <client/ClientError.h>
#include <client/GeneralClient.h>

#include <QtCore/QElapsedTimer>
#include <QtNetwork/QNetworkReply>
#include <QtTest/QtTest>

#include <optional>

using Srv::Cli::BaseAddress;
using Srv::Cli::ClientBase;
using Srv::Cli::ClientError;
using SrvTest::RawConnection;

namespace {

using HostileProbe = SrvTest::ProbeClient;

} // namespace

using SrvTest::Misbehaviour;
using SrvTest::scriptFor;

// Runs the client library against a local service that breaks HTTP or returns unusable JSON, and
// checks how the client ends. Qt Test calls a slot ending in _data first, then runs the slot of
// the same name once per row it added. The network slot sends the same request twice per row,
// first with a blocking wait and then through callbacks, and compares the two outcomes. The JSON
// slot serves one body to several GeneralClient calls and expects empty or default values instead
// of exceptions.
class HostileTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void everyMisbehaviourEndsOnceAndNeverAsSuccess_data();
    void everyMisbehaviourEndsOnceAndNeverAsSuccess();
    void hostileJsonReadsLeniently_data();
    void hostileJsonReadsLeniently();
};

void HostileTest::everyMisbehaviourEndsOnceAndNeverAsSuccess_data()
{
    // The values streamed into a row must follow this column order and have exactly these types,
    // which is why an empty body is written as QByteArray(). A row with maySucceed false leaves
    // body empty because it is compared only after a success.
    QTest::addColumn<Misbehaviour>("kind");
    QTest::addColumn<int>("timeoutMs");
    QTest::addColumn<bool>("maySucceed");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("withinMs");

    QTest::newRow("status line is not HTTP") << Misbehaviour::NotHttp << 2000 << false << QByteArray() << 5000;
    QTest::newRow("reply stops mid-header") << Misbehaviour::StopsMidHeader << 2000 << false << QByteArray() << 5000;
    QTest::newRow("Content-Length larger than the body, then close")
        << Misbehaviour::ShortBodyThenClose << 2000 << false << QByteArray() << 5000;
    QTest::newRow("connection reset mid-body") << Misbehaviour::ResetMidBody << 2000 << false << QByteArray() << 5000;
    // The transfer timeout counts time without data: a body that keeps moving completes.
    QTest::newRow("one byte a second with a one-second timeout")
        << Misbehaviour::TrickleOneBytePerSecond << 1000 << true << QByteArray("xxxx") << 8000;
    // The three-second gap between bytes exceeds the 1000 ms timeout, so this must fail, and
    // within 4000 ms.
    QTest::newRow("one byte every three seconds with a one-second timeout")
        << Misbehaviour::TrickleSlowerThanTimeout << 1000 << false << QByteArray() << 4000;
    // maySucceed permits a success but does not demand one: an error passes too, while a success
    // must deliver exactly "ok".
    QTest::newRow("thousands of headers") << Misbehaviour::ThousandsOfHeaders << 2000 << true << QByteArray("ok") << 5000;
    QTest::newRow("accepts and never answers") << Misbehaviour::AcceptsNeverAnswers << 1000 << false << QByteArray() << 5000;
    QTest::newRow("a 4 MiB header line") << Misbehaviour::HugeHeaderLine << 2000 << true << QByteArray("ok") << 5000;
    QTest::newRow("a redirect") << Misbehaviour::Redirect << 2000 << false << QByteArray() << 5000;
    QTest::newRow("an interim answer taken for the final one")
        << Misbehaviour::InterimAnswerFirst << 2000 << false << QByteArray() << 5000;
    // A chunked body carries no length to check, and Qt (5 and 6) sometimes ends a reply
    // whose connection closed mid-chunk without an error: the caller then gets the bytes
    // that arrived. Only one outcome, and no hang, can be required here.
    QTest::newRow("chunked body cut mid-chunk") << Misbehaviour::ChunkedCutMidChunk << 2000 << true
                                                << QByteArray(10, 'x') << 5000;
}

void HostileTest::everyMisbehaviourEndsOnceAndNeverAsSuccess()
{
    QFETCH(Misbehaviour, kind);
    QFETCH(int, timeoutMs);
    QFETCH(bool, maySucceed);
    QFETCH(QByteArray, body);
    QFETCH(int, withinMs);

    SrvTest::RawService service(scriptFor(kind));
    HostileProbe client(BaseAddress(QStringLiteral("127.0.0.1"), service.port(), QString(), false),
                        QString(), QString());
    client.setTimeout(timeoutMs);

    // Synchronous wait.
    QElapsedTimer clock;
    clock.start();
    QNetworkReply* reply = client.manager().get(client.createRequest(client.createUrl(QStringLiteral("x"))));
    // Stays empty when waitForReply() returns normally, so it records which way the blocking run
    // ended and is consulted again after the asynchronous run.
    std::optional<ClientError> thrown;
    QByteArray received;
    try {
        client.waitForReply(reply);
        received = reply->readAll();
        reply->deleteLater();
    } catch (const ClientError& error) {
        thrown = error;
    }
    QVERIFY2(clock.elapsed() < withinMs, qPrintable(QString::number(clock.elapsed())));
    if (!maySucceed)
        QVERIFY2(thrown, qPrintable(QStringLiteral("a broken reply was reported as success: %1 bytes").arg(received.size())));
    // With maySucceed false the check above has already returned unless thrown is set, so bytes
    // are compared only in rows that allow success. An error must also carry a real network error
    // code.
    if (!thrown)
        QCOMPARE(received, body);
    else
        QVERIFY(thrown->error() != QNetworkReply::NoError);

    // Asynchronous dispatch: exactly one callable.
    clock.restart();
    // Counted, not flagged, so that a callable invoked twice, or both being invoked, shows up as a
    // sum of 2.
    int successes = 0;
    int errors = 0;
    client.handleReplyAsync(
        client.manager().get(client.createRequest(client.createUrl(QStringLiteral("x")))),
        [&](QNetworkReply& r) {
            ++successes;
            received = r.readAll();
        },
        [&](const ClientError&) { ++errors; });
    QVERIFY(SrvTest::spinUntil([&] { return successes + errors > 0; }, withinMs));
    // The wait above ends at the first callback. Running the event loop for another 200 ms gives a
    // wrong second one time to arrive before the count is checked.
    SrvTest::spinFor(200);
    // Where maySucceed is false, thrown is set by now, so the check below needs successes to be 0,
    // which with this sum means exactly one error.
    QCOMPARE(successes + errors, 1);
    // Where Qt may end a broken reply either way, each run may go either way; elsewhere both
    // paths agree, and no broken reply is ever a success.
    if (!maySucceed)
        QVERIFY2(successes == (thrown ? 0 : 1), qPrintable(QStringLiteral("async success with %1 bytes").arg(received.size())));
    else if (successes == 1)
        QCOMPARE(received, body);
}

namespace {

// nested(3) gives "[[[]]]", and 0 gives an empty string. The depth must not be negative, since the
// cast to size_t would turn it into a huge length.
std::string nested(int depth)
{
    return std::string(size_t(depth), '[') + std::string(size_t(depth), ']');
}

// Ids run from p0 to p(count - 1), so they are all distinct. The comma goes before every entry but
// the first, which keeps the array valid JSON, also for a count of 0.
std::string manyProcesses(int count)
{
    std::string body = "{\"processNames\":[";
    for (int i = 0; i < count; ++i) {
        if (i)
            body += ',';
        body += "{\"id\":\"p" + std::to_string(i) + "\",\"name\":\"" + std::string(40, 'n') + "\"}";
    }
    return body + "]}";
}

} // namespace

void HostileTest::hostileJsonReadsLeniently_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("processCount");
    QTest::addColumn<QString>("version");

    // An entry takes 60 bytes plus the digits of its index, so 200000 of them come to about 13.3
    // million bytes, above the 10485760 checked next.
    const std::string big = manyProcesses(200000);
    QVERIFY(big.size() > 10u * 1024 * 1024);
    QTest::newRow("a 10 MiB reply") << QByteArray::fromStdString(big) << 200000 << QString();
    QTest::newRow("nested 10,000 levels deep") << QByteArray::fromStdString(nested(10000)) << 0 << QString();
    // The version is expected to be empty although serviceVersion stands before the deep part:
    // nothing is salvaged from such a document.
    QTest::newRow("an object nested 10,000 levels in hostInfo")
        << QByteArray::fromStdString("{\"hostInfo\":{\"serviceVersion\":\"1\",\"x\":" + nested(10000) + "}}") << 0
        << QString();
    // The JSON parser refuses the document: everything reads as missing.
    QTest::newRow("invalid UTF-8") << QByteArray("{\"hostInfo\":{\"serviceVersion\":\"a\xff\xfe\xc3\"}}") << 0
                                   << QString();
    // The known keys sit inside the array's elements, not at the top level, so neither the version
    // nor the process is found.
    QTest::newRow("an array where an object is expected")
        << QByteArray("[{\"hostInfo\":{\"serviceVersion\":\"1\"}},{\"processNames\":[{\"id\":\"a\"}]}]") << 0 << QString();
    QTest::newRow("hostInfo is an array") << QByteArray("{\"hostInfo\":[1,2],\"processNames\":{\"id\":\"a\"}}") << 0 << QString();
    // The explicit length of 16 keeps the bytes after the NUL; without it QByteArray would stop at
    // the NUL.
    QTest::newRow("NUL bytes") << QByteArray("{\"hostInfo\"\0:{}}", 16) << 0 << QString();
    QTest::newRow("truncated") << QByteArray("{\"hostInfo\":{\"serviceVersion\":\"1") << 0 << QString();
}

void HostileTest::hostileJsonReadsLeniently()
{
    QFETCH(QByteArray, body);
    QFETCH(int, processCount);
    QFETCH(QString, version);

    SrvTest::TestService service;
    service.setDefaultReply(SrvTest::Reply::json(body.toStdString()));
    Srv::Cli::GeneralClient client(service.address(), QString(), QString());

    // No call here is guarded by a try block, so a ClientError would escape the slot: unusable
    // content has to come back as an empty value.
    QCOMPARE(client.getServiceVersion(), version);
    QVERIFY(client.getOperatingSystem().isEmpty());
    QVERIFY(client.getProgramsStatus().isEmpty());
    QCOMPARE(client.getProcessIdList().size(), processCount);
    // No row's body answers a creation request, so the returned value must be empty even for the
    // large valid reply.
    QVERIFY(client.createProcess(QStringLiteral("n"), Srv::Cli::RemoteProcessConfiguration(
                                     Srv::Cli::RemoteProcessConfiguration::Vorn, QString(), QString(), QString()))
                .isEmpty());
    // No body names a solver, so Vorn is what a missing one reads as.
    QCOMPARE(client.getProcessInfo(QStringLiteral("p")).solver, Srv::Cli::RemoteProcessConfiguration::Vorn);
}

// Supplies main() with a QCoreApplication, whose event loop the network code needs, without
// requiring a display. The moc include below is needed because the Q_OBJECT class is defined in a
// .cpp file.
QTEST_GUILESS_MAIN(HostileTest)
#include "tst_hostile.moc"

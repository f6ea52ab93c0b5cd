// The retry policy: which requests are repeated and after what, the pauses, the last
// error, cancellation during a pause, and downloads that resume where they broke.

#include "support/FileTestHelpers.h"
#include "support/ServiceAndScratch.h"
#include "support/TestHelpers.h"
#include "support/TestService.h"

#include <client/FileTransferClient.h>
#include <client/GeneralClient.h>
#include <client/RetryPolicy.h>

#include <QtCore/QDateTime>
#include <QtCore/QElapsedTimer>
#include <QtCore/QLocale>
#include <QtTest/QtTest>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

using Srv::Cli::ClientError;
using Srv::Cli::FileTransferClient;
using Srv::Cli::GeneralClient;
using Srv::Cli::RemoteProcessConfiguration;
using Srv::Cli::RetryPolicy;
using SrvTest::Outcome;
using SrvTest::Reply;
using SrvTest::TestService;

namespace {

// Attempts count the first sending too: with 3, exhaustedAttemptsGiveTheLastError() sees three
// requests, not four. The 10 ms first pause keeps ordinary repeats quick, while the total of 20000
// ms leaves room for several pauses at the cap.
RetryPolicy quickPolicy(int attempts = 4)
{
    RetryPolicy policy;
    policy.setAttempts(attempts);
    policy.setFirstPause(10);
    // The Retry-After rows of retriedAnswers_data() that ask for huge delays expect a pause of at
    // least 1500 ms, which is this cap less a margin. Lowering it below 1500 makes those rows
    // fail.
    policy.setMaxPause(2000);
    policy.setMaxTotal(20000);
    return policy;
}

// The body is described by its position in the service's byte pattern, so a test can compare what
// arrived with TestService::pattern(). The rest of a file from byte 1000 is generatedFrom(1000,
// total - 1000).
Reply generatedFrom(long long offset, long long size)
{
    Reply reply;
    reply.contentType = "application/octet-stream";
    reply.generatedOffset = offset;
    reply.generatedSize = size;
    return reply;
}

// -1 stands for a request without fromByte, which keeps "from the start, no offset given" distinct
// from an explicit offset 0. Handlers that need a usable offset clamp it with std::max(0LL, ...).
// A value that is not a number makes std::stoll throw.
long long fromByteOf(const SrvTest::Request& request)
{
    const std::string value = request.queryItem("fromByte");
    return value.empty() ? -1 : std::stoll(value);
}

// The C locale keeps the day and month names English on any machine, and the conversion to UTC
// makes the literal GMT at the end true.
QString httpDate(const QDateTime& when)
{
    return QLocale::c().toString(when.toUTC(), QStringLiteral("ddd, dd MMM yyyy HH:mm:ss 'GMT'"));
}

} // namespace

// Qt Test calls init() and cleanup() around every test function and every data row, so the exact
// request counts checked below concern one row alone.
class RetryTest : public QObject, private SrvTest::ServiceAndScratch
{
    Q_OBJECT

private:
    // Hides the base's files(), hence the qualified call inside. The policy is set before the
    // client is handed over, so it already governs the first request.
    std::unique_ptr<FileTransferClient> files(const RetryPolicy& policy)
    {
        auto client = ServiceAndScratch::files();
        client->setRetryPolicy(policy);
        return client;
    }

private Q_SLOTS:
    void init() { startFresh(); }
    void cleanup() { stopAndRemove(); }

    void policyIsOffByDefaultAndCopied()
    {
        GeneralClient client(service->address(), QString(), QString());
        QVERIFY(!client.retryPolicy().isEnabled());
        // 503 is a status that an enabled policy repeats, as retriedAnswers() shows. The single
        // request counted below therefore comes from the policy being off, not from the status.
        service->route("GET", "/info", Reply::withStatus(503, "busy"));
        QVERIFY_EXCEPTION_THROWN(client.getServiceVersion(), ClientError);
        QCOMPARE(service->requestCount(), size_t(1));

        GeneralClient other(service->address(), QString(), QString());
        other.setRetryPolicy(quickPolicy(3));
        // The target has already sent a request with its own policy off, so equality afterwards
        // shows that assignment replaces the policy of a used client.
        client = other;
        QCOMPARE(client.retryPolicy(), quickPolicy(3));
    }

    // minimumPauseMs is a lower bound set below the expected pause to allow for timer tolerance:
    // 700 for a wait of about 1 s, 1500 for the 2 s cap. Zero leaves the pause unchecked.
    void retriedAnswers_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("retryAfter");
        QTest::addColumn<int>("minimumPauseMs");
        QTest::newRow("503, Retry-After in seconds") << 503 << QStringLiteral("1") << 700;
        // "date+2" is a marker and not a header value: the handler builds the date when it
        // answers, because one computed here could be past by the time its row runs.
        QTest::newRow("429, Retry-After as an HTTP date") << 429 << QStringLiteral("date+2") << 700;
        QTest::newRow("502, no Retry-After") << 502 << QString() << 0;
        // The policy's longest pause (2 s) for any delay beyond it, never an overflow to none.
        QTest::newRow("503, Retry-After the largest 64-bit number")
            << 503 << QStringLiteral("9223372036854775807") << 1500;
        // Too many digits for a 64-bit integer, so converting the text fails instead of giving a
        // large number. The row demands the longest pause even then, not the 10 ms used when no
        // Retry-After is given.
        QTest::newRow("503, Retry-After beyond 64 bits") << 503 << QStringLiteral("99999999999999999999999") << 1500;
        // The seconds fit into 64 bits but the milliseconds do not: times 1000 gives
        // 9223372036854776000, which is 193 above the largest signed value 9223372036854775807. An
        // unchecked multiplication would overflow.
        QTest::newRow("503, Retry-After just beyond milliseconds")
            << 503 << QStringLiteral("9223372036854776") << 1500;
        QTest::newRow("408") << 408 << QString() << 0;
        QTest::newRow("504") << 504 << QString() << 0;
    }

    void retriedAnswers()
    {
        QFETCH(int, status);
        QFETCH(QString, retryAfter);
        QFETCH(int, minimumPauseMs);
        // The handler captures by copy, so the counter sits behind a shared pointer for all copies
        // to advance the same number. Being atomic, it holds whichever thread runs the handler.
        auto calls = std::make_shared<std::atomic<int>>(0);
        service->setHandler([=](const SrvTest::Request&) {
            // The post-increment yields 0 for the first request, which gets the busy answer, and 1
            // for the second, which gets the version. That is why exactly two requests are
            // expected at the end.
            if ((*calls)++ > 0)
                return Reply::json(R"({"hostInfo":{"serviceVersion":"7.1"}})");
            Reply busy = Reply::withStatus(status, "busy");
            if (retryAfter == QLatin1String("date+2"))
                // HTTP dates have whole seconds: two from now is at least one.
                busy.headers.push_back({"Retry-After", httpDate(QDateTime::currentDateTimeUtc().addSecs(2)).toStdString()});
            else if (!retryAfter.isEmpty())
                busy.headers.push_back({"Retry-After", retryAfter.toStdString()});
            return busy;
        });
        GeneralClient client(service->address(), QString(), QString());
        client.setRetryPolicy(quickPolicy());
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(client.getServiceVersion(), QStringLiteral("7.1"));
        // The time covers both exchanges as well as the pause, so it can prove that a pause was
        // long enough but not that it was short.
        QVERIFY2(timer.elapsed() >= minimumPauseMs, qPrintable(QString::number(timer.elapsed())));
        QCOMPARE(service->requestCount(), size_t(2));
    }

    // The column holds either the word "create" or the digits of the status to answer with;
    // notRepeated() turns the digits into the number.
    void notRepeated_data()
    {
        QTest::addColumn<QString>("what");
        QTest::newRow("POST creating a process") << QStringLiteral("create");
        QTest::newRow("an answer outside the list: 500") << QStringLiteral("500");
        QTest::newRow("an answer outside the list: 404") << QStringLiteral("404");
    }

    void notRepeated()
    {
        QFETCH(QString, what);
        // Creating a process is answered with 503, which is repeated for the GET in
        // retriedAnswers(). The single request thus shows that the kind of request forbids the
        // repeat. The other rows use a GET, so there it is the status that does.
        const int status = what == "create" ? 503 : what.toInt();
        service->setDefaultReply(Reply::withStatus(status, "no"));
        GeneralClient client(service->address(), QString(), QString());
        client.setRetryPolicy(quickPolicy());
        // Stays empty if the call returns normally, so a missing exception fails at QVERIFY(error)
        // instead of passing unnoticed.
        std::optional<ClientError> error;
        try {
            if (what == "create")
                client.createProcess(QStringLiteral("p"), RemoteProcessConfiguration(RemoteProcessConfiguration::Vorn, QStringLiteral("b"), QStringLiteral("1"), QString()));
            else
                client.getProcessIdList();
        } catch (const ClientError& e) {
            error = e;
        }
        QVERIFY(error);
        QCOMPARE(error->message(), QString::number(status));
        // Ten times the 10 ms first pause: a repeat planned by mistake would reach the service
        // before the count is taken.
        SrvTest::spinFor(100);
        QCOMPARE(service->requestCount(), size_t(1));
    }

    void exhaustedAttemptsGiveTheLastError()
    {
        auto calls = std::make_shared<std::atomic<int>>(0);
        // Each answer carries its own number, so the description tells which attempt was reported:
        // with three attempts it must be "busy 3", not "busy 1".
        service->setHandler([calls](const SrvTest::Request&) {
            return Reply::withStatus(503, "busy " + std::to_string(++*calls));
        });
        auto client = files(quickPolicy(3));
        Outcome outcome;
        // A delete is repeated after a 503, unlike the creating POST in notRepeated().
        client->deleteFile(QStringLiteral("a.txt"), outcome.onSuccess(), outcome.onError());
        QVERIFY(outcome.wait());
        SrvTest::spinFor(100);
        QCOMPARE(outcome.errors, 1);
        QCOMPARE(outcome.error->message(), QStringLiteral("503"));
        QCOMPARE(outcome.error->description(), QStringLiteral("busy 3"));
        QCOMPARE(service->requestCount(), size_t(3));
    }

    void cancellationEndsAPause()
    {
        Reply busy = Reply::withStatus(503, "busy");
        busy.headers.push_back({"Retry-After", "30"});
        service->setDefaultReply(busy);
        RetryPolicy policy = quickPolicy();
        // Both limits are raised above the 30 s that the service asks for. With the 2 s cap of
        // quickPolicy() the pause would be shortened, and a slow machine could reach the second
        // attempt before the cancellation.
        policy.setMaxPause(60000);
        policy.setMaxTotal(120000);
        auto client = files(policy);
        SrvTest::writeFile(localDir + "kept.txt", "old");
        Outcome outcome;
        const auto handle = client->downloadFile(QStringLiteral("kept.txt"), outcome.onSuccess(), outcome.onError());
        QVERIFY(service->waitForRequests(1));
        // The request has reached the service, but its answer must still travel back before the
        // pause begins. During the pause no callable has run and the handle stays active, since to
        // the caller all attempts are one request.
        SrvTest::spinFor(100);
        QCOMPARE(outcome.calls(), 0);
        QVERIFY(handle.isActive());
        client->cancelAllRequests();
        // Checked with no wait in between: the error callable has to run inside
        // cancelAllRequests(), not on a later turn of the event loop.
        QCOMPARE(outcome.errors, 1);
        QCOMPARE(int(outcome.error->error()), int(QNetworkReply::OperationCanceledError));
        SrvTest::spinFor(100);
        QCOMPARE(service->requestCount(), size_t(1));
        // The existing file must survive a download that was cancelled before it got any usable
        // body.
        QCOMPARE(SrvTest::readFile(localDir + "kept.txt"), QByteArray("old"));
    }

    void brokenDownloadResumes_data()
    {
        QTest::addColumn<bool>("partial");
        QTest::addColumn<int>("chunkSize");
        QTest::newRow("downloadFile") << false << 0;
        QTest::newRow("downloadPartialFile") << true << 0;
        // The 64 KiB asked for again arrive over several reads.
        QTest::newRow("downloadFile, answers in pieces of 10000 bytes") << false << 10000;
    }

    // Cut three times at different offsets: the rest is asked for each time, and the file
    // put in place is the one an unbroken download gives.
    void brokenDownloadResumes()
    {
        QFETCH(bool, partial);
        QFETCH(int, chunkSize);
        const long long total = 3 * 1024 * 1024 + 5;
        const long long start = partial ? 1000 : 0;
        auto calls = std::make_shared<std::atomic<int>>(0);
        service->setHandler([=](const SrvTest::Request& request) {
            // A first request for the whole file carries no fromByte and is served from 0; a
            // resumed one is served exactly the rest it asks for.
            const long long from = std::max(0LL, fromByteOf(request));
            Reply reply = generatedFrom(from, total - from);
            reply.chunkSize = size_t(chunkSize);
            reply.chunkDelayMs = chunkSize > 0 ? 1 : 0;
            // Even added together the cuts make 2200 KiB + 7 bytes, less than the 3072 KiB + 5 of
            // the file, so three broken answers cannot complete it and a fourth request is needed.
            const long long cuts[] = {700 * 1024, 300 * 1024 + 7, 1200 * 1024};
            const int call = (*calls)++;
            if (call < 3)
                reply.cutAfter = cuts[call];
            return reply;
        });
        // A partial download continues a file that is already there. The first 1000 bytes are
        // written from the same pattern, so the finished file can be compared with the pattern
        // from 0 in both cases.
        if (partial)
            SrvTest::writeFile(localDir + "big.bin", TestService::pattern(0, start));
        // Three attempts are cut and a fourth can finish. The fifth is spare, for an attempt that
        // breaks before any byte arrives.
        auto client = files(quickPolicy(5));
        Outcome outcome;
        if (partial)
            client->downloadPartialFile(QStringLiteral("big.bin"), start, outcome.onSuccess(), outcome.onError(),
                                        outcome.onProgress());
        else
            client->downloadFile(QStringLiteral("big.bin"), outcome.onSuccess(), outcome.onError(),
                                 outcome.onProgress());
        QVERIFY(outcome.wait(20000));
        SrvTest::spinFor(100);
        QCOMPARE(outcome.successes, 1);
        QCOMPARE(outcome.errors, 0);
        QCOMPARE(SrvTest::readFile(localDir + "big.bin"), TestService::pattern(0, total));
        QCOMPARE(SrvTest::entriesUnder(localDir), QStringList({"big.bin"}));
        // A resumed attempt fetches some bytes a second time, yet the reported progress must not
        // step back.
        QVERIFY(outcome.progressIsMonotonic());
        // Progress counts the bytes of this download, not of the file: for the partial row it ends
        // at 3145733 - 1000 = 3144733. The total in each report must also stay at that figure,
        // although a resumed answer is shorter.
        QCOMPARE(outcome.progress.last().first, total - start);
        for (const auto& report : outcome.progress)
            QCOMPARE(report.second, total - start);

        // Every later request asks for the rest: none starts again from the first byte.
        // (An attempt may also break before any byte arrives, on a connection the server
        // had just closed: it asks for the same rest again.)
        const std::vector<SrvTest::Request> requests = service->requests();
        QVERIFY(requests.size() >= 4);
        QCOMPARE(fromByteOf(requests[0]), partial ? start : -1LL);
        for (size_t i = 1; i < requests.size(); ++i) {
            QVERIFY(fromByteOf(requests[i]) > start);
            // Offsets may stay equal but not fall. The clamp turns the -1 of a first whole request
            // into 0 for the comparison.
            QVERIFY(fromByteOf(requests[i]) >= std::max(0LL, fromByteOf(requests[i - 1])));
        }
    }

    void repeatedSyncDownloadHoldsOnlyTheLastAttempt_data()
    {
        QTest::addColumn<QString>("firstAttempt");
        QTest::newRow("body cut off") << QStringLiteral("cut");
        QTest::newRow("503 with a body") << QStringLiteral("503");
    }
    // A download into memory asks again from the first byte: the bytes of a broken
    // attempt, or an error answer's body, never reach the result.
    void repeatedSyncDownloadHoldsOnlyTheLastAttempt()
    {
        QFETCH(QString, firstAttempt);
        const long long total = 3 * 1024 * 1024 + 5;
        auto calls = std::make_shared<std::atomic<int>>(0);
        service->setHandler([=](const SrvTest::Request&) {
            Reply reply = generatedFrom(0, total);
            // The first answer is either 2 MiB of 'b' under a 503, or 1500 KiB of correct bytes
            // and then a break. Kept by mistake, the error body would make the result 2097152
            // bytes too long, which the size check catches.
            if ((*calls)++ == 0) {
                if (firstAttempt == QLatin1String("503"))
                    return Reply::withStatus(503, std::string(2 * 1024 * 1024, 'b'));
                reply.cutAfter = 1500 * 1024;
            }
            return reply;
        });
        auto client = files(quickPolicy(3));
        const QByteArray body = client->downloadFileNoWriteSync(QStringLiteral("big.bin"));
        QCOMPARE(body.size(), int(total));
        QVERIFY(body == TestService::pattern(0, total));
        // A lower bound, because three attempts are allowed and a connection may also break by
        // itself.
        QVERIFY(service->requestCount() >= 2);
        // With no file on disk to continue, a repeat must not send fromByte at all.
        for (const SrvTest::Request& request : service->requests())
            QCOMPARE(fromByteOf(request), -1LL);
    }

    void unfittingResumeStartsAgainOnce_data()
    {
        QTest::addColumn<bool>("alwaysUnfitting");
        QTest::newRow("fits after starting again") << false;
        QTest::newRow("never fits") << true;
    }

    void unfittingResumeStartsAgainOnce()
    {
        QFETCH(bool, alwaysUnfitting);
        const long long total = 2 * 1024 * 1024;
        auto calls = std::make_shared<std::atomic<int>>(0);
        service->setHandler([=](const SrvTest::Request& request) {
            const int call = (*calls)++;
            const long long from = std::max(0LL, fromByteOf(request));
            // The offset alone decides the kind of answer. Requests from the start get a body that
            // may be cut; any resume falls through to an answer that does not match what was
            // asked.
            if (from == 0) {
                Reply reply = generatedFrom(0, total);
                // In the first row the path is: cut at 512 KiB, a resume that does not fit, then a
                // whole download that succeeds. In the second the fresh start is cut as well, its
                // resume does not fit either, and the download has to fail.
                if (call == 0 || alwaysUnfitting)
                    reply.cutAfter = 512 * 1024;
                return reply;
            }
            // Not the rest: the whole file again, from its first byte.
            return generatedFrom(0, total);
        });
        SrvTest::writeFile(localDir + "f.bin", "old");
        // Six attempts are more than the four requests that the failing path needs, so the error
        // comes from the second misfit and not from running out of attempts.
        auto client = files(quickPolicy(6));
        Outcome outcome;
        client->downloadFile(QStringLiteral("f.bin"), outcome.onSuccess(), outcome.onError(), outcome.onProgress());
        QVERIFY(outcome.wait(20000));
        SrvTest::spinFor(100);
        QCOMPARE(outcome.calls(), 1);
        QVERIFY(outcome.progressIsMonotonic());
        // The download started again from its first byte (a break before any byte had
        // arrived also asks from the start, as the first attempt did).
        const std::vector<SrvTest::Request> requests = service->requests();
        const auto fromTheStart = std::count_if(requests.begin(), requests.end(),
                                                [](const SrvTest::Request& r) { return fromByteOf(r) < 0; });
        // The first request and the fresh start both come without fromByte, which makes at least
        // two.
        QVERIFY(fromTheStart >= 2);
        if (alwaysUnfitting) {
            QCOMPARE(outcome.errors, 1);
            QVERIFY2(outcome.error->description().contains("does not fit"), qPrintable(outcome.error->description()));
            // Giving up must leave the old file as it was, and the listing below shows that no
            // temporary stays beside it.
            QCOMPARE(SrvTest::readFile(localDir + "f.bin"), QByteArray("old"));
        } else {
            QCOMPARE(outcome.successes, 1);
            QCOMPARE(fromByteOf(requests.back()), -1LL);
            QCOMPARE(SrvTest::readFile(localDir + "f.bin"), TestService::pattern(0, total));
        }
        QCOMPARE(SrvTest::entriesUnder(localDir), QStringList({"f.bin"}));
    }

    void rewrittenFileIsNeverSpliced_data()
    {
        QTest::addColumn<long long>("newSize");
        QTest::addColumn<bool>("validator");
        const long long size = 4 * 1024 * 1024;
        // With equal sizes and no ETag, neither length nor header reveals the change; comparing
        // the bytes fetched twice is what does.
        QTest::newRow("same size, no validator: the overlap differs") << size << false;
        QTest::newRow("other size, no validator") << size + 4096 << false;
        QTest::newRow("same size, ETag and If-Range") << size << true;
    }

    // A 4 MiB download cut after 1 MiB, the file rewritten before the next attempt: the
    // resumed attempt asks from before the end of what arrived, sees another file, and
    // the download starts again from its first byte; the result is the new file alone.
    void rewrittenFileIsNeverSpliced()
    {
        QFETCH(long long, newSize);
        QFETCH(bool, validator);
        const long long oldSize = 4 * 1024 * 1024;
        auto calls = std::make_shared<std::atomic<int>>(0);
        service->setHandler([=](const SrvTest::Request& request) {
            const int call = (*calls)++;
            // Version 0 for the first attempt, version 1 ever after; the versions differ
            // in every byte position.
            const int version = call == 0 ? 0 : 1;
            const long long size = version == 0 ? oldSize : newSize;
            const std::string tag = "\"v" + std::to_string(version) + "\"";
            long long from = std::max(0LL, fromByteOf(request));
            // This is how HTTP defines If-Range: when the tag no longer matches, the range is
            // ignored and the current file is sent whole. A resume with "v0" meets tag "v1" here
            // and is answered from byte 0.
            if (validator && request.hasHeader("If-Range") && request.header("If-Range") != tag)
                from = 0;
            // Version 1 is the same pattern shifted by 13, so a request from byte 983040 is served
            // from pattern position 983053. The result is therefore compared with pattern(13,
            // newSize), and a single leftover old byte would show.
            Reply reply = generatedFrom(from + version * 13, size - from);
            if (validator)
                reply.headers.push_back({"ETag", tag});
            if (call == 0)
                reply.cutAfter = 1024 * 1024;
            return reply;
        });
        auto client = files(quickPolicy(5));
        Outcome outcome;
        client->downloadFile(QStringLiteral("f.bin"), outcome.onSuccess(), outcome.onError(), outcome.onProgress());
        QVERIFY(outcome.wait(20000));
        SrvTest::spinFor(100);
        QCOMPARE(outcome.errors, 0);
        QCOMPARE(outcome.successes, 1);
        QVERIFY(SrvTest::readFile(localDir + "f.bin") == TestService::pattern(13, newSize));
        QCOMPARE(SrvTest::entriesUnder(localDir), QStringList({"f.bin"}));

        const std::vector<SrvTest::Request> requests = service->requests();
        // The least possible is three: the attempt that was cut, the resume that met another file,
        // and the fresh start.
        QVERIFY(requests.size() >= 3);
        // The resumed attempt asked from before the end of what had arrived ...
        const long long resumedAt = fromByteOf(requests[1]);
        // Only a range is checked, because how much had arrived when the connection broke can
        // vary. Below 1 MiB means that some bytes are fetched twice, which the comparison needs.
        QVERIFY2(resumedAt > 0 && resumedAt < 1024 * 1024, qPrintable(QString::number(resumedAt)));
        // The client has to return the tag received with the first attempt. Without an ETag there
        // is nothing to send, and the header reads as empty.
        QCOMPARE(requests[1].header("If-Range"), validator ? std::string("\"v0\"") : std::string());
        // ... and the last attempt fetched the file whole.
        QCOMPARE(fromByteOf(requests.back()), -1LL);
    }
};

// Runs the tests under a QCoreApplication, so no display is needed. The .moc include below is
// required because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(RetryTest)
#include "tst_retry.moc"

// Polling the service until it is up: when it returns, how often it probes, and what
// cancellation and destruction of the client during the wait do.

#include "support/TestHelpers.h"
#include "support/TestService.h"

#include <client/GeneralClient.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtTest/QtTest>

#include <algorithm>
#include <chrono>

using Srv::Cli::GeneralClient;
using SrvTest::Reply;
using Clock = std::chrono::steady_clock;

namespace {

qint64 msBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

Reply down()
{
    return Reply::text("starting", 503);
}

} // namespace

class ServicePollTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init() { service.reset(); }

    void upAtOnceMakesOneProbe();
    void comesUpWhileWaiting();
    void staysDownUntilTheDeadline();
    void shortTimesStillProbeTwice_data();
    void shortTimesStillProbeTwice();
    void cancellationDoesNotEndTheWait_data();
    void cancellationDoesNotEndTheWait();
    void clientDestroyedDuringTheWait_data();
    void clientDestroyedDuringTheWait();

private:
    SrvTest::TestService service;
};

void ServicePollTest::upAtOnceMakesOneProbe()
{
    service.route("GET", "/api/info", Reply::json("{}"));
    GeneralClient client(service.address(QStringLiteral("api")), QString(), QString());
    QVERIFY(client.serviceIsUp(5000));
    QCOMPARE(service.requestCount(), size_t(1));
}

void ServicePollTest::comesUpWhileWaiting()
{
    const Clock::time_point start = Clock::now();
    const Clock::time_point upAt = start + std::chrono::milliseconds(2000);
    service.setHandler([upAt](const SrvTest::Request& request) {
        if (request.path != "/api/info")
            return Reply::withStatus(404);
        return request.received < upAt ? down() : Reply::json("{}");
    });
    GeneralClient client(service.address(QStringLiteral("api")), QString(), QString());

    QVERIFY(client.serviceIsUp(5000));
    const Clock::time_point returned = Clock::now();

    const std::vector<SrvTest::Request> probes = service.requests();
    QVERIFY(probes.size() >= 10);
    QVERIFY(probes.back().received >= upAt);
    QVERIFY(probes.at(probes.size() - 2).received < upAt);
    // Within about one probe interval and one probe after the service came up.
    QVERIFY2(msBetween(upAt, returned) < 800, qPrintable(QString::number(msBetween(upAt, returned))));
    for (const SrvTest::Request& probe : probes)
        QCOMPARE(probe.target, std::string("/api/info"));
}

void ServicePollTest::staysDownUntilTheDeadline()
{
    service.route("GET", "/info", down());
    GeneralClient client(service.address(), QString(), QString());

    QElapsedTimer elapsed;
    elapsed.start();
    QVERIFY(!client.serviceIsUp(1000));
    QVERIFY2(elapsed.elapsed() >= 990 && elapsed.elapsed() < 2500, qPrintable(QString::number(elapsed.elapsed())));

    // The first two probes go out back to back; after that one probe per 50 ms tick.
    const std::vector<SrvTest::Request> probes = service.requests();
    QVERIFY2(probes.size() >= 8 && probes.size() <= 40, qPrintable(QString::number(probes.size())));
    std::vector<qint64> gaps;
    for (size_t i = 2; i < probes.size(); ++i)
        gaps.push_back(msBetween(probes[i - 1].received, probes[i].received));
    std::sort(gaps.begin(), gaps.end());
    const qint64 median = gaps[gaps.size() / 2];
    QVERIFY2(median >= 30 && median <= 200, qPrintable(QString::number(median)));
    // Never back to back; a tick that came late keeps its phase, so the next gap can be
    // shorter than the interval on a loaded machine.
    QVERIFY2(gaps.front() >= 5, qPrintable(QString::number(gaps.front())));
}

void ServicePollTest::shortTimesStillProbeTwice_data()
{
    QTest::addColumn<int>("milliseconds");
    QTest::newRow("0") << 0;
    QTest::newRow("10") << 10;
    QTest::newRow("negative, taken as 0") << -5;
}

void ServicePollTest::shortTimesStillProbeTwice()
{
    QFETCH(int, milliseconds);
    service.route("GET", "/info", down());
    GeneralClient client(service.address(), QString(), QString());

    QElapsedTimer elapsed;
    elapsed.start();
    QVERIFY(!client.serviceIsUp(milliseconds));
    QVERIFY2(elapsed.elapsed() < 1000, qPrintable(QString::number(elapsed.elapsed())));
    // Fewer than 50 ms leave no room for a 50 ms tick: the probe interval is the time itself.
    QVERIFY(service.requestCount() >= 2);
    QVERIFY(service.requestCount() <= 6);
}

void ServicePollTest::cancellationDoesNotEndTheWait_data()
{
    QTest::addColumn<bool>("probesHang");
    QTest::newRow("cancelled pauses") << false;
    QTest::newRow("cancelled probes") << true;
}

void ServicePollTest::cancellationDoesNotEndTheWait()
{
    QFETCH(bool, probesHang);
    Reply answer = down();
    answer.hang = probesHang;
    answer.delayMs = 20;
    service.route("GET", "/info", answer);
    GeneralClient client(service.address(), QString(), QString());

    int cancels = 0;
    QTimer canceller;
    connect(&canceller, &QTimer::timeout, this, [&] {
        ++cancels;
        client.cancelAllRequests();
    });
    canceller.start(90);

    QElapsedTimer elapsed;
    elapsed.start();
    QVERIFY(!client.serviceIsUp(1000));
    QVERIFY2(elapsed.elapsed() >= 990 && elapsed.elapsed() < 2500, qPrintable(QString::number(elapsed.elapsed())));
    QVERIFY2(cancels >= 5, qPrintable(QString::number(cancels)));
    // Probing went on after each cancellation: about one probe per cancellation when the
    // probes hang, many more when they fail quickly.
    QVERIFY2(service.requestCount() >= size_t(cancels), qPrintable(QString::number(service.requestCount())));
}

void ServicePollTest::clientDestroyedDuringTheWait_data()
{
    QTest::addColumn<bool>("probesHang");
    QTest::newRow("during a pause") << false;
    QTest::newRow("during a probe") << true;
}

void ServicePollTest::clientDestroyedDuringTheWait()
{
    QFETCH(bool, probesHang);
    Reply answer = down();
    answer.hang = probesHang;
    service.route("GET", "/info", answer);

    auto* client = new GeneralClient(service.address(), QString(), QString());
    QPointer<GeneralClient> watched(client);
    QTimer::singleShot(300, this, [client] { delete client; });

    QElapsedTimer elapsed;
    elapsed.start();
    QVERIFY(!client->serviceIsUp(3000));
    QVERIFY(!watched);
    QVERIFY2(elapsed.elapsed() < 1500, qPrintable(QString::number(elapsed.elapsed())));
}

QTEST_GUILESS_MAIN(ServicePollTest)
#include "tst_servicepoll.moc"

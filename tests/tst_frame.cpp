// Address composition, credentials, timeouts, query items, the base64 rule and the
// record types of the common library.

#include "support/ProbeClient.h"
#include "support/TestHelpers.h"
#include "support/TestService.h"

#include <client/BaseAddress.h>
#include <client/ClientBase.h>
#include <client/TestClient.h>
#include <common/ConnectionInfo.h>
#include <common/FileInfo.h>
#include <common/RemoteJobStatus.h>

#include <QtNetwork/QNetworkReply>
#include <QtTest/QtTest>

using Srv::Cli::BaseAddress;
using Srv::Cmn::RemoteJobStatus;
using SrvTest::md5Hex;

namespace {

using FrameProbe = SrvTest::ProbeClient;

// One synchronous GET of \a path; returns what the service received.
SrvTest::Request getAndRecord(FrameProbe& client, SrvTest::TestService& service, const QString& path)
{
    // The service is shared by the whole test class, so earlier requests are dropped first.
    // Whatever lastRequest returns afterwards belongs to the GET sent here.
    service.clearRequests();
    QNetworkReply* reply = client.get(path);
    client.waitForReply(reply);
    // The result comes from the service's own record and not from the reply, so the reply can be
    // handed to the event loop for deletion before the function returns.
    reply->deleteLater();
    return service.lastRequest();
}

} // namespace

// Qt Test runs the private slots in the order of their declaration and calls a slot once per row
// of the _data slot with the same name. One service object answers the tests that need the
// network. There is no init() to reset it between rows, so a test that depends on a route
// registers it itself, and getAndRecord clears the recorded requests before each GET.
class FrameTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void composesUrls_data();
    void composesUrls();
    void baseAddressDefaultsAndConnectionRecord();
    void remoteBaseOfTheBaseClass();
    void requestLineAsQtSendsIt_data();
    void requestLineAsQtSendsIt();
    void requestReachesIpv6Loopback_data();
    void requestReachesIpv6Loopback();

    void authorizationHeader_data();
    void authorizationHeader();
    void createRequestSetsNothingElse();

    void timeoutsOfConstructorsAndAssignment();
    void assignmentCopiesAddressAndCredentials();

    void base64Decision_data();
    void base64Decision();
    void addQueryParamAppends_data();
    void addQueryParamAppends();

    void jobStatusFromTexts_data();
    void jobStatusFromTexts();
    void recordTypeDefaults();

private:
    SrvTest::TestService service;
};

void FrameTest::composesUrls_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("basePath");
    QTest::addColumn<bool>("https");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("expected");

    QTest::newRow("base path") << "srv" << 8080 << "api" << false << "info" << "http://srv:8080/api/info";
    QTest::newRow("https") << "srv" << 8080 << "api" << true << "info" << "https://srv:8080/api/info";
    // With an empty base path the slash in front of it and the slash behind it meet, so the double
    // slash is part of the expected text and not a slip in the table.
    QTest::newRow("empty base path keeps //") << "localhost" << 80 << "" << false << "info"
                                             << "http://localhost:80//info";
    QTest::newRow("trailing slash in base path") << "srv" << 8080 << "api/" << false << "info"
                                                << "http://srv:8080/api//info";
    QTest::newRow("leading slash in base path") << "srv" << 8080 << "/api" << false << "info"
                                               << "http://srv:8080//api/info";
    // The port is written even where it is the default of the scheme. The row for 443 checks the
    // same for https.
    QTest::newRow("port 80 written for http") << "srv" << 80 << "b" << false << "x" << "http://srv:80/b/x";
    QTest::newRow("port 443 written for https") << "srv" << 443 << "b" << true << "x" << "https://srv:443/b/x";
    QTest::newRow("port 0") << "srv" << 0 << "b" << false << "x" << "http://srv:0/b/x";
    // 65535 is the largest value a quint16 holds. Together with the row for port 0 it covers both
    // ends of the range.
    QTest::newRow("port 65535") << "srv" << 65535 << "b" << false << "x" << "http://srv:65535/b/x";
    QTest::newRow("empty path") << "srv" << 1 << "b" << false << "" << "http://srv:1/b/";
    QTest::newRow("IPv4 address") << "127.0.0.1" << 8080 << "api" << false << "info"
                                  << "http://127.0.0.1:8080/api/info";
    // The colons of a bare IPv6 address would run into the one before the port, so the host gets
    // brackets. A host that already has them must not get a second pair, which is why both
    // spellings expect the same URL.
    QTest::newRow("IPv6 loopback without brackets") << "::1" << 8080 << "api" << false << "info"
                                                    << "http://[::1]:8080/api/info";
    QTest::newRow("IPv6 loopback with brackets") << "[::1]" << 8080 << "api" << false << "info"
                                                 << "http://[::1]:8080/api/info";
    QTest::newRow("IPv6 address without brackets") << "2001:db8::7" << 443 << "" << true << "x"
                                                   << "https://[2001:db8::7]:443//x";
    QTest::newRow("IPv6 address with brackets") << "[2001:db8::7]" << 443 << "" << true << "x"
                                                << "https://[2001:db8::7]:443//x";
}

void FrameTest::composesUrls()
{
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, basePath);
    QFETCH(bool, https);
    QFETCH(QString, path);
    QFETCH(QString, expected);

    // The column is an int because the table is written with plain numbers. The rows stay within 0
    // to 65535, so the cast loses nothing.
    const BaseAddress address(host, quint16(port), basePath, https);
    FrameProbe client(address, QString(), QString());
    // FullyEncoded fixes one textual form for the comparison, without the decoding for display
    // that other formatting options may apply.
    QCOMPARE(client.createUrl(path).toString(QUrl::FullyEncoded), expected);
    // The address alone composes the same text when handed the prefix itself.
    QCOMPARE(address.createUrl(QStringLiteral("/") + path), client.createUrl(path));
}

void FrameTest::baseAddressDefaultsAndConnectionRecord()
{
    const BaseAddress defaults;
    QCOMPARE(defaults.host, QStringLiteral("localhost"));
    QCOMPARE(defaults.port, quint16(80));
    QVERIFY(defaults.basePath.isEmpty());
    QVERIFY(!defaults.useHttps);

    // The record's path, "v1" here, ends up as the base path of the address. The port 9443 does
    // not switch https on, as the false in the expected address shows.
    const Srv::Cmn::ConnectionInfo info(QStringLiteral("calc7"), 9443, QStringLiteral("v1"));
    const BaseAddress fromRecord = BaseAddress::fromConnection(info);
    QCOMPARE(fromRecord, BaseAddress(QStringLiteral("calc7"), 9443, QStringLiteral("v1"), false));

    // A connection record never selects TLS.
    BaseAddress tls(QStringLiteral("h"), 1, QString(), true);
    // The target starts with TLS switched on, so the flag can be false afterwards only if the
    // assignment overwrote it. The default record also brings localhost and port 80 in place of
    // "h" and 1.
    tls = BaseAddress::fromConnection(Srv::Cmn::ConnectionInfo());
    QVERIFY(!tls.useHttps);
    QCOMPARE(tls.host, QStringLiteral("localhost"));
    QCOMPARE(tls.port, quint16(80));
}

void FrameTest::remoteBaseOfTheBaseClass()
{
    FrameProbe client;
    // With true the base class gives a single slash, the same prefix that composesUrls puts before
    // the path by hand. With false it gives nothing. Combined with the empty default base path
    // this leads to the "//info" checked below.
    QCOMPARE(client.getRemoteBase(true), QStringLiteral("/"));
    QCOMPARE(client.getRemoteBase(false), QString());
    QCOMPARE(client.createUrl(QStringLiteral("info")).toString(), QStringLiteral("http://localhost:80//info"));
}

// The target column serves twice: as the route the service answers and as the request target it
// must have recorded. It is therefore written in the encoded form that travels over the wire.
void FrameTest::requestLineAsQtSendsIt_data()
{
    QTest::addColumn<QString>("basePath");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("target");

    // Qt writes a path that begins with "//" with one slash less; inner slashes stay.
    QTest::newRow("empty base path") << "" << "info" << "/info";
    QTest::newRow("base path") << "api" << "info" << "/api/info";
    QTest::newRow("trailing slash") << "api/" << "info" << "/api//info";
    // The blank has to arrive as %20, because a raw blank would end the target within the HTTP
    // request line.
    QTest::newRow("space in path") << "api" << "a b" << "/api/a%20b";
}

void FrameTest::requestLineAsQtSendsIt()
{
    QFETCH(QString, basePath);
    QFETCH(QString, path);
    QFETCH(QString, target);

    FrameProbe client(service.address(basePath), QString(), QString());
    service.route("GET", target.toStdString(), SrvTest::Reply::text("ok"));
    const SrvTest::Request request = getAndRecord(client, service, path);
    QCOMPARE(request.qTarget(), target);
    QCOMPARE(request.method, std::string("GET"));
}

void FrameTest::requestReachesIpv6Loopback_data()
{
    QTest::addColumn<QString>("host");

    QTest::newRow("without brackets") << "::1";
    QTest::newRow("with brackets") << "[::1]";
}

// This test starts its own service on ::1, so that a real connection shows that both spellings of
// the host lead to the same listener.
void FrameTest::requestReachesIpv6Loopback()
{
    QFETCH(QString, host);

    SrvTest::TestService onIpv6("::1");
    // Port 0 is taken as the sign that the service could not listen on ::1. The row is then
    // skipped, since a machine without IPv6 says nothing about the client.
    if (onIpv6.port() == 0)
        QSKIP("IPv6 loopback (::1) is not available on this machine");
    onIpv6.route("GET", "/api/info", SrvTest::Reply::text("ok"));
    FrameProbe client(BaseAddress(host, onIpv6.port(), QStringLiteral("api"), false), QString(), QString());
    const SrvTest::Request request = getAndRecord(client, onIpv6, QStringLiteral("info"));
    QCOMPARE(request.qTarget(), QStringLiteral("/api/info"));
    // The Host header carries the bracketed form and the port in both rows, so the way the caller
    // wrote the address does not show on the wire.
    QCOMPARE(QString::fromLatin1(request.qHeader("host")), QStringLiteral("[::1]:%1").arg(onIpv6.port()));
}

// The expected value is "Basic " followed by the base64 of user, colon and the hex MD5 digest of
// the password, not the password itself. An empty expected value stands for no Authorization
// header.
void FrameTest::authorizationHeader_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QByteArray>("digest");
    QTest::addColumn<bool>("useDigestOverload");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("text password is hashed")
        << "alice" << "secret" << QByteArray() << false
        << "Basic " + ("alice:" + md5Hex("secret")).toBase64();
    // The input equals that of the row above, but the expected text is a literal. This row would
    // therefore still notice a change that affected md5Hex and the client alike.
    QTest::newRow("known digest of secret")
        << "alice" << "secret" << QByteArray() << false
        << QByteArray("Basic YWxpY2U6NWViZTIyOTRlY2QwZTBmMDhlYWI3NjkwZDJhNmVlNjk=");
    // An empty password does not switch authentication off. It is hashed like any other text, and
    // only an empty user suppresses the header.
    QTest::newRow("empty password still sends the digest of nothing")
        << "bob" << "" << QByteArray() << false
        << "Basic " + QByteArray("bob:d41d8cd98f00b204e9800998ecf8427e").toBase64();
    // The value is deliberately no hex digest and contains "+" and "/". It must reach the header
    // without being hashed again, checked for form or escaped.
    QTest::newRow("digest overload sends the bytes unchanged")
        << "carol" << "" << QByteArray("not-a-digest+/") << true
        << "Basic " + QByteArray("carol:not-a-digest+/").toBase64();
    // The user name is converted with the local 8-bit encoding, so its bytes can differ between
    // machines. The expected value is computed with toLocal8Bit at run time for that reason.
    QTest::newRow("non-ASCII user in local 8-bit")
        << QString::fromUtf8("j\xc3\xb6rg") << "pw" << QByteArray() << false
        << "Basic " + (QString::fromUtf8("j\xc3\xb6rg").toLocal8Bit() + ':' + md5Hex("pw")).toBase64();
    // The user alone decides whether a header is sent. The password "secret" is ignored here, and
    // so is the digest "abc" in the next row.
    QTest::newRow("empty user sends nothing") << "" << "secret" << QByteArray() << false << QByteArray();
    QTest::newRow("empty user with digest sends nothing") << "" << "" << QByteArray("abc") << true << QByteArray();
}

void FrameTest::authorizationHeader()
{
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QByteArray, digest);
    QFETCH(bool, useDigestOverload);
    QFETCH(QByteArray, expected);

    service.route("GET", "/api/info", SrvTest::Reply::text("ok"));

    // Through the constructor ...
    std::unique_ptr<FrameProbe> client;
    // The type of the third argument picks the overload: a QByteArray is taken as a finished
    // digest, a QString as plain text still to be hashed. The pointer allows this choice at run
    // time.
    if (useDigestOverload)
        client = std::make_unique<FrameProbe>(service.address(QStringLiteral("api")), user, digest);
    else
        client = std::make_unique<FrameProbe>(service.address(QStringLiteral("api")), user, password);
    SrvTest::Request request = getAndRecord(*client, service, QStringLiteral("info"));
    // Presence is compared on its own, so that an empty expected value means a missing header and
    // not a header with an empty value.
    QCOMPARE(request.hasHeader("Authorization"), !expected.isEmpty());
    QCOMPARE(request.qHeader("Authorization"), expected);

    // ... and through setAuth on a client that had other credentials.
    FrameProbe other(service.address(QStringLiteral("api")), QStringLiteral("someone"), QStringLiteral("else"));
    // In the rows with an empty user this must also remove the old credentials. If "someone"
    // survived the call, the header would still be sent.
    if (useDigestOverload)
        other.setAuth(user, digest);
    else
        other.setAuth(user, password);
    request = getAndRecord(other, service, QStringLiteral("info"));
    QCOMPARE(request.qHeader("Authorization"), expected);
}

// The request is only built and inspected, so the address h:1 is never contacted. The content type
// must stay unset, which leaves it to the code that adds a body.
void FrameTest::createRequestSetsNothingElse()
{
    FrameProbe client(service.address(), QStringLiteral("u"), QStringLiteral("p"));
    const QNetworkRequest request = client.createRequest(QUrl(QStringLiteral("http://h:1/x")));
    QCOMPARE(request.rawHeaderList(), QList<QByteArray>{"Authorization"});
    QVERIFY(!request.header(QNetworkRequest::ContentTypeHeader).isValid());
    QCOMPARE(request.url(), QUrl(QStringLiteral("http://h:1/x")));
}

// A default-constructed client starts with timeout 0, while the constructors that take an address
// and credentials start with 30000. setTimeout accepts 0 as well as other values.
void FrameTest::timeoutsOfConstructorsAndAssignment()
{
    FrameProbe defaults;
    QCOMPARE(defaults.timeout(), 0);
    FrameProbe withPassword(BaseAddress(), QStringLiteral("u"), QStringLiteral("p"));
    QCOMPARE(withPassword.timeout(), 30000);
    FrameProbe withDigest(BaseAddress(), QStringLiteral("u"), QByteArray("d"));
    QCOMPARE(withDigest.timeout(), 30000);

    withPassword.setTimeout(0);
    QCOMPARE(withPassword.timeout(), 0);
    withPassword.setTimeout(1234);
    QCOMPARE(withPassword.timeout(), 1234);

    // Assignment resets the target's timeout; the source's is not copied.
    defaults = withPassword;
    // Before the assignment the target had 0 and the source 1234. The result is neither of them
    // but the starting value of the constructors with credentials.
    QCOMPARE(defaults.timeout(), 30000);
    // The same check runs with the source at 0, so a zero is not carried over either.
    withPassword.setTimeout(0);
    withDigest = withPassword;
    QCOMPARE(withDigest.timeout(), 30000);

    Srv::Cli::TestClient probe(BaseAddress{}, QString{}, QString{});
    QCOMPARE(probe.timeout(), 30000);
}

// Source and target differ in every field of the address and in both credentials, so a field that
// was not copied would show in the request or keep it from arriving.
void FrameTest::assignmentCopiesAddressAndCredentials()
{
    FrameProbe source(service.address(QStringLiteral("api")), QStringLiteral("alice"), QStringLiteral("secret"));
    FrameProbe target(BaseAddress(QStringLiteral("elsewhere"), 1, QStringLiteral("x"), true),
                      QStringLiteral("bob"), QStringLiteral("other"));
    target = source;
    service.route("GET", "/api/info", SrvTest::Reply::text("ok"));
    const SrvTest::Request request = getAndRecord(target, service, QStringLiteral("info"));
    QCOMPARE(request.target, std::string("/api/info"));
    QCOMPARE(request.qHeader("Authorization"), "Basic " + ("alice:" + md5Hex("secret")).toBase64());

    // setAddress replaces all four fields.
    target.setAddress(BaseAddress(QStringLiteral("h"), 9, QStringLiteral("b"), true));
    // Each of the four fields is visible in this text: https from the flag, h, port 9 and base
    // path b. A field left over from the earlier address would change it.
    QCOMPARE(target.createUrl(QStringLiteral("p")).toString(), QStringLiteral("https://h:9/b/p"));
}

// One occurrence of "+", "%", "=", "&" or "#" is enough to require base64. Other characters that
// look risky in a URL, such as blank, "?", "/" or a backslash, do not, and neither do non-ASCII
// letters.
void FrameTest::base64Decision_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("needed");

    QTest::newRow("plus") << "a+b" << true;
    QTest::newRow("percent") << "50%" << true;
    QTest::newRow("equals") << "x=1" << true;
    QTest::newRow("ampersand") << "a&b" << true;
    QTest::newRow("hash") << "#1" << true;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("space") << "a b" << false;
    QTest::newRow("question mark") << "a?b" << false;
    QTest::newRow("slash") << "dir/file" << false;
    QTest::newRow("backslash") << "a\\b" << false;
    QTest::newRow("quotes") << "\"a'\"" << false;
    QTest::newRow("non-ASCII") << QString::fromUtf8("\xc3\xa4\xe2\x82\xac") << false;
    // The test is on the exact character, so a lookalike from outside ASCII does not count as a
    // plus sign.
    QTest::newRow("fullwidth plus is not plus") << QString::fromUtf8("\xef\xbc\x8b") << false;
    QTest::newRow("letters and digits") << "Run42out" << false;
}

void FrameTest::base64Decision()
{
    QFETCH(QString, text);
    QFETCH(bool, needed);
    QCOMPARE(FrameProbe::needsBase64Encoding(text), needed);
}

// The items column is a flat list in which keys and values alternate, so every row needs an even
// number of entries.
void FrameTest::addQueryParamAppends_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QStringList>("items");
    QTest::addColumn<QString>("expected");

    QTest::newRow("no query") << "http://h:1/p" << QStringList{"k", "v"} << "http://h:1/p?k=v";
    QTest::newRow("after existing") << "http://h:1/p?a=1" << QStringList{"k", "v"} << "http://h:1/p?a=1&k=v";
    // A repeated key gets a second item. Calling addQueryParam again therefore does not replace an
    // earlier value.
    QTest::newRow("same key twice") << "http://h:1/p" << QStringList{"k", "1", "k", "2"}
                                    << "http://h:1/p?k=1&k=2";
    // The items keep the order of the calls, and the "==" at the end of the path stays as it is
    // and is not escaped.
    QTest::newRow("base64 then fromByte") << "http://h:1/f/YStiLnR4dA=="
                                          << QStringList{"base64", "true", "fromByte", "10"}
                                          << "http://h:1/f/YStiLnR4dA==?base64=true&fromByte=10";
}

void FrameTest::addQueryParamAppends()
{
    QFETCH(QString, url);
    QFETCH(QStringList, items);
    QFETCH(QString, expected);

    QUrl composed(url);
    // The index moves from key to key, so four entries give the pairs 0/1 and 2/3. The bound i + 1
    // keeps the access to the value inside the list.
    for (int i = 0; i + 1 < items.size(); i += 2)
        FrameProbe::addQueryParam(composed, items[i], items[i + 1]);
    QCOMPARE(composed.toString(QUrl::FullyEncoded), expected);
}

// Both texts are matched exactly but fall back in opposite directions: an unknown running text
// means NotRunning, while an unknown error text means JobError, so an unfamiliar error is not
// mistaken for success.
void FrameTest::jobStatusFromTexts_data()
{
    QTest::addColumn<QString>("running");
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("runningStatus");
    QTest::addColumn<int>("errorStatus");

    QTest::newRow("defaults of a reply") << "NotRunning" << "NoError" << int(RemoteJobStatus::NotRunning)
                                         << int(RemoteJobStatus::NoError);
    QTest::newRow("running") << "Running" << "NoError" << int(RemoteJobStatus::Running)
                             << int(RemoteJobStatus::NoError);
    QTest::newRow("request failed") << "NotRunning" << "RequestFailed" << int(RemoteJobStatus::NotRunning)
                                    << int(RemoteJobStatus::RequestFailed);
    QTest::newRow("unknown error text is an error") << "NotRunning" << "Segfault"
                                                    << int(RemoteJobStatus::NotRunning)
                                                    << int(RemoteJobStatus::JobError);
    // Only the text "NoError" means that there is no error. A caller that has no error text must
    // pass that word and not an empty string.
    QTest::newRow("empty error text is an error") << "Running" << "" << int(RemoteJobStatus::Running)
                                                  << int(RemoteJobStatus::JobError);
    QTest::newRow("case matters") << "running" << "noerror" << int(RemoteJobStatus::NotRunning)
                                  << int(RemoteJobStatus::JobError);
}

void FrameTest::jobStatusFromTexts()
{
    QFETCH(QString, running);
    QFETCH(QString, error);
    QFETCH(int, runningStatus);
    QFETCH(int, errorStatus);

    const RemoteJobStatus status(running, error);
    QCOMPARE(int(status.runningStatus), runningStatus);
    QCOMPARE(int(status.errorStatus), errorStatus);
    // The texts are kept as received, even where the enumeration value is a fallback. For
    // "Segfault" the status is JobError, but the original word can still be shown.
    QCOMPARE(status.runningStatusText, running);
    QCOMPARE(status.errorStatusText, error);
    QVERIFY(status.procState.isEmpty());
}

void FrameTest::recordTypeDefaults()
{
    const RemoteJobStatus failed(RemoteJobStatus::NotRunning, RemoteJobStatus::RequestFailed);
    // The number itself is pinned, so reordering the enumeration would fail here. The constructor
    // that takes enumeration values leaves both texts empty.
    QCOMPARE(int(failed.errorStatus), 1);
    QVERIFY(failed.runningStatusText.isEmpty());
    QVERIFY(failed.errorStatusText.isEmpty());

    // These defaults match those of BaseAddress, which is why converting a default record gives a
    // default address.
    const Srv::Cmn::ConnectionInfo info;
    QCOMPARE(info.host, QStringLiteral("localhost"));
    QCOMPARE(info.port, quint16(80));
    QVERIFY(info.path.isEmpty());

    // The three numbers differ from each other, so swapping creation time, modification time and
    // size in the constructor would be noticed.
    const Srv::Cmn::FileInfo file(QStringLiteral("a.txt"), 100, 200, 12);
    QCOMPARE(file.fileName, QStringLiteral("a.txt"));
    QCOMPARE(file.cTime, 100);
    QCOMPARE(file.mTime, 200);
    QCOMPARE(file.size, 12);
}

// The guiless variant creates a QCoreApplication, which supplies the event loop for the network
// requests without needing a display. The moc file is included below because the Q_OBJECT class is
// defined in this source file.
QTEST_GUILESS_MAIN(FrameTest)
#include "tst_frame.moc"

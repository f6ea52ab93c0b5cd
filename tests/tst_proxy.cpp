// A client's own proxy: every request of the client goes through it, Qt's and the
// transfer thread's alike, with the proxy's credentials or those the application gives
// when the proxy asks; a change applies to the requests issued afterwards.

#include "support/FileTestHelpers.h"
#include "support/ProxyService.h"
#include "support/TestService.h"

#include <client/ClientError.h>
#include <client/FileTransferClient.h>
#include <client/GeneralClient.h>
#include <client/RemoteProcessConfiguration.h>
#include <client/Service.h>

#include <QtCore/QTemporaryDir>
#include <QtNetwork/QAuthenticator>
#include <QtNetwork/QNetworkProxy>
#include <QtNetwork/QNetworkProxyFactory>
#include <QtNetwork/QNetworkReply>
#include <QtTest/QtTest>

#include <memory>

using Srv::Cli::ClientBase;
using Srv::Cli::ClientError;
using Srv::Cli::FileTransferClient;
using Srv::Cli::GeneralClient;
using Srv::Cli::RemoteProcessConfiguration;
using SrvTest::Outcome;

namespace {

// Where the proxy's credentials come from: not needed, set in the QNetworkProxy, filled in when
// the signal asks, or asked for and not given.
enum class Credentials { None, InTheProxy, Asked, Withheld };

// Joined with a colon to the password, this is what the test proxy is told to demand.
const QByteArray kProxyUser = "proxyuser";
const QByteArray kProxyPassword = "secret";

// A factory that sends every request through one proxy and counts its questions.
class OneProxyFactory : public QNetworkProxyFactory
{
public:
    // Counts through a pointer to the test's own variable, which must stay valid as long as the
    // factory is consulted.
    explicit OneProxyFactory(quint16 port, int* queries) : port(port), queries(queries) {}
    // Ignores what is asked and gives the same proxy without credentials, so a proxy that demands
    // them has to get them through the signal. How often Qt asks is its own affair; tests rely
    // only on lower bounds.
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery&) override
    {
        ++*queries;
        return {QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), port)};
    }

private:
    const quint16 port;
    int* const queries;
};

// Points \a client at \a proxy and answers its questions for credentials as \a credentials says.
void useProxy(ClientBase& client, const SrvTest::ProxyService& proxy, Credentials credentials, int* questions)
{
    // In the other cases user and password stay empty, and the proxy has to ask.
    const bool inProxy = credentials == Credentials::InTheProxy;
    client.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), proxy.port(),
                                  inProxy ? QString::fromLatin1(kProxyUser) : QString(),
                                  inProxy ? QString::fromLatin1(kProxyPassword) : QString()));
    // The connection belongs to the client, not to the proxy set above, so it still answers after
    // a test swaps that proxy for a factory. The counter must outlive the client's requests.
    QObject::connect(&client, &ClientBase::proxyAuthenticationRequired, &client,
                     [credentials, questions](const QNetworkProxy& asking, QAuthenticator* authenticator) {
                         // Counted before the choice, so a question that gets no answer shows up
                         // too.
                         ++*questions;
                         QCOMPARE(asking.port() != 0, true);
                         // Otherwise the authenticator stays untouched, which Qt takes as having
                         // no credentials, and the request fails.
                         if (credentials == Credentials::Asked) {
                             authenticator->setUser(QString::fromLatin1(kProxyUser));
                             authenticator->setPassword(QString::fromLatin1(kProxyPassword));
                         }
                     });
}

} // namespace

// Lets the enum serve as a test data column. The macro has to stand at global scope, outside the
// unnamed namespace.
Q_DECLARE_METATYPE(Credentials)

class ProxyTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();

    void everyRequestGoesThroughTheClientsProxy_data();
    void everyRequestGoesThroughTheClientsProxy();
    void proxyWithoutCredentialsFails_data();
    void proxyWithoutCredentialsFails();
    void proxyChangeAppliesToLaterRequests_data();
    void proxyChangeAppliesToLaterRequests();
    void assignedClientTakesTheProxy_data();
    void assignedClientTakesTheProxy();
    void serviceTakesAProxy_data();
    void serviceTakesAProxy();

private:
    std::unique_ptr<QTemporaryDir> temp;
    QString localDir;
};

// Assigning a new directory deletes the previous one with its files, so each data row starts
// empty. The slash at the end is needed because tests append file names directly.
void ProxyTest::init()
{
    temp = std::make_unique<QTemporaryDir>();
    localDir = temp->path() + QLatin1Char('/');
}

// Withheld has no row here, as its requests cannot succeed; proxyWithoutCredentialsFails() covers
// it.
void ProxyTest::everyRequestGoesThroughTheClientsProxy_data()
{
    QTest::addColumn<Credentials>("credentials");
    QTest::newRow("open proxy") << Credentials::None;
    QTest::newRow("credentials in the client's proxy") << Credentials::InTheProxy;
    QTest::newRow("credentials given when the proxy asks") << Credentials::Asked;
}

// A query through Qt, then a request sent once and an upload through the transfer thread:
// the proxy carries each, in absolute form, and the service sees them as sent. Credentials
// given when Qt's request was asked for serve the transfer thread's requests too.
void ProxyTest::everyRequestGoesThroughTheClientsProxy()
{
    QFETCH(Credentials, credentials);
    SrvTest::TestService service;
    service.route("GET", "/api/info", SrvTest::Reply::json(R"({"hostInfo":{"serviceVersion":"2.1"}})"));
    service.route("POST", "/api/processes", SrvTest::Reply::json(R"({"id":"p17"})"));
    service.route("GET", "/processes/p1-run/files/", SrvTest::Reply::json(R"({"files":[]})"));
    // Answers the upload's PUT, which matches none of the routes above.
    service.setDefaultReply(SrvTest::Reply::text("stored", 201));
    // An empty value makes the proxy open to everyone; otherwise it wants "user:password".
    SrvTest::ProxyService proxy(credentials == Credentials::None ? QByteArray() : kProxyUser + ':' + kProxyPassword);
    int questions = 0;

    GeneralClient general(service.address(QStringLiteral("api")), QStringLiteral("u"), QStringLiteral("pw"));
    useProxy(general, proxy, credentials, &questions);
    // In the Asked row this request through Qt raises the question; createProcess() below runs on
    // the transfer thread and depends on the answer given here.
    QCOMPARE(general.getServiceVersion(), QStringLiteral("2.1"));
    const RemoteProcessConfiguration config(RemoteProcessConfiguration::Quilex, QString(), QString(), QString());
    QCOMPARE(general.createProcess(QStringLiteral("job1"), config), QStringLiteral("p17"));

    const QByteArray content = SrvTest::TestService::pattern(3, 1 << 20);
    SrvTest::writeFile(localDir + "in.bin", content);
    FileTransferClient files(service.address(), QStringLiteral("p1"), QStringLiteral("run"), localDir,
                             QStringLiteral("u"), QStringLiteral("pw"));
    useProxy(files, proxy, credentials, &questions);
    // This second client knows nothing of the credentials given to the first. The transfer thread
    // does not ask by itself, so without a request through Qt the upload would be refused.
    if (credentials == Credentials::Asked)
        files.getRemoteFileList(); // a request of Qt's first: the proxy asks there
    Outcome outcome;
    files.uploadFile(QStringLiteral("in.bin"), outcome.onSuccess(), outcome.onError());
    QVERIFY(outcome.wait());
    QVERIFY2(outcome.successes == 1, outcome.error ? qPrintable(outcome.error->toString()) : "");

    const QByteArray origin = "http://127.0.0.1:" + QByteArray::number(service.port());
    QStringList lines;
    for (const std::string& line : proxy.requestLines())
        lines.append(QString::fromStdString(line));
    // Each call ends before the next begins, so the order is fixed. Every request stands here
    // once, even where the proxy asked first, so the refused attempt must not appear among the
    // request lines.
    QStringList expected = {"GET " + origin + "/api/info HTTP/1.1", "POST " + origin + "/api/processes HTTP/1.1"};
    if (credentials == Credentials::Asked)
        expected.append("GET " + origin + "/processes/p1-run/files/ HTTP/1.1");
    expected.append("PUT " + origin + "/processes/p1-run/files/in.bin HTTP/1.1");
    QCOMPARE(lines, expected);
    // Credentials set in the proxy must be used without a question, so only the Asked row may
    // count any.
    QCOMPARE(questions > 0, credentials == Credentials::Asked);
    // The upload was the last request, and its first part must hold the file's bytes unchanged
    // after the way through the proxy.
    QVERIFY(QByteArray::fromStdString(service.lastRequest().parts.at(0).content) == content);
}

void ProxyTest::proxyWithoutCredentialsFails_data()
{
    QTest::addColumn<int>("request");
    QTest::newRow("a query through Qt") << 0;
    QTest::newRow("a request sent once on the transfer thread") << 1;
    QTest::newRow("an upload on the transfer thread") << 2;
}

// A proxy that wants credentials nobody gives ends the request in one proxy failure.
void ProxyTest::proxyWithoutCredentialsFails()
{
    QFETCH(int, request);
    SrvTest::TestService service;
    // The service would answer anything that got through, so a failure can only come from the
    // proxy.
    service.setDefaultReply(SrvTest::Reply::json("{}"));
    SrvTest::ProxyService proxy(kProxyUser + ':' + kProxyPassword);
    SrvTest::writeFile(localDir + "in.bin", "abc");
    int questions = 0;
    FileTransferClient files(service.address(), QStringLiteral("p1"), QStringLiteral("run"), localDir, QString(),
                             QString());
    GeneralClient general(service.address(), QString(), QString());
    // Both clients are set up alike, though each row uses just one of them; they share the
    // counter.
    useProxy(files, proxy, Credentials::Withheld, &questions);
    useProxy(general, proxy, Credentials::Withheld, &questions);

    std::optional<ClientError> error;
    // The general client's calls throw, while the upload reports through a callback. Both ways end
    // in the same optional, so the checks below serve all three rows.
    try {
        if (request == 0) {
            general.getServiceVersion();
        } else if (request == 1) {
            general.createProcess(QStringLiteral("job1"),
                                  RemoteProcessConfiguration(RemoteProcessConfiguration::Quilex, QString(), QString(), QString()));
        } else {
            Outcome outcome;
            files.uploadFile(QStringLiteral("in.bin"), outcome.onSuccess(), outcome.onError());
            QVERIFY(outcome.wait());
            // The callback may report the failure only once, whatever was tried on the way.
            QCOMPARE(outcome.errors, 1);
            error = outcome.error;
        }
    } catch (const ClientError& e) {
        error = e;
    }
    // Also catches a call that returned without failing, and must come before the optional is
    // read.
    QVERIFY(error);
    QCOMPARE(error->error(), (unsigned short)QNetworkReply::ProxyAuthenticationRequiredError);
    // Only Qt's request raises the signal, and once; the transfer thread fails without asking.
    QCOMPARE(questions, request == 0 ? 1 : 0);
    QVERIFY(proxy.refused() >= 1);
    // Not one request may slip past the proxy to the service.
    QCOMPARE(service.requestCount(), size_t(0));
}

void ProxyTest::proxyChangeAppliesToLaterRequests_data()
{
    QTest::addColumn<bool>("byFactory");
    QTest::newRow("a proxy") << false;
    QTest::newRow("a factory") << true;
}

// Requests go through the proxy (or the factory's choice) once it is set, and straight to
// the service again once NoProxy replaces it, on connections of their own.
void ProxyTest::proxyChangeAppliesToLaterRequests()
{
    QFETCH(bool, byFactory);
    SrvTest::TestService service;
    service.route("GET", "/info", SrvTest::Reply::json(R"({"hostInfo":{"serviceVersion":"2.1"}})"));
    service.route("POST", "/processes", SrvTest::Reply::json(R"({"id":"p17"})"));
    SrvTest::ProxyService proxy;
    GeneralClient client(service.address(), QString(), QString());
    const RemoteProcessConfiguration config(RemoteProcessConfiguration::Quilex, QString(), QString(), QString());
    // Goes straight to the service, before any proxy is set; it is the first of the five requests
    // counted at the end.
    QCOMPARE(client.getServiceVersion(), QStringLiteral("2.1"));
    // DefaultProxy means that the client has no proxy of its own, unlike NoProxy below, which
    // demands a direct connection.
    QCOMPARE(client.proxy().type(), QNetworkProxy::DefaultProxy);

    int queries = 0;
    if (byFactory) {
        // The pointer is kept only to compare it with what the client returns; nothing here
        // deletes the factory.
        auto* factory = new OneProxyFactory(proxy.port(), &queries);
        client.setProxyFactory(factory);
        QCOMPARE(client.proxyFactory(), factory);
    } else {
        const QNetworkProxy through(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), proxy.port());
        client.setProxy(through);
        QCOMPARE(client.proxy(), through);
    }
    QCOMPARE(client.getServiceVersion(), QStringLiteral("2.1"));
    QCOMPARE(client.createProcess(QStringLiteral("job1"), config), QStringLiteral("p17"));
    // One request through Qt and one on the transfer thread, so both paths have picked up the new
    // setting.
    QCOMPARE(proxy.requestLines().size(), size_t(2));
    QCOMPARE(queries > 0, byFactory);

    // Setting a proxy must also drop the factory, or the factory would go on choosing.
    client.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    QVERIFY(!client.proxyFactory());
    QCOMPARE(client.getServiceVersion(), QStringLiteral("2.1"));
    QCOMPARE(client.createProcess(QStringLiteral("job1"), config), QStringLiteral("p17"));
    // Still two: a kept connection to the proxy must not be used again for the direct requests.
    QCOMPARE(proxy.requestLines().size(), size_t(2));
    // One before the proxy, two through it and two straight again.
    QCOMPARE(service.requestCount(), size_t(5));
}

void ProxyTest::assignedClientTakesTheProxy_data()
{
    QTest::addColumn<bool>("byFactory");
    QTest::newRow("a proxy") << false;
    QTest::newRow("a shared factory") << true;
}

// A client assigned from another takes its proxy (or shares its factory) with the rest of
// its settings, and the credentials given for the proxy, for Qt and the transfer thread.
void ProxyTest::assignedClientTakesTheProxy()
{
    QFETCH(bool, byFactory);
    SrvTest::TestService service;
    service.route("GET", "/info", SrvTest::Reply::json(R"({"hostInfo":{"serviceVersion":"2.1"}})"));
    service.route("POST", "/processes", SrvTest::Reply::json(R"({"id":"p17"})"));
    SrvTest::ProxyService proxy(kProxyUser + ':' + kProxyPassword);
    int questions = 0;
    int queries = 0;
    auto original = std::make_unique<GeneralClient>(service.address(), QString(), QString());
    // Connects the answer to the original only. In the factory row the proxy set here is replaced
    // right away, but the connection stays and the factory leads to the same port.
    useProxy(*original, proxy, Credentials::Asked, &questions);
    if (byFactory)
        original->setProxyFactory(new OneProxyFactory(proxy.port(), &queries));
    QCOMPARE(original->getServiceVersion(), QStringLiteral("2.1"));
    // One question, answered: from here on the original holds the credentials that the copy has to
    // take over.
    QCOMPARE(questions, 1);

    GeneralClient copy;
    // Signal connections do not come along with an assignment, so nobody would answer a question
    // to the copy. Its request below succeeds only if the credentials themselves were taken over.
    copy = *original;
    QCOMPARE(copy.proxy(), original->proxy());
    QCOMPARE(copy.proxyFactory(), original->proxyFactory());
    // Destroyed before the copy is used, so the copy cannot lean on it; a shared factory has to
    // survive its first client.
    original.reset();
    const RemoteProcessConfiguration config(RemoteProcessConfiguration::Quilex, QString(), QString(), QString());
    QCOMPARE(copy.createProcess(QStringLiteral("job1"), config), QStringLiteral("p17"));
    // The original's GET and the copy's POST.
    QCOMPARE(proxy.requestLines().size(), size_t(2));
    // The clients make one request each, so a shared factory must have been asked at least twice;
    // in the other row the counter stays 0.
    QCOMPARE(queries > 1, byFactory);
}

// The factory row has to use Asked, because the proxy that the factory returns carries no
// credentials.
void ProxyTest::serviceTakesAProxy_data()
{
    QTest::addColumn<Credentials>("credentials");
    QTest::addColumn<bool>("factory");
    QTest::newRow("credentials in the proxy") << Credentials::InTheProxy << false;
    QTest::newRow("credentials given when the proxy asks") << Credentials::Asked << false;
    QTest::newRow("proxy factory") << Credentials::Asked << true;
}

// The layout-neutral Service takes the same proxy settings as a client: a query and an
// upload through the proxy, with the credentials it asks for.
void ProxyTest::serviceTakesAProxy()
{
    QFETCH(Credentials, credentials);
    QFETCH(bool, factory);
    SrvTest::TestService service;
    // Here the upload lies below /api as well, since the Service derives query and file paths from
    // its one address; the upload gets the default reply.
    service.route("GET", "/api/info", SrvTest::Reply::json(R"({"hostInfo":{"serviceVersion":"2.1"}})"));
    service.setDefaultReply(SrvTest::Reply::text("stored", 201));
    SrvTest::ProxyService proxy(kProxyUser + ':' + kProxyPassword);
    // Both counters are declared before the Service, so they outlive it and the connection and
    // factory that write to them.
    int questions = 0;
    int factoryQueries = 0;

    Srv::Cli::Service remote(service.address(QStringLiteral("api")), Srv::Cli::Service::Layout::ProcessOriented);
    if (factory) {
        remote.setProxyFactory(new OneProxyFactory(proxy.port(), &factoryQueries));
    } else {
        const bool inProxy = credentials == Credentials::InTheProxy;
        remote.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), proxy.port(),
                                      inProxy ? QString::fromLatin1(kProxyUser) : QString(),
                                      inProxy ? QString::fromLatin1(kProxyPassword) : QString()));
        QCOMPARE(remote.proxy().port(), proxy.port());
    }
    // Without a factory the getter must return null, not some default object.
    QCOMPARE(remote.proxyFactory() != nullptr, factory);
    // Connected in every row and always ready to answer, so a count of 0 in the first row shows
    // that the proxy's own credentials were enough.
    connect(&remote, &Srv::Cli::Service::proxyAuthenticationRequired, this,
            [&questions](const QNetworkProxy&, QAuthenticator* authenticator) {
                ++questions;
                authenticator->setUser(QString::fromLatin1(kProxyUser));
                authenticator->setPassword(QString::fromLatin1(kProxyPassword));
            });

    // The call returns an operation at once; its value may be read only after the wait, which
    // gives up after 10 seconds and then prints the operation's error.
    auto* version = remote.serviceVersion();
    QVERIFY2(version->waitForFinished(QDeadlineTimer(10000)), qPrintable(version->error().toString()));
    QCOMPARE(version->value(), QStringLiteral("2.1"));
    SrvTest::writeFile(localDir + "in.txt", "input");
    // Id and name together make the directory in the path, "p1-run", just as with the file client.
    Srv::Cli::Operation* upload = remote.process(QStringLiteral("p1"), QStringLiteral("run")).fileArea()
                                      .upload(QStringLiteral("in.txt"), localDir);
    QVERIFY2(upload->waitForFinished(QDeadlineTimer(10000)), qPrintable(upload->error().toString()));

    const QByteArray origin = "http://127.0.0.1:" + QByteArray::number(service.port());
    QStringList lines;
    for (const std::string& line : proxy.requestLines())
        lines.append(QString::fromStdString(line));
    // The upload starts only after the version has arrived, so the order of the two lines is
    // fixed.
    QCOMPARE(lines, (QStringList{"GET " + origin + "/api/info HTTP/1.1",
                                 "PUT " + origin + "/api/processes/p1-run/files/in.txt HTTP/1.1"}));
    // A question is expected exactly where the credentials were not in the proxy, which includes
    // the factory row.
    QCOMPARE(questions > 0, credentials == Credentials::Asked);
    QCOMPARE(factoryQueries > 0, factory);
}

QTEST_MAIN(ProxyTest)
#include "tst_proxy.moc"

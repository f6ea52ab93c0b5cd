// The single-process client: its URL layout, its credentials and timeouts, the process
// set-up, and that it answers like its process-oriented twins for the same replies.

#include "support/FileTestHelpers.h"
#include "support/TestHelpers.h"
#include "support/TestService.h"

#include <client/ClientV2.h>
#include <client/FileTransferClient.h>
#include <client/GeneralClient.h>

#include <QtCore/QCryptographicHash>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <functional>

using Srv::Cli::BaseAddress;
using Srv::Cli::ClientError;
using Srv::Cli::ClientV2;
using Srv::Cli::RemoteProcessConfiguration;
using Srv::Cmn::RemoteJobStatus;
using SrvTest::Outcome;
using SrvTest::Reply;

namespace {

// Reaches the protected path parts.
class SingleProbe : public ClientV2
{
public:
    using ClientV2::ClientV2;
    using ClientV2::createFileUrl;
    using ClientV2::createProcessCreationJson;
    using ClientV2::getFileBasePath;
    using ClientV2::getFilesPart;
    using ClientV2::getGeneralInfoPart;
    using ClientV2::getJobPart;
    using ClientV2::getMessagesPart;
    using ClientV2::getParamPart;
    using ClientV2::operator=;
};

using SingleCall = std::function<void(ClientV2&, Outcome&)>;

// The empty third argument is the version. It stays empty so that the JSON checks can show that an
// unset version is still sent, as an empty string.
const RemoteProcessConfiguration quilex(RemoteProcessConfiguration::Quilex, QStringLiteral("b"), QString(),
                                        QStringLiteral("-x"));

// Runs a synchronous operation, recording a thrown error as the outcome.
SingleCall sync(std::function<void(ClientV2&)> operation)
{
    // The operation is copied into the returned callable because the data table keeps that
    // callable after sync() has returned. The result has the same signature as the asynchronous
    // rows, so requestUrls() treats both kinds alike.
    return [operation](ClientV2& client, Outcome& outcome) { outcome.runSync([&] { operation(client); }); };
}

} // namespace

// QTest::addColumn and QFETCH store values by meta type, so the function type has to be declared.
// The macro must stand outside the anonymous namespace and before the first use.
Q_DECLARE_METATYPE(SingleCall)

class SingleTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();

    // Qt Test pairs a slot with the table of the same name plus "_data", so the two must be
    // renamed together.
    void requestUrls_data();
    void requestUrls();
    void pathParts();
    void fileAreaEndsDifferentlyFromTheProcessLayout();
    void noCredentialsUntilSetAuth();
    void timeoutsAndAssignment();

    void initProcessIgnoresTheReplyBody_data();
    void initProcessIgnoresTheReplyBody();
    void initProcessConflictThrows();
    void processInfoIsRead();
    void jobFailures();
    void jobStatusGoesBeforeQueuedDownloads();

    void sameAnswersAsTheGeneralClient_data();
    void sameAnswersAsTheGeneralClient();

    void filesMoveThroughTheSharedMachinery();
    void namesOutsideTheLocalDirectorySendNothing();

private:
    // One service serves all tests. The clients are locals of the test functions, so they are gone
    // before init() resets it for the next one.
    SrvTest::TestService service;
    std::unique_ptr<QTemporaryDir> temp;
    // Ends with a slash. The tests append relative names to it directly, and the clients get it in
    // this form.
    QString localDir;
};

void SingleTest::init()
{
    // Qt Test runs init() before each test function and again before each data row. Checks such as
    // "exactly one request" rely on the count starting from zero every time.
    service.reset();
    // An empty JSON object answers whatever a test has not set up itself, so calls whose reply is
    // not under test still complete.
    service.setDefaultReply(Reply::json("{}"));
    // The assignment destroys the previous QTemporaryDir, which removes that directory with its
    // files. No test sees what another one downloaded.
    temp = std::make_unique<QTemporaryDir>();
    localDir = temp->path() + QLatin1Char('/');
}

// Each row is one client call and the single request it must cause. Blocking calls go through
// sync(); the asynchronous ones hand the callables of the outcome to the client.
void SingleTest::requestUrls_data()
{
    QTest::addColumn<QString>("basePath");
    QTest::addColumn<SingleCall>("call");
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("target");

    // Qt Test checks each streamed value against the type of its column, so the literals are
    // turned into QString before they reach the row.
    auto add = [](const char* row, const QString& basePath, const SingleCall& call, const char* method,
                  const char* target) {
        QTest::newRow(row) << basePath << call << QString::fromLatin1(method) << QString::fromLatin1(target);
    };
    const QString api = QStringLiteral("api");
    add("info", api, sync([](ClientV2& c) { c.getServiceVersion(); }), "GET", "/api/info");
    add("probe", api, sync([](ClientV2& c) { QVERIFY(c.serviceIsUp()); }), "GET", "/api/info");
    add("initProcess", api, sync([](ClientV2& c) { c.initProcess(QStringLiteral("n"), quilex); }), "POST", "/api/param");
    add("getProcessInfo", api, sync([](ClientV2& c) { c.getProcessInfo(); }), "GET", "/api/param");
    add("eraseProcess", api, sync([](ClientV2& c) { c.eraseProcess(); }), "DELETE", "/api/param");
    // The job is addressed by the base path itself with a closing slash, not by a named part below
    // it. Starting and stopping use the same URL with other methods.
    add("job status", api, sync([](ClientV2& c) { c.getJobStatus(false); }), "GET", "/api/");
    add("job status with temp state", api, sync([](ClientV2& c) { c.getJobStatus(true); }), "GET",
        "/api/?useTempAnaState=yes");
    add("isRunning", api, sync([](ClientV2& c) { c.isRunning(true); }), "GET", "/api/?useTempAnaState=yes");
    add("start job", api, sync([](ClientV2& c) { c.startJob(); }), "POST", "/api/");
    add("stop job", api, sync([](ClientV2& c) { c.stopJob(false); }), "DELETE", "/api/");
    add("stop job by force", api, sync([](ClientV2& c) { c.stopJob(true); }), "DELETE", "/api/?force=true");
    add("list", api, sync([](ClientV2& c) { c.getRemoteFileList(); }), "GET", "/api/files");
    add("clear", api, [](ClientV2& c, Outcome& o) { c.clearDir(o.onSuccess(), o.onError()); }, "DELETE", "/api/files");
    // Slashes in a file name stay path separators, so "sub/a.txt" adds two segments to the URL.
    add("delete", api, [](ClientV2& c, Outcome& o) { c.deleteFile(QStringLiteral("sub/a.txt"), o.onSuccess(), o.onError()); },
        "DELETE", "/api/files/sub/a.txt");
    add("download", api, [](ClientV2& c, Outcome& o) { c.downloadFile(QStringLiteral("out.txt"), o.onSuccess(), o.onError()); },
        "GET", "/api/files/out.txt");
    // A name with a plus sign is sent as Base64 and flagged in the query: "a+b.txt" becomes
    // "YStiLnR4dA==". The flag comes first and the offset is joined to it with "&".
    add("partial download of a base64 name", api,
        [](ClientV2& c, Outcome& o) { c.downloadPartialFile(QStringLiteral("a+b.txt"), 10, o.onSuccess(), o.onError()); },
        "GET", "/api/files/YStiLnR4dA==?base64=true&fromByte=10");
    // A question mark is percent-encoded as %3F instead of switching to Base64. Left as it is, it
    // would end the path and start the query.
    add("download into memory", api,
        [](ClientV2& c, Outcome& o) { c.downloadFileNoWrite(QStringLiteral("a?b"), o.onSuccess(), o.onError()); },
        "GET", "/api/files/a%3Fb");
    add("sync download", api, sync([](ClientV2& c) { c.downloadFileNoWriteSync(QStringLiteral("r/x.bin")); }), "GET",
        "/api/files/r/x.bin");
    // Qt writes a path that begins with "//" with one slash less.
    add("job at the root of an empty base path", QString(), sync([](ClientV2& c) { c.getJobStatus(false); }), "GET", "/");
    // The counterpart of the "rootless" check in pathParts(): the URL holds two slashes there, but
    // the request line carries one.
    add("info under an empty base path", QString(), sync([](ClientV2& c) { c.getOperatingSystem(); }), "GET", "/info");
}

void SingleTest::requestUrls()
{
    QFETCH(QString, basePath);
    QFETCH(SingleCall, call);
    QFETCH(QString, method);
    QFETCH(QString, target);

    ClientV2 client(service.address(basePath), localDir);
    Outcome outcome;
    call(client, outcome);
    // Only the end of the call matters here, not whether it succeeded. Asynchronous calls need
    // this wait before their request can be examined.
    QVERIFY(outcome.wait());
    // Exactly one request also shows that no call probes the service first or follows up with a
    // second query.
    QCOMPARE(service.requestCount(), size_t(1));
    const SrvTest::Request request = service.lastRequest();
    QCOMPARE(QString::fromStdString(request.method), method);
    QCOMPARE(request.qTarget(), target);
    // Covers the rows for initProcess and for starting the job, the two calls that use POST.
    if (method == QLatin1String("POST"))
        QCOMPARE(request.qHeader("Content-Type"), QByteArray("application/json"));
}

void SingleTest::pathParts()
{
    QCOMPARE(SingleProbe::getGeneralInfoPart(), QStringLiteral("info"));
    QCOMPARE(SingleProbe::getParamPart(), QStringLiteral("param"));
    QCOMPARE(SingleProbe::getFilesPart(QString()), QStringLiteral("files"));
    QCOMPARE(SingleProbe::getFilesPart(QStringLiteral("a/b.txt")), QStringLiteral("files/a/b.txt"));
    // The directory part keeps its closing slash, so a file name can be appended directly. A name
    // without a directory gives an empty string, not "/".
    QCOMPARE(SingleProbe::getFileBasePath(QStringLiteral("a/b/c.txt")), QStringLiteral("a/b/"));
    QCOMPARE(SingleProbe::getFileBasePath(QStringLiteral("c.txt")), QString());
    // These two names are not used in the job URLs that requestUrls_data() expects, which end at
    // the base path.
    QCOMPARE(SingleProbe::getJobPart(), QStringLiteral("job"));
    QCOMPARE(SingleProbe::getMessagesPart(), QStringLiteral("messages"));

    const SingleProbe client(BaseAddress(QStringLiteral("h"), 8, QStringLiteral("api"), false), localDir);
    // An empty name gives the file area itself, without a closing slash.
    QCOMPARE(client.createFileUrl(QString()).toString(), QStringLiteral("http://h:8/api/files"));
    QCOMPARE(client.createFileUrl(QStringLiteral("a+b.txt")).toString(QUrl::FullyEncoded),
             QStringLiteral("http://h:8/api/files/YStiLnR4dA==?base64=true"));
    const SingleProbe rootless(BaseAddress(QStringLiteral("h"), 8, QString(), false), localDir);
    // The base path is written between two slashes, so an empty one leaves both of them next to
    // each other.
    QCOMPARE(rootless.createFileUrl(QStringLiteral("x")).toString(), QStringLiteral("http://h:8//files/x"));

    const QJsonObject body = SingleProbe::createProcessCreationJson(QStringLiteral("job1"), quilex);
    // QJsonObject compares by key, so the order here is free. The type is sent as its name, and
    // the version key is present although its value is empty.
    const QJsonObject expected{{QStringLiteral("name"), QStringLiteral("job1")},
                               {QStringLiteral("type"), QStringLiteral("Quilex")},
                               {QStringLiteral("params"), QStringLiteral("-x")},
                               {QStringLiteral("baseProgram"), QStringLiteral("b")},
                               {QStringLiteral("version"), QString()}};
    QCOMPARE(body, expected);
}

// The same clearDir() call runs on both clients, with one service recording the requests. The
// process client puts its id and name into the path as "17-job1" and closes the file area with a
// slash; the single-process client does neither.
void SingleTest::fileAreaEndsDifferentlyFromTheProcessLayout()
{
    ClientV2 single(service.address(QStringLiteral("api")), localDir);
    Srv::Cli::FileTransferClient process(service.address(QStringLiteral("api")), QStringLiteral("17"),
                                         QStringLiteral("job1"), localDir, QString(), QString());
    Outcome singleClear, processClear;
    single.clearDir(singleClear.onSuccess(), singleClear.onError());
    QVERIFY(singleClear.wait());
    // Has to be read before the other client sends its request, because lastRequest() then gives
    // that one.
    QCOMPARE(service.lastRequest().target, std::string("/api/files"));
    process.clearDir(processClear.onSuccess(), processClear.onError());
    QVERIFY(processClear.wait());
    QCOMPARE(service.lastRequest().target, std::string("/api/processes/17-job1/files/"));

    // Upload: a file in a subdirectory goes to the subdirectory's URL, named by its part.
    SrvTest::writeFile(localDir + QStringLiteral("results/out.txt"), "result bytes");
    SrvTest::writeFile(localDir + QStringLiteral("top.txt"), "top");
    // A file at the top level differs from one in a subdirectory: its URL ends with its own name,
    // and the part repeats that name.
    for (const auto& [name, target, part] :
         {std::tuple<QString, std::string, std::string>{QStringLiteral("results/out.txt"), "/api/files/results/", "out.txt"},
          {QStringLiteral("top.txt"), "/api/files/top.txt", "top.txt"}}) {
        Outcome upload;
        single.uploadFile(name, upload.onSuccess(), upload.onError());
        QVERIFY(upload.wait());
        QCOMPARE(upload.successes, 1);
        const SrvTest::Request request = service.lastRequest();
        QCOMPARE(request.method, std::string("PUT"));
        QCOMPARE(request.target, target);
        QCOMPARE(request.parts.size(), size_t(1));
        QCOMPARE(request.parts[0].name, part);
        // The name travels in the name field of the part only; the filename field stays empty.
        QVERIFY(request.parts[0].filename.empty());
    }
}

void SingleTest::noCredentialsUntilSetAuth()
{
    ClientV2 client(service.address(), localDir);
    QVERIFY(client.serviceIsUp());
    QVERIFY(!service.lastRequest().hasHeader("Authorization"));
    client.setAuth(QStringLiteral("alice"), QStringLiteral("secret"));
    QVERIFY(client.serviceIsUp());
    // A password given as QString is sent as the hex text of its MD5 digest. The user name, a
    // colon and that digest are then Base64-encoded together.
    const QByteArray digest = QCryptographicHash::hash("secret", QCryptographicHash::Md5).toHex();
    QCOMPARE(service.lastRequest().qHeader("Authorization"), "Basic " + ("alice:" + digest).toBase64());
}

void SingleTest::timeoutsAndAssignment()
{
    ClientV2 defaults;
    // A default-constructed client has a timeout of 0; one built with an address starts at 30000.
    QCOMPARE(defaults.timeout(), 0);
    SingleProbe withAddress(service.address(QStringLiteral("api")), localDir);
    QCOMPARE(withAddress.timeout(), 30000);

    // The target takes address and credentials, a timeout of 30000 ms, and keeps its own
    // local directory.
    QTemporaryDir otherDir;
    // Starts with a different address and directory, so the download below can only succeed if the
    // assignment replaced the address, and only lands in otherDir if it left the directory alone.
    SingleProbe target(BaseAddress(QStringLiteral("elsewhere"), 1, QString(), false), otherDir.path() + QLatin1Char('/'));
    // A password given as QByteArray is taken as a finished digest and sent unchanged, unlike the
    // QString form in noCredentialsUntilSetAuth().
    withAddress.setAuth(QStringLiteral("bob"), QByteArray("digest"));
    // Any value other than 30000 serves here: it lets the check after the assignment tell a copied
    // timeout from the standard one.
    withAddress.setTimeout(5);
    target = withAddress;
    QCOMPARE(target.timeout(), 30000);
    service.route("GET", "/api/files/f.txt", Reply::text("content"));
    Outcome outcome;
    target.downloadFile(QStringLiteral("f.txt"), outcome.onSuccess(), outcome.onError());
    QVERIFY(outcome.wait());
    QCOMPARE(outcome.successes, 1);
    QCOMPARE(service.lastRequest().qHeader("Authorization"), "Basic " + QByteArray("bob:digest").toBase64());
    QCOMPARE(SrvTest::readFile(otherDir.path() + QStringLiteral("/f.txt")), QByteArray("content"));
    QVERIFY(!QFile::exists(localDir + QStringLiteral("f.txt")));
}

// The rows vary the success status and the body, including one that is not JSON and one that is
// empty. None of them may make initProcess() throw.
void SingleTest::initProcessIgnoresTheReplyBody_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("201 with JSON") << 201 << QByteArray("{\"id\":\"x\"}");
    QTest::newRow("200 not JSON") << 200 << QByteArray("<html>fine</html>");
    QTest::newRow("204 empty") << 204 << QByteArray();
}

void SingleTest::initProcessIgnoresTheReplyBody()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    service.route("POST", "/param", Reply::json(body.toStdString(), status));
    ClientV2 client(service.address(), localDir);
    // There is no catch block: an exception leaving this call would fail the row.
    client.initProcess(QStringLiteral("job1"), quilex);
    const SrvTest::Request request = service.lastRequest();
    QCOMPARE(request.qHeader("Content-Type"), QByteArray("application/json"));
    // Compares the exact bytes: keys in alphabetical order, an indent of four spaces and a final
    // newline, as QJsonDocument writes its indented form.
    QCOMPARE(request.qBody(), QByteArray("{\n    \"baseProgram\": \"b\",\n    \"name\": \"job1\",\n"
                                         "    \"params\": \"-x\",\n    \"type\": \"Quilex\",\n    \"version\": \"\"\n}\n"));
}

void SingleTest::initProcessConflictThrows()
{
    service.route("POST", "/param", Reply::text("a process exists", 409));
    ClientV2 client(service.address(), localDir);
    try {
        client.initProcess(QStringLiteral("job1"), quilex);
        QFAIL("no ClientError thrown");
    } catch (const ClientError& error) {
        // For an HTTP failure the message is the bare status code as text, and the description is
        // the body of the reply.
        QCOMPARE(error.message(), QStringLiteral("409"));
        QCOMPARE(error.description(), QStringLiteral("a process exists"));
    }
}

void SingleTest::processInfoIsRead()
{
    service.route("GET", "/param", Reply::json(R"({"name":"job1","type":"Quilex","params":"-x","baseProgram":"b"})"));
    ClientV2 client(service.address(), localDir);
    const RemoteProcessConfiguration info = client.getProcessInfo();
    QCOMPARE(info.solver, RemoteProcessConfiguration::Quilex);
    QCOMPARE(info.params, QStringLiteral("-x"));
    QCOMPARE(info.baseProgram, QStringLiteral("b"));
    // The reply has no version key; that reads as an empty string, not as an error.
    QVERIFY(info.version.isEmpty());

    // Routing the same path again replaces the earlier reply. Without a type key the solver falls
    // back to Vorn.
    service.route("GET", "/param", Reply::json(R"({"baseProgram":"b"})"));
    QCOMPARE(client.getProcessInfo().solver, RemoteProcessConfiguration::Vorn);
}

// A failed status query does not throw: it is folded into a status of NotRunning with
// RequestFailed, and isRunning() gives false. Starting and stopping have no result to carry the
// failure, so they throw.
void SingleTest::jobFailures()
{
    service.setDefaultReply(Reply::withStatus(404, "no job"));
    ClientV2 client(service.address(QStringLiteral("api")), localDir);
    const RemoteJobStatus status = client.getJobStatus(false);
    QCOMPARE(status.runningStatus, RemoteJobStatus::NotRunning);
    QCOMPARE(status.errorStatus, RemoteJobStatus::RequestFailed);
    QVERIFY(!client.isRunning(false));
    // The explicit std::function gives both lambdas one common type, which the braced list needs.
    for (const auto& operation : {std::function<void()>([&] { client.startJob(); }),
                                  std::function<void()>([&] { client.stopJob(true); })}) {
        try {
            operation();
            QFAIL("no ClientError thrown");
        } catch (const ClientError& error) {
            QCOMPARE(error.message(), QStringLiteral("404"));
        }
    }

    // The same client is used again, which shows that the earlier failures leave nothing behind in
    // it.
    service.setDefaultReply(Reply::json(R"({"runningStatus":"Running","errorStatus":"NoError","ProcState":{"pid":7}})"));
    const RemoteJobStatus running = client.getJobStatus(true);
    QCOMPARE(running.runningStatus, RemoteJobStatus::Running);
    QCOMPARE(running.procState.value(QStringLiteral("pid")).toInt(), 7);
    QVERIFY(client.isRunning(false));
}

// Qt opens at most six connections per host; a status query issued while they all carry
// downloads takes the first one that frees up, ahead of downloads queued before it.
void SingleTest::jobStatusGoesBeforeQueuedDownloads()
{
    // Only busy0 ends early, after 200 ms; the other five hold their connections for 1500 ms. So
    // exactly one connection frees up while both the status query and the queued download want it.
    Reply first = Reply::text("a");
    first.delayMs = 200;
    Reply slow = Reply::text("b");
    slow.delayMs = 1500;
    service.route("GET", "/api/files/busy0", first);
    for (int i = 1; i < 6; ++i)
        service.route("GET", "/api/files/busy" + std::to_string(i), slow);
    service.route("GET", "/api/files/queued", Reply::text("c"));
    service.route("GET", "/api/", Reply::json(R"({"runningStatus":"Running"})"));

    ClientV2 client(service.address(QStringLiteral("api")), localDir);
    int finished = 0;
    const auto done = [&finished](QNetworkReply&) { ++finished; };
    // QFAIL returns from this lambda only. The failure is recorded, but the test goes on until the
    // wait for seven finished downloads runs out.
    const auto failed = [](const ClientError& e) { QFAIL(qPrintable(e.message() + e.description())); };
    for (int i = 0; i < 6; ++i)
        client.downloadFileNoWrite(QStringLiteral("busy%1").arg(i), done, failed);
    client.downloadFileNoWrite(QStringLiteral("queued"), done, failed);
    // All six connections are busy and the seventh download waits for one.
    QTRY_COMPARE(service.requestCount(), size_t(6));

    // Issued after "queued" on purpose: served in order of arrival, the query would come second.
    QCOMPARE(client.getJobStatus(false).runningStatus, RemoteJobStatus::Running);
    QTRY_COMPARE_WITH_TIMEOUT(finished, 7, 10000);
    const std::vector<SrvTest::Request> requests = service.requests();
    // Six busy downloads, the status query and the queued download make eight. Indexes 0 to 5 are
    // the busy ones, so index 6 shows who got the freed connection.
    QCOMPARE(requests.size(), size_t(8));
    QCOMPARE(QString::fromStdString(requests.at(6).path), QStringLiteral("/api/"));
    QCOMPARE(QString::fromStdString(requests.at(7).path), QStringLiteral("/api/files/queued"));
}

void SingleTest::sameAnswersAsTheGeneralClient_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");

    // Software "ab" with program "c" and software "a" with program "bc" read the same once joined,
    // yet have different statuses. One version entry is a number instead of an object. Both
    // clients must agree on these cases too.
    QTest::newRow("full reply") << 200 << QByteArray(R"({"hostInfo":{"serviceVersion":"2.1","operatingSystem":"Linux",
        "softwares":[{"software":"s","programs":[{"name":"p","versions":[{"version":"1","status":"a"},
        {"version":"2","status":"b"}]}]},{"software":"ab","programs":[{"name":"c","versions":[{"version":"1","status":"x"}]}]},
        {"software":"a","programs":[{"name":"bc","versions":[{"version":"1","status":"y"}, 5]}]}]}})");
    QTest::newRow("no hostInfo") << 200 << QByteArray(R"({"serviceVersion":"2.1"})");
    QTest::newRow("not JSON") << 200 << QByteArray("<html/>");
    QTest::newRow("404") << 404 << QByteArray("missing");
}

void SingleTest::sameAnswersAsTheGeneralClient()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    service.route("GET", "/api/info", Reply::json(body.toStdString(), status));

    ClientV2 single(service.address(QStringLiteral("api")), localDir);
    Srv::Cli::GeneralClient general(service.address(QStringLiteral("api")), QString(), QString());

    QCOMPARE(single.serviceIsUp(), general.serviceIsUp());
    // Ties the comparison to a known value, since two clients could agree on a wrong one. A body
    // that is not JSON still counts as up; only the status decides.
    QCOMPARE(single.serviceIsUp(), status < 400);
    QCOMPARE(single.getOperatingSystem(), general.getOperatingSystem());
    QCOMPARE(single.getProgramsStatus(), general.getProgramsStatus());
    // With a 404, getOperatingSystem() and getProgramsStatus() above still return normally, and
    // only getServiceVersion() throws.
    if (status < 400) {
        QCOMPARE(single.getServiceVersion(), general.getServiceVersion());
    } else {
        QVERIFY_EXCEPTION_THROWN(single.getServiceVersion(), ClientError);
        QVERIFY_EXCEPTION_THROWN(general.getServiceVersion(), ClientError);
    }
    // Both clients sent the same requests.
    const std::vector<SrvTest::Request> requests = service.requests();
    for (const SrvTest::Request& request : requests)
        QCOMPARE(request.target, std::string("/api/info"));
}

void SingleTest::filesMoveThroughTheSharedMachinery()
{
    // The size is 48 full chunks of 64 KiB plus 17 bytes, so the last piece is a short one.
    const QByteArray content = SrvTest::TestService::pattern(0, 3 * 1024 * 1024 + 17);
    Reply big = Reply::text(content.toStdString());
    big.contentType = "application/octet-stream";
    big.chunkSize = 64 * 1024;
    big.chunkDelayMs = 1;
    service.route("GET", "/files/sub/big.bin", big);
    // Answers what no route matches. Only the request for log.txt from byte 3 gets content; a
    // plain request for the same file gets a 404, which the failed download below relies on.
    service.setHandler([](const SrvTest::Request& request) {
        if (request.path == "/files/log.txt" && request.queryItem("fromByte") == "3")
            return Reply::text("def");
        return Reply::withStatus(404);
    });
    ClientV2 client(service.address(), localDir);

    Outcome whole;
    client.downloadFile(QStringLiteral("sub/big.bin"), whole.onSuccess(), whole.onError(), whole.onProgress());
    QVERIFY(whole.wait());
    QCOMPARE(whole.successes, 1);
    // The content went to the file, so the success callable finds no body left in the reply.
    QVERIFY(whole.bodyInCallback.isEmpty());
    QVERIFY(whole.progressIsMonotonic());
    QCOMPARE(whole.progress.last().first, qint64(content.size()));
    QCOMPARE(SrvTest::readFile(localDir + QStringLiteral("sub/big.bin")), content);
    // Into memory, streamed out of the reply as it arrives.
    QVERIFY(client.downloadFileNoWriteSync(QStringLiteral("sub/big.bin")) == content);

    // Three bytes on disk and an offset of 3 make the partial download start right at the end of
    // the file: "abc" plus "def" gives "abcdef".
    SrvTest::writeFile(localDir + QStringLiteral("log.txt"), "abc");
    Outcome partial;
    client.downloadPartialFile(QStringLiteral("log.txt"), 3, partial.onSuccess(), partial.onError());
    QVERIFY(partial.wait());
    QCOMPARE(partial.successes, 1);
    QCOMPARE(SrvTest::readFile(localDir + QStringLiteral("log.txt")), QByteArray("abcdef"));

    // A failed download keeps the old file and leaves nothing else behind.
    Outcome failed;
    client.downloadFile(QStringLiteral("log.txt"), failed.onSuccess(), failed.onError());
    QVERIFY(failed.wait());
    QCOMPARE(failed.errors, 1);
    QCOMPARE(failed.error->message(), QStringLiteral("404"));
    QCOMPARE(SrvTest::readFile(localDir + QStringLiteral("log.txt")), QByteArray("abcdef"));
    // Lists everything below the directory, so a leftover temporary file would show up. The "sub"
    // directory was made by the first download.
    QCOMPARE(SrvTest::entriesUnder(localDir), (QStringList{"log.txt", "sub", "sub/big.bin"}));
}

void SingleTest::namesOutsideTheLocalDirectorySendNothing()
{
    ClientV2 client(service.address(), localDir);
    // Three ways out: a leading "..", an absolute path, and a name that starts inside but climbs
    // one level too far.
    for (const QString& name : {QStringLiteral("../a.txt"), QStringLiteral("/etc/a.txt"), QStringLiteral("a/../../b")}) {
        Outcome download, upload;
        client.downloadFile(name, download.onSuccess(), download.onError());
        client.uploadFile(name, upload.onSuccess(), upload.onError());
        // Reported from the event loop, never from inside the call.
        QCOMPARE(download.calls() + upload.calls(), 0);
        QVERIFY(download.wait());
        QVERIFY(upload.wait());
        QCOMPARE(download.errors, 1);
        QCOMPARE(upload.errors, 1);
        // No HTTP status exists for a request that was never sent, so the message is empty and
        // only the error code tells the kind of failure.
        QVERIFY(download.error->message().isEmpty());
        QCOMPARE(int(download.error->error()), int(QNetworkReply::UnknownContentError));
    }
    // Checked after every outcome has arrived, so a request sent late from the event loop would be
    // counted as well.
    QCOMPARE(service.requestCount(), size_t(0));
}

// Runs the tests with a QCoreApplication, which provides the event loop without needing a display.
// The moc include has to follow because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(SingleTest)
#include "tst_single.moc"

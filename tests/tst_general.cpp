// The remote process configuration and the general client: the process-creation body as
// the service receives it, the readings of the process-info, process list and service
// information replies, the paths, and what each operation does when the request fails.

#include "support/TestHelpers.h"
#include "support/TestService.h"

#include "operations/ProcessRequests_p.h"
#include "operations/ServiceInfo_p.h"

#include <client/ClientError.h>
#include <client/ClientV2.h>
#include <client/FileTransferClient.h>
#include <client/GeneralClient.h>
#include <client/ProcessControlClient.h>
#include <client/RemoteProcessConfiguration.h>

#include <QtCore/QJsonDocument>
#include <QtCore/QRandomGenerator>
#include <QtNetwork/QNetworkReply>
#include <QtTest/QtTest>

#include <optional>

using Srv::Cli::ClientError;
using Srv::Cli::GeneralClient;
using Srv::Cli::RemoteProcessConfiguration;
using SrvTest::Reply;

using StatusMap = QMap<QString, QString>;

// RemoteProcessConfiguration has no default constructor, so table rows carry it wrapped.
struct ExpectedConfig
{
    // The tests dereference this without checking it, so every row has to fill it. It is empty
    // only in a default-constructed value, which the meta type system requires to exist.
    std::optional<RemoteProcessConfiguration> config;
};
// The declaration lets QVariant carry the type through the test table. The macro has to stand
// outside any namespace, and so the struct is kept out of the anonymous one below.
Q_DECLARE_METATYPE(ExpectedConfig)

namespace {

// The using declarations turn the protected helpers into public ones. The tests can then check the
// JSON object and the path parts directly, without sending a request.
class GeneralProbe : public GeneralClient
{
public:
    using GeneralClient::GeneralClient;
    using GeneralClient::createProcessCreationJson;
    using GeneralClient::getGeneralInfoPart;
    using GeneralClient::getProcessesPart;
    using GeneralClient::getProcessPart;
};

// This is also the value a process-info reply is read as when it contains nothing usable, so
// several rows use it as their expected result.
RemoteProcessConfiguration vornDefaults()
{
    return RemoteProcessConfiguration(RemoteProcessConfiguration::Vorn, QString(), QString(), QString());
}

// The error is returned as a copy, and an empty optional means that the operation completed. Only
// ClientError is caught: an exception of another type passes through and is not mistaken for an
// expected failure.
template<typename Operation>
std::optional<ClientError> errorOf(Operation operation)
{
    try {
        operation();
    } catch (const ClientError& error) {
        return error;
    }
    return std::nullopt;
}

} // namespace

// The tests run the real clients against the in-process service and look at both ends: what the
// service received and what the client made of the reply. Most checks come as a pair, with a _data
// slot for the table and a slot of the same name that runs once per row.
class GeneralTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls init() before every test function and every table row. Resetting the service
    // there keeps routes and recorded requests from leaking into the next row, which the checks on
    // requestCount rely on.
    void init() { service.reset(); }

    // the configuration value
    void solverText_data();
    void solverText();
    void solverToText_data();
    void solverToText();

    // creating a process
    void creationBodyAsReceived();
    void creationReplies_data();
    void creationReplies();
    void creationRefused();

    // reading a process back, removing it, listing them
    void processInfoReadings_data();
    void processInfoReadings();
    void processIdGoesIntoOneSegment_data();
    void processIdGoesIntoOneSegment();
    void removeAcceptsAnySuccess_data();
    void removeAcceptsAnySuccess();
    void processListReadings_data();
    void processListReadings();

    // service information
    void versionAndOperatingSystem_data();
    void versionAndOperatingSystem();
    void programsStatus_data();
    void programsStatus();
    void programStatusListKeepsTheParts_data();
    void programStatusListKeepsTheParts();
    void programStatusListThrowsOnFailure();
    void failedRequests_data();
    void failedRequests();

    void readersTakeAnyBytes();
    void constructorsAndAssignment();
    void literalPasswords_data();
    void literalPasswords();

private:
    SrvTest::TestService service;
};

// Only the exact text "Quilex" selects that solver. Everything else means Vorn: blanks are not
// trimmed, case is not folded and a longer text with the same start does not match.
void GeneralTest::solverText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("solver");

    const int vorn = RemoteProcessConfiguration::Vorn;
    QTest::newRow("Quilex") << "Quilex" << int(RemoteProcessConfiguration::Quilex);
    QTest::newRow("lower case") << "quilex" << vorn;
    QTest::newRow("upper case") << "QUILEX" << vorn;
    QTest::newRow("blank before") << " Quilex" << vorn;
    QTest::newRow("blank after") << "Quilex " << vorn;
    QTest::newRow("empty") << "" << vorn;
    QTest::newRow("Vorn") << "Vorn" << vorn;
    QTest::newRow("other") << "Quilex2" << vorn;
}

void GeneralTest::solverText()
{
    QFETCH(QString, text);
    QFETCH(int, solver);

    // The three other texts differ from each other, so a constructor that mixed up base program,
    // version and parameters would fail here.
    const RemoteProcessConfiguration built(text, QStringLiteral("b"), QStringLiteral("v"), QStringLiteral("x"));
    QCOMPARE(int(built.solver), solver);
    QCOMPARE(built.baseProgram, QStringLiteral("b"));
    QCOMPARE(built.version, QStringLiteral("v"));
    QCOMPARE(built.params, QStringLiteral("x"));

    // setSolverFromString replaces the solver only, from either starting value.
    for (const auto start : {RemoteProcessConfiguration::Vorn, RemoteProcessConfiguration::Quilex}) {
        // Starting from Quilex matters for unknown texts such as "other": the solver must change
        // to Vorn and must not keep its earlier value.
        RemoteProcessConfiguration config(start, QStringLiteral("b"), QStringLiteral("v"), QStringLiteral("x"));
        config.setSolverFromString(text);
        QCOMPARE(config, RemoteProcessConfiguration(RemoteProcessConfiguration::e_Solver(solver),
                                                    QStringLiteral("b"), QStringLiteral("v"), QStringLiteral("x")));
    }
}

void GeneralTest::solverToText_data()
{
    QTest::addColumn<int>("solver");
    QTest::addColumn<QString>("text");

    QTest::newRow("Quilex") << int(RemoteProcessConfiguration::Quilex) << "Quilex";
    QTest::newRow("Vorn") << int(RemoteProcessConfiguration::Vorn) << "Vorn";
    // The enumeration can be handed a number it does not define. Such values, here 7 and -1, get
    // the text "Vorn", so the result is always one of the two known names.
    QTest::newRow("outside the enumeration") << 7 << "Vorn";
    QTest::newRow("negative") << -1 << "Vorn";
}

void GeneralTest::solverToText()
{
    QFETCH(int, solver);
    QFETCH(QString, text);
    const RemoteProcessConfiguration config{RemoteProcessConfiguration::e_Solver(solver), QString(), QString(),
                                            QString()};
    QCOMPARE(config.procTypeStr(), text);
}

// The whole exchange is checked once in full: the id taken from the reply, then method, path,
// headers and the exact bytes of the body.
void GeneralTest::creationBodyAsReceived()
{
    service.route("POST", "/api/processes", Reply::json(R"({"id":"p17"})"));
    GeneralClient client(service.address(QStringLiteral("api")), QStringLiteral("u"), QStringLiteral("pw"));
    // The parameters contain a quote, a letter outside ASCII and a backslash. In the body the
    // quote becomes \", the backslash is doubled and the letter is sent as its two UTF-8 bytes.
    // The version is empty to show that its key is sent all the same.
    const RemoteProcessConfiguration config(RemoteProcessConfiguration::Quilex, QStringLiteral("b"), QString(),
                                            QStringLiteral("-x \"q\" \u00fc\\"));

    QCOMPARE(client.createProcess(QStringLiteral("job1"), config), QStringLiteral("p17"));

    const SrvTest::Request request = service.lastRequest();
    QCOMPARE(request.method, std::string("POST"));
    QCOMPARE(request.target, std::string("/api/processes"));
    QCOMPARE(request.qHeader("Content-Type"), QByteArray("application/json"));
    QVERIFY(request.hasHeader("Authorization"));
    // Indented JSON, keys in ascending order, UTF-8, every member present.
    QCOMPARE(request.qBody(), QByteArray("{\n"
                                         "    \"baseProgram\": \"b\",\n"
                                         "    \"name\": \"job1\",\n"
                                         "    \"params\": \"-x \\\"q\\\" \xc3\xbc\\\\\",\n"
                                         "    \"type\": \"Quilex\",\n"
                                         "    \"version\": \"\"\n"
                                         "}\n"));

    // The protected static gives the same object.
    const QJsonObject json = GeneralProbe::createProcessCreationJson(QStringLiteral("job1"), config);
    // QJsonDocument writes the indented form by default, so this also ties the transmitted bytes
    // to the object the static helper builds.
    QCOMPARE(QJsonDocument(json).toJson(), request.qBody());
    // The five members are baseProgram, name, params, type and version. A member added to the
    // helper has to be added to the expected body above as well.
    QCOMPARE(json.size(), 5);
}

// A success status with an unusable body is not an error for createProcess. It returns an empty
// id, so a caller must test the id for emptiness in addition to catching ClientError.
void GeneralTest::creationReplies_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("id");

    QTest::newRow("id") << 200 << QByteArray(R"({"id":"p1","name":"job1"})") << "p1";
    QTest::newRow("201 created") << 201 << QByteArray(R"({"id":"p2"})") << "p2";
    QTest::newRow("no id") << 200 << QByteArray(R"({"name":"job1"})") << "";
    // The number 5 is not converted to "5". Only a JSON string counts as an id.
    QTest::newRow("id is a number") << 200 << QByteArray(R"({"id":5})") << "";
    QTest::newRow("not JSON") << 200 << QByteArray("created") << "";
    QTest::newRow("empty body") << 204 << QByteArray() << "";
}

void GeneralTest::creationReplies()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, id);
    service.route("POST", "/processes", Reply::json(body.toStdString(), status));
    GeneralClient client(service.address(), QString(), QString());
    const RemoteProcessConfiguration config(RemoteProcessConfiguration::Vorn, QString(), QString(), QString());
    const QString created = client.createProcess(QStringLiteral("job1"), config);
    QCOMPARE(created, id);
    QCOMPARE(created.isEmpty(), id.isEmpty());
}

// A refused creation throws, and the error carries the HTTP status as its message, the reply body
// as its description and Qt's own code for the failure. Qt reports status 400 as
// ProtocolInvalidOperationError.
void GeneralTest::creationRefused()
{
    service.route("POST", "/processes", Reply::text("bad type", 400));
    GeneralClient client(service.address(), QString(), QString());
    const auto error = errorOf([&] { client.createProcess(QStringLiteral("job1"), vornDefaults()); });
    QVERIFY(error);
    QCOMPARE(error->message(), QStringLiteral("400"));
    QCOMPARE(error->description(), QStringLiteral("bad type"));
    QCOMPARE(int(error->error()), int(QNetworkReply::ProtocolInvalidOperationError));
}

// The reader never fails on a success reply. A member that is missing or not a string becomes an
// empty text, and a type that cannot be used becomes Vorn.
void GeneralTest::processInfoReadings_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<ExpectedConfig>("expected");

    using C = RemoteProcessConfiguration;
    // The helper wraps each configuration in ExpectedConfig, so the rows below can be written with
    // plain values and none is left without one.
    auto row = [](const char* name, const QByteArray& body, const C& config) {
        QTest::newRow(name) << body << ExpectedConfig{config};
    };
    row("all members", R"({"type":"Quilex","baseProgram":"b","version":"v","params":"x","name":"n"})",
        C(C::Quilex, "b", "v", "x"));
    // The number is not taken as a value of the enumeration. The type has to be the solver's name.
    row("type is a number", R"({"type":1,"baseProgram":"b"})", C(C::Vorn, "b", "", ""));
    row("type missing", R"({"version":"v"})", C(C::Vorn, "", "v", ""));
    row("type in lower case", R"({"type":"quilex"})", vornDefaults());
    row("texts of other types", R"({"type":"Quilex","baseProgram":null,"version":3,"params":{"a":1}})",
        C(C::Quilex, "", "", ""));
    row("not JSON", "<html>ok</html>", vornDefaults());
    // An array at the top level is not searched for an object, so the Quilex inside it has no
    // effect.
    row("an array", R"([{"type":"Quilex"}])", vornDefaults());
    row("empty body", QByteArray(), vornDefaults());

    const C config(C::Quilex, "base", "1.2", "-n 4");
    // This feeds the client's own creation body back into the reader and so shows that writing and
    // reading agree on the keys and on the solver names. The extra member "name" is ignored.
    row("a creation body repeated", QJsonDocument(GeneralProbe::createProcessCreationJson("job1", config)).toJson(),
        config);
}

void GeneralTest::processInfoReadings()
{
    QFETCH(QByteArray, body);
    QFETCH(ExpectedConfig, expected);
    service.route("GET", "/api/processes/p17", Reply::json(body.toStdString()));
    GeneralClient client(service.address(QStringLiteral("api")), QString(), QString());

    QCOMPARE(client.getProcessInfo(QStringLiteral("p17")), *expected.config);
    QCOMPARE(service.lastRequest().method, std::string("GET"));
    // The same bytes go to the reader directly. If only the check through the client fails, the
    // cause lies in the request and not in the reading.
    QCOMPARE(Srv::Cli::Detail::readProcessConfiguration(body), *expected.config);
}

// An id may hold any text but must remain a single path segment. Everything outside the unreserved
// characters is percent-encoded, so an id cannot add a segment, start a query or start a fragment.
void GeneralTest::processIdGoesIntoOneSegment_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("part");

    QTest::newRow("plain") << "p17" << "processes/p17";
    QTest::newRow("unreserved characters") << "Az09-._~" << "processes/Az09-._~";
    // The slash becomes %2F, the question mark %3F, the hash %23 and the percent sign %25, while
    // the letters between them stay.
    QTest::newRow("URL delimiters") << "a/b?c#d%e" << "processes/a%2Fb%3Fc%23d%25e";
    // The percent sign is encoded even if it already looks like the start of an escape. "%2F"
    // becomes "%252F", which decodes to the original id and not to a slash.
    QTest::newRow("an escape already") << "%2F" << "processes/%252F";
    QTest::newRow("blank and non-ASCII") << QString::fromUtf8("x y\xc3\xbc") << "processes/x%20y%C3%BC";
    // Dots are unreserved, so encoding leaves this id unchanged.
    QTest::newRow("dot segment") << ".." << "processes/..";
    // An empty id is not rejected. It leaves the list path with a slash at its end.
    QTest::newRow("empty") << "" << "processes/";
}

void GeneralTest::processIdGoesIntoOneSegment()
{
    QFETCH(QString, id);
    QFETCH(QString, part);
    QCOMPARE(GeneralProbe::getProcessPart(id), part);
    if (id == QLatin1String(".."))
        return; // Qt normalises dot segments away before sending; the part above is what matters.

    // The default reply answers whatever path the row produces. An empty object is enough, since
    // it reads as a configuration with default values.
    service.setDefaultReply(Reply::json("{}"));
    GeneralClient client(service.address(QStringLiteral("api")), QString(), QString());
    // The expected target is built from the part as encoded above, so a second encoding or a
    // decoding on the way to the wire would show up.
    const std::string path = "/api/" + part.toStdString();

    client.getProcessInfo(id);
    SrvTest::Request request = service.lastRequest();
    QCOMPARE(request.method, std::string("GET"));
    QCOMPARE(request.target, path);

    // Reading and removing must address the same resource, so the DELETE is held to the same path
    // as the GET.
    client.removeProcess(id);
    request = service.lastRequest();
    QCOMPARE(request.method, std::string("DELETE"));
    QCOMPARE(request.target, path);
}

// The bodies look like refusals on purpose. The HTTP status alone decides, and the text of a
// successful reply is not interpreted.
void GeneralTest::removeAcceptsAnySuccess_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("200 JSON") << 200 << QByteArray(R"({"removed":false})");
    QTest::newRow("202 text") << 202 << QByteArray("error: still running");
    QTest::newRow("204") << 204 << QByteArray();
}

void GeneralTest::removeAcceptsAnySuccess()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    service.route("DELETE", "/processes/p17", Reply::text(body.toStdString(), status));
    GeneralClient client(service.address(), QString(), QString());
    QVERIFY(!errorOf([&] { client.removeProcess(QStringLiteral("p17")); }));
    // One request shows that removal is not followed by a query that confirms it. A caller who
    // needs to know whether the process is gone has to ask separately.
    QCOMPARE(service.requestCount(), size_t(1));
}

// The list has one entry per element of processNames, in the order of the reply. An unusable
// element yields an empty id and is not dropped, so positions still match the reply and callers
// must expect empty entries.
void GeneralTest::processListReadings_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QStringList>("ids");

    QTest::newRow("three") << QByteArray(R"({"processNames":[{"id":"a"},{"id":"b","name":"x"},{"id":"c"}]})")
                           << QStringList{"a", "b", "c"};
    QTest::newRow("empty array") << QByteArray(R"({"processNames":[]})") << QStringList();
    // The ids are looked up under processNames only, so a list under another key counts as no list
    // at all.
    QTest::newRow("no processNames") << QByteArray(R"({"processes":[{"id":"a"}]})") << QStringList();
    QTest::newRow("processNames not an array") << QByteArray(R"({"processNames":{"id":"a"}})") << QStringList();
    QTest::newRow("not JSON") << QByteArray("a,b,c") << QStringList();
    QTest::newRow("plain string element") << QByteArray(R"({"processNames":["a",{"id":"b"}]})")
                                          << QStringList{"", "b"};
    // A missing id, a number and a null element all end in the same empty text, so three elements
    // give three empty ids.
    QTest::newRow("element without id") << QByteArray(R"({"processNames":[{"name":"a"},{"id":7},null]})")
                                        << QStringList{"", "", ""};
}

void GeneralTest::processListReadings()
{
    QFETCH(QByteArray, body);
    QFETCH(QStringList, ids);
    service.route("GET", "/api/processes", Reply::json(body.toStdString()));
    GeneralClient client(service.address(QStringLiteral("api")), QString(), QString());
    QCOMPARE(client.getProcessIdList(), ids);
}

void GeneralTest::versionAndOperatingSystem_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("os");

    // The blanks around the version are kept, so the text is passed on as the service wrote it.
    QTest::newRow("both") << QByteArray(R"({"hostInfo":{"serviceVersion":" 2.1-rc ","operatingSystem":"Linux x86_64"}})")
                          << " 2.1-rc " << "Linux x86_64";
    // Both values are read from inside hostInfo. The same names at the top level of the reply are
    // ignored.
    QTest::newRow("no hostInfo") << QByteArray(R"({"serviceVersion":"2.1","operatingSystem":"Linux"})") << ""
                                 << "";
    QTest::newRow("hostInfo not an object") << QByteArray(R"({"hostInfo":"2.1"})") << "" << "";
    // The number 2.1 is not turned into text, and a list with one string is not unpacked.
    QTest::newRow("values of other types")
        << QByteArray(R"({"hostInfo":{"serviceVersion":2.1,"operatingSystem":["Linux"]}})") << "" << "";
    QTest::newRow("not JSON") << QByteArray("<html>up</html>") << "" << "";
}

void GeneralTest::versionAndOperatingSystem()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, version);
    QFETCH(QString, os);
    service.route("GET", "/api/info", Reply::json(body.toStdString()));
    GeneralClient client(service.address(QStringLiteral("api")), QStringLiteral("u"), QStringLiteral("pw"));

    QCOMPARE(client.getServiceVersion(), version);
    QCOMPARE(client.getOperatingSystem(), os);
    // This holds in every row, including the one whose body is no JSON: a successful reply is
    // enough, and its content does not matter.
    QVERIFY(client.serviceIsUp());
    for (const SrvTest::Request& request : service.requests()) {
        QCOMPARE(request.method, std::string("GET"));
        QCOMPARE(request.target, std::string("/api/info"));
        QVERIFY(request.hasHeader("Authorization"));
        // A GET has no body, so it must not announce a content type, unlike the POST that creates
        // a process.
        QVERIFY(!request.hasHeader("Content-Type"));
    }
    // Three calls lead to three requests. The reply to the first is not kept for the others,
    // although all of them read the same path.
    QCOMPARE(service.requestCount(), size_t(3));
}

// The key is software, program name and version joined without a separator, and the value is the
// status. Software "s" with program "p" and version "1" gives the key "sp1".
void GeneralTest::programsStatus_data()
{
    QTest::addColumn<QByteArray>("softwares");
    QTest::addColumn<StatusMap>("expected");

    QTest::newRow("two versions") << QByteArray(R"([{"software":"s","programs":[{"name":"p","versions":[
            {"version":"1","status":"a"},{"version":"2","status":"b"}]}]}])")
                                  << StatusMap{{"sp1", "a"}, {"sp2", "b"}};
    QTest::newRow("nested and ordered by key") << QByteArray(R"([
            {"software":"z","programs":[{"name":"q","versions":[{"version":"9","status":"late"}]}]},
            {"software":"A","programs":[{"name":"x","versions":[{"version":"1","status":"s1"}]},
                                        {"name":"y","versions":[{"version":"1","status":"s2","extra":1}]}]}])")
                                               << StatusMap{{"Ax1", "s1"}, {"Ay1", "s2"}, {"zq9", "late"}};
    // "ab" + "c" + "1" and "a" + "bc" + "1" give the same key "abc1". The map keeps one entry, and
    // the one read last replaces the other. programStatusList keeps both.
    QTest::newRow("equal concatenations, the later wins") << QByteArray(R"([
            {"software":"ab","programs":[{"name":"c","versions":[{"version":"1","status":"first"}]}]},
            {"software":"a","programs":[{"name":"bc","versions":[{"version":"1","status":"second"}]}]}])")
                                                          << StatusMap{{"abc1", "second"}};
    // A missing version adds nothing to the key, which leaves "sp", and a missing status becomes
    // an empty value. Neither drops the entry.
    QTest::newRow("no version, no status") << QByteArray(R"([{"software":"s","programs":[{"name":"p","versions":[
            {"status":"ok"},{"version":"2"}]}]}])")
                                           << StatusMap{{"sp", "ok"}, {"sp2", ""}};
    // Each element of versions makes an entry, whatever its type. The string "1" is not read as a
    // version, so the key is just "sp" and the status is empty.
    QTest::newRow("version element not an object")
        << QByteArray(R"([{"software":"s","programs":[{"name":"p","versions":["1",{"version":"2","status":"b"}]}]}])")
        << StatusMap{{"sp", ""}, {"sp2", "b"}};
    // At the two outer levels an element that is no object has nothing below it, so it adds no
    // entry. Only elements of versions do.
    QTest::newRow("program and software elements not objects")
        << QByteArray(R"(["s",{"software":"t","programs":[7,{"name":"p","versions":[{"version":"1","status":"a"}]}]}])")
        << StatusMap{{"tp1", "a"}};
    QTest::newRow("no programs, no versions") << QByteArray(R"([{"software":"s"},
            {"software":"t","programs":[{"name":"p"},{"name":"q","versions":{"version":"1"}}]}])")
                                              << StatusMap();
    // A name that is no string counts as empty, and so does the version 2. The key is then the
    // empty text, but the status still gets through.
    QTest::newRow("names of other types") << QByteArray(R"([{"software":1,"programs":[{"name":null,"versions":[
            {"version":2,"status":"a"}]}]}])")
                                          << StatusMap{{"", "a"}};
    QTest::newRow("softwares not an array") << QByteArray(R"({"software":"s"})") << StatusMap();
}

void GeneralTest::programsStatus()
{
    QFETCH(QByteArray, softwares);
    QFETCH(StatusMap, expected);
    // The row supplies only the softwares value, and the text around it completes the reply. A row
    // therefore cannot fail because of a mistake in the outer structure.
    const QByteArray body = R"({"hostInfo":{"serviceVersion":"1","softwares":)" + softwares + "}}";
    service.route("GET", "/api/info", Reply::json(body.toStdString()));
    GeneralClient client(service.address(QStringLiteral("api")), QString(), QString());

    QCOMPARE(client.getProgramsStatus(), expected);
    QCOMPARE(service.lastRequest().target, std::string("/api/info"));
}

// The same nested reply is read as a list with software, program, version and status in separate
// fields. That avoids both the joined keys and the sorting of the map.
void GeneralTest::programStatusListKeepsTheParts_data()
{
    using Srv::Cli::ProgramStatus;
    QTest::addColumn<QByteArray>("softwares");
    QTest::addColumn<QList<ProgramStatus>>("expected");

    QTest::newRow("the demo service") << QByteArray(R"([
            {"software":"Quilex","programs":[{"name":"solver.sh","versions":[{"version":"1.0-demo","status":"available"}]}]},
            {"software":"Vorn","programs":[{"name":"solver.sh","versions":[{"version":"1.0-demo","status":"available"}]}]}])")
                                      << QList<ProgramStatus>{{"Quilex", "solver.sh", "1.0-demo", "available"},
                                                              {"Vorn", "solver.sh", "1.0-demo", "available"}};
    // Software "z" stays before "A" and version "2" before "1", as in the reply. The map would
    // sort them by key.
    QTest::newRow("reply order, not key order") << QByteArray(R"([
            {"software":"z","programs":[{"name":"q","versions":[{"version":"9","status":"late"}]}]},
            {"software":"A","programs":[{"name":"x","versions":[{"version":"2","status":"s2"},{"version":"1","status":"s1"}]}]}])")
                                                << QList<ProgramStatus>{{"z", "q", "9", "late"},
                                                                        {"A", "x", "2", "s2"},
                                                                        {"A", "x", "1", "s1"}};
    QTest::newRow("equal concatenations stay apart") << QByteArray(R"([
            {"software":"ab","programs":[{"name":"c","versions":[{"version":"1","status":"first"}]}]},
            {"software":"a","programs":[{"name":"bc","versions":[{"version":"1","status":"second"}]}]}])")
                                                     << QList<ProgramStatus>{{"ab", "c", "1", "first"},
                                                                             {"a", "bc", "1", "second"}};
    // The rule for an element of the wrong type is the same as for the map: it still makes an
    // entry, with version and status empty.
    QTest::newRow("version element not an object")
        << QByteArray(R"([{"software":"s","programs":[{"name":"p","versions":["1",{"version":"2","status":"b"}]}]}])")
        << QList<ProgramStatus>{{"s", "p", "", ""}, {"s", "p", "2", "b"}};
    QTest::newRow("softwares not an array") << QByteArray(R"({"software":"s"})") << QList<ProgramStatus>();
}

void GeneralTest::programStatusListKeepsTheParts()
{
    QFETCH(QByteArray, softwares);
    QFETCH(QList<Srv::Cli::ProgramStatus>, expected);
    const QByteArray body = R"({"hostInfo":{"serviceVersion":"1","softwares":)" + softwares + "}}";
    service.route("GET", "/api/info", Reply::json(body.toStdString()));
    GeneralClient client(service.address(QStringLiteral("api")), QString(), QString());

    QCOMPARE(client.programStatusList(), expected);
    QCOMPARE(service.lastRequest().target, std::string("/api/info"));
}

// The two readings of the same information differ on failure. The list throws, so an empty list
// means that the service named no programs, while an empty map can also mean that the request
// failed.
void GeneralTest::programStatusListThrowsOnFailure()
{
    service.route("GET", "/api/info", Reply::withStatus(503, "busy"));
    GeneralClient client(service.address(QStringLiteral("api")), QString(), QString());
    try {
        // The result is not needed. Reaching the next line would mean that the failure went
        // unnoticed, which is why it fails the test.
        client.programStatusList();
        QFAIL("no ClientError thrown");
    } catch (const ClientError& error) {
        QCOMPARE(error.httpStatus(), 503);
    }
    // The map twin swallows the same failure.
    QVERIFY(client.getProgramsStatus().isEmpty());
}

// Each operation gets two rows, one for an HTTP error and one for a connection that is never made,
// because the two reach the client in different ways. The second value of a pair says whether
// ClientError is expected.
void GeneralTest::failedRequests_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<bool>("refused");
    QTest::addColumn<bool>("throws");

    // Which operations let the error through and which turn it into an empty answer.
    const QList<QPair<QString, bool>> operations = {
        {"serviceIsUp", false},        {"getServiceVersion", true}, {"getOperatingSystem", false},
        {"getProgramsStatus", false},  {"getProcessIdList", true},  {"createProcess", true},
        {"getProcessInfo", true},      {"removeProcess", true},
    };
    for (const auto& op : operations) {
        QTest::addRow("%s, 404", qPrintable(op.first)) << op.first << false << op.second;
        QTest::addRow("%s, refused", qPrintable(op.first)) << op.first << true << op.second;
    }
}

void GeneralTest::failedRequests()
{
    QFETCH(QString, operation);
    QFETCH(bool, refused);
    QFETCH(bool, throws);

    // The 404 carries a body that would read as a full answer if it were read.
    const std::string body =
        R"({"id":"p1","processNames":[{"id":"a"}],"type":"Quilex",)"
        R"("hostInfo":{"serviceVersion":"9","operatingSystem":"os","softwares":[{"software":"s","programs":[)"
        R"({"name":"p","versions":[{"version":"1","status":"a"}]}]}]}})";
    // A default reply is used because the operations request different paths. An operation that
    // read the body in spite of the status would return real values and fail its check below.
    service.setDefaultReply(Reply::json(body, 404));
    Srv::Cli::BaseAddress address = service.address();
    // Pointing the address at a port without a listener makes the connection itself fail, so in
    // these rows no HTTP status exists.
    if (refused)
        address.port = SrvTest::closedPort();
    GeneralClient client(address, QString(), QString());

    // QVERIFY and QFAIL return from the lambda only, but they still mark the test as failed. The
    // comparison of the thrown error below runs in either case.
    const auto error = errorOf([&] {
        if (operation == QLatin1String("serviceIsUp")) {
            QVERIFY(!client.serviceIsUp());
        } else if (operation == QLatin1String("getServiceVersion")) {
            client.getServiceVersion();
        } else if (operation == QLatin1String("getOperatingSystem")) {
            const QString os = client.getOperatingSystem();
            // The check asks for a null string and not merely an empty one, so a failed request
            // can be told from the empty text of a value that was sent.
            QVERIFY(os.isNull());
        } else if (operation == QLatin1String("getProgramsStatus")) {
            QVERIFY(client.getProgramsStatus().isEmpty());
        } else if (operation == QLatin1String("getProcessIdList")) {
            client.getProcessIdList();
        } else if (operation == QLatin1String("createProcess")) {
            client.createProcess(QStringLiteral("job1"), vornDefaults());
        } else if (operation == QLatin1String("getProcessInfo")) {
            client.getProcessInfo(QStringLiteral("p1"));
        } else if (operation == QLatin1String("removeProcess")) {
            client.removeProcess(QStringLiteral("p1"));
        } else {
            // A name in the table that has no branch here fails the test. Without this it would
            // pass unnoticed for an operation that is expected not to throw.
            QFAIL("unknown operation");
        }
    });
    QCOMPARE(bool(error), throws);
    if (!error)
        return;
    // Without an HTTP reply the message is empty, and only Qt's error code tells what happened.
    // With a reply the message is the status as text, and the description is the complete body,
    // even though that body is not used as an answer.
    if (refused) {
        QCOMPARE(int(error->error()), int(QNetworkReply::ConnectionRefusedError));
        QCOMPARE(error->message(), QString());
    } else {
        QCOMPARE(int(error->error()), int(QNetworkReply::ContentNotFoundError));
        QCOMPARE(error->message(), QStringLiteral("404"));
        QCOMPARE(error->description(), QString::fromStdString(body));
    }
}

void GeneralTest::readersTakeAnyBytes()
{
    // Valid replies, then cut, padded and randomly damaged copies of them: the readers
    // must give some value for each, never crash.
    const QList<QByteArray> seeds = {
        R"({"hostInfo":{"serviceVersion":"1","operatingSystem":"os","softwares":[{"software":"s","programs":[{"name":"p","versions":[{"version":"1","status":"a"}]}]}]}})",
        R"({"processNames":[{"id":"a"},"b",{"id":3}],"id":"p","type":"Quilex","params":"x"})",
        QByteArray(2000, '[') + QByteArray(2000, ']'),
        QByteArray("{\"hostInfo\":{\"serviceVersion\":\"\0\xff\xfe\",\"id\":\"\xc3\"}}", 40),
        "null", "\"text\"", "{", "}", "", QByteArray(1, '\0'),
    };
    // The fixed seed gives the same sequence in every run, so a crash found with damaged data can
    // be reproduced.
    QRandomGenerator random(20240611);
    // All seven readers get the same bytes, no matter which reply they were derived from. Each
    // thus also meets documents that are valid but meant for another reader.
    auto readAll = [](const QByteArray& bytes) {
        Srv::Cli::Detail::readServiceVersion(bytes);
        Srv::Cli::Detail::readOperatingSystem(bytes);
        Srv::Cli::Detail::readProgramsStatus(bytes);
        Srv::Cli::Detail::readProcessConfiguration(bytes);
        Srv::Cli::Detail::readProcessIdList(bytes);
        Srv::Cli::Detail::readProcessList(bytes);
        Srv::Cli::Detail::readCreatedProcessId(bytes);
    };
    for (const QByteArray& seed : seeds) {
        readAll(seed);
        // The cuts start at length 0 and grow in steps of 7 bytes, so they fall inside keys, texts
        // and brackets alike.
        for (int cut = 0; cut < seed.size(); cut += 7)
            readAll(seed.left(cut));
        // Empty seeds are left out, because there is no position to damage and the random index
        // below needs an upper bound above zero.
        for (int round = 0; round < 200 && !seed.isEmpty(); ++round) {
            QByteArray damaged = seed;
            // bounded(4) gives 0 to 3, so between one and four bytes are written. The same
            // position may be drawn twice.
            const int changes = 1 + int(random.bounded(4));
            for (int i = 0; i < changes; ++i)
                damaged[int(random.bounded(uint(damaged.size())))] = char(random.bounded(256));
            readAll(damaged);
        }
    }
    // The index refers to the order of the seeds above, so a seed inserted before the second one
    // would break this check. The reply has no base program and no version, and both read as
    // empty.
    QCOMPARE(Srv::Cli::Detail::readProcessConfiguration(seeds.at(1)),
             RemoteProcessConfiguration(RemoteProcessConfiguration::Quilex, "", "", "x"));
    // readProcessList returns the name along with the id, and each of the two is read
    // independently of the other.
    const QList<Srv::Cli::Detail::ProcessEntry> listed =
        Srv::Cli::Detail::readProcessList(R"({"processNames":[{"id":"a","name":"n"},"b",{"id":3,"name":"m"}]})");
    QCOMPARE(listed.size(), 3);
    // Joining the two fields with a slash checks both at once. The string element gives only "/",
    // and the element with the numeric id gives "/m", so it loses its id but keeps its name.
    QCOMPARE(listed.at(0).id + '/' + listed.at(0).name, QStringLiteral("a/n"));
    QCOMPARE(listed.at(1).id + '/' + listed.at(1).name, QStringLiteral("/"));
    QCOMPARE(listed.at(2).id + '/' + listed.at(2).name, QStringLiteral("/m"));
}

void GeneralTest::constructorsAndAssignment()
{
    service.route("GET", "/info", Reply::json("{}"));

    GeneralClient byDefault;
    QCOMPARE(byDefault.timeout(), 0);

    // The QByteArray argument selects the overload for a stored digest, and the header checked
    // below contains it unhashed.
    GeneralClient withDigest(service.address(), QStringLiteral("u"), QByteArray("stored-digest"));
    QCOMPARE(withDigest.timeout(), 30000);
    QVERIFY(withDigest.serviceIsUp());
    QCOMPARE(service.lastRequest().qHeader("Authorization"),
             "Basic " + QByteArray("u:stored-digest").toBase64());

    GeneralClient withPassword(service.address(), QStringLiteral("u"), QStringLiteral("pw"));
    QVERIFY(withPassword.serviceIsUp());
    const QByteArray digest = QCryptographicHash::hash("pw", QCryptographicHash::Md5).toHex();
    QCOMPARE(service.lastRequest().qHeader("Authorization"), "Basic " + QByteArray("u:" + digest).toBase64());

    // The value 5 would show up below if assignment copied the timeout. The target had 0 before
    // and must end at 30000, which comes from neither client.
    withPassword.setTimeout(5);
    byDefault = withPassword;
    QCOMPARE(byDefault.timeout(), 30000);
    // The default-constructed client had neither this address nor credentials, so a request that
    // arrives with the right header shows that both were assigned.
    QVERIFY(byDefault.serviceIsUp());
    QCOMPARE(service.lastRequest().qHeader("Authorization"), "Basic " + QByteArray("u:" + digest).toBase64());
}

// The values name the entry points that accept a password. The type stands at file scope so that
// the macro below can register it for use in the test table.
enum class LiteralUse { General, ProcessControl, FileTransfer, SetAuth };
Q_DECLARE_METATYPE(LiteralUse)

void GeneralTest::literalPasswords_data()
{
    QTest::addColumn<LiteralUse>("use");
    QTest::addColumn<bool>("nonAscii");
    QTest::newRow("GeneralClient(address, \"alice\", \"secret\")") << LiteralUse::General << false;
    QTest::newRow("ProcessControlClient") << LiteralUse::ProcessControl << false;
    QTest::newRow("FileTransferClient") << LiteralUse::FileTransfer << false;
    QTest::newRow("setAuth(\"alice\", \"secret\")") << LiteralUse::SetAuth << false;
    // The expected digest is taken over the UTF-8 bytes of the literal, so these two rows would
    // fail if the password went through the local encoding.
    QTest::newRow("non-ASCII: the digest of its UTF-8 bytes") << LiteralUse::General << true;
    QTest::newRow("non-ASCII, setAuth") << LiteralUse::SetAuth << true;
}

// A string literal as the password compiles and means the plain-text password, digested
// from its UTF-8 bytes whatever the locale.
void GeneralTest::literalPasswords()
{
    QFETCH(LiteralUse, use);
    QFETCH(bool, nonAscii);
    // The clients used below request different paths and expect different replies. An empty object
    // is enough for all of them, since only the Authorization header is examined.
    service.setDefaultReply(Reply::json("{}"));
    const Srv::Cli::BaseAddress address = service.address();
    // The literals have to stand in the calls themselves. Putting the password into a QString or
    // QByteArray first would choose the overload by that type, and the test would no longer show
    // what a literal does.
    switch (use) {
    case LiteralUse::General:
        if (nonAscii)
            QVERIFY(GeneralClient(address, "alice", "p\xc3\xa4sswort").serviceIsUp());
        else
            QVERIFY(GeneralClient(address, "alice", "secret").serviceIsUp());
        break;
    case LiteralUse::ProcessControl:
        // The call serves only to make the client send a request, and its result is dropped. The
        // file list in the next case is fetched for the same reason.
        Srv::Cli::ProcessControlClient(address, "p1", "run", "alice", "secret").getJobStatus(false);
        break;
    case LiteralUse::FileTransfer:
        Srv::Cli::FileTransferClient(address, "p1", "run", "/tmp/", "alice", "secret").getRemoteFileList();
        break;
    case LiteralUse::SetAuth: {
        Srv::Cli::ClientV2 client(address, QString());
        // The two literals have different lengths, so the conditional expression turns them into a
        // const char pointer. This covers that argument type as well as the literal arrays of the
        // other cases.
        client.setAuth("alice", nonAscii ? "p\xc3\xa4sswort" : "secret");
        client.getOperatingSystem();
        break;
    }
    }
    // The expected value is built from raw bytes without passing through QString, so it does not
    // depend on the locale or on the conversion under test.
    const QByteArray password = nonAscii ? QByteArray("p\xc3\xa4sswort") : QByteArray("secret");
    const QByteArray digest = QCryptographicHash::hash(password, QCryptographicHash::Md5).toHex();
    QCOMPARE(service.lastRequest().qHeader("Authorization"), "Basic " + QByteArray("alice:" + digest).toBase64());
}

QTEST_GUILESS_MAIN(GeneralTest)
#include "tst_general.moc"

// The reference service on the wire: both layouts through a whole computation, file
// transfer as the library sends it, and everything the service must refuse.

#include "SrvdInstance.h"

#include <httplib.h>

#include <QtCore/QCryptographicHash>
#include <QtCore/QEventLoop>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QUrl>
#include <QtNetwork/QHttpMultiPart>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>
#include <QtNetwork/QTcpSocket>
#include <QtTest/QtTest>

#include <signal.h>

#include <memory>

namespace {

enum class Layout { Processes, Single };

const char* const kBoundary = "boundary_.oOo._MzQ1Njc4OQ==NzY1NDM=";

// The solver the tests configure for "Vorn": "sleep" runs until signalled (SIGTERM ends
// it with exit status 7 once the file "trapped" exists), "fail N" exits with N, "args ..." records its arguments and
// working directory.
const char* const kTestSolver = R"(#!/bin/sh
case "$1" in
  sleep) trap 'exit 7' TERM; : > trapped; sleep 30 & wait; exit 0 ;;
  fail) exit "$2" ;;
  args) shift; printf '%s\n' "$@" > args.txt; pwd -P > cwd.txt ;;
esac
)";

struct Answer
{
    int status = 0;
    QByteArray body;
    QMap<QByteArray, QByteArray> headers;

    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
};

QByteArray md5Hex(const QByteArray& text)
{
    return QCryptographicHash::hash(text, QCryptographicHash::Md5).toHex();
}

QByteArray basicAuth(const QByteArray& user, const QByteArray& digest)
{
    return "Basic " + (user + ":" + digest).toBase64();
}

// Percent-encodes a path text as the clients do: everything but RFC 3986's unreserved
// characters and "/".
QString encodePath(const QByteArray& text)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(QString::fromUtf8(text), "/"));
}

bool needsBase64(const QString& name)
{
    for (QChar c : QStringLiteral("%&#=+")) {
        if (name.contains(c))
            return true;
    }
    return false;
}

QByteArray rawMultipart(const std::string& partName, const QByteArray& data)
{
    return QByteArray("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + partName.c_str()
        + "\"\r\n\r\n" + data + "\r\n--" + kBoundary + "--\r\n";
}

std::string multipartType()
{
    return std::string("multipart/form-data; boundary=\"") + kBoundary + "\"";
}

} // namespace

// One process as a test sees it: where its job and files live on the wire and on disk.
struct Target
{
    Layout layout = Layout::Processes;
    QString id;
    QString prefix; ///< "processes/<id>-<name>/" or empty
    QString area;   ///< the file area on disk
};

class TstSrvd : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void serviceInfo_data();
    void serviceInfo();
    void processLifecycle();
    void processNameIsSplitAtFirstDash();
    void creationBodyRefused_data();
    void creationBodyRefused();
    void singleProcessSetUp();

    void wholeComputation_data();
    void wholeComputation();
    void jobFailureIsReported_data();
    void jobFailureIsReported();
    void jobStop_data();
    void jobStop();
    void jobParamsAreArgumentsWithoutShell();
    void stoppingTheServiceKillsJobs();

    void uploadAsTheLibrarySends_data();
    void uploadAsTheLibrarySends();
    void download_data();
    void download();
    void listing();
    void deleteAndClear_data();
    void deleteAndClear();

    void refusedNames_data();
    void refusedNames();
    void credentials_data();
    void credentials();
    void refusedRequestsTouchNothing();
    void oversizedRequests_data();
    void oversizedRequests();
    void slowClientDoesNotBlockOthers();

private:
    QUrl url(Layout layout, const QString& path, const QString& query = QString()) const;
    QUrl fileUrl(const Target& target, const QString& name, const QString& extraQuery = QString()) const;
    QUrl jobUrl(const Target& target, const QString& query = QString()) const;
    Answer finish(QNetworkReply* reply);
    Answer get(const QUrl& url) { return finish(manager.get(QNetworkRequest(url))); }
    Answer del(const QUrl& url) { return finish(manager.deleteResource(QNetworkRequest(url))); }
    Answer postJson(const QUrl& url, const QByteArray& body);
    Answer uploadFile(const Target& target, const QString& name, const QString& localFile);
    Target create(Layout layout, const QString& type, const QString& params, const QString& name = "job1");
    QJsonObject waitForJobEnd(const Target& target);
    static void writeFile(const QString& path, const QByteArray& content);
    static QByteArray readFile(const QString& path);
    std::unique_ptr<httplib::Client> rawClient(quint16 port) const;

    QTemporaryDir scratch;
    std::unique_ptr<SrvdInstance> open;    ///< no authentication
    std::unique_ptr<SrvdInstance> guarded; ///< users and a small body limit
    QNetworkAccessManager manager;
};

void TstSrvd::initTestCase()
{
    QVERIFY(scratch.isValid());
    const QString solver = scratch.filePath("test-solver.sh");
    writeFile(solver, kTestSolver);
    QFile::setPermissions(solver, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QJsonObject solvers{{"Vorn", QJsonArray{solver}},
                              {"Quilex", QJsonArray{QStringLiteral(SRVD_DEMO_DIR "/solver.sh"), "--quilex"}}};
    open = std::make_unique<SrvdInstance>(QJsonObject{
        {"basePath", ""}, {"singleBasePath", "single/"}, {"serviceVersion", "7.1-test"}, {"solvers", solvers}});
    QVERIFY(open->started());
    guarded = std::make_unique<SrvdInstance>(
        QJsonObject{{"basePath", "api"},
                    {"singleBasePath", "api/single"},
                    {"maxBodyBytes", 4096},
                    {"solvers", solvers},
                    {"users", QJsonObject{{"alice", QString::fromLatin1(md5Hex("wonderland"))},
                                          {"bob", QString::fromLatin1(md5Hex("builder").toUpper())}}}});
    QVERIFY(guarded->started());
    manager.setTransferTimeout(15000);
}

void TstSrvd::cleanupTestCase()
{
    manager.clearConnectionCache(); // idle keep-alive connections would delay the stop
    if (open)
        QCOMPARE(open->stop(), 0);
    if (guarded)
        QCOMPARE(guarded->stop(), 0);
}

// ---- helpers ------------------------------------------------------------------------

QUrl TstSrvd::url(Layout layout, const QString& path, const QString& query) const
{
    // Composed as the library composes: "/" + base path + prefix "/" + path, so the empty
    // base path and the base path with a trailing slash both leave a "//" in it.
    const QString base = layout == Layout::Processes ? QString() : QStringLiteral("single/");
    QUrl result(QStringLiteral("http://127.0.0.1:%1/%2/%3").arg(open->port()).arg(base, path), QUrl::TolerantMode);
    if (!query.isEmpty())
        result.setQuery(query);
    return result;
}

QUrl TstSrvd::fileUrl(const Target& target, const QString& name, const QString& extraQuery) const
{
    const bool encode = needsBase64(name);
    const QByteArray text = encode ? name.toUtf8().toBase64() : name.toUtf8();
    QString path = target.layout == Layout::Processes ? target.prefix + "files/" + encodePath(text)
                                                      : "files" + (text.isEmpty() ? QString() : "/" + encodePath(text));
    QStringList query;
    if (encode)
        query << "base64=true";
    if (!extraQuery.isEmpty())
        query << extraQuery;
    return url(target.layout, path, query.join('&'));
}

QUrl TstSrvd::jobUrl(const Target& target, const QString& query) const
{
    return url(target.layout, target.layout == Layout::Processes ? target.prefix + "job/" : QString(), query);
}

Answer TstSrvd::finish(QNetworkReply* reply)
{
    if (!reply->isFinished()) {
        QEventLoop loop;
        connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
    }
    Answer answer;
    answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    answer.body = reply->readAll();
    for (const auto& pair : reply->rawHeaderPairs())
        answer.headers.insert(pair.first.toLower(), pair.second);
    reply->deleteLater();
    return answer;
}

Answer TstSrvd::postJson(const QUrl& url, const QByteArray& body)
{
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    return finish(manager.post(request, body));
}

Answer TstSrvd::uploadFile(const Target& target, const QString& name, const QString& localFile)
{
    // The library's upload: one form-data part named after the base name (", CR, LF
    // escaped), put to the URL of the directory part, or of the name itself at the top.
    const QString baseName = QFileInfo(name).fileName();
    const int slash = name.lastIndexOf('/');
    const QString remotePath = slash >= 0 ? name.left(slash + 1) : name;
    QString partName = baseName;
    partName.replace('"', "%22").replace('\r', "%0D").replace('\n', "%0A");

    auto* multipart = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    QHttpPart part;
    part.setHeader(QNetworkRequest::ContentDispositionHeader, QString("form-data; name=\"" + partName + "\"").toUtf8());
    auto* file = new QFile(localFile, multipart);
    file->open(QIODevice::ReadOnly);
    part.setBodyDevice(file);
    multipart->append(part);
    Answer answer = finish(manager.put(QNetworkRequest(fileUrl(target, remotePath)), multipart));
    delete multipart;
    return answer;
}

Target TstSrvd::create(Layout layout, const QString& type, const QString& params, const QString& name)
{
    const QJsonObject body{{"name", name}, {"type", type}, {"params", params}, {"baseProgram", "base"}, {"version", "2"}};
    Target target;
    target.layout = layout;
    if (layout == Layout::Single) {
        const Answer answer = postJson(url(layout, "param"), QJsonDocument(body).toJson());
        if (answer.status != 200)
            qWarning() << "POST param:" << answer.status << answer.body;
        target.area = open->dataDir() + "/single";
        return target;
    }
    const Answer answer = postJson(url(layout, "processes"), QJsonDocument(body).toJson());
    if (answer.status != 200)
        qWarning() << "POST processes:" << answer.status << answer.body;
    target.id = answer.json().value("id").toString();
    target.prefix = "processes/" + QString::fromLatin1(QUrl::toPercentEncoding(target.id)) + "-"
        + QString::fromLatin1(QUrl::toPercentEncoding(name)) + "/";
    target.area = open->dataDir() + "/processes/" + target.id;
    return target;
}

QJsonObject TstSrvd::waitForJobEnd(const Target& target)
{
    QDeadlineTimer deadline(15000);
    QJsonObject status;
    do {
        status = get(jobUrl(target)).json();
        if (status.value("runningStatus").toString() == "NotRunning")
            return status;
        QThread::msleep(20);
    } while (!deadline.hasExpired());
    return status;
}

void TstSrvd::writeFile(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(path));
    file.write(content);
}

QByteArray TstSrvd::readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

std::unique_ptr<httplib::Client> TstSrvd::rawClient(quint16 port) const
{
    auto client = std::make_unique<httplib::Client>("127.0.0.1", port);
    client->set_url_encode(false); // the targets go out exactly as written
    client->set_tcp_nodelay(true);
    client->set_connection_timeout(5);
    client->set_read_timeout(15);
    return client;
}

// ---- service information and processes ---------------------------------------------------

void TstSrvd::serviceInfo_data()
{
    QTest::addColumn<QString>("target");
    QTest::newRow("empty base path, two slashes") << "//info";
    QTest::newRow("empty base path, one slash") << "/info";
    QTest::newRow("many slashes") << "///info/";
    QTest::newRow("single layout, base with trailing slash") << "/single//info";
    QTest::newRow("single layout, plain") << "/single/info";
}

void TstSrvd::serviceInfo()
{
    QFETCH(QString, target);
    auto client = rawClient(open->port());
    const auto result = client->Get(target.toStdString().c_str());
    QVERIFY(result);
    QCOMPARE(result->status, 200);
    const QJsonObject host =
        QJsonDocument::fromJson(QByteArray::fromStdString(result->body)).object().value("hostInfo").toObject();
    QCOMPARE(host.value("serviceVersion").toString(), QString("7.1-test"));
    QVERIFY(!host.value("operatingSystem").toString().isEmpty());
    QStringList softwares;
    for (const auto& software : host.value("softwares").toArray()) {
        const QJsonObject version =
            software.toObject().value("programs").toArray().at(0)["versions"].toArray().at(0).toObject();
        softwares << software.toObject().value("software").toString() + ":" + version["status"].toString();
    }
    QCOMPARE(softwares, QStringList({"Quilex:available", "Vorn:available"}));

    const auto probe = client->Get(target.replace("info", "longrunning").toStdString().c_str());
    QVERIFY(probe);
    QCOMPARE(probe->status, 200);
}

void TstSrvd::processLifecycle()
{
    const Target target = create(Layout::Processes, "Quilex", "-x 1", "my job");
    QVERIFY(!target.id.isEmpty());
    QVERIFY2(!target.id.contains('-'), qPrintable(target.id));
    QVERIFY(QFileInfo(target.area).isDir());

    const QJsonArray names = get(url(Layout::Processes, "processes")).json().value("processNames").toArray();
    QVERIFY(names.contains(QJsonObject{{"id", target.id}, {"name", "my job"}}));

    const Answer info = get(url(Layout::Processes, "processes/" + target.id));
    QCOMPARE(info.status, 200);
    QCOMPARE(info.json(), (QJsonObject{{"id", target.id}, {"name", "my job"}, {"type", "Quilex"}, {"params", "-x 1"},
                                       {"baseProgram", "base"}, {"version", "2"}}));

    QCOMPARE(get(jobUrl(target)).status, 200);
    QCOMPARE(get(url(Layout::Processes, "processes/" + target.id + "-other/job/")).status, 404);
    QCOMPARE(get(url(Layout::Processes, "processes/0000-my%20job/files/")).status, 404);

    QCOMPARE(del(url(Layout::Processes, "processes/" + target.id)).status, 200);
    QVERIFY(!QFileInfo::exists(target.area));
    QCOMPARE(get(url(Layout::Processes, "processes/" + target.id)).status, 404);
    QCOMPARE(del(url(Layout::Processes, "processes/" + target.id)).status, 404);
    QCOMPARE(get(fileUrl(target, "")).status, 404);
    const QJsonArray after = get(url(Layout::Processes, "processes")).json().value("processNames").toArray();
    QVERIFY(!after.contains(QJsonObject{{"id", target.id}, {"name", "my job"}}));
}

void TstSrvd::processNameIsSplitAtFirstDash()
{
    // "-" is unreserved and travels unescaped; the id holds none, so the first "-" of
    // the raw segment is the separator whatever the name holds.
    const QString name = QString::fromUtf8("a-b c/d?%-\xc3\xbc");
    const Target target = create(Layout::Processes, "Vorn", "", name);
    QCOMPARE(get(jobUrl(target)).status, 200);
    writeFile(target.area + "/x.txt", "x");
    QCOMPARE(get(fileUrl(target, "x.txt")).body, QByteArray("x"));
    QCOMPARE(del(url(Layout::Processes, "processes/" + target.id)).status, 200);
}

void TstSrvd::creationBodyRefused_data()
{
    QTest::addColumn<int>("layout");
    QTest::addColumn<QByteArray>("body");
    for (const Layout layout : {Layout::Processes, Layout::Single}) {
        const char* tag = layout == Layout::Processes ? "processes: " : "param: ";
        QTest::addRow("%snot JSON", tag) << int(layout) << QByteArray("{name: x");
        QTest::addRow("%sarray", tag) << int(layout) << QByteArray("[]");
        QTest::addRow("%sunknown type", tag) << int(layout) << QByteArray(R"({"name":"a","type":"Other"})");
        QTest::addRow("%stype not a string", tag) << int(layout) << QByteArray(R"({"name":"a","type":1})");
        QTest::addRow("%sname not a string", tag) << int(layout) << QByteArray(R"({"name":[],"type":"Vorn"})");
    }
}

void TstSrvd::creationBodyRefused()
{
    QFETCH(int, layout);
    QFETCH(QByteArray, body);
    const Layout where = Layout(layout);
    const int before = get(url(Layout::Processes, "processes")).json().value("processNames").toArray().size();
    const Answer answer = postJson(url(where, where == Layout::Processes ? "processes" : "param"), body);
    QCOMPARE(answer.status, 400);
    QVERIFY(!answer.body.isEmpty());
    QCOMPARE(get(url(Layout::Processes, "processes")).json().value("processNames").toArray().size(), before);
}

void TstSrvd::singleProcessSetUp()
{
    del(url(Layout::Single, "param"));
    QCOMPARE(get(url(Layout::Single, "param")).status, 404);
    QCOMPARE(get(url(Layout::Single, "files")).status, 404);
    QCOMPARE(postJson(url(Layout::Single, ""), QByteArray()).status, 404);

    Target target = create(Layout::Single, "Vorn", "sleep", "one");
    const Answer info = get(url(Layout::Single, "param"));
    QCOMPARE(info.status, 200);
    QCOMPARE(info.json().value("name").toString(), QString("one"));
    QCOMPARE(info.json().value("params").toString(), QString("sleep"));
    writeFile(target.area + "/old.txt", "old");

    QCOMPARE(postJson(jobUrl(target), QByteArray()).status, 200);
    const QJsonObject again{{"name", "two"}, {"type", "Quilex"}, {"params", ""}, {"baseProgram", ""}, {"version", ""}};
    QCOMPARE(postJson(url(Layout::Single, "param"), QJsonDocument(again).toJson()).status, 409);
    QCOMPARE(del(jobUrl(target, "force=true")).status, 200);
    waitForJobEnd(target);

    // Replacing the process gives it a fresh file area.
    QCOMPARE(postJson(url(Layout::Single, "param"), QJsonDocument(again).toJson()).status, 200);
    QCOMPARE(get(url(Layout::Single, "param")).json().value("type").toString(), QString("Quilex"));
    QVERIFY(!QFileInfo::exists(target.area + "/old.txt"));
    QCOMPARE(del(url(Layout::Single, "param")).status, 200);
    QCOMPARE(get(url(Layout::Single, "param")).status, 404);
    QCOMPARE(del(url(Layout::Single, "param")).status, 404);
}

// ---- jobs -----------------------------------------------------------------------------------

void TstSrvd::wholeComputation_data()
{
    QTest::addColumn<int>("layout");
    QTest::newRow("processes") << int(Layout::Processes);
    QTest::newRow("single") << int(Layout::Single);
}

void TstSrvd::wholeComputation()
{
    QFETCH(int, layout);
    const Target target = create(Layout(layout), "Quilex", "--mesh fine");
    writeFile(scratch.filePath("in/input.txt"), "alpha\nbeta\n");
    QCOMPARE(uploadFile(target, "input.txt", scratch.filePath("in/input.txt")).status, 200);

    const QJsonObject idle = get(jobUrl(target)).json();
    QCOMPARE(idle.value("runningStatus").toString(), QString("NotRunning"));
    QCOMPARE(idle.value("errorStatus").toString(), QString("NoError"));

    QCOMPARE(postJson(jobUrl(target), QByteArray()).status, 200);
    const QJsonObject status = waitForJobEnd(target);
    QCOMPARE(status.value("runningStatus").toString(), QString("NotRunning"));
    QCOMPARE(status.value("errorStatus").toString(), QString("NoError"));
    QCOMPARE(status.value("ProcState").toObject().value("exitCode").toInt(), 0);
    QVERIFY(status.value("ProcState").toObject().value("endTime").toDouble()
            >= status.value("ProcState").toObject().value("startTime").toDouble());

    QStringList names;
    for (const auto& entry : get(fileUrl(target, "")).json().value("files").toArray())
        names << entry.toObject().value("fileName").toString();
    QCOMPARE(names, QStringList({"input.txt", "results/out.txt", "stderr.txt", "stdout.txt"}));
    const Answer result = get(fileUrl(target, "results/out.txt"));
    QCOMPARE(result.status, 200);
    QCOMPARE(result.body, QByteArray("solver: 2 lines, parameters: --quilex --mesh fine\nALPHA\nBETA\n"));

    if (Layout(layout) == Layout::Processes)
        QCOMPARE(del(url(Layout::Processes, "processes/" + target.id)).status, 200);
    else
        QCOMPARE(del(url(Layout::Single, "param")).status, 200);
}

void TstSrvd::jobFailureIsReported_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("params");
    QTest::addColumn<QString>("errorStatus");
    QTest::newRow("missing input") << "Quilex" << "" << "exit status 3";
    QTest::newRow("solver exits 5") << "Vorn" << "fail 5" << "exit status 5";
}

void TstSrvd::jobFailureIsReported()
{
    QFETCH(QString, type);
    QFETCH(QString, params);
    QFETCH(QString, errorStatus);
    const Target target = create(Layout::Processes, type, params);
    QCOMPARE(postJson(jobUrl(target), QByteArray()).status, 200);
    const QJsonObject status = waitForJobEnd(target);
    QCOMPARE(status.value("runningStatus").toString(), QString("NotRunning"));
    QCOMPARE(status.value("errorStatus").toString(), errorStatus);
}

void TstSrvd::jobStop_data()
{
    QTest::addColumn<int>("layout");
    QTest::addColumn<bool>("force");
    QTest::addColumn<QString>("errorStatus");
    QTest::newRow("processes, SIGTERM") << int(Layout::Processes) << false << "exit status 7";
    QTest::newRow("processes, SIGKILL") << int(Layout::Processes) << true << "killed by signal 9";
    QTest::newRow("single, SIGTERM") << int(Layout::Single) << false << "exit status 7";
    QTest::newRow("single, SIGKILL") << int(Layout::Single) << true << "killed by signal 9";
}

void TstSrvd::jobStop()
{
    QFETCH(int, layout);
    QFETCH(bool, force);
    QFETCH(QString, errorStatus);
    const Target target = create(Layout(layout), "Vorn", "sleep");
    QCOMPARE(postJson(jobUrl(target), QByteArray()).status, 200);
    QCOMPARE(get(jobUrl(target, "useTempAnaState=yes")).json().value("runningStatus").toString(), QString("Running"));
    QCOMPARE(postJson(jobUrl(target), QByteArray()).status, 409);
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(target.area + "/trapped"), 10000);

    QCOMPARE(del(jobUrl(target, force ? "force=true" : QString())).status, 200);
    const QJsonObject status = waitForJobEnd(target);
    QCOMPARE(status.value("runningStatus").toString(), QString("NotRunning"));
    QCOMPARE(status.value("errorStatus").toString(), errorStatus);
    QCOMPARE(del(jobUrl(target)).status, 200); // stopping a stopped job changes nothing
    QCOMPARE(postJson(jobUrl(target), QByteArray()).status, 200); // and it can run again
    QCOMPARE(del(jobUrl(target, "force=true")).status, 200);
    waitForJobEnd(target);
}

void TstSrvd::jobParamsAreArgumentsWithoutShell()
{
    const Target target = create(Layout::Processes, "Vorn", "args  a 'b c' $HOME;x `id` >y");
    QCOMPARE(postJson(jobUrl(target), QByteArray()).status, 200);
    QCOMPARE(waitForJobEnd(target).value("errorStatus").toString(), QString("NoError"));
    QCOMPARE(readFile(target.area + "/args.txt"), QByteArray("a\n'b\nc'\n$HOME;x\n`id`\n>y\n"));
    QCOMPARE(QString::fromUtf8(readFile(target.area + "/cwd.txt")).trimmed(), QFileInfo(target.area).canonicalFilePath());
    QVERIFY(!QFileInfo::exists(target.area + "/y"));
}

void TstSrvd::stoppingTheServiceKillsJobs()
{
    SrvdInstance own(QJsonObject{{"solvers", QJsonObject{{"Vorn", QJsonArray{scratch.filePath("test-solver.sh")}}}}});
    QVERIFY(own.started());
    auto client = rawClient(own.port());
    const auto created = client->Post("/processes", R"({"name":"n","type":"Vorn","params":"sleep"})", "application/json");
    QVERIFY(created);
    const std::string id = QJsonDocument::fromJson(QByteArray::fromStdString(created->body))
                               .object()
                               .value("id")
                               .toString()
                               .toStdString();
    QVERIFY(!id.empty());
    const auto started = client->Post(("/processes/" + id + "-n/job/").c_str(), "", "application/json");
    QVERIFY(started);
    QCOMPARE(started->status, 200);
    const qint64 pid = QJsonDocument::fromJson(QByteArray::fromStdString(started->body))
                           .object()
                           .value("ProcState")
                           .toObject()
                           .value("pid")
                           .toDouble();
    QVERIFY(pid > 0);
    QCOMPARE(::kill(static_cast<pid_t>(pid), 0), 0);
    QCOMPARE(own.stop(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(::kill(static_cast<pid_t>(pid), 0) != 0, 5000);
}

// ---- files ----------------------------------------------------------------------------------

void TstSrvd::uploadAsTheLibrarySends_data()
{
    QTest::addColumn<int>("layout");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("preexisting");
    QTest::newRow("top level: the URL names the file") << int(Layout::Processes) << "out.txt" << false;
    QTest::newRow("subdirectories are created") << int(Layout::Processes) << "results/run1/out.txt" << false;
    QTest::newRow("base64 file name") << int(Layout::Processes) << "a+b.txt" << false;
    QTest::newRow("base64 directory, plain part name") << int(Layout::Processes) << "x=1/y&z.txt" << false;
    QTest::newRow("space, question mark, non-ASCII")
        << int(Layout::Processes) << QString::fromUtf8("sp ace?/\xc3\xbc nicode.txt") << false;
    QTest::newRow("escaped quote in the part name") << int(Layout::Processes) << "sub/q\"uo\"te.txt" << false;
    QTest::newRow("replaces an existing file") << int(Layout::Processes) << "keep/out.txt" << true;
    QTest::newRow("single: top level") << int(Layout::Single) << "out.txt" << false;
    QTest::newRow("single: subdirectory") << int(Layout::Single) << "results/out.txt" << true;
    QTest::newRow("single: base64 name") << int(Layout::Single) << "100%.txt" << false;
}

void TstSrvd::uploadAsTheLibrarySends()
{
    QFETCH(int, layout);
    QFETCH(QString, name);
    QFETCH(bool, preexisting);
    const Target target = create(Layout(layout), "Vorn", "");
    if (preexisting)
        writeFile(target.area + "/" + name, QByteArray(5000, 'o'));
    const QByteArray content = "content of " + name.toUtf8() + "\n" + QByteArray(70000, 'x');
    writeFile(scratch.filePath("up/" + name), content);

    const Answer answer = uploadFile(target, name, scratch.filePath("up/" + name));
    QCOMPARE(answer.status, 200);
    QCOMPARE(readFile(target.area + "/" + name), content);
    QStringList names;
    for (const auto& entry : get(fileUrl(target, "")).json().value("files").toArray())
        names << entry.toObject().value("fileName").toString();
    QCOMPARE(names, QStringList{name}); // nothing else, no temporary left behind
    QCOMPARE(get(fileUrl(target, name)).body, content);
}

void TstSrvd::download_data()
{
    QTest::addColumn<int>("layout");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("query");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body"); ///< expected body of a 200
    const QByteArray content = "0123456789abcdef";
    QTest::newRow("whole") << int(Layout::Processes) << "data.txt" << "" << 200 << content;
    QTest::newRow("from byte 10") << int(Layout::Processes) << "data.txt" << "fromByte=10" << 200 << content.mid(10);
    QTest::newRow("from byte 0") << int(Layout::Processes) << "data.txt" << "fromByte=0" << 200 << content;
    QTest::newRow("from the end") << int(Layout::Processes) << "data.txt" << "fromByte=16" << 200 << QByteArray();
    QTest::newRow("beyond the end") << int(Layout::Processes) << "data.txt" << "fromByte=99" << 200 << QByteArray();
    QTest::newRow("base64 name, from byte") << int(Layout::Processes) << "a&b.txt" << "fromByte=4" << 200 << content.mid(4);
    QTest::newRow("subdirectory, space") << int(Layout::Processes) << "sub dir/x y.txt" << "" << 200 << content;
    QTest::newRow("single, from byte") << int(Layout::Single) << "data.txt" << "fromByte=3" << 200 << content.mid(3);
    QTest::newRow("single, base64 name") << int(Layout::Single) << "#1.txt" << "" << 200 << content;
    QTest::newRow("missing file") << int(Layout::Processes) << "nothing.txt" << "" << 404 << QByteArray();
    QTest::newRow("a directory") << int(Layout::Processes) << "dir" << "" << 400 << QByteArray();
    QTest::newRow("negative offset") << int(Layout::Processes) << "data.txt" << "fromByte=-1" << 400 << QByteArray();
    QTest::newRow("offset not a number") << int(Layout::Processes) << "data.txt" << "fromByte=1x" << 400 << QByteArray();
}

void TstSrvd::download()
{
    QFETCH(int, layout);
    QFETCH(QString, name);
    QFETCH(QString, query);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    const Target target = create(Layout(layout), "Vorn", "");
    for (const char* file : {"data.txt", "a&b.txt", "sub dir/x y.txt", "#1.txt"})
        writeFile(target.area + "/" + file, "0123456789abcdef");
    QDir().mkpath(target.area + "/dir");

    const Answer answer = get(fileUrl(target, name, query));
    QCOMPARE(answer.status, status);
    if (status == 200)
        QCOMPARE(answer.body, body);
    else
        QVERIFY(!answer.body.isEmpty()); // a reason the caller can show
}

void TstSrvd::listing()
{
    const Target target = create(Layout::Processes, "Vorn", "");
    writeFile(target.area + "/b.txt", "12345");
    writeFile(target.area + "/a/deep/c.txt", "1");
    QDir().mkpath(target.area + "/empty");
    QVERIFY(QFile::link("/etc/hostname", target.area + "/link-out"));
    QVERIFY(QFile::link(target.area + "/a", target.area + "/link-dir"));

    const QJsonArray files = get(fileUrl(target, "")).json().value("files").toArray();
    QCOMPARE(files.size(), 2); // regular files only; symlinks are neither listed nor followed
    QCOMPARE(files[0]["fileName"].toString(), QString("a/deep/c.txt"));
    QCOMPARE(files[1]["fileName"].toString(), QString("b.txt"));
    QCOMPARE(files[1]["size"].toInt(), 5);
    const qint64 mTime = QFileInfo(target.area + "/b.txt").lastModified().toMSecsSinceEpoch();
    QVERIFY(qAbs(qint64(files[1]["mTime"].toDouble()) - mTime) <= 1);
    QVERIFY(files[1]["cTime"].toDouble() > 1.0e12); // milliseconds since the epoch
}

void TstSrvd::deleteAndClear_data()
{
    QTest::addColumn<int>("layout");
    QTest::newRow("processes") << int(Layout::Processes);
    QTest::newRow("single") << int(Layout::Single);
}

void TstSrvd::deleteAndClear()
{
    QFETCH(int, layout);
    const Target target = create(Layout(layout), "Vorn", "");
    for (const char* file : {"a.txt", "b=c.txt", "sub/d.txt", "sub/e.txt", "other/f.txt"})
        writeFile(target.area + "/" + file, "x");

    QCOMPARE(del(fileUrl(target, "a.txt")).status, 200);
    QVERIFY(!QFileInfo::exists(target.area + "/a.txt"));
    QCOMPARE(del(fileUrl(target, "b=c.txt")).status, 200);
    QVERIFY(!QFileInfo::exists(target.area + "/b=c.txt"));
    QCOMPARE(del(fileUrl(target, "sub/d.txt")).status, 200);
    QVERIFY(QFileInfo::exists(target.area + "/sub/e.txt"));
    QCOMPARE(del(fileUrl(target, "a.txt")).status, 404);

    QCOMPARE(del(fileUrl(target, "")).status, 200);
    QVERIFY(QFileInfo(target.area).isDir());
    QCOMPARE(QDir(target.area).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
    QCOMPARE(get(fileUrl(target, "")).json().value("files").toArray(), QJsonArray());
}

// ---- refusals -------------------------------------------------------------------------------

void TstSrvd::refusedNames_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("path");  ///< raw, after ".../files/"
    QTest::addColumn<QString>("query");
    QTest::addColumn<QString>("partName");
    QTest::addColumn<int>("status");
    auto b64 = [](const char* name) { return QString::fromLatin1(QByteArray(name).toBase64()); };
    for (const char* method : {"GET", "PUT", "DELETE"}) {
        QTest::addRow("%s ..", method) << method << "../../outside/secret.txt" << "" << "x" << 400;
        QTest::addRow("%s .. in the middle", method) << method << "sub/../../outside/secret.txt" << "" << "x" << 400;
        QTest::addRow("%s percent-encoded ..", method) << method << "%2e%2e/%2E%2E/outside/secret.txt" << "" << "x" << 400;
        QTest::addRow("%s percent-encoded slash", method) << method << "..%2f..%2foutside%2fsecret.txt" << "" << "x" << 400;
        QTest::addRow("%s base64 ..", method) << method << b64("../../outside/secret.txt") << "base64=true" << "x" << 400;
        QTest::addRow("%s base64 absolute", method) << method << b64("/etc/hostname") << "base64=true" << "x" << 400;
        QTest::addRow("%s absolute", method) << method << "/etc/hostname" << "" << "x" << 400;
        QTest::addRow("%s percent-encoded absolute", method) << method << "%2Fetc%2Fhostname" << "" << "x" << 400;
        QTest::addRow("%s backslash", method) << method << "..%5C..%5Csecret.txt" << "" << "x" << 400;
        QTest::addRow("%s NUL", method) << method << "a%00b" << "" << "x" << 400;
        QTest::addRow("%s through a symlinked directory", method) << method << "out/secret.txt" << "" << "x" << 400;
        QTest::addRow("%s a symlink to a file outside", method) << method << "outfile" << "" << "x" << 400;
        QTest::addRow("%s a dangling symlink", method) << method << "dangling" << "" << "x" << 400;
        QTest::addRow("%s invalid base64", method) << method << "!!!" << "base64=true" << "x" << 400;
    }
    QTest::newRow("PUT part name with ..") << "PUT" << "sub/" << "" << "../../../outside/new.txt" << 400;
    QTest::newRow("PUT absolute part name") << "PUT" << "sub/" << "" << "/new.txt" << 400;
    QTest::newRow("PUT into a symlinked directory") << "PUT" << "out/" << "" << "new.txt" << 400;
    QTest::newRow("DELETE the symlinked directory") << "DELETE" << "out" << "" << "x" << 400;
}

void TstSrvd::refusedNames()
{
    QFETCH(QString, method);
    QFETCH(QString, path);
    QFETCH(QString, query);
    QFETCH(QString, partName);
    QFETCH(int, status);
    // The area lies at data/processes/<id>; "outside" beside data holds a secret.
    const Target target = create(Layout::Processes, "Vorn", "");
    const QString outside = QFileInfo(open->dataDir() + "/../outside").absoluteFilePath();
    writeFile(outside + "/secret.txt", "secret");
    QDir().mkpath(target.area + "/sub");
    QFile::link(outside, target.area + "/out");
    QFile::link(outside + "/secret.txt", target.area + "/outfile");
    QFile::link(outside + "/nothing-here.txt", target.area + "/dangling");
    const QStringList outsideBefore = QDir(outside).entryList(QDir::Files);

    auto client = rawClient(open->port());
    const std::string target_ = ("/processes/" + target.id + "-job1/files/" + path + (query.isEmpty() ? "" : "?" + query))
                                    .toStdString();
    const httplib::Result result = [&] {
        if (method == "GET")
            return client->Get(target_.c_str());
        if (method == "DELETE")
            return client->Delete(target_.c_str());
        return client->Put(target_.c_str(), rawMultipart(partName.toStdString(), "evil").toStdString(),
                           multipartType().c_str());
    }();
    QVERIFY(result);
    QCOMPARE(result->status, status);
    QVERIFY(result->body.find("secret") == std::string::npos || result->body.find("refused") != std::string::npos);
    QCOMPARE(QDir(outside).entryList(QDir::Files), outsideBefore);
    QCOMPARE(readFile(outside + "/secret.txt"), QByteArray("secret"));
    QVERIFY(QFileInfo(target.area + "/out").isSymLink());
    QVERIFY(!QFileInfo::exists(target.area + "/sub/new.txt"));
    QCOMPARE(QDir(target.area + "/sub").entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
    QVERIFY(!QFileInfo::exists(outside + "/new.txt"));
    QFile::remove(outside + "/secret.txt");
}

void TstSrvd::credentials_data()
{
    QTest::addColumn<QByteArray>("authorization"); ///< empty: no header
    QTest::addColumn<int>("status");
    QTest::newRow("right digest") << basicAuth("alice", md5Hex("wonderland")) << 200;
    QTest::newRow("digest in upper case") << basicAuth("alice", md5Hex("wonderland").toUpper()) << 200;
    QTest::newRow("configured in upper case") << basicAuth("bob", md5Hex("builder")) << 200;
    QTest::newRow("lower-case scheme") << "basic " + QByteArray("alice:" + md5Hex("wonderland")).toBase64() << 200;
    QTest::newRow("no header") << QByteArray() << 401;
    QTest::newRow("wrong digest") << basicAuth("alice", md5Hex("wonderlan")) << 401;
    QTest::newRow("digest cut short") << basicAuth("alice", md5Hex("wonderland").left(31)) << 401;
    QTest::newRow("digest with more") << basicAuth("alice", md5Hex("wonderland") + "0") << 401;
    QTest::newRow("plain password") << basicAuth("alice", "wonderland") << 401;
    QTest::newRow("another user's digest") << basicAuth("bob", md5Hex("wonderland")) << 401;
    QTest::newRow("unknown user") << basicAuth("mallory", md5Hex("wonderland")) << 401;
    QTest::newRow("unknown user, dummy digest") << basicAuth("mallory", QByteArray(32, '0')) << 401;
    QTest::newRow("empty user") << basicAuth("", md5Hex("wonderland")) << 401;
    QTest::newRow("no colon") << "Basic " + QByteArray("alice").toBase64() << 401;
    QTest::newRow("not base64") << QByteArray("Basic !!!!") << 401;
    QTest::newRow("other scheme") << QByteArray("Bearer " + md5Hex("wonderland")) << 401;
}

void TstSrvd::credentials()
{
    QFETCH(QByteArray, authorization);
    QFETCH(int, status);
    auto client = rawClient(guarded->port());
    httplib::Headers headers;
    if (!authorization.isEmpty())
        headers.emplace("Authorization", authorization.toStdString());
    for (const char* path : {"/api/info", "/api/processes", "/api/single/info", "/api/longrunning"}) {
        const auto result = client->Get(path, headers);
        QVERIFY(result);
        QCOMPARE(result->status, status);
        if (status == 401)
            QVERIFY(result->get_header_value("WWW-Authenticate").rfind("Basic ", 0) == 0);
    }
}

void TstSrvd::refusedRequestsTouchNothing()
{
    auto client = rawClient(guarded->port());
    const httplib::Headers good{{"Authorization", basicAuth("alice", md5Hex("wonderland")).toStdString()}};
    const httplib::Headers bad{{"Authorization", basicAuth("alice", md5Hex("x")).toStdString()}};
    const std::string body = R"({"name":"n","type":"Vorn","params":"","baseProgram":"","version":""})";

    const auto refusedCreate = client->Post("/api/processes", bad, body, "application/json");
    QVERIFY(refusedCreate);
    QCOMPARE(refusedCreate->status, 401);
    const auto list = client->Get("/api/processes", good);
    QVERIFY(list);
    QCOMPARE(QJsonDocument::fromJson(QByteArray::fromStdString(list->body)).object()["processNames"].toArray().size(), 0);

    const auto created = client->Post("/api/processes", good, body, "application/json");
    QVERIFY(created);
    QCOMPARE(created->status, 200);
    const QString id = QJsonDocument::fromJson(QByteArray::fromStdString(created->body)).object()["id"].toString();
    const std::string files = "/api/processes/" + id.toStdString() + "-n/files/";
    const QString area = guarded->dataDir() + "/processes/" + id;

    const auto refusedUpload = client->Put((files + "in.txt").c_str(), bad,
                                           rawMultipart("in.txt", "data").toStdString(), multipartType().c_str());
    QVERIFY(refusedUpload);
    QCOMPARE(refusedUpload->status, 401);
    QVERIFY(!QFileInfo::exists(area + "/in.txt"));
    const auto refusedStart = client->Post(("/api/processes/" + id.toStdString() + "-n/job/").c_str(), bad, "",
                                           "application/json");
    QVERIFY(refusedStart);
    QCOMPARE(refusedStart->status, 401);
    QVERIFY(!QFileInfo::exists(area + "/stdout.txt"));

    writeFile(area + "/keep.txt", "keep");
    for (const std::string& target : {files + "keep.txt", files, "/api/processes/" + id.toStdString()}) {
        const auto refused = client->Delete(target.c_str(), bad);
        QVERIFY(refused);
        QCOMPARE(refused->status, 401);
    }
    QCOMPARE(readFile(area + "/keep.txt"), QByteArray("keep"));

    // The client's connection is still usable after a refused upload.
    const auto accepted = client->Put((files + "in.txt").c_str(), good, rawMultipart("in.txt", "data").toStdString(),
                                      multipartType().c_str());
    QVERIFY(accepted);
    QCOMPARE(accepted->status, 200);
    QCOMPARE(readFile(area + "/in.txt"), QByteArray("data"));
    QCOMPARE(client->Delete(("/api/processes/" + id.toStdString()).c_str(), good)->status, 200);
}

void TstSrvd::oversizedRequests_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("status");
    QTest::newRow("upload within the limit") << "PUT" << 3000 << 200;
    QTest::newRow("upload over the limit") << "PUT" << 5000 << 413;
    QTest::newRow("huge upload") << "PUT" << 2000000 << 413;
    QTest::newRow("creation body over the limit") << "POST" << 5000 << 413;
}

void TstSrvd::oversizedRequests()
{
    QFETCH(QString, method);
    QFETCH(int, size);
    QFETCH(int, status);
    auto client = rawClient(guarded->port());
    const httplib::Headers good{{"Authorization", basicAuth("alice", md5Hex("wonderland")).toStdString()}};
    const auto created = client->Post("/api/single/param", good, R"({"name":"n","type":"Vorn"})", "application/json");
    QVERIFY(created);
    QCOMPARE(created->status, 200);
    const QString area = guarded->dataDir() + "/single";

    const httplib::Result result = [&] {
        if (method == "PUT")
            return client->Put("/api/single/files/big.bin", good,
                               rawMultipart("big.bin", QByteArray(size, 'b')).toStdString(), multipartType().c_str());
        const std::string body = R"({"name":")" + std::string(size_t(size), 'n') + R"(","type":"Quilex"})";
        return client->Post("/api/single/param", good, body, "application/json");
    }();
    QVERIFY(result);
    QCOMPARE(result->status, status);
    QCOMPARE(QFileInfo::exists(area + "/big.bin"), status == 200 && method == "PUT");
    QCOMPARE(QDir(area).entryList(QDir::Hidden | QDir::Files).filter(".srvd-upload-"), QStringList());
    if (method == "POST") {
        const auto info = client->Get("/api/single/param", good);
        QVERIFY(info);
        QCOMPARE(QJsonDocument::fromJson(QByteArray::fromStdString(info->body)).object()["type"].toString(), QString("Vorn"));
    }
}

void TstSrvd::slowClientDoesNotBlockOthers()
{
    // A client that announces a body and stalls holds one worker; the rest still answer.
    QList<QTcpSocket*> stalled;
    for (int i = 0; i < 4; ++i) {
        auto* socket = new QTcpSocket(this);
        socket->connectToHost(QHostAddress::LocalHost, open->port());
        QVERIFY(socket->waitForConnected(5000));
        socket->write("PUT /single/files/slow.bin HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n"
                      "Content-Type: application/octet-stream\r\n\r\npartial");
        socket->flush();
        stalled << socket;
    }
    QElapsedTimer timer;
    timer.start();
    const Answer answer = get(url(Layout::Processes, "info"));
    QCOMPARE(answer.status, 200);
    QVERIFY2(timer.elapsed() < 4000, "the answer waited for the stalled clients");
    qDeleteAll(stalled);
}

QTEST_GUILESS_MAIN(TstSrvd)
#include "tst_srvd.moc"

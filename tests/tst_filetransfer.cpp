// File transfer of a hosted process: file URLs, the file-list reading, streamed
// downloads into the local directory and their failure paths, uploads.

#include "support/FileTestHelpers.h"
#include "support/RawService.h"
#include "support/TestHelpers.h"
#include "support/TestService.h"

#include <client/ClientError.h>
#include <client/FileTransferClient.h>

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QPointer>
#include <QtCore/QScopeGuard>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QNetworkReply>
#include <QtTest/QtTest>

#include <functional>
#include <memory>
#include <optional>

#include <sys/mount.h>
#include <unistd.h>

using Srv::Cli::ClientError;
using Srv::Cli::FileTransferClient;
using Srv::Cmn::FileInfo;
using SrvTest::Reply;

namespace {

using SrvTest::entriesUnder;
using SrvTest::Outcome;
using SrvTest::readFile;
using SrvTest::writeFile;
using FileCall = std::function<void(FileTransferClient&, Outcome&)>;

// The file system checks permissions against the effective user id, so that one decides here. A
// process running as root writes into a directory despite its missing write bit, which makes the
// read-only rows of localFailuresReachTheErrorCallable() meaningless for it.
bool runningAsRoot()
{
    return ::geteuid() == 0;
}

// A reply that trickles its body, so that a test can act in the middle of a transfer.
Reply slowBody(const QByteArray& body)
{
    Reply reply = Reply::text(body.toStdString());
    reply.contentType = "application/octet-stream";
    // Chunk size and delay together set how long a test has to step in. A 300 KiB body makes 19
    // chunks of at most 16 KiB; at 30 ms a chunk that is roughly half a second. Smaller bodies or
    // larger chunks shorten the window that the cancel and setLocalDir() tests depend on.
    reply.chunkSize = 16 * 1024;
    reply.chunkDelayMs = 30;
    return reply;
}

} // namespace

// QTest::addColumn and QFETCH accept only types known to the meta-type system. The macro
// specialises a template of the global namespace, so it has to stand outside the anonymous
// namespace although FileCall is declared inside it.
Q_DECLARE_METATYPE(FileCall)
Q_DECLARE_METATYPE(QList<FileInfo>)
Q_DECLARE_METATYPE(SrvTest::Reply)

class TestFileTransfer : public QObject
{
    Q_OBJECT

private:
    // init() builds the service and the scratch directory anew for every data row, so request
    // counts start at zero and no file of one row reaches the next. QtTest calls a _data function
    // before init(), so the row tables cannot use these members and hold relative names only.
    std::unique_ptr<SrvTest::TestService> service;
    std::unique_ptr<QTemporaryDir> scratch;
    QString localDir; // <scratch>/local/, missing until a test makes it

    // Makes a client for the running service; init() must have run, since the address comes from
    // it. With the default arguments the remote file area is /api/processes/17-job1/files/, the
    // prefix that the URL rows expect. The directory is passed with its trailing slash.
    std::unique_ptr<FileTransferClient> client(const QString& dir, const QString& id = QStringLiteral("17"),
                                               const QString& name = QStringLiteral("job1"))
    {
        return std::make_unique<FileTransferClient>(service->address(QStringLiteral("api")), id, name, dir,
                                                    QStringLiteral("alice"), QStringLiteral("secret"));
    }

private Q_SLOTS:
    void init()
    {
        service = std::make_unique<SrvTest::TestService>();
        // Any request without a route of its own gets this seven-byte body. Tests that set no
        // reply rely on it, such as concurrentDownloadsShareAMissingDirectory(), which looks for
        // "payload" in each file.
        service->setDefaultReply(Reply::text("payload"));
        scratch = std::make_unique<QTemporaryDir>();
        QVERIFY(scratch->isValid());
        localDir = scratch->path() + QStringLiteral("/local/");
    }
    // Runs after failed rows too, because QVERIFY and QCOMPARE only return from the test function.
    // Most rows have nothing to restore, and where the local directory is missing the failed
    // permission change is simply ignored.
    void cleanup()
    {
        // Give the writable bits back so that the scratch directory can go.
        QFile::setPermissions(localDir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        service.reset();
        scratch.reset();
    }

    // Each row pairs one client operation with the method and the exact request target it must
    // produce, query included. The operation is stored as a FileCall, so requestUrls() can run any
    // of them the same way.
    void requestUrls_data()
    {
        QTest::addColumn<QString>("processId");
        QTest::addColumn<QString>("uploadSource"); // local file an upload row needs
        QTest::addColumn<FileCall>("call");
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("target");

        // The name is captured by value: the call runs later, in requestUrls(), when the
        // parameters of this function are long gone. The same holds for the other factories below.
        const auto download = [](const QString& name) {
            return FileCall([name](FileTransferClient& c, Outcome& o) { c.downloadFile(name, o.onSuccess(), o.onError()); });
        };
        const auto partial = [](const QString& name, qint64 offset) {
            return FileCall([name, offset](FileTransferClient& c, Outcome& o) {
                c.downloadPartialFile(name, offset, o.onSuccess(), o.onError());
            });
        };
        const auto noWrite = [](const QString& name) {
            return FileCall(
                [name](FileTransferClient& c, Outcome& o) { c.downloadFileNoWrite(name, o.onSuccess(), o.onError()); });
        };
        const auto upload = [](const QString& name) {
            return FileCall([name](FileTransferClient& c, Outcome& o) { c.uploadFile(name, o.onSuccess(), o.onError()); });
        };
        const auto remove = [](const QString& name) {
            return FileCall([name](FileTransferClient& c, Outcome& o) { c.deleteFile(name, o.onSuccess(), o.onError()); });
        };
        const FileCall clear = [](FileTransferClient& c, Outcome& o) { c.clearDir(o.onSuccess(), o.onError()); };
        // The two blocking calls take no callables; they return or throw. Counting the success by
        // hand lets the shared outcome.wait() in requestUrls() end for them as well.
        const FileCall list = [](FileTransferClient& c, Outcome& o) {
            c.getRemoteFileList();
            ++o.successes;
        };
        const FileCall sync = [](FileTransferClient& c, Outcome& o) {
            c.downloadFileNoWriteSync(QStringLiteral("x.txt"));
            ++o.successes;
        };

        // Follows from the defaults of client(): base path "api", process id 17 and name "job1".
        // The last row changes the id and therefore spells out its whole target.
        const QString files = QStringLiteral("/api/processes/17-job1/files/");
        QTest::newRow("plain name") << "17" << "" << download("out.txt") << "GET" << files + "out.txt";
        QTest::newRow("subdirectories") << "17" << "" << download("results/run1/out.txt") << "GET"
                                        << files + "results/run1/out.txt";
        // A plus sign switches the name to base64. The seven bytes of "a+b.txt" become
        // "YStiLnR4dA==", and base64=true in the query marks the path as encoded.
        QTest::newRow("base64 name") << "17" << "" << download("a+b.txt") << "GET" << files + "YStiLnR4dA==?base64=true";
        // For a download the whole relative name is encoded as one piece, slash included, so no
        // directory separator of the name stays visible in the path.
        QTest::newRow("base64 name with directory")
            << "17" << "" << noWrite("run#1/out.txt") << "GET" << files + "cnVuIzEvb3V0LnR4dA==?base64=true";
        // A question mark is percent-encoded and does not trigger base64. Left as it is, it would
        // end the path and start the query.
        QTest::newRow("question mark escaped") << "17" << "" << download("a?b.txt") << "GET" << files + "a%3Fb.txt";
        QTest::newRow("space") << "17" << "" << noWrite("a b.txt") << "GET" << files + "a%20b.txt";
        QTest::newRow("partial") << "17" << "" << partial("out.txt", 100) << "GET" << files + "out.txt?fromByte=100";
        // With base64=true already in the query, fromByte has to be joined by an ampersand; in the
        // row before it is the first item and follows the question mark.
        QTest::newRow("partial, fromByte after base64")
            << "17" << "" << partial("a+b.txt", 10) << "GET" << files + "YStiLnR4dA==?base64=true&fromByte=10";
        // The offset is neither clamped nor refused on the client's side, so -5 reaches the
        // service unchanged.
        QTest::newRow("partial, negative offset sent as given")
            << "17" << "" << partial("out.txt", -5) << "GET" << files + "out.txt?fromByte=-5";
        QTest::newRow("list") << "17" << "" << list << "GET" << files;
        QTest::newRow("sync download") << "17" << "" << sync << "GET" << files + "x.txt";
        QTest::newRow("clear") << "17" << "" << clear << "DELETE" << files;
        QTest::newRow("delete") << "17" << "" << remove("sub/a.txt") << "DELETE" << files + "sub/a.txt";
        QTest::newRow("delete base64") << "17" << "" << remove("50%.txt") << "DELETE" << files + "NTAlLnR4dA==?base64=true";
        // An empty name adds nothing to the prefix, so the request is the very one clearDir()
        // sends. A caller that passes an empty name by mistake therefore asks for the whole area
        // to be deleted.
        QTest::newRow("delete of the empty name clears") << "17" << "" << remove("") << "DELETE" << files;
        QTest::newRow("upload at the top") << "17" << "out.txt" << upload("out.txt") << "PUT" << files + "out.txt";
        // An upload below the top addresses the directory, with its trailing slash, and not the
        // file. The file name travels as the name of the form part, which
        // uploadSendsOneFormDataPart() checks.
        QTest::newRow("upload into a subdirectory")
            << "17" << "results/out.txt" << upload("results/out.txt") << "PUT" << files + "results/";
        QTest::newRow("upload base64 name") << "17" << "a+b.txt" << upload("a+b.txt") << "PUT"
                                            << files + "YStiLnR4dA==?base64=true";
        // Only the directory part is in the URL, so the ampersand in the file name does not call
        // for base64 here, whereas "a+b.txt" at the top level does.
        QTest::newRow("upload, directory part without encoding")
            << "17" << "sub/a&b.txt" << upload("sub/a&b.txt") << "PUT" << files + "sub/";
        // The directory part is encoded with its trailing slash: "x=1/" becomes "eD0xLw==".
        QTest::newRow("upload, encoded directory part")
            << "17" << "x=1/y.txt" << upload("x=1/y.txt") << "PUT" << files + "eD0xLw==?base64=true";
        // The slash of the id must become %2F and the question mark %3F. Otherwise the id would
        // split into two path segments and the rest would be taken for a query.
        QTest::newRow("process id with URL characters")
            << "a b/c?" << "" << download("out.txt") << "GET" << "/api/processes/a%20b%2Fc%3F-job1/files/out.txt";
    }
    // Runs the stored call against the service and compares what arrived. The file list gets a
    // route of its own because the default "payload" body is no JSON object, and
    // getRemoteFileList() would throw on it.
    void requestUrls()
    {
        QFETCH(QString, processId);
        QFETCH(QString, uploadSource);
        QFETCH(FileCall, call);
        QFETCH(QString, method);
        QFETCH(QString, target);

        // An upload reads its source before anything is sent, so without this file the row would
        // end in a local error and no request at all.
        if (!uploadSource.isEmpty())
            writeFile(localDir + uploadSource, "content");
        // The area lists as empty.
        service->route("GET", "/api/processes/17-job1/files/", Reply::json("{}"));
        auto c = client(localDir, processId);
        Outcome outcome;
        call(*c, outcome);
        QVERIFY(outcome.wait());
        QCOMPARE(outcome.errors, 0);
        // One operation means one request. Together with the Authorization check below this shows
        // that the credentials go out at once, not only after the service has asked for them.
        QCOMPARE(service->requestCount(), size_t(1));
        const SrvTest::Request request = service->lastRequest();
        QCOMPARE(QString::fromStdString(request.method), method);
        QCOMPARE(request.qTarget(), target);
        QVERIFY(request.hasHeader("Authorization"));
    }

    // Wrong types inside a valid JSON object are tolerated and become defaults. Anything that is
    // not a JSON object fails instead, see fileListThatIsNoJsonObjectFails(); only an empty or
    // blank body counts as an empty list.
    void fileListIsReadLeniently_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QList<FileInfo>>("expected");

        QTest::newRow("empty body") << QByteArray() << QList<FileInfo>();
        QTest::newRow("blank body") << QByteArray("\n") << QList<FileInfo>();
        QTest::newRow("empty object") << QByteArray("{}") << QList<FileInfo>();
        QTest::newRow("files not an array") << QByteArray(R"({"files":{"fileName":"a"}})") << QList<FileInfo>();
        // The constructor takes the name, then cTime, mTime and size, in another order than the
        // JSON text. The three different numbers 100, 200 and 12 would expose any two of them
        // being swapped.
        QTest::newRow("argument order")
            << QByteArray(R"({"files":[{"fileName":"a.txt","size":12,"mTime":200,"cTime":100}]})")
            << QList<FileInfo>{FileInfo(QStringLiteral("a.txt"), 100, 200, 12)};
        // How a number field is read: 12.6 rounds to 13, the string "42" gives 42, true gives 1
        // and false 0. Null, the text "x", an array and an object give 0, and so does 1e300, which
        // is valid JSON but far beyond a 64-bit integer.
        QTest::newRow("lenient numbers")
            << QByteArray(R"({"files":[{"fileName":"n","size":12.6,"mTime":"42","cTime":null},)"
                          R"({"fileName":"m","size":false,"mTime":true,"cTime":"x"},)"
                          R"({"fileName":"big","size":1e300,"mTime":[1],"cTime":{}}]})")
            << QList<FileInfo>{FileInfo(QStringLiteral("n"), 0, 42, 13), FileInfo(QStringLiteral("m"), 0, 1, 0),
                               FileInfo(QStringLiteral("big"), 0, 0, 0)};
        // An entry that is no object still takes its place in the list as a default FileInfo, and
        // a fileName of the wrong type reads as empty. Three entries in, three out, so the
        // positions stay those of the service.
        QTest::newRow("non-object entry and missing name")
            << QByteArray(R"({"files":[7,{"size":3},{"fileName":5,"size":4}]})")
            << QList<FileInfo>{FileInfo(), FileInfo(QString(), 0, 0, 3), FileInfo(QString(), 0, 0, 4)};
        // The list is neither sorted nor freed of duplicates; the caller sees what the service
        // sent.
        QTest::newRow("order and duplicates kept")
            << QByteArray(R"({"files":[{"fileName":"z/b","size":2},{"fileName":"a","size":1},{"fileName":"z/b","size":2}]})")
            << QList<FileInfo>{FileInfo(QStringLiteral("z/b"), 0, 0, 2), FileInfo(QStringLiteral("a"), 0, 0, 1),
                               FileInfo(QStringLiteral("z/b"), 0, 0, 2)};
    }
    void fileListIsReadLeniently()
    {
        QFETCH(QByteArray, body);
        QFETCH(QList<FileInfo>, expected);
        service->setDefaultReply(Reply::json(body.toStdString()));
        auto c = client(localDir);
        QCOMPARE(c->getRemoteFileList(), expected);
    }

    // Read as an empty area, a body that is no list would hide every file.
    void fileListThatIsNoJsonObjectFails_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("not JSON") << QByteArray("oops");
        QTest::newRow("a proxy's page") << QByteArray("<html><body>gateway busy</body></html>");
        QTest::newRow("top-level array") << QByteArray(R"([{"fileName":"a"}])");
        // 1e400 does not fit a double, so the JSON parser rejects the document as a whole. Compare
        // 1e300 in the lenient rows: it parses, and only that one field falls back to 0.
        QTest::newRow("a number out of range") << QByteArray(R"({"files":[{"fileName":"a","size":1e400}]})");
        QTest::newRow("cut short") << QByteArray("{\"files\":[{\"fileName\":\"a");
    }
    void fileListThatIsNoJsonObjectFails()
    {
        QFETCH(QByteArray, body);
        service->setDefaultReply(Reply::json(body.toStdString()));
        auto c = client(localDir);
        try {
            // Returning at all is the failure here. The count goes into the message to show what
            // the body was taken for.
            const QList<FileInfo> files = c->getRemoteFileList();
            QFAIL(qPrintable(QStringLiteral("read as a list of %1 entries").arg(files.size())));
        } catch (const ClientError& error) {
            // The transfer itself succeeded, so the message carries the HTTP status 200 while the
            // error code says that the content is unusable. The raw body becomes the description,
            // which lets a user recognise a proxy's page.
            QCOMPARE(int(error.error()), int(QNetworkReply::UnknownContentError));
            QCOMPARE(error.message(), QStringLiteral("200"));
            QCOMPARE(error.description(), QString::fromUtf8(body));
        }
    }

    void listAndSyncDownloadThrowOnFailure()
    {
        service->setDefaultReply(Reply::withStatus(404, "no such process"));
        auto c = client(localDir);
        // Wrapping both calls as void functions drops their different return types, so one try
        // block can check that they report a 404 in the same way.
        for (const auto& call : {std::function<void()>([&c] { c->getRemoteFileList(); }),
                                 std::function<void()>([&c] { c->downloadFileNoWriteSync(QStringLiteral("a")); })}) {
            try {
                call();
                QFAIL("no ClientError thrown");
            } catch (const ClientError& error) {
                QCOMPARE(error.message(), QStringLiteral("404"));
                QCOMPARE(error.description(), QStringLiteral("no such process"));
            }
        }
        service->setDefaultReply(Reply::text("bytes"));
        // The same client is used again after two failures; a failed blocking call must leave
        // nothing behind that disturbs the next one.
        QCOMPARE(c->downloadFileNoWriteSync(QStringLiteral("a")), QByteArray("bytes"));
    }

    void syncDownloadStreamsTheWholeBody_data()
    {
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<QByteArray>("expected");

        // Five MiB and three bytes: large enough to pass through the read buffer in several
        // rounds, with a last piece that fills no round block.
        const QByteArray large = SrvTest::TestService::pattern(0, 5 * 1024 * 1024 + 3);
        // The service produces this body itself from offset 0, so it has to equal pattern(0,
        // size), the value in the expected column.
        Reply generated;
        generated.contentType = "application/octet-stream";
        generated.generatedSize = large.size();
        QTest::newRow("small") << Reply::text("bytes") << QByteArray("bytes");
        QTest::newRow("larger than the read buffer") << generated << large;
        QTest::newRow("trickled") << slowBody(large.left(200 * 1024)) << large.left(200 * 1024);
        QTest::newRow("empty") << Reply::text("") << QByteArray();
    }
    void syncDownloadStreamsTheWholeBody()
    {
        QFETCH(Reply, reply);
        QFETCH(QByteArray, expected);
        service->setDefaultReply(reply);
        auto c = client(localDir);
        const QByteArray body = c->downloadFileNoWriteSync(QStringLiteral("r.bin"));
        // The sizes are compared first because a failing comparison of the contents prints neither
        // length. A cut or doubled body is then recognisable from the output.
        QCOMPARE(body.size(), expected.size());
        QVERIFY(body == expected);
        // The blocking download returns the bytes and must not touch the disk, not even to create
        // the local directory.
        QVERIFY(!QFileInfo::exists(localDir));
    }

    void syncDownloadWithoutContentLengthStreamsTheWholeBody()
    {
        // Chunked: nothing announces the size, so the buffer grows as the body arrives.
        const QByteArray body = SrvTest::TestService::pattern(7, 3 * 1024 * 1024);
        // The handler captures the body by reference, so the body has to be declared before the
        // raw service and thus outlive it.
        SrvTest::RawService raw([&body](SrvTest::RawConnection& connection) {
            QByteArray answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
            // Each piece is framed as its length in hexadecimal, CRLF, the data and CRLF. The 3
            // MiB make twelve pieces of 256 KiB, each announced as "40000".
            for (int offset = 0; offset < body.size(); offset += 256 * 1024) {
                const QByteArray piece = body.mid(offset, 256 * 1024);
                answer += QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
            }
            // The zero-length chunk is the only mark of the end of a chunked body. Without it the
            // client could not tell a complete body from one that was cut off.
            connection.send(answer + "0\r\n\r\n");
        });
        // client() only addresses the normal test service, so the client for the raw one is built
        // by hand, with empty credentials.
        FileTransferClient c(Srv::Cli::BaseAddress(QStringLiteral("127.0.0.1"), raw.port(), QString(), false),
                             QStringLiteral("1"), QStringLiteral("p"), localDir, QString(), QString());
        const QByteArray received = c.downloadFileNoWriteSync(QStringLiteral("r.bin"));
        QCOMPARE(received.size(), body.size());
        QVERIFY(received == body);
    }

    // A null QString in the message or description column means that the value is not compared.
    // The cut-off row uses this, since it only fixes the error code.
    void syncDownloadFailures_data()
    {
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("description");

        // The reply announces 4 MiB and ends after 2 MiB and five bytes. The client must throw
        // rather than return the part it has received.
        Reply cut;
        cut.contentType = "application/octet-stream";
        cut.generatedSize = 4 * 1024 * 1024;
        cut.cutAfter = 2 * 1024 * 1024 + 5;
        QTest::newRow("body shorter than announced")
            << cut << int(QNetworkReply::RemoteHostClosedError) << QString() << QString();
        QTest::newRow("error answer") << Reply::withStatus(404, "no such file")
                                      << int(QNetworkReply::ContentNotFoundError) << QStringLiteral("404")
                                      << QStringLiteral("no such file");
        // Larger than the bounded read buffer: it must still reach the description whole.
        const std::string large(3 * 1024 * 1024, 'e');
        QTest::newRow("large error answer") << Reply::withStatus(500, large)
                                            << int(QNetworkReply::InternalServerError) << QStringLiteral("500")
                                            << QString::fromStdString(large);
    }
    void syncDownloadFailures()
    {
        QFETCH(Reply, reply);
        QFETCH(int, code);
        QFETCH(QString, message);
        QFETCH(QString, description);
        service->setDefaultReply(reply);
        auto c = client(localDir);
        try {
            c->downloadFileNoWriteSync(QStringLiteral("r.bin"));
            QFAIL("no ClientError thrown");
        } catch (const ClientError& error) {
            QCOMPARE(int(error.error()), code);
            // isNull() and not isEmpty(): an expected text that is empty but not null would still
            // be compared.
            if (!message.isNull())
                QCOMPARE(error.message(), message);
            if (!description.isNull())
                QVERIFY(error.description() == description);
        }
        // The client stays usable.
        service->setDefaultReply(Reply::text("after"));
        QCOMPARE(c->downloadFileNoWriteSync(QStringLiteral("a")), QByteArray("after"));
    }

    void downloadWritesUnderTheLocalDirectory_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("existing"); // "<none>": no local file before
        QTest::addColumn<qint64>("fromByte");     // -1: downloadFile
        QTest::addColumn<QByteArray>("served");
        QTest::addColumn<QByteArray>("expected");

        const QByteArray none("<none>");
        QTest::newRow("missing directories created") << "sub/dir/a.txt" << none << qint64(-1) << QByteArray("new")
                                                     << QByteArray("new");
        // The old file has 500 bytes and the new body five. Writing over the old bytes without
        // replacing the file would leave 495 of them at the end.
        QTest::newRow("longer file replaced exactly")
            << "a.txt" << QByteArray(500, 'o') << qint64(-1) << QByteArray("short") << QByteArray("short");
        QTest::newRow("empty body empties the file") << "a.txt" << QByteArray("old") << qint64(-1) << QByteArray()
                                                     << QByteArray();
        QTest::newRow("partial appended after the old bytes")
            << "a.txt" << QByteArray(100, 'o') << qint64(100) << QByteArray("tail") << QByteArray(100, 'o') + "tail";
        // The offset only goes into the request. Although 10 lies beyond the three bytes on disk,
        // the answer is appended directly after them, giving "abcxyz" without a gap or an error.
        // Matching the offset to the file is up to the caller.
        QTest::newRow("partial: offset not compared with the size")
            << "d/a.txt" << QByteArray("abc") << qint64(10) << QByteArray("xyz") << QByteArray("abcxyz");
        QTest::newRow("partial creates a missing file")
            << "new/a.txt" << none << qint64(0) << QByteArray("fresh") << QByteArray("fresh");
    }
    void downloadWritesUnderTheLocalDirectory()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, existing);
        QFETCH(qint64, fromByte);
        QFETCH(QByteArray, served);
        QFETCH(QByteArray, expected);

        const QString target = localDir + name;
        if (existing != "<none>")
            writeFile(target, existing);
        // The unusual content type makes sure that the value seen in the callable is the one from
        // this reply and no default.
        Reply reply = Reply::text(served.toStdString());
        reply.contentType = "application/x-test";
        service->setDefaultReply(reply);

        auto c = client(localDir);
        Outcome outcome;
        if (fromByte < 0)
            c->downloadFile(name, outcome.onSuccess(), outcome.onError());
        else
            c->downloadPartialFile(name, fromByte, outcome.onSuccess(), outcome.onError());
        QVERIFY(outcome.wait());
        QCOMPARE(outcome.errors, 0);
        QCOMPARE(outcome.successes, 1);
        QCOMPARE(readFile(target), expected);
        // The writer has consumed the body; the headers are still there.
        QCOMPARE(outcome.bodyInCallback, QByteArray());
        QCOMPARE(outcome.contentTypeInCallback, QByteArray("application/x-test"));
        // Nothing but the file and its directories.
        QStringList expectedEntries;
        QString path;
        // Builds each level of the path: "sub/dir/a.txt" gives "sub", "sub/dir" and
        // "sub/dir/a.txt". Compared with the real listing, this also catches a temporary file left
        // beside the target.
        for (const QString& part : name.split(QLatin1Char('/'))) {
            path += (path.isEmpty() ? QString() : QStringLiteral("/")) + part;
            expectedEntries.append(path);
        }
        expectedEntries.sort();
        QCOMPARE(entriesUnder(localDir), expectedEntries);
    }

    void concurrentDownloadsShareAMissingDirectory()
    {
        // Each download makes the directories it misses on its own disk strand.
        auto c = client(localDir);
        const QStringList names{"deep/er/a.txt", "deep/er/b.txt", "deep/er/c.txt", "deep/d.txt", "deep/er/e.txt"};
        // The vector has its full size before the first callable is made and is not resized
        // afterwards. The callables report into these elements, so moving them would break the
        // link.
        std::vector<Outcome> outcomes(names.size());
        // All five downloads are started before the first wait, so that they compete for "deep"
        // and "deep/er" while neither exists. A download that finds a directory just made by
        // another must carry on.
        for (int i = 0; i < names.size(); ++i)
            c->downloadFile(names.at(i), outcomes[i].onSuccess(), outcomes[i].onError());
        for (int i = 0; i < names.size(); ++i) {
            QVERIFY(outcomes[i].wait());
            QVERIFY2(outcomes[i].successes == 1,
                     qPrintable(names.at(i) + ": " + (outcomes[i].error ? outcomes[i].error->description() : "")));
            QCOMPARE(readFile(localDir + names.at(i)), QByteArray("payload"));
        }
    }

    void downloadWithoutSuccessCallableStillWrites()
    {
        auto c = client(localDir);
        Outcome outcome;
        // With no success callable nothing announces the end, so the test polls for the finished
        // content. Compare downloadFileNoWrite(), which reports such a case through the error
        // callable.
        c->downloadFile(QStringLiteral("a.txt"), Srv::Cli::SuccessCallback(), outcome.onError());
        QVERIFY(SrvTest::spinUntil([this] { return readFile(localDir + "a.txt") == "payload"; }));
        // Keeps the event loop running a little longer, so that an error delivered after the file
        // was written would still be counted.
        SrvTest::spinFor(50);
        QCOMPARE(outcome.errors, 0);
    }

    void setLocalDirDuringTheTransferMovesTheFile_data()
    {
        QTest::addColumn<qint64>("fromByte");
        // The partial row starts at offset 0 with no local file, so both rows must end with the
        // same complete body.
        QTest::newRow("download") << qint64(-1);
        QTest::newRow("partial") << qint64(0);
    }
    void setLocalDirDuringTheTransferMovesTheFile()
    {
        QFETCH(qint64, fromByte);
        const QByteArray body = SrvTest::TestService::pattern(0, 200 * 1024);
        // The 200 KiB arrive in 13 chunks, which leaves a few hundred milliseconds between the
        // first progress report and the end. setLocalDir() has to fall into that time.
        service->setDefaultReply(slowBody(body));
        const QString laterDir = scratch->path() + QStringLiteral("/later/");

        auto c = client(localDir);
        Outcome outcome;
        if (fromByte < 0)
            c->downloadFile(QStringLiteral("sub/a.bin"), outcome.onSuccess(), outcome.onError(), outcome.onProgress());
        else
            c->downloadPartialFile(QStringLiteral("sub/a.bin"), fromByte, outcome.onSuccess(), outcome.onError(),
                                   outcome.onProgress());
        // The first number of a progress pair counts the bytes transferred, the second the total.
        // Waiting for a count above zero proves that data, and not just the headers, has arrived
        // before the directory is changed.
        QVERIFY(SrvTest::spinUntil([&] { return !outcome.progress.isEmpty() && outcome.progress.last().first > 0; }));
        // The body has started to arrive under the first directory.
        QVERIFY(QFileInfo::exists(localDir + "sub"));
        // The target is settled when the transfer ends, not when it starts: the finished file has
        // to appear under the new directory although its first bytes were written beneath the old
        // one.
        c->setLocalDir(laterDir);
        QVERIFY(outcome.wait());
        QCOMPARE(outcome.successes, 1);
        QVERIFY(readFile(laterDir + "sub/a.bin") == body);
        QVERIFY(outcome.progressIsMonotonic());
        QCOMPARE(outcome.progress.last(), qMakePair(qint64(body.size()), qint64(body.size())));
        // Nothing stays behind at the first place, not even the directories made for it.
        QVERIFY2(!QFileInfo::exists(localDir), qPrintable(entriesUnder(localDir).join(',')));
    }

    void failedDownloadLeavesTheLocalFileAsItWas_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::addColumn<bool>("partial");
        QTest::addColumn<bool>("existing");

        // Five ways to fail, each as whole and partial download, over an existing file and into
        // missing directories: 20 rows that all have to leave the directory tree exactly as it
        // was.
        for (const char* failure : {"cut off", "404", "refused", "cancelled", "client destroyed"}) {
            for (const bool partial : {false, true}) {
                for (const bool existing : {true, false}) {
                    QTest::addRow("%s, %s, %s", failure, partial ? "partial" : "whole",
                                  existing ? "existing file" : "new directories")
                        << QString::fromLatin1(failure) << partial << existing;
                }
            }
        }
    }
    void failedDownloadLeavesTheLocalFileAsItWas()
    {
        QFETCH(QString, failure);
        QFETCH(bool, partial);
        QFETCH(bool, existing);

        const QByteArray old("old bytes that must survive");
        // Without an existing file the name lies two missing levels deep. A failed download must
        // then also remove the directories it made on the way.
        const QString name = existing ? QStringLiteral("sub/a.txt") : QStringLiteral("fresh/deeper/a.txt");
        if (existing)
            writeFile(localDir + name, old);
        else
            QVERIFY(QDir().mkpath(localDir));
        // Taken once the local directory itself exists in either case, so the comparison at the
        // end concerns only what lies beneath it.
        const QStringList before = entriesUnder(localDir);

        const QByteArray body = SrvTest::TestService::pattern(0, 300 * 1024);
        Reply reply = slowBody(body);
        // The body breaks off after 100 of its 300 KiB, when part of it may already have been
        // written.
        if (failure == "cut off")
            reply.cutAfter = 100 * 1024;
        else if (failure == "404")
            reply = Reply::withStatus(404, "not there");
        service->setDefaultReply(reply);

        std::unique_ptr<FileTransferClient> c;
        if (failure == "refused") {
            // Nothing listens on this port, so the connection is refused and the request fails
            // before any reply exists.
            c = std::make_unique<FileTransferClient>(
                Srv::Cli::BaseAddress(QStringLiteral("127.0.0.1"), SrvTest::closedPort(), QString(), false),
                QStringLiteral("1"), QStringLiteral("p"), localDir, QString(), QString());
        } else {
            c = client(localDir);
        }
        Outcome outcome;
        // 27 is the exact length of the old content, so this is the offset a real continuation
        // would use. The rows without a file keep the same number, as the offset is not checked
        // against the disk.
        if (partial)
            c->downloadPartialFile(name, 27, outcome.onSuccess(), outcome.onError(), outcome.onProgress());
        else
            c->downloadFile(name, outcome.onSuccess(), outcome.onError(), outcome.onProgress());

        if (failure == "cancelled" || failure == "client destroyed") {
            // Act once part of the body is on disk: the disk threads write it after the
            // progress report that announced it.
            QVERIFY(SrvTest::spinUntil([&] { return !outcome.progress.isEmpty() && outcome.progress.last().first > 0; }));
            // The listing differs from the snapshot only once the download has created something,
            // a temporary file or a directory. Cancelling earlier would leave nothing to clean up
            // and prove nothing.
            QVERIFY(SrvTest::spinUntil([&] { return entriesUnder(localDir) != before; }));
            // Both ways must end the request with its error callable, even when the client is
            // already gone by the time it is delivered.
            if (failure == "cancelled")
                c->cancelAllRequests();
            else
                c.reset();
        }
        QVERIFY(outcome.wait());
        // Gives a second callable or a late write the chance to show up before the counts and the
        // directory are checked.
        SrvTest::spinFor(20);
        QCOMPARE(outcome.successes, 0);
        QCOMPARE(outcome.errors, 1);
        if (failure == "404") {
            QCOMPARE(outcome.error->message(), QStringLiteral("404"));
            QCOMPARE(outcome.error->description(), QStringLiteral("not there"));
        }
        QCOMPARE(entriesUnder(localDir), before);
        if (existing)
            QCOMPARE(readFile(localDir + name), old);
    }

    // The body of a failed request goes to the error and not to the file. All 3145728 characters
    // have to arrive there, and the local directory must not even be created.
    void largeErrorBodyBecomesTheDescription()
    {
        // Larger than the bounded read buffer: it must not stall the reply.
        const std::string body(3 * 1024 * 1024, 'e');
        service->setDefaultReply(Reply::withStatus(500, body));
        auto c = client(localDir);
        Outcome outcome;
        c->downloadFile(QStringLiteral("a.txt"), outcome.onSuccess(), outcome.onError());
        QVERIFY(outcome.wait());
        QCOMPARE(outcome.errors, 1);
        QCOMPARE(outcome.error->message(), QStringLiteral("500"));
        QCOMPARE(outcome.error->description().size(), int(body.size()));
        QVERIFY(!QFileInfo::exists(localDir));
    }

    // The last column is the part of the path that the description has to name: the obstacle
    // itself, such as "f.txt", where a directory part is blocked, or the target where only the
    // file cannot be placed.
    void localFailuresReachTheErrorCallable_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("partial");
        QTest::addColumn<QString>("pathInDescription");

        QTest::newRow("local directory is a file") << "localDirIsFile" << "a.txt" << false << "local";
        QTest::newRow("local directory is a file, partial") << "localDirIsFile" << "a.txt" << true << "local";
        QTest::newRow("directory part is a file") << "subIsFile" << "f.txt/a.txt" << false << "f.txt";
        QTest::newRow("target is a directory") << "targetIsDir" << "d" << false << "local/d";
        QTest::newRow("target is a directory, partial") << "targetIsDir" << "d" << true << "local/d";
        QTest::newRow("read-only directory") << "readOnly" << "a.txt" << false << "local/a.txt";
        QTest::newRow("read-only directory, partial") << "readOnly" << "a.txt" << true << "local/a.txt";
    }
    void localFailuresReachTheErrorCallable()
    {
        QFETCH(QString, setup);
        QFETCH(QString, name);
        QFETCH(bool, partial);
        QFETCH(QString, pathInDescription);

        if (setup == "localDirIsFile") {
            writeFile(scratch->path() + "/local", "a file, not a directory");
        } else if (setup == "subIsFile") {
            writeFile(localDir + "f.txt", "a file");
        } else if (setup == "targetIsDir") {
            QVERIFY(QDir().mkpath(localDir + "d"));
        } else if (setup == "readOnly") {
            // Skips instead of failing, because the write bit does not stop root and the download
            // would succeed.
            if (runningAsRoot())
                QSKIP("root writes into read-only directories");
            QVERIFY(QDir().mkpath(localDir));
            // Read and execute without write: the directory can still be listed for the comparison
            // below, but no file can be created in it. cleanup() restores the bits.
            QVERIFY(QFile::setPermissions(localDir, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        }
        // Taken from the scratch directory, one level up, because in some rows "local" is itself a
        // file and has no entries.
        const QStringList before = entriesUnder(scratch->path());

        auto c = client(localDir);
        Outcome outcome;
        if (partial)
            c->downloadPartialFile(name, 0, outcome.onSuccess(), outcome.onError());
        else
            c->downloadFile(name, outcome.onSuccess(), outcome.onError());
        QVERIFY(outcome.wait());
        SrvTest::spinFor(20);
        QCOMPARE(outcome.successes, 0);
        QCOMPARE(outcome.errors, 1);
        // A local failure has a content error code and an empty message, since no HTTP status is
        // to blame. isLocalFailure() is what tells it from an unusable answer, whose message holds
        // the status.
        QCOMPARE(outcome.error->error(), (unsigned short)QNetworkReply::UnknownContentError);
        QCOMPARE(outcome.error->message(), QString());
        QVERIFY(outcome.error->isLocalFailure());
        QVERIFY2(outcome.error->description().startsWith(QStringLiteral("cannot ")),
                 qPrintable(outcome.error->description()));
        QVERIFY2(outcome.error->description().contains(pathInDescription), qPrintable(outcome.error->description()));
        // The obstacle must still be in its place, and no directory or temporary file may have
        // been added.
        QCOMPARE(entriesUnder(scratch->path()), before);
    }

    void linksInTheLocalDirectoryAreNeverFollowed_data()
    {
        // "link" is created beneath the local directory and leads outside it; "toDirectory" tells
        // what it points to. An empty reason marks the one row that has to succeed.
        QTest::addColumn<QString>("link");
        QTest::addColumn<bool>("toDirectory");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("partial");
        QTest::addColumn<QString>("reason"); ///< empty: the link itself is replaced
        QTest::newRow("append through a file link") << "run.log" << false << "run.log" << true
                                                    << "run.log is a symbolic link";
        // A whole download replaces the directory entry and does not write through it, so a link
        // in the target's place is no obstacle. A partial one needs the existing content and must
        // therefore refuse it.
        QTest::newRow("whole download over a file link") << "run.log" << false << "run.log" << false << QString();
        QTest::newRow("a directory link on the way") << "sub" << true << "sub/new.txt" << false
                                                     << "sub is a symbolic link";
        QTest::newRow("a directory link on the way, partial") << "sub" << true << "sub/new.txt" << true
                                                              << "sub is a symbolic link";
        // Here the link's target could not serve as a directory anyway. The reported reason has to
        // be the link all the same.
        QTest::newRow("a link to a file on the way") << "sub" << false << "sub/new.txt" << false
                                                     << "sub is a symbolic link";
    }

    // Beneath the local directory no link is followed: one in the way fails that download
    // with a clear reason, and nothing is written where it leads. A whole download puts
    // its file in the link's place.
    void linksInTheLocalDirectoryAreNeverFollowed()
    {
        QFETCH(QString, link);
        QFETCH(bool, toDirectory);
        QFETCH(QString, name);
        QFETCH(bool, partial);
        QFETCH(QString, reason);
        // Lies beside the local directory, so a write through the link would be visible there and
        // could not be mistaken for a normal download.
        const QString outside = scratch->path() + "/outside";
        if (toDirectory)
            QVERIFY(QDir().mkpath(outside));
        else
            writeFile(outside, "outside");
        QVERIFY(QDir().mkpath(localDir));
        QVERIFY(QFile::link(outside, localDir + link));
        service->setDefaultReply(Reply::text("remote bytes"));
        auto c = client(localDir);
        Outcome outcome;
        // Offset 7 equals the length of "outside", the content behind a file link, so the append
        // would fit if the link were followed.
        if (partial)
            c->downloadPartialFile(name, 7, outcome.onSuccess(), outcome.onError());
        else
            c->downloadFile(name, outcome.onSuccess(), outcome.onError());
        QVERIFY(outcome.wait());
        SrvTest::spinFor(20);
        QCOMPARE(outcome.calls(), 1);
        // Checked in every row, before success and failure part ways: the place outside stays
        // untouched. Hidden entries are listed too, since a temporary file may well have a dotted
        // name.
        if (toDirectory)
            QCOMPARE(QDir(outside).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden), QStringList());
        else
            QCOMPARE(readFile(outside), QByteArray("outside"));
        if (reason.isEmpty()) {
            QCOMPARE(outcome.successes, 1);
            // The link has been replaced by a regular file. The content alone would not show this,
            // because reading follows a link.
            QVERIFY(!QFileInfo(localDir + link).isSymLink());
            QCOMPARE(readFile(localDir + name), QByteArray("remote bytes"));
            return;
        }
        QCOMPARE(outcome.errors, 1);
        QVERIFY(outcome.error->isLocalFailure());
        // The text names the full path of the wanted file and then the link relative to the local
        // directory, so with "sub/new.txt" one sees that "sub" is the cause.
        QCOMPARE(outcome.error->description(), "cannot write " + localDir + name + ": " + reason);
        QVERIFY(QFileInfo(localDir + link).isSymLink());
        QCOMPARE(entriesUnder(localDir), QStringList({link}));
    }

    void aFullDiskNamesItsReason_data()
    {
        QTest::addColumn<bool>("partial");
        QTest::newRow("downloadFile") << false;
        QTest::newRow("downloadPartialFile") << true;
    }

    // A download into a full file system keeps the old file, leaves nothing behind and
    // says why in the system's words.
    void aFullDiskNamesItsReason()
    {
        QFETCH(bool, partial);
        QVERIFY(QDir().mkpath(localDir));
        // The file system holds 1 MiB and the reply brings 4 MiB, so the space runs out in the
        // middle of the body. Mounting needs privileges that an ordinary user lacks; the row is
        // then skipped.
        if (::mount("tmpfs", QFile::encodeName(localDir).constData(), "tmpfs", 0, "size=1m") != 0)
            QSKIP("cannot mount a small tmpfs here");
        // The guard also runs when a check fails and returns early, so the mount is gone before
        // cleanup() removes the scratch directory. It is declared before the client, which is
        // therefore destroyed first. MNT_DETACH takes the mount away even while a file in it is
        // still open.
        const auto unmount = qScopeGuard([this] { ::umount2(QFile::encodeName(localDir).constData(), MNT_DETACH); });
        // Written after mounting; a file made before would be hidden beneath the new file system.
        writeFile(localDir + "big.bin", "old");
        Reply reply;
        reply.contentType = "application/octet-stream";
        reply.generatedSize = 4 * 1024 * 1024;
        service->setDefaultReply(reply);
        auto c = client(localDir);
        Outcome outcome;
        if (partial)
            c->downloadPartialFile(QStringLiteral("big.bin"), 3, outcome.onSuccess(), outcome.onError());
        else
            c->downloadFile(QStringLiteral("big.bin"), outcome.onSuccess(), outcome.onError());
        QVERIFY(outcome.wait(20000));
        SrvTest::spinFor(20);
        QCOMPARE(outcome.errors, 1);
        QCOMPARE(outcome.successes, 0);
        // The last part is the system's own text for ENOSPC, so the comparison expects English
        // messages.
        QCOMPARE(outcome.error->description(), "cannot write " + localDir + "big.bin: No space left on device");
        QCOMPARE(readFile(localDir + "big.bin"), QByteArray("old"));
        QCOMPARE(entriesUnder(localDir), QStringList({"big.bin"}));
    }

    void localFailureOnceDataArrivesEndsTheDownload()
    {
        // The local directory turns unusable after the request went out: the first data
        // cannot be placed, the transfer is abandoned and the local reason reported.
        Reply reply;
        // The delay of 200 ms before the reply gives the test time to put a file in the place of
        // the local directory. The large size means that the transfer has to be abandoned, not
        // just read to its end.
        reply.contentType = "application/octet-stream";
        reply.generatedSize = 64ll * 1024 * 1024;
        reply.delayMs = 200;
        service->setDefaultReply(reply);
        auto c = client(localDir);
        Outcome outcome;
        c->downloadFile(QStringLiteral("a.bin"), outcome.onSuccess(), outcome.onError());
        // Works only because the download has not created the local directory yet: it does so when
        // data arrives, not when it is called.
        writeFile(scratch->path() + "/local", "now a file");
        QVERIFY(outcome.wait());
        SrvTest::spinFor(20);
        QCOMPARE(outcome.errors, 1);
        QCOMPARE(outcome.successes, 0);
        QCOMPARE(outcome.error->message(), QString());
        QVERIFY2(outcome.error->description().startsWith("cannot create directory " + scratch->path() + "/local"),
                 qPrintable(outcome.error->description()));
        QCOMPARE(entriesUnder(scratch->path()), QStringList({"local"}));
    }

    void namesOutsideTheLocalDirectorySendNothing_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("operation");
        // Besides the plain parent, this lists absolute names, drive letters with and without a
        // slash, and backslashes, which count as separators on this platform too.
        // "sub/../../a.txt" first goes down and then climbs one level too far. "sub/.." ends at
        // the local directory itself and is refused as well.
        for (const char* name : {"../a.txt", "/etc/a.txt", "\\a.txt", "C:/a.txt", "c:a.txt", "sub/../../a.txt",
                                 "sub/..", "a\\..\\..\\b"}) {
            for (const char* operation : {"download", "partial", "upload"})
                QTest::addRow("%s %s", operation, name) << QString::fromLatin1(name) << QString::fromLatin1(operation);
        }
    }
    void namesOutsideTheLocalDirectorySendNothing()
    {
        QFETCH(QString, name);
        QFETCH(QString, operation);
        // Something an escaping upload could read.
        writeFile(scratch->path() + "/a.txt", "secret");

        auto c = client(localDir);
        Outcome outcome;
        if (operation == "download")
            c->downloadFile(name, outcome.onSuccess(), outcome.onError());
        else if (operation == "partial")
            c->downloadPartialFile(name, 0, outcome.onSuccess(), outcome.onError());
        else
            c->uploadFile(name, outcome.onSuccess(), outcome.onError());
        // Reported from the event loop, not from inside the call.
        QCOMPARE(outcome.calls(), 0);
        // The count checked just before must still be zero: a caller may finish its own
        // bookkeeping after the call without an error callable running inside it. The outcome
        // arrives once the event loop turns.
        QVERIFY(outcome.wait());
        QCOMPARE(outcome.errors, 1);
        QCOMPARE(outcome.error->message(), QString());
        QVERIFY2(outcome.error->description().contains(QStringLiteral("leads out of the local directory")),
                 qPrintable(outcome.error->description()));
        // The name is refused before anything goes out, so neither the service nor the local
        // directory sees a trace of it.
        QCOMPARE(service->requestCount(), size_t(0));
        QVERIFY(!QFileInfo::exists(localDir));
    }

    // Qt resolves ".." segments before it sends a request: a remote name holding one would
    // address something outside the file area (another process, say).
    void namesOutsideTheFileAreaSendNothing_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("operation");
        // "a/.." stays inside the area but resolves to its root, so deleting it would amount to
        // clearDir(). It has to be refused like the names that really climb out.
        for (const char* name : {"../../other-proc", "..", "sub/../../../x", "a/.."}) {
            for (const char* operation : {"delete", "no-write", "no-write-sync"})
                QTest::addRow("%s %s", operation, name) << QString::fromLatin1(name) << QString::fromLatin1(operation);
        }
    }
    void namesOutsideTheFileAreaSendNothing()
    {
        QFETCH(QString, name);
        QFETCH(QString, operation);
        auto c = client(localDir);
        Outcome outcome;
        if (operation == "delete") {
            c->deleteFile(name, outcome.onSuccess(), outcome.onError());
        } else if (operation == "no-write") {
            c->downloadFileNoWrite(name, outcome.onSuccess(), outcome.onError());
        } else {
            // The blocking call reports by throwing. runSync() records this in the outcome, so the
            // checks below serve all three operations.
            outcome.runSync([&] { c->downloadFileNoWriteSync(name); });
        }
        if (operation != "no-write-sync") // reported from the event loop
            QCOMPARE(outcome.calls(), 0);
        QVERIFY(outcome.wait());
        QCOMPARE(outcome.errors, 1);
        QCOMPARE(outcome.error->message(), QString());
        // The same code and empty message as for other failures found on the client's side; the
        // description tells them apart.
        QCOMPARE(int(outcome.error->error()), int(QNetworkReply::UnknownContentError));
        QVERIFY2(outcome.error->description().contains(QStringLiteral("leads out of the remote file area")),
                 qPrintable(outcome.error->description()));
        QCOMPARE(service->requestCount(), size_t(0));
    }

    // Qt drops "." segments before sending: deleteFile(".") would clear the whole area. A
    // NUL ends a local path: "a\0b.txt" would be written as "a".
    void dotSegmentsAndNulsAreRefusedBeforeSending_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("reason");
        // Dot segments are refused by all six operations. The NUL rows below cover only the three
        // that work with a local file.
        const char* const everyOperation[] = {"download", "partial", "upload", "delete", "no-write", "no-write-sync"};
        for (const char* name : {".", "./", "sub/.", "./a.txt", "sub/./a.txt"}) {
            for (const char* operation : everyOperation)
                QTest::addRow("%s %s", operation, name)
                    << QString::fromLatin1(name) << QString::fromLatin1(operation) << "the name holds a \".\" segment";
        }
        // The explicit length of 7 keeps the NUL and what follows it. Without it the conversion
        // would stop there and the row would test the harmless name "a".
        for (const char* operation : {"download", "partial", "upload"})
            QTest::addRow("%s a NUL", operation) << QString::fromLatin1("a\0b.txt", 7) << QString::fromLatin1(operation)
                                                 << "the name holds a NUL character";
    }
    void dotSegmentsAndNulsAreRefusedBeforeSending()
    {
        QFETCH(QString, name);
        QFETCH(QString, operation);
        QFETCH(QString, reason);
        // A name cut at its NUL would hit exactly this file: an upload would send it and a
        // download would replace it. The checks at the end make sure that neither happened.
        writeFile(localDir + "a", "something an upload could read");
        auto c = client(localDir);
        Outcome outcome;
        if (operation == "download") {
            c->downloadFile(name, outcome.onSuccess(), outcome.onError());
        } else if (operation == "partial") {
            c->downloadPartialFile(name, 0, outcome.onSuccess(), outcome.onError());
        } else if (operation == "upload") {
            c->uploadFile(name, outcome.onSuccess(), outcome.onError());
        } else if (operation == "delete") {
            c->deleteFile(name, outcome.onSuccess(), outcome.onError());
        } else if (operation == "no-write") {
            c->downloadFileNoWrite(name, outcome.onSuccess(), outcome.onError());
        } else {
            outcome.runSync([&] { c->downloadFileNoWriteSync(name); });
        }
        QVERIFY(outcome.wait());
        QCOMPARE(outcome.errors, 1);
        QCOMPARE(int(outcome.error->error()), int(QNetworkReply::UnknownContentError));
        QCOMPARE(outcome.error->message(), QString());
        // Only the end is compared, because the text before the reason depends on the operation
        // and the name.
        QVERIFY2(outcome.error->description().endsWith(reason), qPrintable(outcome.error->description()));
        QCOMPARE(service->requestCount(), size_t(0));
        QCOMPARE(entriesUnder(localDir), QStringList{"a"});
        QCOMPARE(readFile(localDir + "a"), QByteArray("something an upload could read"));
    }

    // A file comes as it is stored: downloads ask for the identity encoding, so that a
    // body cut short is seen as such, and refuse one that arrives compressed all the same.
    void downloadsAskForTheStoredBytes_data()
    {
        QTest::addColumn<QString>("operation");
        for (const char* operation : {"download", "partial", "no-write", "no-write-sync"})
            QTest::newRow(operation) << QString::fromLatin1(operation);
    }
    void downloadsAskForTheStoredBytes()
    {
        QDir().mkpath(localDir);
        QFETCH(QString, operation);
        const QByteArray stored = SrvTest::TestService::pattern(0, 64 * 1024);
        writeFile(localDir + "out.bin", "old");
        auto c = client(localDir);
        // Runs the row's operation once and returns the outcome with the body. For the two
        // downloads that write a file the body stays empty and the content is read from disk
        // instead. It is called twice, first with a plain and then with a compressed reply.
        auto run = [&]() {
            Outcome outcome;
            QByteArray body;
            if (operation == "download") {
                c->downloadFile(QStringLiteral("out.bin"), outcome.onSuccess(), outcome.onError());
            } else if (operation == "partial") {
                // Offset 3 matches the three bytes of "old", so a successful run must give "old"
                // followed by the stored bytes.
                c->downloadPartialFile(QStringLiteral("out.bin"), 3, outcome.onSuccess(), outcome.onError());
            } else if (operation == "no-write") {
                c->downloadFileNoWrite(QStringLiteral("out.bin"), outcome.onSuccess(), outcome.onError());
            } else {
                outcome.runSync([&] { body = c->downloadFileNoWriteSync(QStringLiteral("out.bin")); });
            }
            outcome.wait();
            if (operation == "no-write")
                body = outcome.bodyInCallback;
            return std::make_pair(outcome, body);
        };

        Reply plain = Reply::text(stored.toStdString());
        plain.contentType = "application/octet-stream";
        service->setDefaultReply(plain);
        const auto [succeeded, body] = run();
        QCOMPARE(succeeded.errors, 0);
        // Without this header Qt asks for compressed transfer by itself and unpacks the body
        // silently. The length announced by the service would then no longer be that of the file.
        QCOMPARE(service->lastRequest().header("Accept-Encoding"), std::string("identity"));
        if (operation == "download" || operation == "partial")
            QCOMPARE(readFile(localDir + "out.bin"), operation == "download" ? stored : "old" + stored);
        else
            QCOMPARE(body, stored);

        // A service that compresses all the same: its bytes are not the file.
        writeFile(localDir + "out.bin", "old");
        // qCompress() puts four bytes with the uncompressed length before the zlib stream. Without
        // them the rest is a valid body for the encoding "deflate", so the refusal is due to the
        // encoding and not to damaged data.
        Reply compressed = Reply::text(qCompress(stored).mid(4).toStdString());
        compressed.contentType = "application/octet-stream";
        compressed.headers.push_back({"Content-Encoding", "deflate"});
        service->setDefaultReply(compressed);
        const auto [refused, unused] = run();
        QCOMPARE(refused.successes, 0);
        QCOMPARE(refused.errors, 1);
        QCOMPARE(int(refused.error->error()), int(QNetworkReply::UnknownContentError));
        // As with an unreadable file list, the status 200 shows that the service answered normally
        // and the error lies in the content.
        QCOMPARE(refused.error->message(), QStringLiteral("200"));
        QVERIFY2(refused.error->description().contains(QStringLiteral("deflate")),
                 qPrintable(refused.error->description()));
        // The refused body must not reach the file, and the partial download must not have
        // appended to it either.
        QCOMPARE(readFile(localDir + "out.bin"), QByteArray("old"));
        QCOMPARE(entriesUnder(localDir), QStringList{"out.bin"});
    }

    // Other requests leave the encoding to Qt, as before.
    void otherRequestsLeaveTheEncodingToQt()
    {
        service->setDefaultReply(Reply::json("{}"));
        auto c = client(localDir);
        c->getRemoteFileList();
        // Both checks are needed: the header has to be there, filled in by Qt, and it must not be
        // the value that downloads ask for.
        QVERIFY(service->lastRequest().header("Accept-Encoding") != "identity");
        QVERIFY(!service->lastRequest().header("Accept-Encoding").empty());
    }

    // Once the outcome is delivered, no progress report follows it.
    void progressEndsWithTheOutcome_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<int>("status");
        for (const char* operation : {"download", "no-write", "upload"}) {
            // Error statuses matter as much as success, since their bodies are transferred in
            // chunks too and could produce reports of their own.
            for (int status : {200, 404, 500})
                QTest::addRow("%s %d", operation, status) << QString::fromLatin1(operation) << status;
        }
    }
    void progressEndsWithTheOutcome()
    {
        QFETCH(QString, operation);
        QFETCH(int, status);
        // Sixteen chunks of 32 KiB at short intervals, so that reports are still coming in close
        // to the end. An upload gets this body as its answer as well.
        Reply reply = Reply::text(std::string(512 * 1024, 'e'), status);
        reply.contentType = "application/octet-stream";
        reply.chunkSize = 32 * 1024;
        reply.chunkDelayMs = 2;
        service->setDefaultReply(reply);
        writeFile(localDir + "up.bin", QByteArray(2 * 1024 * 1024, 'u'));
        auto c = client(localDir);
        // Whether a stray report arrives late is a matter of timing, so one clean round says
        // little. Each round has its own Outcome to count from zero.
        for (int round = 0; round < 5; ++round) {
            Outcome outcome;
            if (operation == "download")
                c->downloadFile(QStringLiteral("f.bin"), outcome.onSuccess(), outcome.onError(), outcome.onProgress());
            else if (operation == "no-write")
                c->downloadFileNoWrite(QStringLiteral("f.bin"), outcome.onSuccess(), outcome.onError(),
                                       outcome.onProgress());
            else
                c->uploadFile(QStringLiteral("up.bin"), outcome.onSuccess(), outcome.onError(), outcome.onProgress());
            QVERIFY(outcome.wait());
            // A report still queued when the outcome was delivered would come in during these 30
            // ms and be counted in progressAfterOutcome.
            SrvTest::spinFor(30);
            QCOMPARE(outcome.calls(), 1);
            QCOMPARE(outcome.progressAfterOutcome, 0);
            QVERIFY(outcome.progressIsMonotonic());
        }
    }

    void largeDownloadArrivesIntact()
    {
        // The extra 17 bytes keep the size from being a multiple of any usual buffer, so the last
        // piece is a short one.
        const qint64 size = 40ll * 1024 * 1024 + 17;
        Reply reply;
        reply.contentType = "application/octet-stream";
        reply.generatedSize = size;
        service->setDefaultReply(reply);

        auto c = client(localDir);
        Outcome outcome;
        c->downloadFile(QStringLiteral("big/result.bin"), outcome.onSuccess(), outcome.onError(), outcome.onProgress());
        QVERIFY(SrvTest::spinUntil([&] { return outcome.calls() > 0; }, 60000));
        QCOMPARE(outcome.successes, 1);

        // The expected hash is built in steps of 1 MiB to avoid holding 40 MiB twice. The last of
        // the 41 steps adds only the 17 remaining bytes, which is what qMin() takes care of.
        QCryptographicHash expected(QCryptographicHash::Sha256);
        for (qint64 offset = 0; offset < size; offset += 1 << 20)
            expected.addData(SrvTest::TestService::pattern(offset, qMin<qint64>(1 << 20, size - offset)));
        QFile file(localDir + "big/result.bin");
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.size(), size);
        QCryptographicHash actual(QCryptographicHash::Sha256);
        QVERIFY(actual.addData(&file));
        QCOMPARE(actual.result().toHex(), expected.result().toHex());

        QVERIFY(outcome.progressIsMonotonic());
        QCOMPARE(outcome.progress.last(), qMakePair(size, size));
        QCOMPARE(entriesUnder(localDir), QStringList({"big", "big/result.bin"}));
    }

    void downloadWithoutWritingHandsTheBodyOver()
    {
        auto c = client(localDir);
        Outcome outcome;
        c->downloadFileNoWrite(QStringLiteral("a.txt"), outcome.onSuccess(), outcome.onError(), outcome.onProgress());
        QVERIFY(outcome.wait());
        QCOMPARE(outcome.bodyInCallback, QByteArray("payload"));
        // The seven bytes of "payload", as received and as total.
        QCOMPARE(outcome.progress.last(), qMakePair(qint64(7), qint64(7)));
        QVERIFY(!QFileInfo::exists(localDir));

        // Without a success callable a finished request is handed to the error callable: the code
        // is NoError, the message holds the status and the description the body. Such a callable
        // must not take every call for a failure.
        Outcome withoutSuccess;
        c->downloadFileNoWrite(QStringLiteral("a.txt"), Srv::Cli::SuccessCallback(), withoutSuccess.onError());
        QVERIFY(withoutSuccess.wait());
        QCOMPARE(withoutSuccess.error->error(), (unsigned short)QNetworkReply::NoError);
        QCOMPARE(withoutSuccess.error->message(), QStringLiteral("200"));
        QCOMPARE(withoutSuccess.error->description(), QStringLiteral("payload"));
    }

    void uploadSendsOneFormDataPart_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("partName");
        QTest::newRow("top level") << "out.txt" << QByteArray("out.txt");
        QTest::newRow("in a subdirectory") << "results/out.txt" << QByteArray("out.txt");
        // Base64 applies to the URL only; the part name carries the file name as it is.
        QTest::newRow("base64 name, plain part name") << "a+b.txt" << QByteArray("a+b.txt");
        // A quote would end the quoted name in the part's header, and a line break would end the
        // header line. These three characters are therefore percent-encoded, while the others,
        // such as the semicolon, pass unchanged.
        QTest::newRow("quote encoded") << "q\"x.txt" << QByteArray("q%22x.txt");
        QTest::newRow("CR and LF encoded") << "sub/a\r\nb.txt" << QByteArray("a%0D%0Ab.txt");
        QTest::newRow("other characters as UTF-8")
            << QString::fromUtf8("r\xc3\xa9s; x.txt") << QByteArray("r\xc3\xa9s; x.txt");
    }
    void uploadSendsOneFormDataPart()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, partName);
        QByteArray content = SrvTest::TestService::pattern(3, 70000);
        // A NUL early in the content shows that the part is handled by length and not as a C
        // string.
        content[10] = '\0';
        writeFile(localDir + name, content);

        auto c = client(localDir);
        Outcome outcome;
        c->uploadFile(name, outcome.onSuccess(), outcome.onError(), outcome.onProgress());
        QVERIFY(outcome.wait());
        QVERIFY2(outcome.successes == 1, outcome.error ? qPrintable(outcome.error->message() + ' ' + outcome.error->description()) : "");
        const SrvTest::Request request = service->lastRequest();
        QCOMPARE(request.method, std::string("PUT"));
        QVERIFY(request.qHeader("Content-Type").startsWith("multipart/form-data; boundary="));
        QCOMPARE(request.parts.size(), size_t(1));
        QCOMPARE(QByteArray::fromStdString(request.parts[0].name), partName);
        // The part has neither a file name nor a content type of its own; the service learns the
        // file's name from the part name alone.
        QCOMPARE(request.parts[0].filename, std::string());
        QCOMPARE(request.parts[0].contentType, std::string());
        QVERIFY(QByteArray::fromStdString(request.parts[0].content) == content);

        QVERIFY(outcome.progressIsMonotonic());
        QVERIFY(!outcome.progress.isEmpty());
        // Upload progress counts the whole request body, the multipart framing included, so it
        // ends at or above the 70000 bytes of the file. Only equality with the total shows that it
        // is complete.
        QVERIFY(outcome.progress.last().first >= content.size());
        QCOMPARE(outcome.progress.last().first, outcome.progress.last().second);
    }

    void uploadOfAnUnreadableFileSendsNothing()
    {
        auto c = client(localDir);
        Outcome outcome;
        c->uploadFile(QStringLiteral("missing.txt"), outcome.onSuccess(), outcome.onError());
        // Even a failure that is known at once is delivered through the event loop, as with
        // refused names.
        QCOMPARE(outcome.calls(), 0);
        QVERIFY(outcome.wait());
        QCOMPARE(outcome.errors, 1);
        QCOMPARE(outcome.error->error(), (unsigned short)QNetworkReply::UnknownContentError);
        QCOMPARE(outcome.error->message(), QString());
        QVERIFY(outcome.error->isLocalFailure());
        const QString description = outcome.error->description();
        // The path comes first and the system's reason after the colon. The reason is left open
        // here, unlike in the full-disk test.
        QVERIFY2(description.startsWith("cannot read " + localDir + "missing.txt: "), qPrintable(description));
        QCOMPARE(service->requestCount(), size_t(0));
    }

    void failedUploadReachesTheErrorCallable()
    {
        // The status and body of a refused upload must arrive unchanged, the code as message and
        // the text as description, in the same form as for downloads.
        service->setDefaultReply(Reply::withStatus(507, "full"));
        writeFile(localDir + "in.txt", "input");
        auto c = client(localDir);
        Outcome outcome;
        c->uploadFile(QStringLiteral("in.txt"), outcome.onSuccess(), outcome.onError());
        QVERIFY(outcome.wait());
        QCOMPARE(outcome.errors, 1);
        QCOMPARE(outcome.error->message(), QStringLiteral("507"));
        QCOMPARE(outcome.error->description(), QStringLiteral("full"));
    }

    void deleteAndClearHandTheReplyOver()
    {
        service->setDefaultReply(Reply::text("gone"));
        auto c = client(localDir);
        Outcome deleted;
        c->deleteFile(QStringLiteral("a.txt"), deleted.onSuccess(), deleted.onError());
        QVERIFY(deleted.wait());
        // The body can still be read inside the callable, unlike after downloadFile(), where the
        // writer has already taken it.
        QCOMPARE(deleted.bodyInCallback, QByteArray("gone"));

        service->setDefaultReply(Reply::withStatus(403, "no"));
        Outcome cleared;
        c->clearDir(cleared.onSuccess(), cleared.onError());
        QVERIFY(cleared.wait());
        QCOMPARE(cleared.errors, 1);
        QCOMPARE(cleared.error->message(), QStringLiteral("403"));
    }

    void assignmentKeepsTheLocalDirectory()
    {
        // After the assignment the first client speaks for process 2 but keeps writing to its own
        // directory. So the request has to go to "2-two" while the file lands beneath localDir,
        // and the other directory is never created.
        const QString otherDir = scratch->path() + QStringLiteral("/other/");
        auto a = client(localDir, QStringLiteral("1"));
        auto b = client(otherDir, QStringLiteral("2"), QStringLiteral("two"));
        *a = *b;
        Outcome outcome;
        a->downloadFile(QStringLiteral("x.txt"), outcome.onSuccess(), outcome.onError());
        QVERIFY(outcome.wait());
        QCOMPARE(service->lastRequest().qPath(), QStringLiteral("/api/processes/2-two/files/x.txt"));
        QCOMPARE(readFile(localDir + "x.txt"), QByteArray("payload"));
        QVERIFY(!QFileInfo::exists(otherDir));
    }
};

// The helpers that spin and wait need an event loop but no display, so a core application is
// enough and the test runs on machines without a screen.
QTEST_GUILESS_MAIN(TestFileTransfer)
#include "tst_filetransfer.moc"

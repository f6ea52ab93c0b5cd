// A misbehaving service and a bad network against the file clients: every transfer ends
// in exactly one error callable within its timeout, and a download that fails leaves the
// local file byte for byte as it was, with nothing temporary beside it.

#include "support/FileTestHelpers.h"
#include "support/Misbehaviours.h"
#include "support/RawService.h"
#include "support/TestService.h"

#include <client/ClientError.h>
#include <client/FileTransferClient.h>

#include <QtCore/QCryptographicHash>
#include <QtCore/QElapsedTimer>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QNetworkReply>
#include <QtTest/QtTest>


using Srv::Cli::BaseAddress;
using Srv::Cli::ClientError;
using Srv::Cli::FileTransferClient;
using SrvTest::RawConnection;

using SrvTest::Misbehaviour;
using SrvTest::okHead;
using SrvTest::scriptFor;

namespace {

// Selects the client call a data row drives. The test body switches on it for the transfer and
// also picks the old file content by it: uploads get a large generated pattern, both downloads get
// kOldContent.
enum class Operation { Download, DownloadPartial, Upload };

// Planted at the target before a download, and its digest must be unchanged afterwards. Its size
// is also the number handed to downloadPartialFile().
const QByteArray kOldContent = "the old content, which must survive\n";

} // namespace

// QFETCH and addColumn carry values in a QVariant, which needs the enum registered as a metatype.
// The macro specialises a Qt template, so it has to stand at global scope, after the anonymous
// namespace is closed.
Q_DECLARE_METATYPE(Operation)

class HostileFilesTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void transferFailsOnceAndLeavesLocalFilesAlone_data();
    void transferFailsOnceAndLeavesLocalFilesAlone();
};

// Builds 28 rows: ten misbehaviours for each of the two download calls over an old file, two more
// for each into new directories, and four for uploads.
void HostileFilesTest::transferFailsOnceAndLeavesLocalFilesAlone_data()
{
    QTest::addColumn<Operation>("operation");
    QTest::addColumn<Misbehaviour>("kind");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<int>("timeoutMs");
    // Upper bound on the whole wait, kept well above timeoutMs so that a slow machine does not
    // fail a client that gave up on time. With a timeout of 1000 ms a download has 4000 ms to
    // report.
    QTest::addColumn<int>("withinMs");

    struct Case
    {
        // The name becomes part of the row's label, so it must stay unique within its table.
        const char* name;
        Misbehaviour kind;
        int timeoutMs;
        int withinMs;
    };
    const Case downloadCases[] = {
        {"status line is not HTTP", Misbehaviour::NotHttp, 2000, 5000},
        {"reply stops mid-header", Misbehaviour::StopsMidHeader, 2000, 5000},
        {"Content-Length larger than the body, then close", Misbehaviour::ShortBodyThenClose, 2000, 5000},
        {"connection reset mid-body", Misbehaviour::ResetMidBody, 2000, 5000},
        {"one byte every three seconds with a one-second timeout", Misbehaviour::TrickleSlowerThanTimeout, 1000, 4000},
        {"accepts and never answers", Misbehaviour::AcceptsNeverAnswers, 1000, 4000},
        {"a redirect", Misbehaviour::Redirect, 2000, 5000},
        {"an interim answer taken for the final one", Misbehaviour::InterimAnswerFirst, 2000, 5000},
        {"a compressed body cut short", Misbehaviour::CompressedCutShort, 2000, 5000},
        {"a compressed body although the identity encoding was asked for",
         Misbehaviour::CompressedAlthoughIdentityAsked, 2000, 5000},
    };
    // Both calls run through the same cases, so a case added to downloadCases yields two rows.
    const struct
    {
        const char* name;
        Operation operation;
    } downloads[] = {{"downloadFile", Operation::Download}, {"downloadPartialFile", Operation::DownloadPartial}};
    for (const auto& download : downloads) {
        for (const Case& c : downloadCases) {
            // Over an existing file, which must stay as it was.
            QTest::addRow("%s, %s, over an old file", download.name, c.name)
                << download.operation << c.kind << QStringLiteral("results/out.txt") << c.timeoutMs << c.withinMs;
        }
        // Into directories that do not exist yet: none may remain.
        for (Misbehaviour kind : {Misbehaviour::ShortBodyThenClose, Misbehaviour::ResetMidBody}) {
            QTest::addRow("%s, %s, into new directories", download.name,
                          kind == Misbehaviour::ResetMidBody ? "connection reset mid-body" : "cut-off body")
                << download.operation << kind << QStringLiteral("fresh/deep/out.txt") << 2000 << 5000;
        }
    }

    // Uploads need misbehaviours of their own, since here the service goes wrong while it
    // receives. The file is only read, yet it must come through unchanged as well.
    const Case uploadCases[] = {
        {"connection reset mid-body", Misbehaviour::ResetWhileReceiving, 2000, 5000},
        {"accepts and never reads, one-second timeout", Misbehaviour::NeverReads, 1000, 6000},
        {"reads the body and never answers, one-second timeout", Misbehaviour::ReadsThenNeverAnswers, 1000, 6000},
        {"reads the body, answers not HTTP", Misbehaviour::ReadsThenNotHttp, 2000, 6000},
    };
    for (const Case& c : uploadCases) {
        QTest::addRow("uploadFile, %s", c.name)
            << Operation::Upload << c.kind << QStringLiteral("results/out.txt") << c.timeoutMs << c.withinMs;
    }
}

void HostileFilesTest::transferFailsOnceAndLeavesLocalFilesAlone()
{
    QFETCH(Operation, operation);
    QFETCH(Misbehaviour, kind);
    QFETCH(QString, fileName);
    QFETCH(int, timeoutMs);
    QFETCH(int, withinMs);

    QTemporaryDir localDir;
    QVERIFY(localDir.isValid());
    const QString localPath = localDir.filePath(fileName);
    // An upload large enough that loopback socket buffers cannot take it whole.
    const QByteArray oldContent =
        operation == Operation::Upload ? SrvTest::TestService::pattern(3, 16 << 20) : kOldContent;
    // The path doubles as the switch for the scenario. With "fresh/deep/out.txt" nothing is
    // written beforehand, so the listing taken next shows a directory without "fresh".
    const bool oldFileExists = fileName == QLatin1String("results/out.txt");
    if (oldFileExists)
        SrvTest::writeFile(localPath, oldContent);
    // Taken after the old file is in place and before the client exists, so whatever the transfer
    // leaves behind shows up as a difference.
    const QStringList entriesBefore = SrvTest::entriesUnder(localDir.path());
    // The digest stands in for the content, so the final comparison handles 32 bytes however large
    // the upload was.
    const QByteArray oldDigest = QCryptographicHash::hash(oldContent, QCryptographicHash::Sha256);

    SrvTest::RawService service(scriptFor(kind));
    // The counters live outside the client's block because the callables hold references to them
    // and the client's destructor must still find them alive.
    int successes = 0;
    std::vector<ClientError> errors;
    QElapsedTimer clock;
    clock.start();
    {
        FileTransferClient client(BaseAddress(QStringLiteral("127.0.0.1"), service.port(), QString(), false),
                                  QStringLiteral("p1"), QStringLiteral("run"), localDir.path() + QLatin1Char('/'),
                                  QString(), QString());
        client.setTimeout(timeoutMs);
        const auto onSuccess = [&](QNetworkReply&) { ++successes; };
        const auto onError = [&](const ClientError& error) { errors.push_back(error); };
        switch (operation) {
        case Operation::Download:
            client.downloadFile(fileName, onSuccess, onError);
            break;
        case Operation::DownloadPartial:
            client.downloadPartialFile(fileName, qint64(kOldContent.size()), onSuccess, onError);
            break;
        case Operation::Upload:
            client.uploadFile(fileName, onSuccess, onError);
            break;
        }
        // Either callable ends the wait, so an unexpected success is caught by the checks below
        // and does not show up as a timeout.
        QVERIFY2(SrvTest::spinUntil([&] { return successes + errors.size() > 0; }, withinMs),
                 "no callable ran in time");
        QVERIFY2(clock.elapsed() < withinMs, qPrintable(QString::number(clock.elapsed())));
        // Leaves time for a second callable to arrive, which the exact counts below would reveal.
        SrvTest::spinFor(200);
        // Destroying the client afterwards runs nothing more.
    }
    QCOMPARE(successes, 0);
    QCOMPARE(int(errors.size()), 1);
    QVERIFY(errors.front().error() != QNetworkReply::NoError);
    // Shows that the error came from a transfer that reached the service, not from a refusal
    // before connecting.
    QVERIFY(service.connections() >= 1);

    // Compares the listing of the whole directory, so a leftover temporary file or a newly made
    // directory fails the row.
    QCOMPARE(SrvTest::entriesUnder(localDir.path()), entriesBefore);
    if (oldFileExists)
        QCOMPARE(QCryptographicHash::hash(SrvTest::readFile(localPath), QCryptographicHash::Sha256), oldDigest);
}

QTEST_GUILESS_MAIN(HostileFilesTest)
#include "tst_hostile_files.moc"

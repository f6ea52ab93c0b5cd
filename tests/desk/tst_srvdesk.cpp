// The srvdesk window driven through its widgets (found by object name) against a real
// srvd: a whole computation in each layout, failures shown in the window, one transfer
// cancelled alone, and a window closed while its transfers run.

#include "DeskWindow.h"
#include "Texts.h"
#include "TransferPanel.h"

#include "E2eService.h"

#include "support/FileTestHelpers.h"
#include "support/ProgramRun.h"
#include "support/ProxyService.h"
#include "support/TestHelpers.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QMimeData>
#include <QtCore/QRandomGenerator>
#include <QtCore/QSettings>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtGui/QDragEnterEvent>
#include <QtGui/QDropEvent>
#include <QtTest/QtTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QGroupBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStatusBar>
#include <QtWidgets/QTreeView>
#include <QtWidgets/QTreeWidget>

#include <memory>

using namespace E2e;
using Srv::Cli::TransfersModel;
using Srvdesk::DeskWindow;
using Srvdesk::TransferPanel;

namespace {

const int kJobTimeout = 20000;

template <class T>
T* widget(QWidget& window, const char* name)
{
    T* found = window.findChild<T*>(QLatin1String(name));
    if (!found)
        qFatal("no widget named %s", name);
    return found;
}

QString logText(QWidget& window)
{
    return widget<QPlainTextEdit>(window, "logView")->toPlainText();
}

QStringList listedNames(QWidget& window)
{
    QStringList names;
    QAbstractItemModel* files = widget<QTreeView>(window, "fileList")->model();
    for (int row = 0; row < files->rowCount(); ++row)
        names.append(files->index(row, 0).data().toString());
    names.sort();
    return names;
}

TransfersModel& transfers(QWidget& window)
{
    return *widget<TransferPanel>(window, "transferPanel")->transfers();
}

// The state of each transfer row, in order.
QVector<TransfersModel::State> transferStates(QWidget& window)
{
    QVector<TransfersModel::State> states;
    TransfersModel& model = transfers(window);
    for (int row = 0; row < model.rowCount(); ++row)
        states.append(TransfersModel::State(model.index(row).data(TransfersModel::StateRole).toInt()));
    return states;
}

// The rows shown by the list \a name of the window.
int listedRows(QWidget& window, const char* name)
{
    return widget<QTreeView>(window, name)->model()->rowCount();
}

bool allEnded(QWidget& window)
{
    return transfers(window).runningCount() == 0;
}

void connectWindow(QWidget& window, const QString& url, const QString& user, const QString& password, int layout)
{
    widget<QLineEdit>(window, "urlEdit")->setText(url);
    widget<QLineEdit>(window, "userEdit")->setText(user);
    widget<QLineEdit>(window, "passwordEdit")->setText(password);
    widget<QComboBox>(window, "layoutCombo")->setCurrentIndex(layout);
    widget<QPushButton>(window, "connectButton")->click();
}

// Drags local files onto the file list and drops them, as a file manager would.
bool dropFiles(QWidget& window, const QStringList& paths)
{
    auto* view = widget<QTreeView>(window, "fileList");
    QMimeData mime;
    QList<QUrl> urls;
    for (const QString& path : paths)
        urls.append(QUrl::fromLocalFile(path));
    mime.setUrls(urls);
    const QPoint position = view->viewport()->rect().center();
    QDragEnterEvent enter(position, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(view->viewport(), &enter);
    if (!enter.isAccepted())
        return false;
    QDragMoveEvent move(position, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(view->viewport(), &move);
    QDropEvent drop(QPointF(position), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(view->viewport(), &drop);
    return drop.isAccepted();
}

// Answers the next question box with \a answer once it shows; its text goes to \a shown.
void answerNextQuestion(QMessageBox::StandardButton answer, std::shared_ptr<QString> shown = nullptr)
{
    auto* timer = new QTimer(qApp);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, answer, shown] {
        for (QWidget* top : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(top);
            if (box && box->isVisible()) {
                timer->deleteLater();
                if (shown)
                    *shown = box->text();
                box->button(answer)->click();
                return;
            }
        }
    });
    timer->start(10);
}

// Answers the next question box with Yes once it shows.
void answerYesToNextQuestion()
{
    answerNextQuestion(QMessageBox::Yes);
}

// Certificates of this run, made by openssl: an authority "ca", a certificate "signed" by
// it and a "self"-signed one, both for 127.0.0.1; each with NAME.pem and NAME.key.
bool makeCertificates(const QTemporaryDir& dir, QString* failure)
{
    const auto path = [&dir](const QString& name) { return dir.filePath(name); };
    const auto openssl = [failure](const QStringList& arguments) {
        const SrvTest::ProgramRun run = SrvTest::runProgram(QStringLiteral(OPENSSL_PROGRAM), arguments);
        if (run.exitCode != 0)
            *failure = "openssl " + arguments.join(' ') + ": " + QString::fromLocal8Bit(run.err);
        return run.exitCode == 0;
    };
    SrvTest::writeFile(path("local.ext"), "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
    const QStringList ec{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2"};
    return openssl(QStringList{"req", "-x509"} + ec + QStringList{"-keyout", path("ca.key"), "-out", path("ca.pem"),
                                                                 "-subj", "/CN=srvdesk test CA"})
        && openssl(QStringList{"req"} + ec + QStringList{"-keyout", path("signed.key"), "-out", path("signed.csr"),
                                                        "-subj", "/CN=srvd"})
        && openssl({"x509", "-req", "-in", path("signed.csr"), "-CA", path("ca.pem"), "-CAkey", path("ca.key"),
                    "-set_serial", "2", "-days", "2", "-extfile", path("local.ext"), "-out", path("signed.pem")})
        && openssl(QStringList{"req", "-x509"} + ec + QStringList{"-keyout", path("self.key"), "-out", path("self.pem"),
                                                                 "-subj", "/CN=srvd self-signed", "-addext",
                                                                 "subjectAltName=IP:127.0.0.1"})
        && openssl({"x509", "-in", path("self.pem"), "-pubkey", "-noout", "-out", path("self.pub")})
        && openssl({"pkey", "-pubin", "-in", path("self.pub"), "-outform", "DER", "-out", path("self.der")});
}

void selectProcessRow(QWidget& window, int row)
{
    auto* list = widget<QTreeView>(window, "processList");
    list->selectionModel()->select(list->model()->index(row, 0),
                                   QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

QByteArray randomBytes(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (char& byte : bytes)
        byte = static_cast<char>(QRandomGenerator::global()->bounded(256));
    return bytes;
}

} // namespace

class TestSrvdesk : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void processLayoutComputation();
    void singleLayoutJobErrorShown();
    void connectionFailureShown_data();
    void connectionFailureShown();
    void connectsOverIpv6Loopback();
    void unknownIssuerOffersToTrustTheKey_data();
    void unknownIssuerOffersToTrustTheKey();
    void authorityFileKeptPerService();
    void proxyFieldCarriesEveryRequest_data();
    void proxyFieldCarriesEveryRequest();
    void unusableProxyFieldRefused();
    void sizesInBinaryUnits_data();
    void sizesInBinaryUnits();
    void oneTransferCancelledAlone();
    void localFailureShown();
    void closingCancelsTransfers();

private:
    QString processUrl() const { return srvd->url(kProcessBase); }
    QString singleUrl() const { return srvd->url(kSingleBase); }
    // A connected window with a new process open.
    std::unique_ptr<DeskWindow> windowWithProcess(const QString& name);

    // An https srvd serving the certificate NAME of the run's certificates.
    std::unique_ptr<SrvdInstance> httpsService(const QString& name)
    {
        QJsonObject tls = serviceConfig();
        tls.insert("tlsCert", certificates.filePath(name + ".pem"));
        tls.insert("tlsKey", certificates.filePath(name + ".key"));
        auto started = std::make_unique<SrvdInstance>(tls);
        return started->started() ? std::move(started) : nullptr;
    }

    QTemporaryDir config;
    QTemporaryDir certificates;
    std::unique_ptr<SrvdInstance> srvd;
};

void TestSrvdesk::initTestCase()
{
    // The window remembers its fields in the user's settings: keep those of the test apart.
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    QCoreApplication::setOrganizationName(QStringLiteral("srvclient-test"));
    QCoreApplication::setApplicationName(QStringLiteral("tst_srvdesk"));
    srvd = std::make_unique<SrvdInstance>(serviceConfig());
    QVERIFY(srvd->started());
    QString failure;
    QVERIFY2(makeCertificates(certificates, &failure), qPrintable(failure));
}

void TestSrvdesk::init()
{
    // A proxy or a trust one test leaves in the settings is no other test's.
    QSettings().remove(QStringLiteral("connection/proxy"));
    QSettings().remove(QStringLiteral("trust"));
}

std::unique_ptr<DeskWindow> TestSrvdesk::windowWithProcess(const QString& name)
{
    auto window = std::make_unique<DeskWindow>();
    window->show();
    connectWindow(*window, processUrl(), kUser, kPassword, 0);
    if (!SrvTest::spinUntil([&] { return widget<QTreeView>(*window, "processList")->isEnabled(); }))
        return nullptr;
    widget<QLineEdit>(*window, "processNameEdit")->setText(name);
    widget<QPushButton>(*window, "createProcessButton")->click();
    if (!SrvTest::spinUntil([&] { return widget<QLabel>(*window, "processTitleLabel")->text().endsWith("-" + name); }))
        return nullptr;
    return window;
}

void TestSrvdesk::processLayoutComputation()
{
    auto window = std::make_unique<DeskWindow>();
    window->show();
    connectWindow(*window, processUrl(), kUser, kPassword, 0);
    QTRY_VERIFY(widget<QTreeView>(*window, "processList")->isEnabled());
    QTRY_VERIFY(widget<QLabel>(*window, "serviceInfoLabel")->text().contains("9.9-e2e"));
    QTRY_COMPARE(widget<QTreeWidget>(*window, "programList")->topLevelItemCount(), 2);
    // Each program in its parts: program, base program, version, status.
    QTreeWidgetItem* quilex = widget<QTreeWidget>(*window, "programList")->topLevelItem(0);
    QCOMPARE((QStringList{quilex->text(0), quilex->text(1), quilex->text(2), quilex->text(3)}),
             (QStringList{"Quilex", "solver.sh", "9.9-e2e", "available"}));

    // create a process
    widget<QLineEdit>(*window, "processNameEdit")->setText("gui run");
    widget<QComboBox>(*window, "solverCombo")->setCurrentIndex(1); // Quilex
    widget<QLineEdit>(*window, "paramsEdit")->setText("-n 3");
    widget<QPushButton>(*window, "createProcessButton")->click();
    QTRY_VERIFY(widget<QLabel>(*window, "processTitleLabel")->text().endsWith("-gui run"));
    QTRY_COMPARE(listedRows(*window, "processList"), 1);

    // upload two files by dropping them onto the file list
    QTemporaryDir inputs;
    const QByteArray extra = randomBytes(300 * 1024);
    SrvTest::writeFile(inputs.filePath("input.txt"), kInput);
    SrvTest::writeFile(inputs.filePath("mesh.bin"), extra);
    QVERIFY(dropFiles(*window, {inputs.filePath("input.txt"), inputs.filePath("mesh.bin")}));
    QCOMPARE(transfers(*window).count(), 2);
    QTRY_VERIFY(allEnded(*window));
    QCOMPARE(transferStates(*window), QVector<TransfersModel::State>(2, TransfersModel::Finished));
    QTRY_COMPARE(listedNames(*window), (QStringList{"input.txt", "mesh.bin"}));

    // run the job; the watcher announces its end
    widget<QPushButton>(*window, "startJobButton")->click();
    QTRY_VERIFY_WITH_TIMEOUT(logText(*window).contains("The job has ended."), kJobTimeout);
    QCOMPARE(widget<QLabel>(*window, "jobStatusLabel")->text(), QStringLiteral("Ended"));
    // The job's stdout.txt was followed, its last line fetched after the end.
    QTRY_VERIFY(widget<QPlainTextEdit>(*window, "jobOutputView")->toPlainText().contains("solver: wrote results/out.txt"));
    QTRY_COMPARE(listedNames(*window),
                 (QStringList{"input.txt", "mesh.bin", "results/out.txt", "stderr.txt", "stdout.txt"}));

    // download everything into a folder and compare the bytes
    QTemporaryDir results;
    widget<QLineEdit>(*window, "downloadFolderEdit")->setText(results.path());
    widget<QPushButton>(*window, "downloadAllButton")->click();
    QCOMPARE(transfers(*window).runningCount(), 5);
    QTRY_VERIFY(allEnded(*window));
    QCOMPARE(transferStates(*window), QVector<TransfersModel::State>(7, TransfersModel::Finished));
    QCOMPARE(SrvTest::readFile(results.filePath("input.txt")), kInput);
    QCOMPARE(SrvTest::readFile(results.filePath("mesh.bin")), extra);
    QCOMPARE(SrvTest::readFile(results.filePath("results/out.txt")), expectedOutput("Quilex", "-n 3"));

    // remove the process
    selectProcessRow(*window, 0);
    answerYesToNextQuestion();
    widget<QPushButton>(*window, "removeProcessButton")->click();
    QTRY_VERIFY(logText(*window).contains("removed "));
    QTRY_COMPARE(listedRows(*window, "processList"), 0);
    QVERIFY(SrvTest::entriesUnder(srvd->dataDir() + "/processes").isEmpty());

    // the URL and the user are remembered, the password is not
    window.reset();
    DeskWindow again;
    QCOMPARE(widget<QLineEdit>(again, "urlEdit")->text(), processUrl());
    QCOMPARE(widget<QLineEdit>(again, "userEdit")->text(), kUser);
    QVERIFY(widget<QLineEdit>(again, "passwordEdit")->text().isEmpty());
    const QByteArray stored = SrvTest::readFile(QSettings().fileName());
    QVERIFY(stored.contains(kUser.toUtf8()));
    QVERIFY(!stored.contains(kPassword.toUtf8()));
}

void TestSrvdesk::singleLayoutJobErrorShown()
{
    DeskWindow window;
    window.show();
    connectWindow(window, singleUrl(), kUser, kPassword, 1);
    QTRY_VERIFY(widget<QTreeView>(window, "processList")->isEnabled());
    widget<QLineEdit>(window, "processNameEdit")->setText("solo");
    widget<QPushButton>(window, "createProcessButton")->click();
    QTRY_VERIFY(widget<QPushButton>(window, "startJobButton")->isEnabled());

    // Without its input the demo solver fails: the window shows the service's error text.
    widget<QPushButton>(window, "startJobButton")->click();
    QTRY_VERIFY_WITH_TIMEOUT(logText(window).contains("The job has ended with an error: exit status 3"), kJobTimeout);
    QCOMPARE(widget<QLabel>(window, "jobStatusLabel")->text(), QStringLiteral("Ended with an error: exit status 3"));
    QTRY_VERIFY(listedNames(window).contains("stderr.txt"));

    QTRY_COMPARE(listedRows(window, "processList"), 1);
    selectProcessRow(window, 0);
    answerYesToNextQuestion();
    widget<QPushButton>(window, "removeProcessButton")->click();
    QTRY_COMPARE(listedRows(window, "processList"), 0);
    QVERIFY(SrvTest::entriesUnder(srvd->dataDir() + "/single").isEmpty());
}

void TestSrvdesk::connectionFailureShown_data()
{
    QTest::addColumn<bool>("serviceDown");
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("detail");
    QTest::newRow("wrong password") << false << "refused" << "HTTP 401";
    QTest::newRow("service down") << true << "service down" << "connection refused";
}

void TestSrvdesk::connectionFailureShown()
{
    QFETCH(bool, serviceDown);
    QFETCH(QString, state);
    QFETCH(QString, detail);
    DeskWindow window;
    window.show();
    const QString url = serviceDown ? QStringLiteral("http://127.0.0.1:%1/api").arg(SrvTest::closedPort()) : processUrl();
    connectWindow(window, url, kUser, serviceDown ? kPassword : QStringLiteral("not the password"), 0);
    // The window answers at once: the request runs while the event loop goes on.
    QCOMPARE(widget<QPushButton>(window, "connectButton")->text(), QStringLiteral("Disconnect"));
    QTRY_COMPARE(widget<QLabel>(window, "connectionLabel")->text(), state);
    const QString shown = window.statusBar()->currentMessage();
    QVERIFY2(shown.startsWith(state + ": ") && shown.contains(detail, Qt::CaseInsensitive), qPrintable(shown));
    QVERIFY(logText(window).contains(shown));
    QVERIFY(!widget<QTreeView>(window, "processList")->isEnabled());
    // Connect is offered again.
    QCOMPARE(widget<QPushButton>(window, "connectButton")->text(), QStringLiteral("Connect"));
    QVERIFY(widget<QLineEdit>(window, "passwordEdit")->isEnabled());
}

void TestSrvdesk::connectsOverIpv6Loopback()
{
    QJsonObject config = serviceConfig();
    config.insert("bind", "::1");
    SrvdInstance onIpv6(config);
    if (!onIpv6.started())
        QSKIP("srvd cannot listen on ::1: IPv6 loopback is not available on this machine");
    const QString url = onIpv6.url(kProcessBase);
    QVERIFY2(url.startsWith("http://[::1]:"), qPrintable(url));

    DeskWindow window;
    window.show();
    connectWindow(window, url, kUser, kPassword, 0);
    QTRY_VERIFY(widget<QTreeView>(window, "processList")->isEnabled());
    QCOMPARE(widget<QLabel>(window, "connectionLabel")->text(), "connected to " + url);
    QTRY_VERIFY(widget<QLabel>(window, "serviceInfoLabel")->text().contains("9.9-e2e"));
}

void TestSrvdesk::unknownIssuerOffersToTrustTheKey_data()
{
    QTest::addColumn<bool>("trusted");
    QTest::newRow("the key trusted when offered") << true;
    QTest::newRow("the offer declined") << false;
}

// A self-signed service is refused for its unknown issuer; the window offers its key,
// showing the sha256// digest. Trusted, the key is pinned for that service, kept in the
// settings, and the next connection needs no question; declined, nothing is kept.
void TestSrvdesk::unknownIssuerOffersToTrustTheKey()
{
    QFETCH(bool, trusted);
    const std::unique_ptr<SrvdInstance> self = httpsService("self");
    QVERIFY(self);
    const QString url = self->url(kProcessBase);
    const QString service = QStringLiteral("https://127.0.0.1:%1").arg(self->port());
    const QString pin = "sha256//"
        + QCryptographicHash::hash(SrvTest::readFile(certificates.filePath("self.der")), QCryptographicHash::Sha256)
              .toBase64();
    {
        DeskWindow window;
        window.show();
        auto shown = std::make_shared<QString>();
        answerNextQuestion(trusted ? QMessageBox::Yes : QMessageBox::No, shown);
        connectWindow(window, url, kUser, kPassword, 0);
        QTRY_VERIFY2(shown->contains(pin), qPrintable(*shown + "\n" + logText(window)));
        QVERIFY2(logText(window).contains("unknown issuer") || logText(window).contains("self-signed"),
                 qPrintable(logText(window)));
        if (trusted) {
            QTRY_VERIFY(widget<QTreeView>(window, "processList")->isEnabled());
            QVERIFY(logText(window).contains("trusting the key " + pin + " for " + service));
        } else {
            SrvTest::spinFor(300);
            QCOMPARE(widget<QLabel>(window, "connectionLabel")->text(), QStringLiteral("service down"));
        }
    }
    DeskWindow again;
    again.show();
    connectWindow(again, url, kUser, kPassword, 0);
    if (trusted) {
        QTRY_VERIFY(widget<QTreeView>(again, "processList")->isEnabled());
    } else {
        auto shown = std::make_shared<QString>();
        answerNextQuestion(QMessageBox::No, shown);
        QTRY_VERIFY(shown->contains(pin));
    }
}

// A lab's authority in the CA file field is trusted for that service alone, and the
// field shows it again for that service's URL only; a file without a certificate stops
// the connection in words.
void TestSrvdesk::authorityFileKeptPerService()
{
    const std::unique_ptr<SrvdInstance> signedService = httpsService("signed");
    QVERIFY(signedService);
    const QString url = signedService->url(kProcessBase);
    {
        DeskWindow window;
        window.show();
        widget<QLineEdit>(window, "caFileEdit")->setText(certificates.filePath("local.ext"));
        connectWindow(window, url, kUser, kPassword, 0);
        QVERIFY2(window.statusBar()->currentMessage().contains("no PEM certificate in"),
                 qPrintable(window.statusBar()->currentMessage()));
        widget<QLineEdit>(window, "caFileEdit")->setText(certificates.filePath("ca.pem"));
        widget<QPushButton>(window, "connectButton")->click();
        QTRY_VERIFY2(widget<QTreeView>(window, "processList")->isEnabled(), qPrintable(logText(window)));
    }
    DeskWindow next;
    QCOMPARE(widget<QLineEdit>(next, "caFileEdit")->text(), certificates.filePath("ca.pem"));
    auto* urlField = widget<QLineEdit>(next, "urlEdit");
    urlField->setText(processUrl());
    Q_EMIT urlField->editingFinished();
    QCOMPARE(widget<QLineEdit>(next, "caFileEdit")->text(), QString());
    urlField->setText(url);
    Q_EMIT urlField->editingFinished();
    QCOMPARE(widget<QLineEdit>(next, "caFileEdit")->text(), certificates.filePath("ca.pem"));
}

void TestSrvdesk::proxyFieldCarriesEveryRequest_data()
{
    QTest::addColumn<QByteArray>("credentials"); ///< the proxy's; empty: an open proxy
    QTest::addColumn<QString>("field");          ///< %1: the proxy's port
    QTest::addColumn<QString>("remembered");     ///< what the next window shows
    QTest::newRow("an open proxy, no scheme") << QByteArray() << "127.0.0.1:%1" << "127.0.0.1:%1";
    QTest::newRow("credentials in the field") << QByteArray("proxyuser:s@cret") << "http://proxyuser:s%40cret@127.0.0.1:%1"
                                              << "http://proxyuser@127.0.0.1:%1";
}

// The service's queries, the new process (sent once) and an upload (the transfer thread)
// all go through the proxy of the field, which the next window shows again, without its
// password.
void TestSrvdesk::proxyFieldCarriesEveryRequest()
{
    QFETCH(QByteArray, credentials);
    QFETCH(QString, field);
    QFETCH(QString, remembered);
    SrvTest::ProxyService proxy(credentials);
    const QString proxyText = field.arg(proxy.port());
    {
        DeskWindow window;
        window.show();
        widget<QLineEdit>(window, "proxyEdit")->setText(proxyText);
        connectWindow(window, processUrl(), kUser, kPassword, 0);
        QTRY_VERIFY(widget<QTreeView>(window, "processList")->isEnabled());
        QVERIFY(!widget<QLineEdit>(window, "proxyEdit")->isEnabled());
        widget<QLineEdit>(window, "processNameEdit")->setText("proxied");
        widget<QPushButton>(window, "createProcessButton")->click();
        QTRY_VERIFY(widget<QLabel>(window, "processTitleLabel")->text().endsWith("-proxied"));
        QTemporaryDir inputs;
        SrvTest::writeFile(inputs.filePath("via.bin"), randomBytes(256 * 1024));
        QVERIFY(dropFiles(window, {inputs.filePath("via.bin")}));
        QTRY_VERIFY(allEnded(window));
        QCOMPARE(transferStates(window).at(0), TransfersModel::Finished);
        QTRY_VERIFY2(listedNames(window) == QStringList{"via.bin"}, qPrintable(logText(window)));
    }
    QStringList methods;
    for (const std::string& line : proxy.requestLines()) {
        const QString text = QString::fromStdString(line);
        QVERIFY2(text.section(' ', 1, 1).startsWith(processUrl().section('/', 0, 2) + '/'), qPrintable(text));
        methods.append(text.section(' ', 0, 0));
    }
    QVERIFY2(methods.contains("GET") && methods.contains("POST") && methods.contains("PUT"), qPrintable(methods.join(' ')));

    DeskWindow next;
    QCOMPARE(widget<QLineEdit>(next, "proxyEdit")->text(), remembered.arg(proxy.port()));
}

// A proxy field that names no proxy stops the connection before any request, in words.
void TestSrvdesk::unusableProxyFieldRefused()
{
    DeskWindow window;
    window.show();
    widget<QLineEdit>(window, "proxyEdit")->setText("ftp://127.0.0.1:21");
    connectWindow(window, processUrl(), kUser, kPassword, 0);
    const QString shown = window.statusBar()->currentMessage();
    QVERIFY2(shown.contains("the proxy must look like http://host:port"), qPrintable(shown));
    QCOMPARE(widget<QPushButton>(window, "connectButton")->text(), QStringLiteral("Connect"));
}

void TestSrvdesk::sizesInBinaryUnits_data()
{
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("shown");
    QTest::newRow("bytes") << qint64(1023) << "1023 bytes";
    QTest::newRow("KiB") << qint64(1536) << "1.5 KiB";
    QTest::newRow("MiB") << qint64(300) * 1024 * 1024 << "300.0 MiB";
    QTest::newRow("GiB") << qint64(3) * 1024 * 1024 * 1024 / 2 << "1.5 GiB";
}

void TestSrvdesk::sizesInBinaryUnits()
{
    QFETCH(qint64, bytes);
    QFETCH(QString, shown);
    QCOMPARE(Srvdesk::sizeText(bytes), shown);
}

void TestSrvdesk::oneTransferCancelledAlone()
{
    const std::unique_ptr<DeskWindow> window = windowWithProcess("cancel one");
    QVERIFY(window);
    QTemporaryDir inputs;
    SrvTest::writeFile(inputs.filePath("first.bin"), randomBytes(64 * 1024));
    SrvTest::writeFile(inputs.filePath("second.bin"), randomBytes(64 * 1024));
    QVERIFY(dropFiles(*window, {inputs.filePath("first.bin"), inputs.filePath("second.bin")}));

    // The first row's own Cancel button, pressed before its request has moved a byte.
    auto* list = widget<QTreeView>(*window, "transferList");
    QCOMPARE(list->model()->rowCount(), 2);
    auto* cancel = qobject_cast<QPushButton*>(list->indexWidget(list->model()->index(0, 4)));
    QVERIFY(cancel);
    QCOMPARE(cancel->objectName(), QStringLiteral("cancelTransferButton"));
    cancel->click();
    QTRY_VERIFY(allEnded(*window));
    QCOMPARE(transferStates(*window), (QVector<TransfersModel::State>{TransfersModel::Cancelled, TransfersModel::Finished}));
    QCOMPARE(list->model()->index(0, 3).data().toString(), QStringLiteral("cancelled"));
    QCOMPARE(list->model()->index(1, 3).data().toString(), QStringLiteral("done"));
    QTRY_COMPARE(listedNames(*window), QStringList{"second.bin"});
    QVERIFY(!cancel->isEnabled());

    widget<QPushButton>(*window, "clearTransfersButton")->click();
    QCOMPARE(list->model()->rowCount(), 0);
}

void TestSrvdesk::localFailureShown()
{
    const std::unique_ptr<DeskWindow> window = windowWithProcess("local failure");
    QVERIFY(window);
    QTemporaryDir inputs;
    const QString missing = inputs.filePath("missing.txt");
    QVERIFY(dropFiles(*window, {missing}));
    QTRY_VERIFY(allEnded(*window));
    QCOMPARE(transferStates(*window).at(0), TransfersModel::Failed);
    const QString rowText = widget<QTreeView>(*window, "transferList")->model()->index(0, 3).data().toString();
    QVERIFY2(rowText.startsWith("failed: cannot ") && rowText.contains(missing), qPrintable(rowText));
    const QString shown = window->statusBar()->currentMessage();
    QVERIFY2(shown.startsWith("upload of missing.txt: cannot ") && shown.contains(missing), qPrintable(shown));
    QVERIFY(logText(*window).contains(shown));
}

void TestSrvdesk::closingCancelsTransfers()
{
    std::unique_ptr<DeskWindow> window = windowWithProcess("closing");
    QVERIFY(window);
    QTemporaryDir inputs;
    SrvTest::writeFile(inputs.filePath("kept.bin"), randomBytes(256 * 1024));
    QVERIFY(dropFiles(*window, {inputs.filePath("kept.bin")}));
    QTRY_VERIFY(allEnded(*window));
    QTRY_COMPARE(listedNames(*window), QStringList{"kept.bin"});

    // Downloads and an upload in flight when the window closes.
    SrvTest::writeFile(inputs.filePath("late.bin"), randomBytes(256 * 1024));
    QTemporaryDir results;
    window->downloadFiles({"kept.bin", "kept.bin"}, results.path());
    window->uploadFiles({inputs.filePath("late.bin")});
    QCOMPARE(transfers(*window).runningCount(), 3);
    QVERIFY(window->close());
    QCOMPARE(transferStates(*window),
             (QVector<TransfersModel::State>{TransfersModel::Finished, TransfersModel::Cancelled, TransfersModel::Cancelled,
                                           TransfersModel::Cancelled}));
    QVERIFY(logText(*window).contains("closing: cancelling 3 transfer(s)"));
    window.reset();
    SrvTest::spinFor(100);
    // Nothing arrived, nothing half-written stays behind.
    QCOMPARE(SrvTest::entriesUnder(results.path()), QStringList());
}

QTEST_MAIN(TestSrvdesk)
#include "tst_srvdesk.moc"

// HTTPS end to end: srvd serving certificates made for this run by a throwaway
// authority, the library's per-client trust (authorities, pinned keys), and srvctl's
// --cacert and --pin.

#include "E2eService.h"
#include "Srvctl.h"

#include "support/FileTestHelpers.h"
#include "support/ProxyService.h"
#include "support/TestService.h"

#include <client/ClientV2.h>
#include <client/FileTransferClient.h>
#include <client/GeneralClient.h>
#include <client/TestClient.h>

#include <QtCore/QCryptographicHash>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QAuthenticator>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkProxy>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslConfiguration>
#include <QtNetwork/QSslSocket>
#include <QtTest/QtTest>

#include <map>
#include <memory>

using namespace E2e;
using Srv::Cli::BaseAddress;
using Srv::Cli::ClientBase;
using Srv::Cli::ClientError;
using SrvTest::ProgramRun;

namespace {

// A test authority and the service certificates of this run, made with the openssl
// command: "trusted" (127.0.0.1 and localhost, signed by the authority), "otherhost"
// (signed, for another host), "expired" (signed, validity over) and "self" (self-signed
// for 127.0.0.1 and localhost). Each has NAME.pem and NAME.key.
class TestAuthority
{
public:
    // The steps are chained with &&, so the first openssl command that fails ends the chain and
    // leaves its text in failure. The order matters: ca.key and ca.pem must exist before
    // signedCertificate signs with them, and keyDigest reads the finished NAME.pem files.
    bool make()
    {
        writeText("local.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                               "extendedKeyUsage=serverAuth\n");
        writeText("other.ext", "subjectAltName=DNS:otherhost\nbasicConstraints=CA:FALSE\n"
                               "extendedKeyUsage=serverAuth\n");
        // The common names given here come back in expected texts: "srvclient test CA" in the
        // unknown issuer refusals and "srvd self-signed" in the self-signed ones. Changing one
        // means changing those rows too. The self certificate is made in one step with -x509 and
        // never passes through the authority.
        return openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                        path("ca.key"), "-out", path("ca.pem"), "-days", "2", "-subj", "/CN=srvclient test CA"})
            && signedCertificate("trusted", "srvd test server", "local.ext", "2", 2)
            && signedCertificate("otherhost", "otherhost", "other.ext", "2", 3)
            && signedCertificate("expired", "srvd test server", "local.ext", "-1", 4)
            && openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", path("self.key"), "-out",
                        path("self.pem"), "-days", "2", "-subj", "/CN=srvd self-signed", "-addext",
                        "subjectAltName=IP:127.0.0.1,DNS:localhost"})
            && keyDigest("self") && keyDigest("trusted") && keyDigest("otherhost") && keyDigest("ca");
    }

    // Every file of the authority lies directly in the one temporary directory, so a bare name
    // such as "self.pem" is enough everywhere.
    QString path(const QString& name) const { return dir.filePath(name); }
    QString directory() const { return dir.path(); }
    /// The SHA-256 digest of NAME's public key, computed by openssl.
    QByteArray digest(const QString& name) const { return digests.at(name); }
    // The form that srvctl's --pin takes: the 32 digest bytes become 44 base64 characters after
    // the prefix. The lookup uses at(), so a name that make() computed no digest for, such as
    // "expired", throws std::out_of_range.
    QString pin(const QString& name) const { return "sha256//" + QString::fromLatin1(digest(name).toBase64()); }
    // Reads ca.pem anew at each call and gives an empty list if there is no certificate to read,
    // in which case nothing is added to a client's trust.
    QList<QSslCertificate> authority() const { return QSslCertificate::fromPath(path("ca.pem")); }
    // Holds the command line and error output of the openssl call that failed, for initTestCase to
    // show. It stays empty as long as each call succeeds.
    QString failure;

private:
    // Success is judged by the exit code alone; what openssl writes to its error output is kept
    // only when that code is not 0.
    bool openssl(const QStringList& arguments)
    {
        const SrvTest::ProgramRun run = SrvTest::runProgram(QStringLiteral(OPENSSL_PROGRAM), arguments);
        if (run.exitCode != 0) {
            failure = "openssl " + arguments.join(' ') + ": " + QString::fromLocal8Bit(run.err);
            return false;
        }
        return true;
    }
    // -days -1 makes a certificate whose validity ended a day ago.
    bool signedCertificate(const QString& name, const QString& commonName, const QString& extensions,
                           const QString& days, int serial)
    {
        // Three steps that build on each other: a fresh P-256 key, a request for it with the
        // common name, and the authority's signature with the extensions file. The serial number
        // is set by hand, so the caller must pass a different one for each certificate of this
        // authority; make() uses 2, 3 and 4.
        return openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                        path(name + ".key")})
            && openssl({"req", "-new", "-key", path(name + ".key"), "-out", path(name + ".csr"), "-subj",
                        "/CN=" + commonName})
            && openssl({"x509", "-req", "-in", path(name + ".csr"), "-CA", path("ca.pem"), "-CAkey", path("ca.key"),
                        "-set_serial", QString::number(serial), "-days", days, "-extfile", path(extensions), "-out",
                        path(name + ".pem")});
    }
    // Computes the digest without Qt's certificate classes or the client library, so that the
    // tests can hold the library's own digest against an independent one.
    bool keyDigest(const QString& name)
    {
        // The public key leaves the certificate as PEM text and is then converted to DER, because
        // the digest is taken over the binary encoding and not over the text.
        if (!openssl({"x509", "-in", path(name + ".pem"), "-pubkey", "-noout", "-out", path(name + ".pub")})
            || !openssl({"pkey", "-pubin", "-in", path(name + ".pub"), "-outform", "DER", "-out",
                         path(name + ".pub.der")}))
            return false;
        const QByteArray publicKey = SrvTest::readFile(path(name + ".pub.der"));
        // The entry is made only after both conversions worked, so a name found in the map has the
        // digest of a real key.
        digests[name] = QCryptographicHash::hash(publicKey, QCryptographicHash::Sha256);
        return true;
    }
    void writeText(const QString& name, const QByteArray& text) { SrvTest::writeFile(path(name), text); }

    // Removed with its contents when the authority is destroyed, so the services that use these
    // files must have ended by then.
    QTemporaryDir dir;
    // Filled by keyDigest under the certificate's name: self, trusted, otherhost and ca.
    std::map<QString, QByteArray> digests;
};

// How a client is told whom to trust.
enum class Trust { None, Authority, AuthorityWithVerificationOff, PinOtherhost, PinWrong, AuthorityAndPinWrong, PinSelf };

// Returns nothing when the request succeeds and the error when it fails, so a test can check
// either result without its own try block. It is a template because the tests call it with both
// GeneralClient and ClientV2.
template <typename Client>
std::optional<ClientError> serviceVersionFails(Client& client)
{
    try {
        const QString version = client.getServiceVersion();
        // An answer with another version counts as a failure too. It gets an error code other than
        // the handshake one, so a test that expects a refused certificate does not take it for
        // one.
        if (version != QLatin1String("9.9-e2e"))
            return ClientError(QNetworkReply::UnknownContentError, QString(), "unexpected version " + version);
        return std::nullopt;
    } catch (const ClientError& error) {
        return error;
    }
}

// Text for failed checks. A refused certificate reads "error 6 [] server certificate refused:
// ...": 6 is Qt's number for SslHandshakeFailedError, and the brackets are empty because the error
// has no message.
QByteArray describe(const std::optional<ClientError>& error)
{
    if (!error)
        return "succeeded";
    return "error " + QByteArray::number(error->error()) + " [" + error->message().toUtf8() + "] "
        + error->description().toUtf8();
}

} // namespace

// Lets Trust be a column type of the test data, for addColumn and QFETCH. It has to stand at
// global scope, outside the unnamed namespace, because it specializes a template of Qt's.
Q_DECLARE_METATYPE(Trust)

class TestE2eTls : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    // Qt Test finds the rows of a test by name: the slot with the same name and _data appended.
    // Renaming one of a pair without the other leaves the test without its rows.
    void trustIsPerClient_data();
    void trustIsPerClient();
    void refusedCertificates_data();
    void refusedCertificates();
    void pinnedSelfSignedServiceAccepted();
    void settingsApplyToLaterRequests();
    void requestInFlightKeepsItsSettings();
    void srvctlRunsOverHttps_data();
    void srvctlRunsOverHttps();
    void srvctlFailures_data();
    void srvctlFailures();
    void srvdRefusesUnusableTlsFiles_data();
    void srvdRefusesUnusableTlsFiles();
    void uploadsKeepTheClientsTrust_data();
    void uploadsKeepTheClientsTrust();
    // Downloads run with exactly the upload rows, so a row added there is tested in both
    // directions.
    void downloadsKeepTheClientsTrust_data() { uploadsKeepTheClientsTrust_data(); }
    void downloadsKeepTheClientsTrust();
    void everyRequestThroughTheClientsConnectProxy_data();
    void everyRequestThroughTheClientsConnectProxy();

private:
    // The name must be one that initTestCase started a service for; at() throws for any other. The
    // "http" of refusedCertificates is no such name and must not get here.
    SrvdInstance& service(const QString& certificate) { return *services.at(certificate); }
    // Every certificate name gives an https address except "plain". The host can be replaced to
    // reach the same service under another name, as the localhost row of refusedCertificates does.
    BaseAddress address(const QString& certificate, bool single = false, const QString& host = "127.0.0.1")
    {
        return BaseAddress(host, service(certificate).port(), single ? kSingleBase : kProcessBase,
                           certificate != QLatin1String("plain"));
    }
    // The same choice of scheme, port and base as address(), but as text for srvctl's --url.
    QString url(const QString& certificate, bool single = false) const
    {
        return QStringLiteral("%1://127.0.0.1:%2/%3")
            .arg(certificate == QLatin1String("plain") ? "http" : "https")
            .arg(services.at(certificate)->port())
            .arg(single ? kSingleBase : kProcessBase);
    }
    // Gives a client one kind of trust, starting from Qt's default configuration so that no
    // setting carries over from another client. A QVERIFY that fails in here records the failure
    // but returns only from this helper; the calling test goes on.
    void trust(ClientBase& client, Trust how) const
    {
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        switch (how) {
        // The client is left untouched, so it works with whatever it has by default.
        case Trust::None:
            break;
        case Trust::Authority:
            configuration.addCaCertificates(pki.authority());
            client.setSslConfiguration(configuration);
            break;
        // Only the verification mode changes; no authority is added. The tests use it to show that
        // the library verifies the service even so.
        case Trust::AuthorityWithVerificationOff:
            configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
            client.setSslConfiguration(configuration);
            break;
        case Trust::PinOtherhost:
            QVERIFY(client.pinServerPublicKey(pki.digest("otherhost")));
            break;
        // Both settings are made: the authority here, then the wrong pin through the fall into the
        // next case. The certificate chain is therefore fine and only the pin can cause the
        // refusal.
        case Trust::AuthorityAndPinWrong:
            configuration.addCaCertificates(pki.authority());
            client.setSslConfiguration(configuration);
            Q_FALLTHROUGH();
        case Trust::PinWrong:
            // The authority's own key serves as the wrong pin. It is a well-formed digest that the
            // client accepts, but no service presents that key as its own.
            QVERIFY(client.pinServerPublicKey(pki.digest("ca")));
            break;
        case Trust::PinSelf:
            QVERIFY(client.pinServerPublicKey(pki.digest("self")));
            break;
        }
    }
    // Returns the options for connecting only; callers append the trust options and the command.
    // The password is passed by the name of an environment variable, not on the command line.
    QStringList srvctlConnect(const QString& certificate, bool single) const
    {
        QStringList arguments{"--url", url(certificate, single), "--user", kUser, "--password-env",
                              kGoodPasswordVariable};
        if (single)
            arguments << "--single";
        return arguments;
    }

    // Declared before services and so destroyed after them: the certificate files stay in place as
    // long as a service may use them.
    TestAuthority pki;
    // One running service for each certificate name, plus "plain", which serves HTTP. Filled once
    // by initTestCase and shared by the tests.
    std::map<QString, std::unique_ptr<SrvdInstance>> services;
};

void TestE2eTls::initTestCase()
{
    // Checked first, because without TLS support each later test would fail with a less telling
    // message.
    QVERIFY2(QSslSocket::supportsSsl(), "Qt has no TLS backend");
    QVERIFY2(pki.make(), qPrintable(pki.failure));
    for (const QString certificate : {"trusted", "otherhost", "expired", "self", "plain"}) {
        QJsonObject config = serviceConfig();
        // The "plain" service gets neither a certificate nor a key and so serves HTTP, which the
        // srvctl row about --cacert without https needs.
        if (certificate != QLatin1String("plain")) {
            config["tlsCert"] = pki.path(certificate + ".pem");
            config["tlsKey"] = pki.path(certificate + ".key");
        }
        services[certificate] = std::make_unique<SrvdInstance>(config);
        QVERIFY2(services[certificate]->started(), qPrintable(certificate));
    }
}

// Ends the services while the directory with their certificates still exists.
void TestE2eTls::cleanupTestCase()
{
    services.clear();
}

void TestE2eTls::trustIsPerClient_data()
{
    QTest::addColumn<bool>("single");
    QTest::newRow("process-oriented layout") << false;
    QTest::newRow("single-process layout") << true;
}

// Two clients in one process: the one told to trust the test authority gets through, the
// other one keeps Qt's defaults (the system's authorities) and is refused, before and
// after the first one's connections exist.
void TestE2eTls::trustIsPerClient()
{
    QFETCH(bool, single);
    // The two layouts need different client classes, which also take the credentials differently:
    // ClientV2 through setAuth, GeneralClient in its constructor. The trust is set before the
    // client sends its first request.
    auto makeClient = [&](Trust how) -> std::unique_ptr<ClientBase> {
        std::unique_ptr<ClientBase> client;
        if (single) {
            auto v2 = std::make_unique<Srv::Cli::ClientV2>(address("trusted", true), QString());
            v2->setAuth(kUser, kPassword);
            client = std::move(v2);
        } else {
            client = std::make_unique<Srv::Cli::GeneralClient>(address("trusted"), kUser, kPassword);
        }
        trust(*client, how);
        return client;
    };
    // The casts are valid because makeClient builds a ClientV2 exactly when single is true and a
    // GeneralClient otherwise.
    auto versionFails = [single](ClientBase& client) {
        return single ? serviceVersionFails(static_cast<Srv::Cli::ClientV2&>(client))
                      : serviceVersionFails(static_cast<Srv::Cli::GeneralClient&>(client));
    };

    const auto trusting = makeClient(Trust::Authority);
    const auto untrusting = makeClient(Trust::None);
    // The order is the point of the test. The first refusal shows the default, and the second
    // comes after the trusting client has connected, so it would turn into a success if trust or
    // connections were shared between clients.
    const auto refusedFirst = versionFails(*untrusting);
    const auto accepted = versionFails(*trusting);
    const auto refusedAfter = versionFails(*untrusting);
    QVERIFY2(!accepted, describe(accepted));
    for (const auto& refused : {refusedFirst, refusedAfter}) {
        QVERIFY2(refused && refused->error() == QNetworkReply::SslHandshakeFailedError, describe(refused));
        QCOMPARE(refused->message(), QString());
        QCOMPARE(refused->description(), QString("server certificate refused: unknown issuer \"srvclient test CA\""));
    }
    // The other client's authority must not have been added to this client's list either.
    QCOMPARE(untrusting->sslConfiguration().caCertificates(),
             QSslConfiguration::defaultConfiguration().caCertificates());
}

// The reason is compared as the start of the description. {self} and {trusted} stand for the pins
// of this run, which are known only once the keys are made.
void TestE2eTls::refusedCertificates_data()
{
    QTest::addColumn<QString>("certificate");
    QTest::addColumn<Trust>("trust");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("reason");

    QTest::newRow("unknown issuer") << "trusted" << Trust::None << "127.0.0.1"
                                    << "server certificate refused: unknown issuer \"srvclient test CA\"";
    QTest::newRow("host name mismatch")
        << "otherhost" << Trust::Authority << "127.0.0.1"
        << "server certificate refused: host name mismatch: the certificate is for otherhost, not 127.0.0.1";
    // The same service is reached under a name instead of an address, and the refusal must quote
    // the host that the client asked for.
    QTest::newRow("host name mismatch, by name")
        << "otherhost" << Trust::Authority << "localhost"
        << "server certificate refused: host name mismatch: the certificate is for otherhost, not localhost";
    // The text stops before the date, which differs from run to run.
    QTest::newRow("expired") << "expired" << Trust::Authority << "127.0.0.1"
                             << "server certificate refused: certificate expired on ";
    QTest::newRow("self-signed, nothing pinned") << "self" << Trust::None << "127.0.0.1"
                                                 << "server certificate refused: self-signed certificate \"srvd "
                                                    "self-signed\"";
    // The configuration asks for no verification, yet the refusal is the same as in the row above.
    QTest::newRow("verification switched off in the configuration")
        << "self" << Trust::AuthorityWithVerificationOff << "127.0.0.1"
        << "server certificate refused: self-signed certificate \"srvd self-signed\"";
    QTest::newRow("self-signed, another key pinned")
        << "self" << Trust::PinWrong << "127.0.0.1"
        << "server certificate refused: public key {self} is not a pinned one";
    // Trusting the authority does not make up for a wrong pin: once keys are pinned, the service's
    // key must be among them.
    QTest::newRow("authority trusted, another key pinned")
        << "trusted" << Trust::AuthorityAndPinWrong << "127.0.0.1"
        << "server certificate refused: public key {trusted} is not a pinned one";
    // The right pin stands in for the unknown authority but not for the host name, which is still
    // checked.
    QTest::newRow("pinned key, certificate for another host")
        << "otherhost" << Trust::PinOtherhost << "127.0.0.1"
        << "server certificate refused: host name mismatch: the certificate is for otherhost, not 127.0.0.1";
    // A plain HTTP server that answers the handshake with an HTTP error.
    QTest::newRow("service without TLS") << "http" << Trust::None << "127.0.0.1" << "";
}

// Every refusal ends the request with Qt's handshake error, no HTTP status, and a
// description that names the reason.
void TestE2eTls::refusedCertificates()
{
    QFETCH(QString, certificate);
    QFETCH(Trust, trust);
    QFETCH(QString, host);
    QFETCH(QString, reason);
    // For example, "public key {self} is not a pinned one" becomes "public key sha256//... is not
    // a pinned one", with the digest that openssl computed.
    for (const QString name : {"self", "trusted"})
        reason.replace("{" + name + "}", pki.pin(name));

    SrvTest::TestService plainService;
    // The "http" row takes its address from the plain test service, and the next line turns it
    // into an https one, so that the client starts a handshake with a server that does not speak
    // TLS.
    BaseAddress target = certificate == "http" ? plainService.address(kProcessBase) : address(certificate, false, host);
    target.useHttps = true;
    Srv::Cli::GeneralClient client(target, kUser, kPassword);
    // The fetched column is also named trust and hides the member function, hence the explicit
    // this.
    this->trust(client, trust);
    // Holds in each row, including the one whose configuration asked for VerifyNone.
    QCOMPARE(client.sslConfiguration().peerVerifyMode(), QSslSocket::VerifyPeer);
    const auto refused = serviceVersionFails(client);
    QVERIFY2(refused && refused->error() == QNetworkReply::SslHandshakeFailedError, describe(refused));
    QCOMPARE(refused->message(), QString());
    QVERIFY2(!refused->description().isEmpty(), describe(refused));
    // An empty reason matches any description, so for the service without TLS only the check
    // above, that there is one, says anything.
    QVERIFY2(refused->description().startsWith(reason), describe(refused));
}

// The key's digest as openssl computes it (the "sha256//" form of command-line transfer
// tools) lets exactly that self-signed service in.
void TestE2eTls::pinnedSelfSignedServiceAccepted()
{
    const QList<QSslCertificate> certificate = QSslCertificate::fromPath(pki.path("self.pem"));
    QCOMPARE(certificate.size(), 1);
    // The library's digest of the certificate must equal openssl's; otherwise a pin computed on
    // the command line would never match.
    QCOMPARE(ClientBase::publicKeyDigest(certificate.first()), pki.digest("self"));

    Srv::Cli::GeneralClient client(address("self"), kUser, kPassword);
    // A digest cut to 31 bytes is refused with false and must leave the list empty, since a
    // SHA-256 digest has 32.
    QVERIFY(!client.pinServerPublicKey(pki.digest("self").left(31)));
    QVERIFY(client.pinnedServerPublicKeys().isEmpty());
    // The first pin is wrong for this service and the second is right. One match is enough, and
    // the list keeps the order in which the pins were added.
    QVERIFY(client.pinServerPublicKey(pki.digest("ca")));
    QVERIFY(client.pinServerPublicKey(pki.digest("self")));
    QCOMPARE(client.pinnedServerPublicKeys(), (QList<QByteArray>{pki.digest("ca"), pki.digest("self")}));
    const auto outcome = serviceVersionFails(client);
    QVERIFY2(!outcome, describe(outcome));

    // The same pin for the single-process client, without the wrong one beside it.
    Srv::Cli::ClientV2 single(address("self", true), QString());
    single.setAuth(kUser, kPassword);
    QVERIFY(single.pinServerPublicKey(pki.digest("self")));
    const auto singleOutcome = serviceVersionFails(single);
    QVERIFY2(!singleOutcome, describe(singleOutcome));
}

// Qt keeps a connection's TLS settings while the connection lives: a change must not
// leave later requests on connections opened under the old settings.
void TestE2eTls::settingsApplyToLaterRequests()
{
    Srv::Cli::GeneralClient trusting(address("trusted"), kUser, kPassword);
    trust(trusting, Trust::Authority);
    Srv::Cli::GeneralClient client(address("trusted"), kUser, kPassword);

    // The client first fails under the default trust, so the success after the assignment can only
    // come from the copied settings.
    const auto untrusted = serviceVersionFails(client);
    QVERIFY2(untrusted && untrusted->error() == QNetworkReply::SslHandshakeFailedError, describe(untrusted));
    client = trusting; // copies the trust
    QCOMPARE(client.sslConfiguration(), trusting.sslConfiguration());
    auto outcome = serviceVersionFails(client);
    QVERIFY2(!outcome, describe(outcome));

    // The request before this one succeeded and may have left an open connection. If that were
    // used again, no handshake would take place and the wrong pin would go unnoticed.
    QVERIFY(client.pinServerPublicKey(pki.digest("ca")));
    outcome = serviceVersionFails(client);
    QVERIFY2(outcome && outcome->description().contains("is not a pinned one"), describe(outcome));
    client.clearPinnedServerPublicKeys();
    outcome = serviceVersionFails(client);
    QVERIFY2(!outcome, describe(outcome));

    // The same check in the other direction: with the authority taken away again, a connection
    // accepted earlier must not carry the next request.
    client.setSslConfiguration(QSslConfiguration::defaultConfiguration());
    outcome = serviceVersionFails(client);
    QVERIFY2(outcome && outcome->description().contains("unknown issuer"), describe(outcome));
    // The timeout stays the client's own.
    client.setTimeout(1234);
    client.setSslConfiguration(trusting.sslConfiguration());
    QCOMPARE(client.timeout(), 1234);
    outcome = serviceVersionFails(client);
    QVERIFY2(!outcome, describe(outcome));
}

// A change while a request is on its way: that request ends under the settings it was
// sent with, the next one goes out under the new ones.
void TestE2eTls::requestInFlightKeepsItsSettings()
{
    Srv::Cli::TestClient probe(address("trusted"), kUser, kPassword);
    trust(probe, Trust::Authority);
    // Empty until the callback runs, which keeps "no answer yet" apart from the answer false.
    std::optional<bool> upInFlight;
    probe.serviceInfoAsync([&upInFlight](bool up) { upInFlight = up; });
    // The trust is withdrawn right after the request is started, before QTRY_VERIFY runs the event
    // loop in which the answer arrives.
    probe.setSslConfiguration(QSslConfiguration::defaultConfiguration());
    QTRY_VERIFY(upInFlight.has_value());
    QVERIFY(*upInFlight);
    // A second request under the new settings, which no longer include the test authority, so the
    // service counts as not up.
    QVERIFY(!probe.serviceIsUp());
}

void TestE2eTls::srvctlRunsOverHttps_data()
{
    QTest::addColumn<bool>("single");
    QTest::addColumn<QString>("certificate");
    QTest::addColumn<QString>("trustOption");
    QTest::newRow("process-oriented layout, --cacert") << false << "trusted" << "--cacert";
    QTest::newRow("single-process layout, --cacert") << true << "trusted" << "--cacert";
    // The self-signed certificate has no authority behind it that could be passed with --cacert,
    // so this row relies on the pin alone.
    QTest::newRow("process-oriented layout, --pin") << false << "self" << "--pin";
}

// A whole computation through srvctl over HTTPS: upload, job, download, removal.
void TestE2eTls::srvctlRunsOverHttps()
{
    QFETCH(bool, single);
    QFETCH(QString, certificate);
    QFETCH(QString, trustOption);

    QTemporaryDir work;
    SrvTest::writeFile(work.filePath("in/input.txt"), kInput);
    // --pin takes the digest text of the service's own key, while --cacert takes the path of the
    // authority's certificate.
    const QString trustValue = trustOption == "--pin" ? pki.pin(certificate) : pki.path("ca.pem");
    const QString output = work.filePath("out");
    // The connection options come first, then the trust option, then the run command with its own
    // options. Input and output are separate folders, so the files checked below can only have
    // come from the download.
    const ProgramRun result = srvctl(srvctlConnect(certificate, single)
                                     << trustOption << trustValue << "run" << "--solver" << "Vorn" << "--input"
                                     << work.filePath("in/input.txt") << "--output" << output << "--timeout" << "20");
    QVERIFY2(result.exitCode == 0, describe(result));
    QCOMPARE(result.err, QByteArray());
    QVERIFY2(result.out.contains("job ended: NoError\n"), result.out);
    // The solver's result and the input file must both come back unchanged, which covers the
    // transfer in both directions.
    QCOMPARE(SrvTest::readFile(output + "/results/out.txt"), expectedOutput("Vorn", QString()));
    QCOMPARE(SrvTest::readFile(output + "/input.txt"), kInput);
}

// In these rows exit code 1 goes with a refused certificate, 2 with options that cannot be used, 3
// with a local file that cannot be used and 0 with success.
void TestE2eTls::srvctlFailures_data()
{
    QTest::addColumn<QString>("certificate");
    QTest::addColumn<QStringList>("options"); // {ca}, {self}, {trusted}, {dir} are replaced; "info" by default
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("line");

    QTest::newRow("no --cacert") << "trusted" << QStringList() << 1
                                 << "error: the TLS handshake failed (SslHandshakeFailedError): server certificate "
                                    "refused: unknown issuer \"srvclient test CA\"";
    // Repeated by default after connection failures; a refused certificate is no such failure.
    QTest::newRow("no --cacert, a command that retries")
        << "trusted" << QStringList{"ls", "--process", "p"} << 1
        << "error: the TLS handshake failed (SslHandshakeFailedError): server certificate refused: unknown issuer "
           "\"srvclient test CA\"";
    QTest::newRow("host name mismatch") << "otherhost" << QStringList{"--cacert", "{ca}"} << 1
                                        << "error: the TLS handshake failed (SslHandshakeFailedError): server "
                                           "certificate refused: host name mismatch: the certificate is for "
                                           "otherhost, not 127.0.0.1";
    QTest::newRow("wrong pin") << "self" << QStringList{"--pin", "{trusted}"} << 1
                               << "error: the TLS handshake failed (SslHandshakeFailedError): server certificate "
                                  "refused: public key {self} is not a pinned one";
    // Pins are separated by a semicolon, and one that matches is enough. The empty line means that
    // srvctl must write nothing to its error output.
    QTest::newRow("several pins, one right") << "self" << QStringList{"--pin", "{trusted};{self}"} << 0 << "";
    // AAAA is valid base64 but decodes to 3 bytes instead of 32, so srvctl refuses the option
    // itself.
    QTest::newRow("pin that is no digest") << "self" << QStringList{"--pin", "sha256//AAAA"} << 2
                                           << "error: --pin must be sha256// and the base64 text of a 32-byte "
                                              "SHA-256 digest, not \"sha256//AAAA\"";
    QTest::newRow("pin of another algorithm") << "self" << QStringList{"--pin", "md5//AAAA"} << 2
                                              << "error: --pin must be sha256// and the base64 text of a 32-byte "
                                                 "SHA-256 digest, not \"md5//AAAA\"";
    QTest::newRow("--cacert with plain HTTP") << "plain" << QStringList{"--cacert", "{ca}"} << 2
                                              << "error: --cacert and --pin need an https:// URL";
    QTest::newRow("missing --cacert file") << "trusted" << QStringList{"--cacert", "{dir}/missing.pem"} << 3
                                           << "error: cannot read the certificates {dir}/missing.pem: No such file or "
                                              "directory";
    // ca.key exists and is a PEM file, but it holds a private key. The file can be read, so the
    // message differs from the one for a missing file.
    QTest::newRow("--cacert file without a certificate") << "trusted" << QStringList{"--cacert", "{dir}/ca.key"}
                                                         << 3 << "error: no PEM certificate in {dir}/ca.key";
}

// srvctl says in one line what failed.
void TestE2eTls::srvctlFailures()
{
    QFETCH(QString, certificate);
    QFETCH(QStringList, options);
    QFETCH(int, exitCode);
    QFETCH(QString, line);

    // Works on its own copy of the text, so the same function serves for the options and for the
    // expected line.
    auto fill = [this](QString text) {
        return text.replace("{ca}", pki.path("ca.pem"))
            .replace("{self}", pki.pin("self"))
            .replace("{trusted}", pki.pin("trusted"))
            .replace("{dir}", pki.directory());
    };
    for (QString& option : options)
        option = fill(option);
    // A row that brings its own command contains "ls"; the others get "info" after their options.
    // So --cacert {ca} becomes --cacert, the path of ca.pem, info.
    if (!options.contains("ls"))
        options << "info";
    const ProgramRun result = srvctl(srvctlConnect(certificate, false) + options);
    QVERIFY2(result.exitCode == exitCode, describe(result));
    // The whole error output is compared, including the final newline, so a second line, such as a
    // note about a retry, would fail the test.
    QCOMPARE(QString::fromUtf8(result.err), line.isEmpty() ? QString() : fill(line) + "\n");
}

// The first two messages end in a colon and a space, and what follows them is not compared,
// because the wording of the cause is not srvd's alone.
void TestE2eTls::srvdRefusesUnusableTlsFiles_data()
{
    QTest::addColumn<QStringList>("options"); // {dir} is replaced
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");

    QTest::newRow("missing certificate")
        << QStringList{"--tls-cert", "{dir}/missing.pem", "--tls-key", "{dir}/self.key"}
                                         << 1 << "srvd: cannot use the TLS certificate {dir}/missing.pem: ";
    // Both files are usable by themselves, but the key does not belong to the certificate, so the
    // message has to name the two together.
    QTest::newRow("key of another certificate")
        << QStringList{"--tls-cert", "{dir}/self.pem", "--tls-key", "{dir}/trusted.key"} << 1
        << "srvd: cannot use the TLS key {dir}/trusted.key with {dir}/self.pem: ";
    QTest::newRow("certificate without key") << QStringList{"--tls-cert", "{dir}/self.pem"} << 2
                                             << "srvd: --tls-cert and --tls-key go together\n";
}

void TestE2eTls::srvdRefusesUnusableTlsFiles()
{
    QFETCH(QStringList, options);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    const QString dir = pki.directory();
    for (QString& option : options)
        option.replace("{dir}", dir);
    message.replace("{dir}", dir);

    QTemporaryDir work;
    // The configuration file names no certificate, so the TLS settings come only from the options
    // of the row.
    SrvTest::writeFile(work.filePath("srvd.json"), QJsonDocument(serviceConfig()).toJson());
    const QStringList arguments{"--config", work.filePath("srvd.json"), "--data-dir", work.filePath("data"),
                                "--port", "0"};
    // srvd has to end by itself here, since the test needs its exit code. Relative to the fixed
    // arguments, the options of the row come last.
    const ProgramRun result = SrvTest::runProgram(QStringLiteral(SRVD_PROGRAM), arguments + options);
    QCOMPARE(result.exitCode, exitCode);
    QVERIFY2(result.err.startsWith(message.toUtf8()), describe(result));
    // A failed start with code 1 says so in exactly one line; with code 2 further lines may follow
    // the message.
    QVERIFY2(result.err.count('\n') == 1 || exitCode == 2, describe(result));
}

// The downloads use these rows too, so a reason has to hold for both directions. The proxied
// column decides whether the transfer goes through the CONNECT proxy of the test.
void TestE2eTls::uploadsKeepTheClientsTrust_data()
{
    QTest::addColumn<QString>("certificate");
    QTest::addColumn<Trust>("trust");
    QTest::addColumn<bool>("proxied");
    QTest::addColumn<QString>("reason"); // empty: the upload succeeds

    QTest::newRow("authority trusted") << "trusted" << Trust::Authority << false << "";
    QTest::newRow("authority trusted, through a CONNECT proxy") << "trusted" << Trust::Authority << true << "";
    QTest::newRow("pinned self-signed key, through a CONNECT proxy") << "self" << Trust::PinSelf << true << "";
    QTest::newRow("unknown issuer") << "trusted" << Trust::None << false
                                    << "server certificate refused: unknown issuer \"srvclient test CA\"";
    QTest::newRow("host name mismatch")
        << "otherhost" << Trust::Authority << false
        << "server certificate refused: host name mismatch: the certificate is for otherhost, not 127.0.0.1";
    QTest::newRow("expired") << "expired" << Trust::Authority << false
                             << "server certificate refused: certificate expired on ";
    // This refusal comes through the proxy: the tunnel is opened first, and the certificate is
    // checked inside it, with the same words as on a direct connection.
    QTest::newRow("self-signed, nothing pinned")
        << "self" << Trust::None << true << "server certificate refused: self-signed certificate \"srvd self-signed\"";
    QTest::newRow("self-signed, another key pinned")
        << "self" << Trust::PinWrong << false << "server certificate refused: public key {self} is not a pinned one";
    QTest::newRow("authority trusted, another key pinned")
        << "trusted" << Trust::AuthorityAndPinWrong << false
        << "server certificate refused: public key {trusted} is not a pinned one";
    QTest::newRow("pinned key, certificate for another host")
        << "otherhost" << Trust::PinOtherhost << false
        << "server certificate refused: host name mismatch: the certificate is for otherhost, not 127.0.0.1";
}

namespace {

// A file client whose manager goes through the test's proxy (the application-wide proxy
// is never used for loopback addresses).
class ProxiedFiles : public Srv::Cli::FileTransferClient
{
public:
    using FileTransferClient::FileTransferClient;
    // Sets the proxy on the client's network manager itself, which a subclass can reach. It must
    // be called before the transfer starts. everyRequestThroughTheClientsConnectProxy uses
    // setProxy of the client instead.
    void useProxy(quint16 port)
    {
        manager().setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), port));
    }
};

} // namespace

// Uploads (and the process creation before them) take the client's trust, pinned keys
// and proxy, and are refused in the same words as every other request.
void TestE2eTls::uploadsKeepTheClientsTrust()
{
    QFETCH(QString, certificate);
    QFETCH(Trust, trust);
    QFETCH(bool, proxied);
    QFETCH(QString, reason);
    for (const QString name : {"self", "trusted"})
        reason.replace("{" + name + "}", pki.pin(name));

    // Only a placeholder for the rows that expect a refusal: their handshake fails before any
    // request could name the process, so it need not exist.
    QString processId = QStringLiteral("p0");
    // Rows that expect success need a real process to upload to. It is created with the same trust
    // as the upload, but without the proxy.
    if (reason.isEmpty()) {
        Srv::Cli::GeneralClient general(address(certificate), kUser, kPassword);
        this->trust(general, trust);
        const Srv::Cli::RemoteProcessConfiguration vorn(Srv::Cli::RemoteProcessConfiguration::Vorn, QString(), QString(),
                                                        QString());
        processId = general.createProcess(QStringLiteral("tls"), vorn);
        QVERIFY(!processId.isEmpty());
    }
    QTemporaryDir local;
    // 2 MiB and 17 bytes, 2097169 in all, so the size is no multiple of a round buffer size.
    const QByteArray content = SrvTest::TestService::pattern(7, (2 << 20) + 17);
    SrvTest::writeFile(local.filePath("in.bin"), content);
    SrvTest::ProxyService proxy;
    ProxiedFiles files(address(certificate), processId, QStringLiteral("tls"), local.path() + '/', kUser, kPassword);
    // Trust and proxy are both in place before the upload starts.
    this->trust(files, trust);
    if (proxied)
        files.useProxy(proxy.port());
    SrvTest::Outcome outcome;
    files.uploadFile(QStringLiteral("in.bin"), outcome.onSuccess(), outcome.onError());
    QVERIFY(outcome.wait(20000));
    if (proxied) {
        QVERIFY(!proxy.requestLines().empty());
        // The first line the proxy received must ask for a tunnel to this service's port, which
        // shows that the transfer did not go around the proxy. The check for an empty list comes
        // first because front() needs an element.
        QCOMPARE(QString::fromStdString(proxy.requestLines().front()),
                 QStringLiteral("CONNECT 127.0.0.1:%1 HTTP/1.1").arg(service(certificate).port()));
    }
    if (reason.isEmpty()) {
        QVERIFY2(outcome.successes == 1, describe(outcome.error).constData());
        // Reads the file back through the same client, and so through the proxy in the proxied
        // rows, and compares it byte for byte.
        QCOMPARE(files.downloadFileNoWriteSync(QStringLiteral("in.bin")), content);
        return;
    }
    // Exactly one error must have been reported. The test order also matters: error is only read
    // once errors is known to be 1.
    QVERIFY2(outcome.errors == 1 && outcome.error->error() == QNetworkReply::SslHandshakeFailedError,
             describe(outcome.error).constData());
    QCOMPARE(outcome.error->message(), QString());
    QVERIFY2(outcome.error->description().startsWith(reason), describe(outcome.error).constData());
}

// Downloads to a file take the client's trust, pinned keys and proxy as uploads do, and
// are refused in the same words.
void TestE2eTls::downloadsKeepTheClientsTrust()
{
    QFETCH(QString, certificate);
    QFETCH(Trust, trust);
    QFETCH(bool, proxied);
    QFETCH(QString, reason);
    for (const QString name : {"self", "trusted"})
        reason.replace("{" + name + "}", pki.pin(name));

    QString processId = QStringLiteral("p0");
    QTemporaryDir local;
    const QByteArray content = SrvTest::TestService::pattern(11, (3 << 20) + 5);
    // A download that is to succeed needs a file on the service first. A separate client uploads
    // it from the folder up, always without the proxy, so the proxy's request lines below belong
    // to the download alone.
    if (reason.isEmpty()) {
        Srv::Cli::GeneralClient general(address(certificate), kUser, kPassword);
        this->trust(general, trust);
        const Srv::Cli::RemoteProcessConfiguration vorn(Srv::Cli::RemoteProcessConfiguration::Vorn, QString(), QString(),
                                                        QString());
        processId = general.createProcess(QStringLiteral("tls"), vorn);
        QVERIFY(!processId.isEmpty());
        SrvTest::writeFile(local.filePath("up/in.bin"), content);
        Srv::Cli::FileTransferClient uploader(address(certificate), processId, QStringLiteral("tls"),
                                              local.filePath("up") + '/', kUser, kPassword);
        this->trust(uploader, trust);
        SrvTest::Outcome uploaded;
        uploader.uploadFile(QStringLiteral("in.bin"), uploaded.onSuccess(), uploaded.onError());
        QVERIFY(uploaded.wait(20000));
        QVERIFY2(uploaded.successes == 1, describe(uploaded.error).constData());
    }
    SrvTest::ProxyService proxy;
    // The download goes to the folder down, which nothing has created yet, so a file found there
    // can only be the downloaded one.
    ProxiedFiles files(address(certificate), processId, QStringLiteral("tls"), local.filePath("down") + '/', kUser,
                       kPassword);
    this->trust(files, trust);
    if (proxied)
        files.useProxy(proxy.port());
    SrvTest::Outcome outcome;
    files.downloadFile(QStringLiteral("in.bin"), outcome.onSuccess(), outcome.onError());
    QVERIFY(outcome.wait(20000));
    if (proxied) {
        QVERIFY(!proxy.requestLines().empty());
        QCOMPARE(QString::fromStdString(proxy.requestLines().front()),
                 QStringLiteral("CONNECT 127.0.0.1:%1 HTTP/1.1").arg(service(certificate).port()));
    }
    if (reason.isEmpty()) {
        QVERIFY2(outcome.successes == 1, describe(outcome.error).constData());
        // Compared with QVERIFY, as a mismatch in 3 MiB of data would give no useful text anyway.
        QVERIFY(SrvTest::readFile(local.filePath("down/in.bin")) == content);
        return;
    }
    QVERIFY2(outcome.errors == 1 && outcome.error->error() == QNetworkReply::SslHandshakeFailedError,
             describe(outcome.error).constData());
    QCOMPARE(outcome.error->message(), QString());
    QVERIFY2(outcome.error->description().startsWith(reason), describe(outcome.error).constData());
    // A refused download must leave no trace on disk, not even the target folder.
    QVERIFY(!QFileInfo::exists(local.filePath("down")));
}

void TestE2eTls::everyRequestThroughTheClientsConnectProxy_data()
{
    QTest::addColumn<QByteArray>("credentials"); ///< the proxy's; empty: an open proxy
    QTest::addColumn<bool>("asked");             ///< given when the proxy asks, not in the client's proxy
    QTest::newRow("an open proxy") << QByteArray() << false;
    QTest::newRow("credentials in the client's proxy") << QByteArray("proxyuser:secret") << false;
    QTest::newRow("credentials given when the proxy asks") << QByteArray("proxyuser:secret") << true;
}

// Over https the client's proxy tunnels every request: a query through Qt, the creation
// sent once and an upload on the transfer thread, each with the client's trust.
void TestE2eTls::everyRequestThroughTheClientsConnectProxy()
{
    QFETCH(QByteArray, credentials);
    QFETCH(bool, asked);
    SrvTest::ProxyService proxy(credentials);
    // Empty credentials split into a single empty part. value() then returns an empty text for the
    // missing second one, where at() would be an error.
    const QList<QByteArray> userAndPassword = credentials.split(':');
    const QString user = QString::fromLatin1(userAndPassword.value(0));
    const QString password = QString::fromLatin1(userAndPassword.value(1));
    // Counts how often a client asked for the proxy's credentials. The handlers refer to it, so it
    // is declared before the clients and outlives them.
    int questions = 0;
    const auto useProxy = [&](ClientBase& client) {
        // In the asked row the proxy is set without user and password, so the client has to ask
        // through its signal; otherwise they are part of the proxy settings and no question may
        // come.
        client.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), proxy.port(),
                                      asked ? QString() : user, asked ? QString() : password));
        // The client is also the context object, so the connection ends with it. The handler must
        // fill in the authenticator before it returns.
        QObject::connect(&client, &ClientBase::proxyAuthenticationRequired, &client,
                         [&](const QNetworkProxy&, QAuthenticator* authenticator) {
                             ++questions;
                             authenticator->setUser(user);
                             authenticator->setPassword(password);
                         });
    };

    Srv::Cli::GeneralClient general(address("trusted"), kUser, kPassword);
    trust(general, Trust::Authority);
    useProxy(general);
    QVERIFY(!general.getServiceVersion().isEmpty());
    const Srv::Cli::RemoteProcessConfiguration vorn(Srv::Cli::RemoteProcessConfiguration::Vorn, QString(), QString(),
                                                    QString());
    // The creation goes through the tunnel as well, and its process then receives the upload.
    const QString processId = general.createProcess(QStringLiteral("tunnel"), vorn);

    QTemporaryDir local;
    const QByteArray content = SrvTest::TestService::pattern(1, 1 << 20);
    SrvTest::writeFile(local.filePath("in.bin"), content);
    Srv::Cli::FileTransferClient files(address("trusted"), processId, QStringLiteral("tunnel"), local.path() + '/',
                                       kUser, kPassword);
    trust(files, Trust::Authority);
    useProxy(files);
    if (asked)
        files.getRemoteFileList(); // a request of Qt's first: the proxy asks there
    SrvTest::Outcome outcome;
    files.uploadFile(QStringLiteral("in.bin"), outcome.onSuccess(), outcome.onError());
    QVERIFY(outcome.wait(20000));
    QVERIFY2(outcome.successes == 1, describe(outcome.error).constData());

    const QString tunnel = QStringLiteral("CONNECT 127.0.0.1:%1 HTTP/1.1").arg(service("trusted").port());
    QStringList lines;
    for (const std::string& line : proxy.requestLines())
        lines.append(QString::fromStdString(line));
    // Each line that the proxy recorded must be a CONNECT to this service; a request sent in the
    // open would make the count smaller than the list. At least three are expected, for the query,
    // the creation and the upload.
    QVERIFY2(lines.size() >= 3 && lines.count(tunnel) == lines.size(), qPrintable(lines.join('\n')));
    // The question must have come in the row where the client lacked the credentials, and in no
    // other.
    QCOMPARE(questions > 0, asked);
    // useProxy is not called on this client, so it fetches the file directly and shows that the
    // bytes sent through the tunnel are what the service stored.
    ProxiedFiles direct(address("trusted"), processId, QStringLiteral("tunnel"), local.path() + '/', kUser, kPassword);
    trust(direct, Trust::Authority);
    QCOMPARE(direct.downloadFileNoWriteSync(QStringLiteral("in.bin")), content);
}

// Runs the tests with a QCoreApplication: the network requests need its event loop, but no
// display.
QTEST_GUILESS_MAIN(TestE2eTls)
#include "tst_e2e_tls.moc"

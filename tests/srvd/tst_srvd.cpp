// The reference service on the wire: both layouts through a whole computation, file
// transfer as the library sends it, and everything the service must refuse.

#include "support/LocalFiles.h"
#include "support/SrvdInstance.h"
#include "support/TestHelpers.h"

#include <httplib.h>

#include <QtCore/QEventLoop>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QScopeGuard>
#include <QtCore/QUrl>
#include <QtNetwork/QHttpMultiPart>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslConfiguration>
#include <QtNetwork/QTcpSocket>
#include <QtTest/QtTest>

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

using SrvTest::md5Hex;
using SrvTest::readFile;
using SrvTest::writeFile;

namespace {

// The two ways the service lays out its resources. Processes holds many processes, addressed as
// "processes/<id>-<name>/"; Single holds one, addressed under "single/". Test data tables carry
// the value as an int, so a row writes int(Layout::Single) and the test turns it back with
// Layout(layout).
enum class Layout { Processes, Single };

// The boundary contains "=", which a bare header parameter may not hold, so multipartType() puts
// it in quotes. The bodies built by hand and the Content-Type header must use this same text, or
// the parts are not found.
const char* const kBoundary = "boundary_.oOo._MzQ1Njc4OQ==NzY1NDM=";

// Configured as "readTimeoutMs" of both guarded services and also used to derive waits in the
// tests: a close is awaited for 2000 + 5000 ms, and a deliberate pause while sending lasts 2000 /
// 3 = 666 ms, which has to stay below the timeout.
const int kGuardedReadTimeoutMs = 2000;

// The solver the tests configure for "Vorn": "sleep" runs until signalled (SIGTERM ends
// it with exit status 7 once the file "trapped" exists), "fail N" exits with N, "args ..." records its arguments and
// working directory, "spawn" leaves a child in the background (its pid in "child.pid")
// and ends, "swap DIR" keeps swapping its directory "dir" for a symlink to DIR, "plant
// KIND TARGET NAME" writes to stdout and stderr, then the first time only leaves NAME as
// a link (KIND "symbolic" or "hard") to TARGET.
const char* const kTestSolver = R"(#!/bin/sh
case "$1" in
  sleep) trap 'exit 7' TERM; : > trapped; sleep 30 & wait; exit 0 ;;
  fail) exit "$2" ;;
  args) shift; printf '%s\n' "$@" > args.txt; pwd -P > cwd.txt ;;
  spawn) sleep 30 > /dev/null 2>&1 & echo $! > child.pid.tmp; mv child.pid.tmp child.pid ;;
  swap) mkdir d.real; echo inside > d.real/victim.txt; ln -s "$2" d.link; : > swapping
        exec perl -e 'my $end = time + 60; while (time < $end) { rename "d.real", "dir"; rename "dir", "d.real";
                                                        rename "d.link", "dir"; rename "dir", "d.link"; }' ;;
  plant) echo out; echo err >&2
         if [ ! -e planted ]; then
             : > planted
             if [ "$2" = hard ]; then ln -f "$3" "$4"; else ln -sf "$3" "$4"; fi
         fi ;;
esac
)";

// One HTTP answer in a form shared by the Qt requests (finish) and the hand-written ones
// (RawConnection::takeAnswer). Both store header names in lower case, so look them up that way. A
// repeated header leaves its last value here; RawConnection::heads keeps the block itself for
// tests that count repeats.
struct Answer
{
    // Stays 0 when no HTTP status was received, for example when the connection failed or the
    // transfer timed out, so a comparison with an expected status fails clearly.
    int status = 0;
    QByteArray body;
    QMap<QByteArray, QByteArray> headers;

    // A body that is no JSON object gives an empty object, not an error. Chained value() calls
    // then yield empty strings, zeros or empty arrays, so a test that expects emptiness should
    // check the status too.
    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
};

// A connection that sends exactly the bytes a test gives it, for what no HTTP client
// sends: pipelined requests, chunked bodies, headers that never end. With TLS the
// handshake is done first (the service's certificate is not checked), and the bytes go
// through it.
class RawConnection
{
public:
    // Connects to the loopback address and, with \a tls, completes the handshake before returning.
    // The constructor reports nothing itself: a failed connect leaves fd_ at -1 and a failed
    // handshake sets closed_, and connected() tells both.
    explicit RawConnection(quint16 port, bool tls = false)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        if (!tls)
            return;
        // A service that never answers the handshake fails it instead of hanging the test.
        const timeval limit{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        // The session works directly on the blocking socket. From here on request bytes must go
        // through SSL_write, which send() takes care of by looking at ssl_.
        ssl_ = SSL_new(clientContext());
        SSL_set_fd(ssl_, fd_);
        if (SSL_connect(ssl_) != 1)
            closed_ = true;
        // A zero timeout means no limit again. Later reads are bounded by the poll() in receive()
        // instead, which lets each call choose its own deadline.
        const timeval none{0, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    }
    ~RawConnection()
    {
        // The session goes first because it still refers to the socket. SSL_set_fd does not hand
        // over the descriptor, so SSL_free leaves it open and the close below is needed. No TLS
        // shutdown is sent: the service sees the connection end.
        if (ssl_)
            SSL_free(ssl_);
        if (fd_ >= 0)
            ::close(fd_);
    }
    // The object owns a descriptor and a session; a copy would release both twice.
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    // Under TLS closed_ also records a failed handshake, so it counts here. On a plain connection
    // this tells whether the connect succeeded, even after the service has closed.
    bool connected() const { return fd_ >= 0 && !(ssl_ && closed_); }

    // Writes all the bytes or returns false. An empty array succeeds without touching the
    // connection, which lets a test pass an optional body without a check. Success means the bytes
    // were handed to the socket, not that the service read them.
    bool send(const QByteArray& bytes)
    {
        qsizetype sent = 0;
        while (sent < bytes.size()) {
            const size_t size = size_t(bytes.size() - sent);
            // A socket may take fewer bytes than offered, so the loop goes on from where the last
            // write ended. MSG_NOSIGNAL makes a plain send to a closed peer fail with an error
            // rather than raise SIGPIPE, which would end the whole test program.
            const ssize_t n = ssl_ ? SSL_write(ssl_, bytes.constData() + sent, int(size))
                                   : ::send(fd_, bytes.constData() + sent, size, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += n;
        }
        return true;
    }

    /// Reads until \a count whole answers have arrived, the service closes, or
    /// \a timeoutMs has passed.
    QList<Answer> answers(int count, int timeoutMs = 10000)
    {
        // May return fewer answers than asked for, after a close or the deadline, so callers
        // compare the size before they index the list.
        QList<Answer> result;
        QDeadlineTimer deadline(timeoutMs);
        // When receive() reports no more data the loop still makes one more pass. An answer
        // without Content-Length counts as whole only once closed_ is set, so it could not be
        // taken in the pass before the close was seen.
        for (bool more = true;;) {
            while (result.size() < count) {
                Answer answer;
                if (!takeAnswer(answer))
                    break;
                result << answer;
            }
            if (result.size() >= count || !more)
                return result;
            more = receive(deadline); // one more look at what came before the close
        }
    }

    /// The raw header block of each answer taken so far, for headers that repeat.
    QList<QByteArray> heads;

    /// True once the service has closed the connection (anything it sends is dropped).
    /// Reads the socket itself, also under TLS: nothing is taken through the session
    /// any more, so another thread may still be sending.
    bool closedWithin(int timeoutMs)
    {
        // Bytes that arrive before the close are read and the wait goes on, under one deadline for
        // the whole call. A connection already known as closed gives true at once. Under TLS the
        // bytes read here are lost to the session, so call answers() first.
        QDeadlineTimer deadline(timeoutMs);
        while (receive(deadline, Raw)) {
        }
        return closed_;
    }

    /// The first bytes a TLS client sends: its ClientHello, made by a session of its own.
    static QByteArray clientHello()
    {
        // The session gets memory buffers instead of a socket, so the handshake message can be
        // taken out without any connection. slowClientsAreDroppedWhileOthersAreServed trickles
        // these bytes to a TLS port.
        SSL* ssl = SSL_new(clientContext());
        BIO* in = BIO_new(BIO_s_mem());
        BIO* out = BIO_new(BIO_s_mem());
        // From here on the session owns both buffers, and the SSL_free below releases them with
        // it.
        SSL_set_bio(ssl, in, out);
        SSL_connect(ssl); // wants to read the answer
        char* data = nullptr;
        // The pointer leads into the buffer that belongs to the session, so the bytes are copied
        // into "hello" before the session is freed.
        const long size = BIO_get_mem_data(out, &data);
        const QByteArray hello(data, int(size));
        SSL_free(ssl);
        return hello;
    }

private:
    // Which bytes receive() reads: Decrypted takes them through the TLS session if there is one,
    // Raw always from the socket. On a plain connection the two do the same.
    enum Mode { Decrypted, Raw };

    // One context serves all sessions and lives until the program ends. A client context verifies
    // no certificate by default, which is why the self-signed one is accepted here without being
    // loaded.
    static SSL_CTX* clientContext()
    {
        static SSL_CTX* const context = SSL_CTX_new(TLS_client_method());
        return context;
    }

    // Waits for bytes until the deadline and reads one chunk. True means that something arrived,
    // not that an answer is whole. False means either a timeout or a close; closed_ tells them
    // apart, since a timeout leaves it unset.
    bool receive(const QDeadlineTimer& deadline, Mode mode = Decrypted)
    {
        if (closed_ || fd_ < 0)
            return false;
        const bool decrypt = ssl_ && mode == Decrypted;
        // The session may hold bytes it has already decrypted. The socket shows nothing readable
        // for them, so polling first could wait out the deadline with the rest of an answer at
        // hand.
        if (!(decrypt && SSL_pending(ssl_) > 0)) {
            pollfd entry{fd_, POLLIN, 0};
            // The remaining time is kept at 0 or above because poll() takes a negative timeout as
            // "wait for ever". With the deadline passed, poll() still looks once without waiting.
            if (::poll(&entry, 1, int(std::max<qint64>(0, deadline.remainingTime()))) <= 0)
                return false;
        }
        char chunk[65536];
        const ssize_t n = decrypt ? SSL_read(ssl_, chunk, sizeof chunk) : ::recv(fd_, chunk, sizeof chunk, 0);
        // An orderly end and a read error are treated alike: the connection counts as closed and
        // is not read again.
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        // In Raw mode under TLS the chunk is ciphertext, which takeAnswer() could not parse, so it
        // is dropped.
        if (decrypt || !ssl_)
            pending_.append(chunk, int(n));
        return true;
    }

    // Takes one whole answer from the front of pending_. If the head or the body is incomplete it
    // returns false and leaves pending_ as it is, so the next call parses the same bytes again
    // with more behind them. It does not decode a chunked answer and does not single out interim
    // answers such as 100.
    bool takeAnswer(Answer& answer)
    {
        const int end = pending_.indexOf("\r\n\r\n");
        if (end < 0)
            return false;
        const QByteArray head = pending_.left(end);
        // Splitting at the line feed leaves a carriage return at the end of each line; trimmed()
        // removes it from the values. The status is the second word of the first line: "HTTP/1.1
        // 404 Not Found" gives 404.
        const QList<QByteArray> lines = head.split('\n');
        qint64 length = -1;
        answer.status = lines.value(0).split(' ').value(1).toInt();
        for (int i = 1; i < lines.size(); ++i) {
            const int colon = lines[i].indexOf(':');
            const QByteArray name = lines[i].left(colon).trimmed().toLower();
            const QByteArray value = lines[i].mid(colon + 1).trimmed();
            answer.headers.insert(name, value);
            if (name == "content-length")
                length = value.toLongLong();
        }
        // Without Content-Length the body runs to the close of the connection. With 100 bytes
        // pending and the head ending at 36, that is 100 - 36 - 4 = 60 bytes. While the connection
        // is open the length stays -1 and the answer counts as incomplete.
        if (length < 0)
            length = closed_ ? pending_.size() - end - 4 : -1;
        if (length < 0 || pending_.size() < end + 4 + length)
            return false;
        answer.body = pending_.mid(end + 4, int(length));
        // Removes this answer alone: what follows is the start of the next one when requests were
        // pipelined.
        pending_.remove(0, int(end + 4 + length));
        heads << head;
        return true;
    }

    // -1 stands for "not connected"; send() must not be called then, while receive() and the
    // destructor check for it.
    int fd_ = -1;
    SSL* ssl_ = nullptr;
    // Set by an ended or failed read and by a failed handshake, but not by a failed write or a
    // timeout.
    bool closed_ = false;
    // Bytes received but not yet taken as an answer, already decrypted under TLS.
    QByteArray pending_;
};

// Encodes a body in HTTP's chunked form, with sizes in hexadecimal. 3000 bytes in chunks of 700
// give four chunks headed "2bc" and a last one of 200 headed "c8". An empty body gives just the
// end marker.
QByteArray chunked(const QByteArray& body, int chunkSize = 1000)
{
    QByteArray out;
    for (int i = 0; i < body.size(); i += chunkSize) {
        const QByteArray piece = body.mid(i, chunkSize);
        out += QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
    }
    // The end marker is exactly five bytes. bodiesAreRefusedBeforeTheyAreRead cuts off that many
    // to get a body that never ends.
    return out + "0\r\n\r\n";
}

// Tells whether a process has ended, by its pid alone. The caller need not be its parent, which
// matters for children that a solver left behind.
bool processIsGone(qint64 pid)
{
    // A killed process whose parent has not reaped it yet is gone too.
    if (::kill(pid_t(pid), 0) != 0)
        return true;
    // The process can vanish between the signal check and this open, so a missing file also means
    // gone.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray text = stat.readAll();
    // The line reads like "123 (sleep) S 1 ...". The name in parentheses may itself contain spaces
    // or ")", so the search goes from the last ")", and the state letter stands two characters
    // after it. "Z" is a process that has ended but not been reaped.
    return text.mid(text.lastIndexOf(')') + 2, 1) == "Z";
}

// The service takes the MD5 digest in the place of the password, so callers pass md5Hex(password).
// The credentials test passes a plain password here to see it refused.
QByteArray basicAuth(const QByteArray& user, const QByteArray& digest)
{
    return "Basic " + (user + ":" + digest).toBase64();
}

// Percent-encodes a path text as the clients do: everything but RFC 3986's unreserved
// characters and "/".
QString encodePath(const QByteArray& text)
{
    // The slash is left alone so that it goes on separating path segments; a "ü" becomes "%C3%BC"
    // from its UTF-8 bytes.
    return QString::fromLatin1(QUrl::toPercentEncoding(QString::fromUtf8(text), "/"));
}

// Names with one of these characters are sent as base64 with "base64=true" in the query.
// "a+b.txt", for example, becomes "YStiLnR4dA==", whose "=" signs are then percent-encoded in the
// path.
bool needsBase64(const QString& name)
{
    for (QChar c : QStringLiteral("%&#=+")) {
        if (name.contains(c))
            return true;
    }
    return false;
}

// A form with a single part, built by hand. The part name goes in without escaping, so a test can
// send names such as "../../../outside/new.txt" exactly as written.
QByteArray rawMultipart(const std::string& partName, const QByteArray& data)
{
    return QByteArray("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + partName.c_str()
        + "\"\r\n\r\n" + data + "\r\n--" + kBoundary + "--\r\n";
}

// The Content-Type that belongs to rawMultipart(). The quotes are needed for the "=" in the
// boundary.
std::string multipartType()
{
    return std::string("multipart/form-data; boundary=\"") + kBoundary + "\"";
}

} // namespace

// One process as a test sees it: where its job and files live on the wire and on disk.
struct Target
{
    // Decides how url(), fileUrl() and jobUrl() address the process, so a Target can be passed
    // around without its layout.
    Layout layout = Layout::Processes;
    // As the service gave it; empty in the single layout and after a creation that failed.
    QString id;
    QString prefix; ///< "processes/<id>-<name>/" or empty
    QString area;   ///< the file area on disk
};

// Tests run in the order of declaration, once per row of their "_data" function, against services
// that live through the whole run. Most create a process of their own; the single layout has one
// slot, which each creation replaces. The list of guarded processes must be empty between tests,
// since two of them compare its size with 0. Tests that need special settings or stop the service
// for good start an instance of their own.
class TstSrvd : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();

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

    void restartKeepsWhatWasAcknowledged_data();
    void restartKeepsWhatWasAcknowledged();
    void jobRunningAcrossARestartEnds_data();
    void jobRunningAcrossARestartEnds();
    void halfMadeThingsGoAtStart();

    void uploadAsTheLibrarySends_data();
    void uploadAsTheLibrarySends();
    void download_data();
    void download();
    void downloadNamesItsVersion();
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

    void confinementHoldsAgainstAMovingArea();
    void plantedOutputLinksAreNotFollowed_data();
    void plantedOutputLinksAreNotFollowed();
    void bodiesAreRefusedBeforeTheyAreRead_data();
    void bodiesAreRefusedBeforeTheyAreRead();
    void chunkedBodyWithinTheLimitIsStored_data() { addSchemeRows(); }
    void chunkedBodyWithinTheLimitIsStored();
    void slowClientsAreDroppedWhileOthersAreServed_data() { addSchemeRows(); }
    void slowClientsAreDroppedWhileOthersAreServed();
    void stalledBodyIsDroppedAndStoresNothing_data() { addSchemeRows(); }
    void stalledBodyIsDroppedAndStoresNothing();
    void uploadDoesNotOutliveItsProcess_data();
    void uploadDoesNotOutliveItsProcess();
    void refusedMultipartUploadStoresNothing_data();
    void refusedMultipartUploadStoresNothing();
    void stopEndsWhatTheJobLeftRunning_data();
    void stopEndsWhatTheJobLeftRunning();
    void listedNamesAreServed();
    void pipelinedRequestsAreAnsweredInOrder_data() { addSchemeRows(); }
    void pipelinedRequestsAreAnsweredInOrder();
    void refusalClosesWithOneHeader_data();
    void refusalClosesWithOneHeader();
    void earlyRefusalReachesAClientStillSending_data();
    void earlyRefusalReachesAClientStillSending();
    void onlyLargerBodiesAreCompressed_data();
    void onlyLargerBodiesAreCompressed();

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
    std::unique_ptr<httplib::Client> rawClient(quint16 port) const;
    void restartOpen(bool crash);
    // The process as the service describes it; an empty object once it is gone, if the refusal's
    // body is no JSON object.
    QJsonObject infoOf(const Target& target);
    /// For a test run over both schemes: the "scheme" column ...
    static void addSchemeColumn();
    /// ... and, for a test without other data, one row per scheme.
    static void addSchemeRows();
    /// Fetches the row's scheme: the helpers, raw clients and connections use it.
    void fetchScheme();
    QJsonObject tlsConfig() const;
    // These two pick the instance by https, so a test over both schemes calls fetchScheme() before
    // it asks for a port, a data directory or a new process.
    SrvdInstance& openService() { return https ? *openTls : *open; }
    SrvdInstance& guardedService() { return https ? *guardedTls : *guarded; }

    // Holds the solver script, the certificate and the files to upload. Being declared first it is
    // destroyed last, after the services that were configured with paths inside it.
    QTemporaryDir scratch;
    std::unique_ptr<SrvdInstance> open;    ///< no authentication
    std::unique_ptr<SrvdInstance> guarded; ///< users and a small body limit
    std::unique_ptr<SrvdInstance> openTls; ///< the same two over HTTPS
    std::unique_ptr<SrvdInstance> guardedTls;
    bool https = false; ///< the scheme of the test that runs now
    // Shared by the Qt requests of all tests. It keeps idle connections open, which restartOpen()
    // and cleanupTestCase() have to drop before a service goes down.
    QNetworkAccessManager manager;
};

// Order matters here: the solver and the certificate must exist before the services start with
// their paths, and the certificate must be trusted before the first request. A failure ends the
// run early, so cleanupTestCase() may find some instances missing.
void TstSrvd::initTestCase()
{
    QVERIFY(scratch.isValid());
    const QString solver = scratch.filePath("test-solver.sh");
    writeFile(solver, kTestSolver);
    QFile::setPermissions(solver, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // A self-signed certificate for the HTTPS instances, trusted by the test's requests.
    QProcess openssl;
    // The tests address the service by number, so the certificate must name that IP address as an
    // alternative name; the common name would not satisfy the host check of the Qt requests.
    openssl.start(QStringLiteral(OPENSSL_PROGRAM),
                  {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                   scratch.filePath("tls.key"), "-out", scratch.filePath("tls.pem"), "-days", "2", "-subj",
                   "/CN=srvd test", "-addext", "subjectAltName=IP:127.0.0.1"});
    QVERIFY(openssl.waitForFinished(30000));
    // waitForFinished() alone says that the program ended, not that it made the files.
    QCOMPARE(openssl.exitCode(), 0);
    QSslConfiguration trusting = QSslConfiguration::defaultConfiguration();
    trusting.addCaCertificates(QSslCertificate::fromPath(scratch.filePath("tls.pem")));
    // Requests that carry no configuration of their own use the default, so setting it once covers
    // the requests made through "manager".
    QSslConfiguration::setDefaultConfiguration(trusting);

    // A solver is a list: the program and fixed arguments that come before those of the process.
    // wholeComputation sees this order in the output, where "--quilex" precedes "--mesh fine".
    const QJsonObject solvers{{"Vorn", QJsonArray{solver}},
                              {"Quilex", QJsonArray{QStringLiteral(SRVD_DEMO_DIR "/solver.sh"), "--quilex"}}};
    // An empty base path and one that ends in a slash are the two cases in which the composed URL
    // contains "//". The guarded services use plain "api" and "api/single" instead.
    const QJsonObject openConfig{
        {"basePath", ""}, {"singleBasePath", "single/"}, {"serviceVersion", "7.1-test"}, {"solvers", solvers}};
    // A refused body that stops moving ends the wait for it after "readTimeoutMs".
    const QJsonObject guardedConfig{{"basePath", "api"},
                                    {"singleBasePath", "api/single"},
                                    {"maxBodyBytes", 4096},
                                    {"readTimeoutMs", kGuardedReadTimeoutMs},
                                    {"solvers", solvers},
                                    {"users", QJsonObject{{"alice", QString::fromLatin1(md5Hex("wonderland"))},
                                                          {"bob", QString::fromLatin1(md5Hex("builder").toUpper())}}}};
    // Adds the certificate and key to a copy of a configuration, so the HTTPS instances differ
    // from the plain ones in these two entries alone.
    auto withTls = [this](QJsonObject config) {
        const QJsonObject tls = tlsConfig();
        for (auto it = tls.begin(); it != tls.end(); ++it)
            config.insert(it.key(), it.value());
        return config;
    };
    open = std::make_unique<SrvdInstance>(openConfig);
    QVERIFY(open->started());
    guarded = std::make_unique<SrvdInstance>(guardedConfig);
    QVERIFY(guarded->started());
    openTls = std::make_unique<SrvdInstance>(withTls(openConfig));
    QVERIFY(openTls->started());
    guardedTls = std::make_unique<SrvdInstance>(withTls(guardedConfig));
    QVERIFY(guardedTls->started());
    // Ends a request that the service never answers. finish() waits for the reply without a limit
    // of its own, so without this a hanging service would hang the run.
    manager.setTransferTimeout(15000);
}

void TstSrvd::cleanupTestCase()
{
    manager.clearConnectionCache(); // idle keep-alive connections would delay the stop
    // Instances are null if initTestCase() gave up before creating them. For the rest a stop must
    // end with exit status 0.
    for (auto* service : {&open, &guarded, &openTls, &guardedTls}) {
        if (*service)
            QCOMPARE((*service)->stop(), 0);
    }
}

// Runs after each row, also after a failed one, so a test that never calls fetchScheme() always
// uses plain HTTP.
void TstSrvd::cleanup()
{
    https = false;
}

// ---- helpers ------------------------------------------------------------------------

QUrl TstSrvd::url(Layout layout, const QString& path, const QString& query) const
{
    // Composed as the library composes: "/" + base path + prefix "/" + path, so the empty
    // base path and the base path with a trailing slash both leave a "//" in it.
    const QString base = layout == Layout::Processes ? QString() : QStringLiteral("single/");
    SrvdInstance& service = https ? *openTls : *open;
    QUrl result(QStringLiteral("%1://127.0.0.1:%2/%3/%4")
                    .arg(https ? "https" : "http")
                    .arg(service.port())
                    .arg(base, path),
                QUrl::TolerantMode);
    // setQuery with an empty text would still leave a "?" at the end, so it is skipped.
    if (!query.isEmpty())
        result.setQuery(query);
    return result;
}

QUrl TstSrvd::fileUrl(const Target& target, const QString& name, const QString& extraQuery) const
{
    // The whole name is encoded, slashes included, as one base64 text. The path and the
    // "base64=true" query entry must agree, so both depend on this flag.
    const bool encode = needsBase64(name);
    const QByteArray text = encode ? name.toUtf8().toBase64() : name.toUtf8();
    // An empty name addresses the file area itself, for listing and clearing: "files/" behind the
    // process prefix, plain "files" in the single layout.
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
    // In the single layout the job has no path of its own: a request to the base path starts,
    // queries or stops it.
    return url(target.layout, target.layout == Layout::Processes ? target.prefix + "job/" : QString(), query);
}

Answer TstSrvd::finish(QNetworkReply* reply)
{
    // A reply that has already finished emits no further signal, and the loop below would then
    // wait for ever.
    if (!reply->isFinished()) {
        QEventLoop loop;
        connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
    }
    Answer answer;
    answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    answer.body = reply->readAll();
    // Names are put in lower case to match what takeAnswer() stores, so tests can look up "etag"
    // whichever way the service spells it.
    for (const auto& pair : reply->rawHeaderPairs())
        answer.headers.insert(pair.first.toLower(), pair.second);
    // The reply is released here, so callers must not touch it after handing it over.
    // deleteLater() leaves the deletion to the event loop.
    reply->deleteLater();
    return answer;
}

// Also used with an empty body to start a job; the content type is sent in that case as well.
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
    // "results/out.txt" is put to "results/" with the part name "out.txt"; "out.txt" is put to its
    // own URL. fileUrl() judges the need for base64 by this remote path alone, so "x=1/y&z.txt"
    // sends an encoded directory and a plain part name.
    const int slash = name.lastIndexOf('/');
    const QString remotePath = slash >= 0 ? name.left(slash + 1) : name;
    QString partName = baseName;
    partName.replace('"', "%22").replace('\r', "%0D").replace('\n', "%0A");

    auto* multipart = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    QHttpPart part;
    part.setHeader(QNetworkRequest::ContentDispositionHeader, QString("form-data; name=\"" + partName + "\"").toUtf8());
    // Owned by the multipart, so it stays open while the request reads from it and is closed when
    // the multipart is deleted.
    auto* file = new QFile(localFile, multipart);
    file->open(QIODevice::ReadOnly);
    part.setBodyDevice(file);
    multipart->append(part);
    // finish() returns only when the transfer is over, which makes it right to delete the
    // multipart afterwards: the manager reads from it while sending.
    Answer answer = finish(manager.put(QNetworkRequest(fileUrl(target, remotePath)), multipart));
    delete multipart;
    return answer;
}

Target TstSrvd::create(Layout layout, const QString& type, const QString& params, const QString& name)
{
    // The fixed values "base" and "2" are read back by processLifecycle, which compares the whole
    // description.
    const QJsonObject body{{"name", name}, {"type", type}, {"params", params}, {"baseProgram", "base"}, {"version", "2"}};
    Target target;
    target.layout = layout;
    // In the single layout a creation replaces the process that was there and gives it a fresh
    // file area. Id and prefix stay empty.
    if (layout == Layout::Single) {
        const Answer answer = postJson(url(layout, "param"), QJsonDocument(body).toJson());
        // The check macros of Qt Test return without a value and cannot be used in a function that
        // returns one, so a failure is only logged. The test itself fails at its next comparison.
        if (answer.status != 200)
            qWarning() << "POST param:" << answer.status << answer.body;
        target.area = openService().dataDir() + "/single";
        return target;
    }
    const Answer answer = postJson(url(layout, "processes"), QJsonDocument(body).toJson());
    if (answer.status != 200)
        qWarning() << "POST processes:" << answer.status << answer.body;
    target.id = answer.json().value("id").toString();
    // Id and name are encoded separately with slashes escaped too, so "my job" gives
    // "processes/<id>-my%20job/" and a "/" in a name cannot split the segment.
    target.prefix = "processes/" + QString::fromLatin1(QUrl::toPercentEncoding(target.id)) + "-"
        + QString::fromLatin1(QUrl::toPercentEncoding(name)) + "/";
    // Tests use this path to put files in place and to check results without going through the
    // service.
    target.area = openService().dataDir() + "/processes/" + target.id;
    return target;
}

QJsonObject TstSrvd::waitForJobEnd(const Target& target)
{
    // Asks at least once, then about every 20 ms for up to 15 s. On a timeout the last status is
    // returned, so callers check "runningStatus" or "errorStatus" themselves. A process that never
    // ran also reads "NotRunning": call this after the start has been answered.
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

std::unique_ptr<httplib::Client> TstSrvd::rawClient(quint16 port) const
{
    // The scheme comes from the test that runs now, so the port must belong to an instance of the
    // same scheme. Unlike the Qt manager this client was not given the certificate, hence no
    // verification below.
    auto client = std::make_unique<httplib::Client>((https ? "https://127.0.0.1:" : "http://127.0.0.1:")
                                                    + std::to_string(port));
    client->enable_server_certificate_verification(false);
    client->set_url_encode(false); // the targets go out exactly as written
    client->set_tcp_nodelay(true);
    client->set_connection_timeout(5);
    client->set_read_timeout(15);
    return client;
}

void TstSrvd::addSchemeColumn()
{
    QTest::addColumn<QString>("scheme");
}

void TstSrvd::addSchemeRows()
{
    // The column has to exist before rows are added; tests with more columns call
    // addSchemeColumn() and build their rows themselves.
    addSchemeColumn();
    QTest::newRow("http") << "http";
    QTest::newRow("https") << "https";
}

void TstSrvd::fetchScheme()
{
    // QFETCH looks the value up by the variable's name in the current row, so the "_data" function
    // must have added a "scheme" column.
    QFETCH(QString, scheme);
    https = scheme == QLatin1String("https");
}

QJsonObject TstSrvd::tlsConfig() const
{
    // Valid once initTestCase() has made the two files.
    return {{"tlsCert", scratch.filePath("tls.pem")}, {"tlsKey", scratch.filePath("tls.key")}};
}

// ---- service information and processes ---------------------------------------------------

void TstSrvd::serviceInfo_data()
{
    QTest::addColumn<QString>("target");
    // These targets go out unchanged through rawClient(): runs of slashes count as one and a slash
    // at the end is allowed, whichever base path was configured.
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
        // The tests configure plain solvers, so one program with one version per software is
        // looked at.
        const QJsonObject version =
            software.toObject().value("programs").toArray().at(0)["versions"].toArray().at(0).toObject();
        softwares << software.toObject().value("software").toString() + ":" + version["status"].toString();
    }
    // Both solvers must be reported, in this order, each as available.
    QCOMPARE(softwares, QStringList({"Quilex:available", "Vorn:available"}));

    // replace() changes "target" itself: "//info" becomes "//longrunning". The probe must answer
    // under the same spellings as the information does.
    const auto probe = client->Get(target.replace("info", "longrunning").toStdString().c_str());
    QVERIFY(probe);
    QCOMPARE(probe->status, 200);
}

void TstSrvd::processLifecycle()
{
    const Target target = create(Layout::Processes, "Quilex", "-x 1", "my job");
    QVERIFY(!target.id.isEmpty());
    // The URL joins id and name with "-" and the service splits at the first one, so a dash inside
    // an id would make the two inseparable.
    QVERIFY2(!target.id.contains('-'), qPrintable(target.id));
    QVERIFY(QFileInfo(target.area).isDir());

    const QJsonArray names = get(url(Layout::Processes, "processes")).json().value("processNames").toArray();
    // Compares whole objects, so an entry must hold the id and the name and nothing else.
    QVERIFY(names.contains(QJsonObject{{"id", target.id}, {"name", "my job"}}));

    const Answer info = get(url(Layout::Processes, "processes/" + target.id));
    QCOMPARE(info.status, 200);
    QCOMPARE(info.json(), (QJsonObject{{"id", target.id}, {"name", "my job"}, {"type", "Quilex"}, {"params", "-x 1"},
                                       {"baseProgram", "base"}, {"version", "2"}}));

    QCOMPARE(get(jobUrl(target)).status, 200);
    // Below a process both halves of the segment count: the right id with another name is not
    // found, and neither is the right name with an unknown id. The description and the removal go
    // by the id alone.
    QCOMPARE(get(url(Layout::Processes, "processes/" + target.id + "-other/job/")).status, 404);
    QCOMPARE(get(url(Layout::Processes, "processes/0000-my%20job/files/")).status, 404);

    // After the removal the area is gone from the disk, each way of addressing the process answers
    // 404, a second removal included, and the list no longer names it.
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
    // The segment sent is "<id>-a-b%20c%2Fd%3F%25-%C3%BC": of its three dashes the first one
    // separates, the others belong to the name.
    const Target target = create(Layout::Processes, "Vorn", "", name);
    QCOMPARE(get(jobUrl(target)).status, 200);
    // Written straight to the disk, so the download below tests the addressing of the process and
    // nothing about uploads.
    writeFile(target.area + "/x.txt", "x");
    QCOMPARE(get(fileUrl(target, "x.txt")).body, QByteArray("x"));
    QCOMPARE(del(url(Layout::Processes, "processes/" + target.id)).status, 200);
}

void TstSrvd::creationBodyRefused_data()
{
    QTest::addColumn<int>("layout");
    QTest::addColumn<QByteArray>("body");
    // Both ways of creating a process must refuse the same bodies, so each case is made once per
    // layout; the tag keeps the row names apart.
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
    // The list is counted before and after: a refused creation must leave no process behind. The
    // shared service may hold processes of earlier tests, so the number is compared with itself
    // rather than with 0.
    const int before = get(url(Layout::Processes, "processes")).json().value("processNames").toArray().size();
    const Answer answer = postJson(url(where, where == Layout::Processes ? "processes" : "param"), body);
    QCOMPARE(answer.status, 400);
    QVERIFY(!answer.body.isEmpty());
    QCOMPARE(get(url(Layout::Processes, "processes")).json().value("processNames").toArray().size(), before);
}

void TstSrvd::singleProcessSetUp()
{
    // The result is left unchecked because an earlier test may or may not have left a process.
    // Afterwards the slot is empty, and description, files and job must all answer 404.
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
    // A running job keeps its process from being replaced: the answer is 409, and the process can
    // be replaced once the job has been stopped and has ended.
    QCOMPARE(postJson(url(Layout::Single, "param"), QJsonDocument(again).toJson()).status, 409);
    QCOMPARE(del(jobUrl(target, "force=true")).status, 200);
    waitForJobEnd(target);

    // Replacing the process gives it a fresh file area.
    QCOMPARE(postJson(url(Layout::Single, "param"), QJsonDocument(again).toJson()).status, 200);
    QCOMPARE(get(url(Layout::Single, "param")).json().value("type").toString(), QString("Quilex"));
    // "old.txt" belonged to the first process. The area has the same path for both, so its absence
    // shows that the replacement emptied it.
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

    // Before its first run a job reads as not running and without an error, so "NotRunning" alone
    // does not prove that it ran.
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
    // The order is part of the check. The solver's output streams appear as "stdout.txt" and
    // "stderr.txt" beside the files it wrote.
    QCOMPARE(names, QStringList({"input.txt", "results/out.txt", "stderr.txt", "stdout.txt"}));
    const Answer result = get(fileUrl(target, "results/out.txt"));
    QCOMPARE(result.status, 200);
    // The two input lines come back in capitals. The header shows that the configured "--quilex"
    // precedes the two words of the process's own parameters.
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
    // The demo solver ends with 3 when its input is missing; the test solver ends with the number
    // it is given.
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
    // Starting succeeded with 200 in these cases too: a failing solver shows only in the status,
    // after the end.
    const QJsonObject status = waitForJobEnd(target);
    QCOMPARE(status.value("runningStatus").toString(), QString("NotRunning"));
    QCOMPARE(status.value("errorStatus").toString(), errorStatus);
}

void TstSrvd::jobStop_data()
{
    QTest::addColumn<int>("layout");
    QTest::addColumn<bool>("force");
    QTest::addColumn<QString>("errorStatus");
    // SIGTERM reaches the trap in the script, which ends with 7. SIGKILL cannot be trapped, so the
    // status names the signal instead. The two texts prove which one was sent.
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
    // A second start while the job runs is refused with 409 and leaves the running job alone, as
    // the stop below shows.
    QCOMPARE(postJson(jobUrl(target), QByteArray()).status, 409);
    // The script creates "trapped" after it has set its trap. A SIGTERM sent before that would end
    // the shell by the signal, and the exit status would not be 7.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(target.area + "/trapped"), 10000);

    QCOMPARE(del(jobUrl(target, force ? "force=true" : QString())).status, 200);
    const QJsonObject status = waitForJobEnd(target);
    QCOMPARE(status.value("runningStatus").toString(), QString("NotRunning"));
    QCOMPARE(status.value("errorStatus").toString(), errorStatus);
    QCOMPARE(del(jobUrl(target)).status, 200); // stopping a stopped job changes nothing
    QCOMPARE(postJson(jobUrl(target), QByteArray()).status, 200); // and it can run again
    // Stops the second run, so that no solver is left sleeping when the test ends.
    QCOMPARE(del(jobUrl(target, "force=true")).status, 200);
    waitForJobEnd(target);
}

void TstSrvd::jobParamsAreArgumentsWithoutShell()
{
    // The parameters are split at white space and nothing else. Quotes stay in the words, so "'b
    // c'" becomes "'b" and "c'", the double space yields no empty argument, and "$HOME;x", the
    // backquotes and ">y" arrive as plain text. The script shifts its own keyword "args" away
    // before it writes the list.
    const Target target = create(Layout::Processes, "Vorn", "args  a 'b c' $HOME;x `id` >y");
    QCOMPARE(postJson(jobUrl(target), QByteArray()).status, 200);
    QCOMPARE(waitForJobEnd(target).value("errorStatus").toString(), QString("NoError"));
    QCOMPARE(readFile(target.area + "/args.txt"), QByteArray("a\n'b\nc'\n$HOME;x\n`id`\n>y\n"));
    // The script prints its directory with links resolved, so the expected path must be canonical
    // too. A job runs inside the file area of its process.
    QCOMPARE(QString::fromUtf8(readFile(target.area + "/cwd.txt")).trimmed(), QFileInfo(target.area).canonicalFilePath());
    QVERIFY(!QFileInfo::exists(target.area + "/y"));
}

void TstSrvd::stoppingTheServiceKillsJobs()
{
    // An instance of its own, because the test stops it. Its configuration names no base paths, so
    // its processes are found at "/processes".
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
    // The answer to the start already holds the pid of the job, which the test needs to look for
    // the process once the service can no longer be asked.
    const qint64 pid = QJsonDocument::fromJson(QByteArray::fromStdString(started->body))
                           .object()
                           .value("ProcState")
                           .toObject()
                           .value("pid")
                           .toDouble();
    QVERIFY(pid > 0);
    // Signal 0 delivers nothing and only checks that the process exists. Checked before the stop,
    // so its absence afterwards means something.
    QCOMPARE(::kill(static_cast<pid_t>(pid), 0), 0);
    QCOMPARE(own.stop(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(::kill(static_cast<pid_t>(pid), 0) != 0, 5000);
}

// ---- restarts ----------------------------------------------------------------------------------

namespace {

// The processes whose working directory is \a dir or below it.
QList<pid_t> processesWorkingIn(const QString& dir)
{
    // The links in /proc show resolved paths, so the directory is resolved as well. It must exist,
    // since a missing one has no canonical path to compare with.
    const QString canonical = QFileInfo(dir).canonicalFilePath();
    QList<pid_t> found;
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const pid_t pid = entry.toInt(&number);
        // The link cannot be read for processes of other users or ones that have just ended; the
        // target is then empty and they are passed over. Children inherit the working directory,
        // so the "sleep" started by the test solver is found too.
        const QString cwd = QFileInfo("/proc/" + entry + "/cwd").symLinkTarget();
        // The comparison appends "/" so that a sibling whose name merely begins the same, such as
        // "ab" beside "a", does not match. Entries like "self" are no numbers and fall out.
        if (number && !cwd.isEmpty() && (cwd == canonical || cwd.startsWith(canonical + "/")))
            found << pid;
    }
    return found;
}

} // namespace

void TstSrvd::restartOpen(bool crash)
{
    // Connections kept from earlier requests lead to the process that is about to end, so they are
    // dropped first.
    manager.clearConnectionCache();
    if (crash)
        open->crash();
    // Works on the plain HTTP instance, so tests that use it leave https unset. url() asks for the
    // port at each call, so URLs built afterwards fit the restarted service, while a URL or raw
    // client from before might not.
    open->restart();
    QVERIFY(open->started());
}

QJsonObject TstSrvd::infoOf(const Target& target)
{
    return target.layout == Layout::Processes ? get(url(Layout::Processes, "processes/" + target.id)).json()
                                              : get(url(Layout::Single, "param")).json();
}

void TstSrvd::restartKeepsWhatWasAcknowledged_data()
{
    QTest::addColumn<int>("layout");
    QTest::addColumn<bool>("crash");
    QTest::newRow("processes, SIGTERM") << int(Layout::Processes) << false;
    QTest::newRow("processes, SIGKILL") << int(Layout::Processes) << true;
    QTest::newRow("single, SIGTERM") << int(Layout::Single) << false;
    QTest::newRow("single, SIGKILL") << int(Layout::Single) << true;
}

// What a client was told before the restart reads the same after it: the process, its
// files, its last job.
void TstSrvd::restartKeepsWhatWasAcknowledged()
{
    QFETCH(int, layout);
    QFETCH(bool, crash);
    const Target target = create(Layout(layout), "Vorn", "fail 3", "kept");
    // Text that varies along its whole length, "0 7919 5831 ..." at the start, so that a lost,
    // repeated or shifted piece changes the digest. The largest product, 39999 * 7919, still fits
    // an int.
    QByteArray content;
    for (int i = 0; i < 40000; ++i)
        content += QByteArray::number(i * 7919 % 10007) + ' ';
    writeFile(scratch.filePath("in/kept.bin"), content);
    QCOMPARE(uploadFile(target, "data/kept.bin", scratch.filePath("in/kept.bin")).status, 200);
    QCOMPARE(postJson(jobUrl(target), QByteArray()).status, 200);
    const QJsonObject job = waitForJobEnd(target);
    QCOMPARE(job.value("errorStatus").toString(), QString("exit status 3"));
    // Whole answers are kept and compared after the restart, so also times, sizes, the order of
    // the lists and the details of the last job must survive, not just the presence of the
    // process.
    const QJsonObject info = infoOf(target);
    const QJsonObject files = get(fileUrl(target, "")).json();
    const QJsonArray names = get(url(Layout::Processes, "processes")).json().value("processNames").toArray();

    restartOpen(crash);
    QCOMPARE(infoOf(target), info);
    QCOMPARE(get(url(Layout::Processes, "processes")).json().value("processNames").toArray(), names);
    QCOMPARE(get(fileUrl(target, "")).json(), files);
    QCOMPARE(md5Hex(get(fileUrl(target, "data/kept.bin")).body), md5Hex(content));
    QCOMPARE(get(jobUrl(target)).json(), job);

    // It goes on as before: its job runs again, and it can be removed.
    QCOMPARE(postJson(jobUrl(target), QByteArray()).status, 200);
    QCOMPARE(waitForJobEnd(target).value("errorStatus").toString(), QString("exit status 3"));
    QCOMPARE(del(Layout(layout) == Layout::Processes ? url(Layout::Processes, "processes/" + target.id)
                                                     : url(Layout::Single, "param"))
                 .status,
             200);
    // The second restart shows that the removal was recorded as well: a process that came back
    // would have a description again.
    restartOpen(false);
    QCOMPARE(infoOf(target), QJsonObject());
    // Checked for this layout alone, where the area belongs to one process; the single layout uses
    // a fixed path.
    if (Layout(layout) == Layout::Processes)
        QVERIFY(!QFileInfo::exists(target.area));
}

void TstSrvd::jobRunningAcrossARestartEnds_data()
{
    QTest::addColumn<int>("layout");
    QTest::addColumn<bool>("crash");
    QTest::addColumn<QString>("errorStatus");
    // A service that is asked to stop can still record the reason. After a crash the next start
    // has to work out that a job was running, and it cannot know the exit status.
    const QString stopped = "the service stopped while the job ran";
    const QString crashed = "the service stopped unexpectedly while the job ran: its exit status is unknown";
    QTest::newRow("processes, SIGTERM") << int(Layout::Processes) << false << stopped;
    QTest::newRow("processes, SIGKILL") << int(Layout::Processes) << true << crashed;
    QTest::newRow("single, SIGTERM") << int(Layout::Single) << false << stopped;
    QTest::newRow("single, SIGKILL") << int(Layout::Single) << true << crashed;
}

// A local job does not outlive the service that started it: after a stop or a crash its
// whole group is gone once srvd listens again, and its end is recorded.
void TstSrvd::jobRunningAcrossARestartEnds()
{
    QFETCH(int, layout);
    QFETCH(bool, crash);
    QFETCH(QString, errorStatus);
    const Target target = create(Layout(layout), "Vorn", "sleep");
    QCOMPARE(postJson(jobUrl(target), QByteArray()).status, 200);
    // Waits until the script has really begun, so that there is a running group for the restart to
    // end.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(target.area + "/trapped"), 10000);
    const QJsonObject running = get(jobUrl(target)).json();
    QCOMPARE(running.value("runningStatus").toString(), QString("Running"));
    // Shows that the search finds the job while it runs; without this the empty result after the
    // restart would prove nothing.
    QVERIFY(!processesWorkingIn(target.area).isEmpty());

    restartOpen(crash);
    // Checked at once, without waiting: the old processes must be gone by the time the new service
    // accepts requests.
    QCOMPARE(processesWorkingIn(target.area), QList<pid_t>());
    const QJsonObject ended = get(jobUrl(target)).json();
    QCOMPARE(ended.value("runningStatus").toString(), QString("NotRunning"));
    QCOMPARE(ended.value("errorStatus").toString(), errorStatus);
    const QJsonObject procState = ended.value("ProcState").toObject();
    // The ended job is the same one that was running: pid and start time are unchanged, and an end
    // time has been added.
    QCOMPARE(procState.value("pid"), running.value("ProcState").toObject().value("pid"));
    QCOMPARE(procState.value("startTime"), running.value("ProcState").toObject().value("startTime"));
    QVERIFY(procState.value("endTime").toDouble() >= procState.value("startTime").toDouble());
    QCOMPARE(postJson(jobUrl(target), QByteArray()).status, 200);
    QCOMPARE(del(jobUrl(target, "force=true")).status, 200);
    waitForJobEnd(target);
}

// A stop can leave a removal or an upload half done: at start the removal is undone if
// the registry still holds the process (or finished if not), every upload temporary
// goes, and an area the registry does not know stays as it is.
void TstSrvd::halfMadeThingsGoAtStart()
{
    SrvdInstance own(QJsonObject{{"solvers", QJsonObject{{"Vorn", QJsonArray{scratch.filePath("test-solver.sh")}}}}});
    QVERIFY(own.started());
    // In the order of creation, which gives the processes a, b and c the rows 1, 2 and 3 of the
    // registry; the single process set up after them gets row 4. The names ".srvd-removed-<row>"
    // below depend on that order.
    std::vector<std::string> ids;
    const QString processes = own.dataDir() + "/processes/";
    {
        auto client = rawClient(own.port());
        for (const char* name : {"a", "b", "c"}) {
            const auto created = client->Post("/processes", std::string(R"({"name":")") + name + R"(","type":"Vorn"})",
                                              "application/json");
            QVERIFY(created && created->status == 200);
            ids.push_back(QJsonDocument::fromJson(QByteArray::fromStdString(created->body))
                              .object()
                              .value("id")
                              .toString()
                              .toStdString());
            // Sent as a plain body, so the URL alone names the file.
            const auto put = client->Put(("/processes/" + ids.back() + "-" + name + "/files/" + name + ".txt").c_str(),
                                         std::string("content of ") + name, "application/octet-stream");
            QVERIFY(put && put->status == 200);
        }
    }
    {
        auto client = rawClient(own.port());
        const auto set = client->Post("/single/param", R"({"name":"s","type":"Vorn"})", "application/json");
        QVERIFY(set && set->status == 200);
        const auto put = client->Put("/single/files/s.txt", "content of s", "application/octet-stream");
        QVERIFY(put && put->status == 200);
    }
    // From here to the restart no service runs, so the test can rearrange the data directory into
    // the states an interrupted service would leave.
    own.crash();
    // The single process's removal had got as far as b's (its row is the fourth).
    QVERIFY(QDir().rename(own.dataDir() + "/single", own.dataDir() + "/.srvd-removed-4"));
    const QString a = processes + QString::fromStdString(ids[0]);
    const QString b = processes + QString::fromStdString(ids[1]);
    const QString c = processes + QString::fromStdString(ids[2]);
    // One temporary at the top and one further down, to show that the sweep goes through the whole
    // tree of an area.
    writeFile(a + "/.srvd-upload-0011223344556677", "half an upload");
    writeFile(a + "/deep/down/.srvd-upload-8899aabbccddeeff", "half an upload");
    // b's removal had renamed its area aside (its row is the second) but not reached the
    // registry; c's creation had recorded the process but not made its area.
    QVERIFY(QDir().rename(b, processes + ".srvd-removed-2"));
    QVERIFY(QDir(c).removeRecursively());
    // No process has row 77, so this removal counts as recorded and must be finished. The
    // directory below it matches no known process either, but does not carry the removal name and
    // must be left alone.
    writeFile(processes + ".srvd-removed-77/left.txt", "a removal that was recorded");
    writeFile(processes + "feedfacefeedface/old.txt", "an area of an older srvd");

    own.restart();
    QVERIFY(own.started());
    auto client = rawClient(own.port());
    const auto listed = client->Get("/processes");
    QVERIFY(listed);
    QJsonArray expected;
    // The names follow from the index: 0 is "a", 1 is "b", 2 is "c". All three must be listed,
    // including b, whose area had been renamed, and c, whose area was missing.
    for (size_t i = 0; i < ids.size(); ++i)
        expected.append(QJsonObject{{"id", QString::fromStdString(ids[i])}, {"name", QString(QChar('a' + int(i)))}});
    QCOMPARE(QJsonDocument::fromJson(QByteArray::fromStdString(listed->body)).object().value("processNames").toArray(),
             expected);
    // Gives the content for a 200, the status number as text for another answer and nothing if
    // there was none, so a failed comparison shows what happened.
    const auto fileOf = [&](size_t i, const std::string& name) {
        const auto got = client->Get(("/processes/" + ids[i] + "-" + std::string(1, char('a' + i)) + "/files/" + name).c_str());
        return got ? QByteArray::fromStdString(got->status == 200 ? got->body : std::to_string(got->status)) : QByteArray();
    };
    QCOMPARE(fileOf(0, "a.txt"), QByteArray("content of a"));
    QCOMPARE(fileOf(1, "b.txt"), QByteArray("content of b"));
    // An empty name asks for the listing. The missing area of c has been made again, empty, so
    // this is an empty list and not a 404.
    QCOMPARE(fileOf(2, ""), QByteArray(R"({"files":[]})"));
    const auto single = client->Get("/single/files/s.txt");
    QVERIFY(single);
    QCOMPARE(QByteArray::fromStdString(single->body), QByteArray("content of s"));
    QVERIFY(!QFileInfo::exists(own.dataDir() + "/.srvd-removed-4"));
    // Hidden files are included because the names of the temporaries begin with a dot.
    QCOMPARE(QDir(a).entryList(QDir::Files | QDir::Hidden), QStringList{"a.txt"});
    QVERIFY(!QFileInfo::exists(a + "/deep/down/.srvd-upload-8899aabbccddeeff"));
    QVERIFY(QFileInfo::exists(b + "/b.txt"));
    QVERIFY(QFileInfo(c).isDir());
    QVERIFY(!QFileInfo::exists(processes + ".srvd-removed-2"));
    QVERIFY(!QFileInfo::exists(processes + ".srvd-removed-77"));
    QCOMPARE(readFile(processes + "feedfacefeedface/old.txt"), QByteArray("an area of an older srvd"));

    // After a stop of its own, srvd sweeps while it serves.
    QCOMPARE(own.stop(), 0);
    writeFile(a + "/deep/.srvd-upload-0123456789abcdef", "half an upload");
    own.restart();
    QVERIFY(own.started());
    // Polled, unlike the checks after the crash: following an orderly stop the service answers
    // before it has finished sweeping.
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(a + "/deep/.srvd-upload-0123456789abcdef"), 10000);
    QCOMPARE(QDir(a).entryList(QDir::Files | QDir::Hidden), QStringList{"a.txt"});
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
    // The content includes the name, so a file stored under the wrong name is noticed, and it is
    // longer than 70000 bytes. Where a file existed before, its 5000 bytes must be gone entirely.
    const QByteArray content = "content of " + name.toUtf8() + "\n" + QByteArray(70000, 'x');
    writeFile(scratch.filePath("up/" + name), content);

    const Answer answer = uploadFile(target, name, scratch.filePath("up/" + name));
    QCOMPARE(answer.status, 200);
    // Looks at the disk first, then at the listing and the download, so a mistake that storing and
    // reading have in common would still show.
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
    // The file has 16 bytes. An offset at or beyond its end is no error: the answer is 200 with an
    // empty body. A negative offset or one with trailing characters is refused with 400.
    QTest::newRow("from the end") << int(Layout::Processes) << "data.txt" << "fromByte=16" << 200 << QByteArray();
    QTest::newRow("beyond the end") << int(Layout::Processes) << "data.txt" << "fromByte=99" << 200 << QByteArray();
    QTest::newRow("base64 name, from byte") << int(Layout::Processes) << "a&b.txt" << "fromByte=4" << 200 << content.mid(4);
    QTest::newRow("subdirectory, space") << int(Layout::Processes) << "sub dir/x y.txt" << "" << 200 << content;
    QTest::newRow("single, from byte") << int(Layout::Single) << "data.txt" << "fromByte=3" << 200 << content.mid(3);
    QTest::newRow("single, base64 name") << int(Layout::Single) << "#1.txt" << "" << 200 << content;
    QTest::newRow("missing file") << int(Layout::Processes) << "nothing.txt" << "" << 404 << QByteArray();
    // A directory exists but is no file, so it is told apart from a missing name: 400 instead of
    // 404.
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
    // The same files are made for every row, so "nothing.txt" is missing because of its name and
    // not because the area is empty.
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

// Every file GET names the file's version (ETag, Last-Modified); fromByte holds only
// while If-Range still names the version there, else the whole file comes.
void TstSrvd::downloadNamesItsVersion()
{
    const Target target = create(Layout::Processes, "Vorn", "");
    writeFile(target.area + "/data.txt", "0123456789abcdef");
    const Answer first = get(fileUrl(target, "data.txt"));
    const QByteArray tag = first.headers.value("etag");
    const QByteArray date = first.headers.value("last-modified");
    QVERIFY2(tag.startsWith('"') && tag.endsWith('"'), tag.constData());
    QVERIFY2(date.endsWith(" GMT"), date.constData());

    // Asks for the bytes from 10 on, provided the file is still the version named. The answer
    // shows which case applied: 6 bytes if it matches, all 16 if not.
    const auto fromByteIfRange = [&](const QByteArray& version) {
        QNetworkRequest request(fileUrl(target, "data.txt", "fromByte=10"));
        request.setRawHeader("If-Range", version);
        return finish(manager.get(request));
    };
    QCOMPARE(fromByteIfRange(tag).body, QByteArray("abcdef"));
    QCOMPARE(fromByteIfRange(date).body, QByteArray("abcdef"));
    QCOMPARE(fromByteIfRange("\"another\"").body, QByteArray("0123456789abcdef"));

    // Rewritten at the same size: another version.
    QTest::qWait(20);
    // The new content has 16 bytes like the old, so a version made from the size alone would not
    // change. The old tag must now bring the whole new file, or a client would join halves of two
    // versions.
    writeFile(target.area + "/data.txt", "fedcba9876543210");
    const Answer rewritten = fromByteIfRange(tag);
    QCOMPARE(rewritten.status, 200);
    QCOMPARE(rewritten.body, QByteArray("fedcba9876543210"));
    QVERIFY(rewritten.headers.value("etag") != tag);
}

void TstSrvd::listing()
{
    const Target target = create(Layout::Processes, "Vorn", "");
    writeFile(target.area + "/b.txt", "12345");
    writeFile(target.area + "/a/deep/c.txt", "1");
    QDir().mkpath(target.area + "/empty");
    QVERIFY(QFile::link("/etc/hostname", target.area + "/link-out"));
    // One link leads to a file outside, the other to a directory inside the area. Following the
    // second would list "c.txt" twice.
    QVERIFY(QFile::link(target.area + "/a", target.area + "/link-dir"));

    const QJsonArray files = get(fileUrl(target, "")).json().value("files").toArray();
    QCOMPARE(files.size(), 2); // regular files only; symlinks are neither listed nor followed
    // The listing is sorted by path, goes into subdirectories and omits empty ones.
    QCOMPARE(files[0]["fileName"].toString(), QString("a/deep/c.txt"));
    QCOMPARE(files[1]["fileName"].toString(), QString("b.txt"));
    QCOMPARE(files[1]["size"].toInt(), 5);
    const qint64 mTime = QFileInfo(target.area + "/b.txt").lastModified().toMSecsSinceEpoch();
    // The time travels as a floating-point number of milliseconds, so a rounding difference of one
    // is allowed.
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
    // Deleting one file leaves its neighbour in the same directory; a name already deleted answers
    // 404.
    QCOMPARE(del(fileUrl(target, "sub/d.txt")).status, 200);
    QVERIFY(QFileInfo::exists(target.area + "/sub/e.txt"));
    QCOMPARE(del(fileUrl(target, "a.txt")).status, 404);

    // Deleting the area's own URL empties it, subdirectories included, but the directory stays and
    // the process goes on existing with an empty listing.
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
    // Each method gets the same list of names, since reading, storing and deleting must all refuse
    // them. The part name "x" matters for PUT alone.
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
    // For these rows the directory in the URL and the name in the form come together, so the part
    // name has to be checked by itself and again where it lands.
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
    // Written anew for each row, because the end of the test removes it.
    writeFile(outside + "/secret.txt", "secret");
    QDir().mkpath(target.area + "/sub");
    // Each row has a new process, so the three links are made again in an empty area: one to a
    // directory, one to a file, one to nothing.
    QFile::link(outside, target.area + "/out");
    QFile::link(outside + "/secret.txt", target.area + "/outfile");
    QFile::link(outside + "/nothing-here.txt", target.area + "/dangling");
    const QStringList outsideBefore = QDir(outside).entryList(QDir::Files);

    // Sends the path exactly as the row spells it. QUrl could normalise "%2e%2e" or ".." on the
    // way, and the service would never see them.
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
    // The word may appear in a message that repeats the refused path, because the file is called
    // "secret.txt". Without "refused" beside it, it would be the content.
    QVERIFY(result->body.find("secret") == std::string::npos || result->body.find("refused") != std::string::npos);
    // Neither a new file nor a missing one outside; the content of the secret and the link itself
    // are checked as well, since a DELETE must not remove either.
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
    // What stands in for the password is its digest, in either case of letters, both as sent and
    // as configured. The plain password is refused.
    QTest::newRow("right digest") << basicAuth("alice", md5Hex("wonderland")) << 200;
    QTest::newRow("digest in upper case") << basicAuth("alice", md5Hex("wonderland").toUpper()) << 200;
    QTest::newRow("configured in upper case") << basicAuth("bob", md5Hex("builder")) << 200;
    QTest::newRow("lower-case scheme") << "basic " + QByteArray("alice:" + md5Hex("wonderland")).toBase64() << 200;
    QTest::newRow("no header") << QByteArray() << 401;
    QTest::newRow("wrong digest") << basicAuth("alice", md5Hex("wonderlan")) << 401;
    // One character short of the 32 of a digest; the row after it has one too many. A comparison
    // over the common length alone would let both pass.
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
    // Checked on both layouts and on the resources that give little away, so no path answers
    // without credentials.
    for (const char* path : {"/api/info", "/api/processes", "/api/single/info", "/api/longrunning"}) {
        const auto result = client->Get(path, headers);
        QVERIFY(result);
        QCOMPARE(result->status, status);
        // A 401 has to say which scheme is expected; rfind with position 0 tests whether the
        // header begins with "Basic ".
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
    // Needs a guarded service without processes, so a test that creates one there must remove it,
    // as this one does at its end.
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
    // Starting a job creates this file, so its absence shows that the refused start ran nothing.
    QVERIFY(!QFileInfo::exists(area + "/stdout.txt"));

    writeFile(area + "/keep.txt", "keep");
    // One file, the whole area and the process itself: three removals that must all leave
    // "keep.txt" in place.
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
    addSchemeColumn();
    QTest::addColumn<QString>("method");
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("status");
    for (const char* scheme : {"http", "https"}) {
        // Begins a row with the scheme and returns it, so the remaining columns are streamed
        // behind the call.
        auto row = [scheme](const char* name) -> QTestData& { return QTest::addRow("%s: %s", scheme, name) << scheme; };
        // The limit is 4096 bytes for the whole body: 3000 bytes of data stay below it with the
        // multipart framing added, 5000 are above it by themselves.
        row("upload within the limit") << "PUT" << 3000 << 200;
        row("upload over the limit") << "PUT" << 5000 << 413;
        row("huge upload") << "PUT" << 2000000 << 413;
        row("creation body over the limit") << "POST" << 5000 << 413;
    }
}

void TstSrvd::oversizedRequests()
{
    fetchScheme();
    QFETCH(QString, method);
    QFETCH(int, size);
    QFETCH(int, status);
    auto client = rawClient(guardedService().port());
    const httplib::Headers good{{"Authorization", basicAuth("alice", md5Hex("wonderland")).toStdString()}};
    // Replaces the process, so each row begins with an empty area and a known type.
    const auto created = client->Post("/api/single/param", good, R"({"name":"n","type":"Vorn"})", "application/json");
    QVERIFY(created);
    QCOMPARE(created->status, 200);
    const QString area = guardedService().dataDir() + "/single";

    const httplib::Result result = [&] {
        if (method == "PUT")
            return client->Put("/api/single/files/big.bin", good,
                               rawMultipart("big.bin", QByteArray(size, 'b')).toStdString(), multipartType().c_str());
        // The name is as long as the row's size, which takes the JSON body over the limit. Its
        // type differs from the existing process's, so a replacement that went through would show
        // below.
        const std::string body = R"({"name":")" + std::string(size_t(size), 'n') + R"(","type":"Quilex"})";
        return client->Post("/api/single/param", good, body, "application/json");
    }();
    QVERIFY(result);
    QCOMPARE(result->status, status);
    QCOMPARE(QFileInfo::exists(area + "/big.bin"), status == 200 && method == "PUT");
    // A refused upload may have begun to write, so the hidden temporaries are looked for too.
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
        // Announces 100000 bytes but sends 7, which leaves the request open for as long as the
        // test runs.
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

// ---- hostile clients and solvers -------------------------------------------------------

void TstSrvd::confinementHoldsAgainstAMovingArea()
{
    // The job keeps swapping its directory "dir" for a symlink to a directory outside
    // while requests name files below "dir": none of them may reach outside.
    const QString outside = scratch.filePath("moving-outside");
    writeFile(outside + "/secret.txt", "secret");
    writeFile(outside + "/victim.txt", "outside");
    // The parameters are split at white space, so the path outside must contain none. The script
    // stops swapping after 60 seconds at the latest.
    const Target target = create(Layout::Processes, "Vorn", "swap " + outside);
    QCOMPARE(postJson(jobUrl(target), QByteArray()).status, 200);
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(target.area + "/swapping"), 10000);

    auto client = rawClient(open->port());
    client->set_keep_alive(true);
    const std::string files = ("/" + target.prefix + "files/").toStdString();
    int served = 0;
    // Whether a request meets the directory, the link or neither is a matter of timing, so many
    // rounds are made. The single answers may differ; what may not happen is that one of them
    // reaches outside.
    for (int round = 0; round < 300; ++round) {
        const auto read = client->Get((files + "dir/secret.txt").c_str());
        QVERIFY(read);
        QVERIFY2(read->body.find("secret") == std::string::npos || read->status != 200, read->body.c_str());
        const auto stored = client->Put((files + "dir/new.txt").c_str(), rawMultipart("new.txt", "new").toStdString(),
                                        multipartType().c_str());
        QVERIFY(stored);
        // Counts the uploads that found the real directory. If there were none, the requests would
        // have been refused for a dull reason and the test would have shown nothing, so the number
        // is checked at the end.
        served += stored->status == 200;
        const auto removed = client->Delete((files + "dir/victim.txt").c_str());
        QVERIFY(removed);
        if (round % 10 == 0) {
            const auto listing = client->Get(files.c_str());
            QVERIFY(listing);
            QVERIFY2(listing->body.find("secret") == std::string::npos, listing->body.c_str());
        }
    }
    // The swapping must have stopped before the directories are compared and the process is
    // removed.
    QCOMPARE(del(jobUrl(target, "force=true")).status, 200);
    waitForJobEnd(target);
    QVERIFY(served > 0); // the directory was there for some of them
    QCOMPARE(readFile(outside + "/victim.txt"), QByteArray("outside"));
    // No "new.txt" and no hidden temporary has arrived outside, and neither file there was
    // deleted.
    QCOMPARE(QDir(outside).entryList(QDir::Files | QDir::Hidden), QStringList({"secret.txt", "victim.txt"}));
    QCOMPARE(del(url(Layout::Processes, "processes/" + target.id)).status, 200);
    // The area may hold the link when it is removed; the removal must take the link and not what
    // it leads to.
    QVERIFY(QFileInfo::exists(outside + "/secret.txt"));
}

void TstSrvd::plantedOutputLinksAreNotFollowed_data()
{
    QTest::addColumn<QString>("name"); ///< what the solver replaces
    QTest::addColumn<QString>("kind"); ///< "symbolic" or "hard"
    QTest::newRow("stdout.txt, symbolic link") << "stdout.txt" << "symbolic";
    QTest::newRow("stdout.txt, hard link") << "stdout.txt" << "hard";
    QTest::newRow("stderr.txt, symbolic link") << "stderr.txt" << "symbolic";
    QTest::newRow("stderr.txt, hard link") << "stderr.txt" << "hard";
}

// A solver that leaves its output file as a link to a file outside the area: the next
// run writes into a file of the area's own and leaves the outside file as it is.
void TstSrvd::plantedOutputLinksAreNotFollowed()
{
    QFETCH(QString, name);
    QFETCH(QString, kind);
    // The path becomes one word of the parameters, which are split at spaces: "stdout.txt, hard
    // link" turns into "stdout.txt,_hard_link".
    const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(' ', '_');
    const QString outside = scratch.filePath("planted-" + tag);
    writeFile(outside, "outside\n");
    const Target target = create(Layout::Processes, "Vorn", "plant " + kind + " " + outside + " " + name);
    // The first run leaves the link behind, the second one starts with it in place. The marker
    // file "planted" keeps the script from making it again.
    for (int run = 0; run < 2; ++run) {
        QCOMPARE(postJson(jobUrl(target), QByteArray()).status, 200);
        QCOMPARE(waitForJobEnd(target).value("errorStatus").toString(), QString("NoError"));
    }
    // The check that counts for hard links, which look like ordinary files: writing through one
    // would have changed this text.
    QCOMPARE(readFile(outside), QByteArray("outside\n"));
    QVERIFY(!QFileInfo(target.area + "/" + name).isSymLink());
    // One line, not two: each run begins its output files anew.
    QCOMPARE(readFile(target.area + "/stdout.txt"), QByteArray("out\n"));
    QCOMPARE(readFile(target.area + "/stderr.txt"), QByteArray("err\n"));
    QCOMPARE(del(url(Layout::Processes, "processes/" + target.id)).status, 200);
}

void TstSrvd::bodiesAreRefusedBeforeTheyAreRead_data()
{
    addSchemeColumn();
    QTest::addColumn<QByteArray>("head");   ///< request line and fields, without the blank line
    QTest::addColumn<QByteArray>("body");   ///< sent after the answer has been read; empty: none
    QTest::addColumn<bool>("credentials");
    QTest::addColumn<int>("status");
    const QByteArray chunkedField = "Transfer-Encoding: chunked\r\n";
    const QByteArray upload = "PUT /api/single/files/big.bin HTTP/1.1\r\nHost: x\r\nContent-Type: application/octet-stream\r\n";
    for (const char* scheme : {"http", "https"}) {
        auto row = [scheme](const char* name) -> QTestData& { return QTest::addRow("%s: %s", scheme, name) << scheme; };
        // An empty body in a chunked row means that the test sends 8192 bytes without an end
        // marker before it reads the answer. Other rows send their body after the answer, which
        // must therefore rest on the head alone.
        row("chunked upload over the limit") << upload + chunkedField << QByteArray() << true << 413;
        row("chunked creation body over the limit")
            << "POST /api/single/param HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" + chunkedField
            << QByteArray() << true << 413;
        row("chunked POST without credentials")
            << "POST /api/processes HTTP/1.1\r\nHost: x\r\n" + chunkedField << QByteArray(4096, 'x') << false << 401;
        row("announced POST without credentials")
            << QByteArray("POST /api/processes HTTP/1.1\r\nHost: x\r\nContent-Length: 4000\r\n")
            << QByteArray(4000, 'x') << false << 401;
        row("upload without credentials, expecting 100-continue")
            << QByteArray("PUT /api/single/files/big.bin HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                          "Content-Length: 4000\r\n")
            << QByteArray(4000, 'x') << false << 401;
        row("upload over the limit, expecting 100-continue")
            << QByteArray("PUT /api/single/files/big.bin HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                          "Content-Length: 5000\r\n")
            << QByteArray(5000, 'x') << true << 413;
        // Ten bytes are far below the general limit of 4096, but these requests take no body at
        // all, so 413 is expected for any.
        row("body on GET") << QByteArray("GET /api/info HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n")
                           << QByteArray(10, 'x') << true << 413;
        row("chunked body on DELETE") << "DELETE /api/single/files/x HTTP/1.1\r\nHost: x\r\n" + chunkedField
                                      << chunked("xx") << true << 413;
        row("body on starting the job")
            << QByteArray("POST /api/single/ HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n") << QByteArray("abc") << true
            << 413;
        row("body to an unknown resource")
            << "POST /api/nothing HTTP/1.1\r\nHost: x\r\n" + chunkedField << QByteArray() << true << 404;
    }
}

void TstSrvd::bodiesAreRefusedBeforeTheyAreRead()
{
    fetchScheme();
    QFETCH(QByteArray, head);
    QFETCH(QByteArray, body);
    QFETCH(bool, credentials);
    QFETCH(int, status);
    auto client = rawClient(guardedService().port());
    const httplib::Headers good{{"Authorization", basicAuth("alice", md5Hex("wonderland")).toStdString()}};
    QCOMPARE(client->Post("/api/single/param", good, R"({"name":"n","type":"Vorn"})", "application/json")->status, 200);
    const QString area = guardedService().dataDir() + "/single";

    RawConnection connection(guardedService().port(), https);
    QVERIFY(connection.connected());
    const QByteArray authorization = "Authorization: " + basicAuth("alice", md5Hex("wonderland")) + "\r\n";
    // Ends the head but sends no body yet, so a service that waited for the body would give no
    // answer here.
    QVERIFY(connection.send(head + (credentials ? authorization : QByteArray()) + "\r\n"));
    if (head.contains("chunked") && body.isEmpty()) {
        // Over the limit while it arrives: the answer comes before the body ends.
        QVERIFY(connection.send(chunked(QByteArray(8192, 'b')).chopped(5)));
    }
    const QList<Answer> answers = connection.answers(1);
    QCOMPARE(answers.size(), 1);
    QCOMPARE(answers[0].status, status);
    QCOMPARE(answers[0].headers.value("connection"), QByteArray("close"));
    // The result is ignored because the service may already have closed; an empty body sends
    // nothing.
    connection.send(body);
    // Over TLS nothing tells the client "no more" before the close: the service waits
    // for the rest of a body whose end it cannot know (chunked) until it stops moving.
    QVERIFY(connection.closedWithin(kGuardedReadTimeoutMs + 5000));

    QVERIFY(!QFileInfo::exists(area + "/big.bin"));
    QCOMPARE(QDir(area).entryList(QDir::Hidden | QDir::Files).filter(".srvd-upload-"), QStringList());
    // The refused requests changed nothing: the process set up above is still there under its
    // name, and no other was created.
    const auto info = client->Get("/api/single/param", good);
    QCOMPARE(QJsonDocument::fromJson(QByteArray::fromStdString(info->body)).object()["name"].toString(), QString("n"));
    const auto list = client->Get("/api/processes", good);
    QCOMPARE(QJsonDocument::fromJson(QByteArray::fromStdString(list->body)).object()["processNames"].toArray().size(), 0);
}

void TstSrvd::chunkedBodyWithinTheLimitIsStored()
{
    fetchScheme();
    const Target target = create(Layout::Single, "Vorn", "");
    RawConnection connection(openService().port(), https);
    const QByteArray body = QByteArray(3000, 'c');
    QVERIFY(connection.send("PUT /single/files/in.bin HTTP/1.1\r\nHost: x\r\nContent-Type: application/octet-stream\r\n"
                            "Transfer-Encoding: chunked\r\n\r\n"
                            + chunked(body, 700)
                            + "POST /single/param HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                            + chunked(R"({"name":"chunked","type":"Vorn"})", 5)));
    const QList<Answer> answers = connection.answers(2);
    QCOMPARE(answers.size(), 2);
    QCOMPARE(answers[0].status, 200);
    QCOMPARE(answers[1].status, 200);
    QCOMPARE(get(url(Layout::Single, "param")).json().value("name").toString(), QString("chunked"));
    // The second request replaced the process. Had it been handled before the upload, the file
    // would be there.
    QVERIFY(!QFileInfo::exists(target.area + "/in.bin")); // the new process starts empty
}

void TstSrvd::slowClientsAreDroppedWhileOthersAreServed()
{
    // Two workers, and many clients that send their header one byte at a time or
    // nothing at all: a normal client is still answered, and the slow ones are dropped.
    // Over TLS half of the slow ones trickle their handshake instead.
    fetchScheme();
    QJsonObject config = https ? tlsConfig() : QJsonObject();
    // Small numbers make the case quick and tight: the loop below opens 32 connections, against 2
    // workers and at most 20 connections, and the times allowed are 1 and 1.5 seconds.
    config["threads"] = 2;
    config["headerTimeoutMs"] = 1000;
    config["idleTimeoutMs"] = 1500;
    config["maxConnections"] = 20;
    SrvdInstance own(config);
    QVERIFY(own.started());
    // 237 bytes without the blank line that ends a header. At one byte per 100 ms they last over
    // 23 seconds, so the connection never falls silent for long, and only a limit on the whole
    // header can end it.
    const QByteArray header = "GET /info HTTP/1.1\r\nHost: x\r\nX-Slow: " + QByteArray(200, 's');
    const QByteArray hello = RawConnection::clientHello();
    std::vector<std::unique_ptr<RawConnection>> slow;
    std::vector<QByteArray> trickled;
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < 16; ++i) {
        // Over TLS every second slow client connects without a handshake and then trickles the
        // ClientHello; the others finish the handshake and trickle the request.
        const bool handshake = https && i % 2 == 1;
        slow.push_back(std::make_unique<RawConnection>(own.port(), https && !handshake));
        trickled.push_back(handshake ? hello : header);
        idle.push_back(std::make_unique<RawConnection>(own.port(), https));
    }
    std::atomic<bool> trickling{true};
    std::thread trickle([&] {
        for (int i = 0; trickling && i < header.size(); ++i) {
            // Past the end of the shorter ClientHello, mid() gives an empty array and send() does
            // nothing. Failed sends are expected once the service has dropped a connection.
            for (size_t c = 0; c < slow.size(); ++c)
                slow[c]->send(trickled[c].mid(i, 1));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    // A failed check leaves the function at once, and destroying a thread that was not joined
    // would end the program. The guard is declared after "slow" and so runs before the connections
    // used by the thread are destroyed.
    const auto joinTrickle = qScopeGuard([&] {
        trickling = false;
        trickle.join();
    });
    auto client = rawClient(own.port());
    for (int i = 0; i < 3; ++i) {
        const auto answer = client->Get("/info");
        QVERIFY(answer);
        QCOMPARE(answer->status, 200);
    }
    int dropped = 0;
    // Read from the raw socket, so it can go on while the other thread is still sending on the
    // same connection.
    for (auto& connection : slow)
        dropped += connection->closedWithin(5000);
    QCOMPARE(dropped, int(slow.size()));
    for (auto& connection : idle)
        QVERIFY(connection->closedWithin(5000));
}

void TstSrvd::stalledBodyIsDroppedAndStoresNothing()
{
    fetchScheme();
    QJsonObject config = https ? tlsConfig() : QJsonObject();
    config["threads"] = 2;
    // Applies to a body that stops arriving; the close is expected well within the 5 seconds
    // allowed below.
    config["readTimeoutMs"] = 500;
    SrvdInstance own(config);
    QVERIFY(own.started());
    auto client = rawClient(own.port());
    QCOMPARE(client->Post("/single/param", R"({"name":"n","type":"Vorn"})", "application/json")->status, 200);
    const QString area = own.dataDir() + "/single";
    RawConnection stalled(own.port(), https);
    QVERIFY(stalled.send("PUT /single/files/slow.bin HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n"
                         "Content-Type: application/octet-stream\r\n\r\npartial"));
    QVERIFY(stalled.closedWithin(5000));
    QVERIFY(!QFileInfo::exists(area + "/slow.bin"));
    // Neither the file nor its temporary remains, although 7 bytes had arrived. The upload after
    // it shows that the service still works normally.
    QCOMPARE(QDir(area).entryList(QDir::Hidden | QDir::Files), QStringList());
    const auto stored = client->Put("/single/files/ok.bin", "whole", "application/octet-stream");
    QVERIFY(stored);
    QCOMPARE(stored->status, 200);
    QCOMPARE(readFile(area + "/ok.bin"), QByteArray("whole"));
}

void TstSrvd::uploadDoesNotOutliveItsProcess_data()
{
    QTest::addColumn<int>("layout");
    QTest::addColumn<bool>("replace"); ///< single layout: a new process follows at once
    QTest::newRow("processes: removed") << int(Layout::Processes) << false;
    QTest::newRow("single: removed") << int(Layout::Single) << false;
    QTest::newRow("single: replaced") << int(Layout::Single) << true;
}

void TstSrvd::uploadDoesNotOutliveItsProcess()
{
    QFETCH(int, layout);
    QFETCH(bool, replace);
    const Target target = create(Layout(layout), "Vorn", "");
    const QByteArray part = QByteArray("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"late.bin\"\r\n\r\n";
    const QByteArray data(200000, 'l');
    const QByteArray end = QByteArray("\r\n--") + kBoundary + "--\r\n";
    RawConnection connection(open->port());
    // Announces the whole body but sends the first 1000 of its 200000 data bytes, so the upload is
    // held half-way until the test goes on.
    QVERIFY(connection.send("PUT " + fileUrl(target, "results/").toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority)
                            + " HTTP/1.1\r\nHost: x\r\nContent-Type: " + QByteArray::fromStdString(multipartType())
                            + "\r\nContent-Length: " + QByteArray::number(part.size() + data.size() + end.size())
                            + "\r\n\r\n" + part + data.left(1000)));
    // The upload is under way once its temporary exists.
    QTRY_VERIFY_WITH_TIMEOUT(
        !QDir(target.area + "/results").entryList(QDir::Hidden | QDir::Files).filter(".srvd-upload-").isEmpty(), 10000);

    if (Layout(layout) == Layout::Processes) {
        QCOMPARE(del(url(Layout::Processes, "processes/" + target.id)).status, 200);
    } else {
        QCOMPARE(del(url(Layout::Single, "param")).status, 200);
        if (replace)
            create(Layout::Single, "Vorn", "", "next");
    }
    // The result is ignored, since the service may have ended the connection when the process
    // went.
    connection.send(data.mid(1000) + end);
    const QList<Answer> answers = connection.answers(1);
    // Two outcomes are accepted: a close without an answer, or a 404 because the process no longer
    // exists. A 200 would claim that the file was stored.
    if (!answers.isEmpty())
        QCOMPARE(answers[0].status, 404);
    QVERIFY(connection.closedWithin(5000));

    if (Layout(layout) == Layout::Processes) {
        // The late upload must not bring the directory back by creating its path again.
        QVERIFY(!QFileInfo::exists(target.area));
    } else {
        // The single area keeps its path, so the rest of the old upload could land in the new
        // process. Nothing may be there, not even the "results" directory or a temporary.
        QCOMPARE(QDir(target.area).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
        if (replace)
            QCOMPARE(get(fileUrl(target, "")).json().value("files").toArray(), QJsonArray());
    }
}

void TstSrvd::refusedMultipartUploadStoresNothing_data()
{
    QTest::addColumn<QString>("path"); ///< after "files/"
    QTest::addColumn<QByteArray>("body");
    const QByteArray boundary = QByteArray("--") + kBoundary;
    const QByteArray first = boundary + "\r\nContent-Disposition: form-data; name=\"first.txt\"\r\n\r\nfirst\r\n";
    const QByteArray second = boundary + "\r\nContent-Disposition: form-data; name=\"second.txt\"\r\n\r\nsecond";
    // A URL that names a file has room for one part; a URL ending in "/" takes several, and the
    // other two rows fail for what is wrong in their second part.
    QTest::newRow("two parts to a file URL") << "one.txt" << first + second + "\r\n" + boundary + "--\r\n";
    QTest::newRow("body cut inside the second part") << "sub/" << first + second;
    QTest::newRow("second part name refused")
        << "sub/" << first + boundary + "\r\nContent-Disposition: form-data; name=\"..\"\r\n\r\nx\r\n" + boundary + "--\r\n";
}

void TstSrvd::refusedMultipartUploadStoresNothing()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, body);
    const Target target = create(Layout::Processes, "Vorn", "");
    auto client = rawClient(open->port());
    const auto result = client->Put(("/" + target.prefix + "files/" + path).toStdString().c_str(), body.toStdString(),
                                    multipartType().c_str());
    QVERIFY(result);
    QCOMPARE(result->status, 400);
    // The first part was complete and well named in each row, yet it must not be stored either: an
    // upload counts as a whole. The directory "sub" must not remain, nor a temporary.
    QCOMPARE(QDir(target.area).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
    QCOMPARE(del(url(Layout::Processes, "processes/" + target.id)).status, 200);
}

void TstSrvd::stopEndsWhatTheJobLeftRunning_data()
{
    QTest::addColumn<int>("layout");
    QTest::addColumn<QString>("how");
    QTest::newRow("processes: stop") << int(Layout::Processes) << "stop";
    QTest::newRow("processes: force") << int(Layout::Processes) << "force";
    QTest::newRow("processes: removal") << int(Layout::Processes) << "remove";
    QTest::newRow("processes: the next run") << int(Layout::Processes) << "rerun";
    QTest::newRow("single: force") << int(Layout::Single) << "force";
    QTest::newRow("single: removal") << int(Layout::Single) << "remove";
    QTest::newRow("single: replacement") << int(Layout::Single) << "replace";
}

void TstSrvd::stopEndsWhatTheJobLeftRunning()
{
    QFETCH(int, layout);
    QFETCH(QString, how);
    const Target target = create(Layout(layout), "Vorn", "spawn");
    QCOMPARE(postJson(jobUrl(target), QByteArray()).status, 200);
    QCOMPARE(waitForJobEnd(target).value("errorStatus").toString(), QString("NoError"));
    // The script writes the pid to another name and renames it, so once this file exists its
    // content is complete.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(target.area + "/child.pid"), 10000);
    const qint64 child = readFile(target.area + "/child.pid").trimmed().toLongLong();
    QVERIFY(child > 0);
    QVERIFY(!processIsGone(child));

    if (how == "stop" || how == "force") {
        // The job itself has already ended, but stopping it still reaches the child it left in the
        // background.
        QCOMPARE(del(jobUrl(target, how == "force" ? "force=true" : QString())).status, 200);
    } else if (how == "rerun") {
        // Removed so that the wait below sees the file of the second run and not the old one. The
        // new run must end the child of the run before it, and the stop then ends its own.
        QFile::remove(target.area + "/child.pid");
        QCOMPARE(postJson(jobUrl(target), QByteArray()).status, 200);
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(target.area + "/child.pid"), 10000);
        const qint64 next = readFile(target.area + "/child.pid").trimmed().toLongLong();
        QVERIFY(next > 0 && next != child);
        QCOMPARE(del(jobUrl(target, "force=true")).status, 200);
        QTRY_VERIFY_WITH_TIMEOUT(processIsGone(next), 5000);
    } else if (Layout(layout) == Layout::Processes) {
        QCOMPARE(del(url(Layout::Processes, "processes/" + target.id)).status, 200);
    } else if (how == "remove") {
        QCOMPARE(del(url(Layout::Single, "param")).status, 200);
    } else {
        create(Layout::Single, "Vorn", "", "next");
    }
    // The child sleeps for 30 seconds, so being gone within 5 means that it was ended and did not
    // just finish.
    QTRY_VERIFY_WITH_TIMEOUT(processIsGone(child), 5000);
    if (!processIsGone(child))
        ::kill(pid_t(child), SIGKILL);
}

void TstSrvd::listedNamesAreServed()
{
    const Target target = create(Layout::Processes, "Vorn", "");
    // Some names below are not valid UTF-8 and would not survive a QString, so the files are made
    // with system calls on raw bytes.
    const QByteArray area = QFile::encodeName(target.area);
    const QList<QByteArray> addressable = {"plain.txt", "\xc3\xbc.txt", "new\nline.txt", "a&b.txt", "sub/deep.txt"};
    // A backslash is refused in a name, and bytes that are not UTF-8 cannot be carried in JSON, so
    // a client could not fetch these files. The listing must leave them out instead of showing
    // names that fail.
    const QList<QByteArray> unaddressable = {"back\\slash.txt", "latin\xfc.txt", "bad\xfe/inner.txt", "sub\\dir/x.txt"};
    for (const QByteArray& name : addressable + unaddressable) {
        const QByteArray path = area + "/" + name;
        ::mkdir(path.left(path.lastIndexOf('/')).constData(), 0755);
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        QVERIFY2(fd >= 0, path.constData());
        // Each file contains its own name, so the download below proves that a listed name leads
        // to the right file.
        QCOMPARE(::write(fd, name.constData(), size_t(name.size())), ssize_t(name.size()));
        ::close(fd);
    }
    QStringList listed;
    for (const auto& entry : get(fileUrl(target, "")).json().value("files").toArray())
        listed << entry.toObject().value("fileName").toString();
    QStringList expected;
    for (const QByteArray& name : addressable)
        expected << QString::fromUtf8(name);
    // Both lists are sorted the same way, so the order in the listing does not matter here.
    expected.sort();
    listed.sort();
    QCOMPARE(listed, expected);
    for (const QString& name : listed) {
        const Answer answer = get(fileUrl(target, name));
        QCOMPARE(answer.status, 200);
        QCOMPARE(answer.body, name.toUtf8());
    }
    QCOMPARE(del(url(Layout::Processes, "processes/" + target.id)).status, 200);
}

void TstSrvd::pipelinedRequestsAreAnsweredInOrder()
{
    fetchScheme();
    const Target target = create(Layout::Processes, "Vorn", "");
    writeFile(target.area + "/data.txt", "0123456789");
    const QByteArray files = "/" + target.prefix.toUtf8() + "files/";
    const QByteArray body = rawMultipart("up.txt", "uploaded");
    RawConnection connection(openService().port(), https);
    // Five requests in one write, before any answer is read. The PUT is followed by a GET of the
    // same file, which finds it only if the requests are handled in turn; the service must also
    // find where the body ends and the next request begins.
    QVERIFY(connection.send("GET /info HTTP/1.1\r\nHost: x\r\n\r\n"
                            "GET " + files + "data.txt?fromByte=4 HTTP/1.1\r\nHost: x\r\n\r\n"
                            "PUT " + files + "up.txt HTTP/1.1\r\nHost: x\r\nContent-Type: "
                            + QByteArray::fromStdString(multipartType()) + "\r\nContent-Length: "
                            + QByteArray::number(body.size()) + "\r\n\r\n" + body
                            + "GET " + files + "up.txt HTTP/1.1\r\nHost: x\r\n\r\n"
                            "GET /longrunning HTTP/1.1\r\nHost: x\r\n\r\n"));
    const QList<Answer> answers = connection.answers(5);
    QCOMPARE(answers.size(), 5);
    QVERIFY(answers[0].body.contains("hostInfo"));
    QCOMPARE(answers[1].body, QByteArray("456789"));
    QCOMPARE(answers[2].status, 200);
    QCOMPARE(answers[3].body, QByteArray("uploaded"));
    QCOMPARE(answers[4].body, QByteArray("ok"));
    for (const Answer& answer : answers)
        QCOMPARE(answer.status, 200);
    QCOMPARE(del(url(Layout::Processes, "processes/" + target.id)).status, 200);
}

void TstSrvd::refusalClosesWithOneHeader_data()
{
    addSchemeColumn();
    QTest::addColumn<QByteArray>("connectionField"); ///< what the client sends, if anything
    for (const char* scheme : {"http", "https"}) {
        QTest::addRow("%s: client keeps the connection", scheme) << scheme << QByteArray();
        QTest::addRow("%s: client asks to close", scheme) << scheme << QByteArray("Connection: close\r\n");
    }
}

void TstSrvd::refusalClosesWithOneHeader()
{
    fetchScheme();
    QFETCH(QByteArray, connectionField);
    RawConnection connection(guardedService().port(), https);
    const QByteArray body = rawMultipart("in.txt", "data");
    // Carries no credentials, and a further request follows directly behind the body. The service
    // must not answer that one, nor take the unread body for a request.
    QVERIFY(connection.send("PUT /api/single/files/in.txt HTTP/1.1\r\nHost: x\r\n" + connectionField
                            + "Content-Type: " + QByteArray::fromStdString(multipartType()) + "\r\nContent-Length: "
                            + QByteArray::number(body.size()) + "\r\n\r\n" + body + "GET /api/info HTTP/1.1\r\n\r\n"));
    // Asks for two answers within 3 seconds so that a second one would be seen; the check is that
    // it does not come.
    const QList<Answer> answers = connection.answers(2, 3000);
    QCOMPARE(answers.size(), 1); // nothing after a refusal that leaves the body unread
    QCOMPARE(answers[0].status, 401);
    // Counted in the raw head, because the header map would hide a repetition. The line feed in
    // front keeps other names that contain the word out of the count.
    QCOMPARE(connection.heads.value(0).toLower().count("\nconnection:"), 1);
    QCOMPARE(answers[0].headers.value("connection"), QByteArray("close"));
    QVERIFY(!answers[0].headers.contains("keep-alive"));
    QVERIFY(connection.closedWithin(5000));
}

void TstSrvd::earlyRefusalReachesAClientStillSending_data()
{
    addSchemeColumn();
    QTest::addColumn<QByteArray>("head"); ///< request line and fields, without Content-Length and the blank line
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    const QByteArray good = "Authorization: " + basicAuth("alice", md5Hex("wonderland")) + "\r\n";
    const QByteArray wrong = "Authorization: " + basicAuth("alice", md5Hex("wrong")) + "\r\n";
    const QByteArray upload =
        "PUT /api/single/files/big.bin HTTP/1.1\r\nHost: x\r\nContent-Type: application/octet-stream\r\n";
    for (const char* scheme : {"http", "https"}) {
        QTest::addRow("%s: wrong password", scheme)
            << scheme << upload + wrong << 401 << QByteArray("authentication required");
        QTest::addRow("%s: over the body limit", scheme)
            << scheme << upload + good << 413 << QByteArray("the body is too large");
        QTest::addRow("%s: unknown resource", scheme) << scheme << "PUT /api/nothing HTTP/1.1\r\nHost: x\r\n" + good
                                                      << 404 << QByteArray("no such resource: /api/nothing");
    }
}

// A client that sends its whole body before it reads (as most do) still reads the
// answer that came before the body: the service reads on and drops it before it closes.
void TstSrvd::earlyRefusalReachesAClientStillSending()
{
    fetchScheme();
    QFETCH(QByteArray, head);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    auto client = rawClient(guardedService().port());
    const httplib::Headers good{{"Authorization", basicAuth("alice", md5Hex("wonderland")).toStdString()}};
    QCOMPARE(client->Post("/api/single/param", good, R"({"name":"n","type":"Vorn"})", "application/json")->status, 200);
    // 402653184 bytes, far more than the buffers between the two ends can hold. The client can
    // finish sending only if the service goes on reading after it has answered.
    const qint64 size = 384LL << 20;
    const QByteArray piece(1 << 20, 'u');
    RawConnection connection(guardedService().port(), https);
    QVERIFY(connection.connected());
    QVERIFY(connection.send(head + "Content-Length: " + QByteArray::number(size) + "\r\n\r\n"));
    for (qint64 sent = 0; sent < size; sent += piece.size()) {
        // A client's pause half-way (a slow disk, a busy machine) does not end the wait.
        if (sent == size / 2)
            QThread::msleep(kGuardedReadTimeoutMs / 3);
        // A failure here would mean that the service closed while the client was still sending,
        // and the answer could then be lost to it.
        QVERIFY2(connection.send(piece), qPrintable(QString("cut off after %1 bytes").arg(sent)));
    }
    const QList<Answer> answers = connection.answers(1);
    QCOMPARE(answers.size(), 1);
    QCOMPARE(answers[0].status, status);
    // The exact message is compared: the answer has been waiting since before the first piece and
    // must arrive undamaged.
    QCOMPARE(answers[0].body, body);
    QVERIFY(connection.closedWithin(5000));
    QVERIFY(!QFileInfo::exists(guardedService().dataDir() + "/single/big.bin"));
}

void TstSrvd::onlyLargerBodiesAreCompressed_data()
{
    QTest::addColumn<QString>("resource"); ///< "job": a job status; "files": a listing of 100 files
    QTest::addColumn<QByteArray>("accepted");
    QTest::addColumn<QByteArray>("encoding"); ///< empty: none
    QTest::newRow("job status, gzip accepted") << "job" << QByteArray("gzip, deflate") << QByteArray();
    QTest::newRow("job status, what Qt 6 asks for") << "job" << QByteArray("zstd, br, gzip, deflate") << QByteArray();
    QTest::newRow("listing, gzip accepted") << "files" << QByteArray("gzip, deflate") << QByteArray("gzip");
    QTest::newRow("listing, br accepted") << "files" << QByteArray("br") << QByteArray("br");
    QTest::newRow("listing, identity only") << "files" << QByteArray("identity") << QByteArray();
}

void TstSrvd::onlyLargerBodiesAreCompressed()
{
    QFETCH(QString, resource);
    QFETCH(QByteArray, accepted);
    QFETCH(QByteArray, encoding);
    const Target target = create(Layout::Processes, "Vorn", "");
    // A hundred entries take the listing above 1024 bytes, while the status of a job stays below.
    for (int i = 0; i < 100; ++i)
        writeFile(target.area + QStringLiteral("/result-%1.txt").arg(i), "x");
    const QUrl address = resource == "job" ? jobUrl(target) : fileUrl(target, "");
    auto client = rawClient(open->port());
    // Leaves the body as it came, so its size and encoding can be checked on the wire.
    client->set_decompress(false);
    const auto plain = client->Get(address.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority).constData(),
                                   {{"Accept-Encoding", "identity"}});
    const auto answer = client->Get(address.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority).constData(),
                                    {{"Accept-Encoding", accepted.toStdString()}});
    QVERIFY(plain && answer);
    QCOMPARE(answer->status, 200);
    // Checks what the rows rest on: the status is under 1024 bytes and the listing is not. If
    // either grew or shrank past that, the expectations about compression would no longer fit.
    QVERIFY2((plain->body.size() < 1024) == (resource == "job"), plain->body.c_str());
    QCOMPARE(QByteArray::fromStdString(answer->get_header_value("Content-Encoding")), encoding);
    // The length must be that of the body as sent, compressed or not, or the client would wait for
    // more or stop too early.
    QCOMPARE(answer->get_header_value("Content-Length"), std::to_string(answer->body.size()));
    if (encoding.isEmpty())
        QCOMPARE(answer->body, plain->body);
    else
        QVERIFY(answer->body.size() < plain->body.size());
    QCOMPARE(del(url(Layout::Processes, "processes/" + target.id)).status, 200);
}

// Runs the tests with a QCoreApplication, which gives the network requests their event loop
// without needing a display. The class is declared in a source file, so the generated code for its
// Q_OBJECT macro has to be included below.
QTEST_GUILESS_MAIN(TstSrvd)
#include "tst_srvd.moc"

// srvctl's command line read into plain data, without a srvctl process or a service:
// every command's options and defaults, the global options on either side of the
// command, and the usage failures with the lines srvctl prints.

#include "CommandLine.h"

#include <QtNetwork/QNetworkProxy>
#include <QtTest/QtTest>

#include <variant>

Q_DECLARE_METATYPE(Srv::Cli::BaseAddress)

using namespace Srvctl;

namespace {

const QString kUrl = QStringLiteral("http://127.0.0.1:8080/api");
const QString kHttpsUrl = QStringLiteral("https://127.0.0.1:8443/api");
const QByteArray kDigest(32, '\x5a');
const QString kPin = QStringLiteral("sha256//") + QString::fromLatin1(kDigest.toBase64());
const QByteArray kOtherDigest(32, '\x07');
const QString kOtherPin = QStringLiteral("sha256//") + QString::fromLatin1(kOtherDigest.toBase64());

ParsedCommandLine parse(const QStringList& arguments)
{
    return parseCommandLine(QStringList{QStringLiteral("srvctl")} + arguments);
}

QString describeFailure(const ParsedCommandLine& parsed)
{
    return parsed.failure ? QStringLiteral("exit %1: %2").arg(parsed.failure->exitCode).arg(parsed.failure->line)
                          : QStringLiteral("no failure");
}

QString text(const ProcessTarget& process)
{
    return QStringLiteral(" process=%1/%2").arg(process.id, process.name);
}

QString text(const Srv::Cli::RemoteProcessConfiguration& config)
{
    return QStringLiteral(" config=%1|%2|%3|%4").arg(config.procTypeStr(), config.baseProgram, config.version, config.params);
}

QString text(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// One line per command, every field, so that a failing row shows what differed.
QString describe(const Command& command)
{
    struct Describe
    {
        QString operator()(const InfoCommand& c) const { return "info json=" + text(c.json); }
        QString operator()(const ProcessesCommand& c) const { return "processes json=" + text(c.json); }
        QString operator()(const CreateCommand& c) const
        {
            return "create name=" + c.name + text(c.config) + " json=" + text(c.json);
        }
        QString operator()(const ShowCommand& c) const { return "show" + text(c.process) + " json=" + text(c.json); }
        QString operator()(const RemoveCommand& c) const { return "remove" + text(c.process); }
        QString operator()(const StatusCommand& c) const { return "status" + text(c.process) + " json=" + text(c.json); }
        QString operator()(const StartCommand& c) const { return "start" + text(c.process); }
        QString operator()(const StopCommand& c) const { return "stop" + text(c.process) + " force=" + text(c.force); }
        QString operator()(const WaitCommand& c) const
        {
            return "wait" + text(c.process) + " timeout=" + QString::number(c.timeoutMs) + (c.json ? " json=true" : "");
        }
        QString operator()(const RunCommand& c) const
        {
            return "run name=" + c.name + text(c.config) + " inputs=" + c.inputs.join(',') + " output=" + c.outputDirectory
                + " timeout=" + QString::number(c.timeoutMs) + " follow=" + c.followedFile + (c.json ? " json=true" : "");
        }
        QString operator()(const LsCommand& c) const { return "ls" + text(c.process) + " json=" + text(c.json); }
        QString operator()(const GetCommand& c) const
        {
            return "get" + text(c.process) + " names=" + c.names.join(',') + " dir=" + c.directory
                + " from=" + QString::number(c.fromByte) + " stdout=" + text(c.toStdout);
        }
        QString operator()(const PutCommand& c) const
        {
            return "put" + text(c.process) + " files=" + c.files.join(',')
                + " dir=" + c.directory.value_or(QStringLiteral("(unset)"));
        }
        QString operator()(const RmCommand& c) const { return "rm" + text(c.process) + " names=" + c.names.join(','); }
        QString operator()(const ClearCommand& c) const { return "clear" + text(c.process); }
        QString operator()(const TailCommand& c) const
        {
            return "tail" + text(c.process) + " name=" + c.name + " follow=" + text(c.follow)
                + " interval=" + QString::number(c.intervalMs);
        }
        QString operator()(const SyncCommand& c) const
        {
            return "sync" + text(c.process) + " dir=" + c.directory + " json=" + text(c.json);
        }
        QString operator()(const VersionCommand& c) const { return QString("version") + (c.json ? " json=true" : ""); }
        QString operator()(const CompletionCommand& c) const { return "completion shell=" + c.shell; }
    };
    return std::visit(Describe(), command);
}

} // namespace

class TstSrvctlArgs : public QObject
{
    Q_OBJECT

private slots:
    void commands_data();
    void commands();
    void connection_data();
    void connection();
    void proxyOptions_data();
    void proxyOptions();
    void retriesByDefault_data();
    void retriesByDefault();
    void transferTimeout_data();
    void transferTimeout();
    void failures_data();
    void failures();
    void help_data();
    void help();
    void userWithoutPasswordIsAskedFor();
    void versionNeedsNoService();
    void environmentDefaults_data();
    void environmentDefaults();
    void verbosityOnEitherSide_data();
    void verbosityOnEitherSide();
    void failureLines_data();
    void failureLines();
};

void TstSrvctlArgs::commands_data()
{
    QTest::addColumn<QStringList>("arguments"); ///< after --url
    QTest::addColumn<QString>("command");
    const QString vorn = QStringLiteral(" config=Vorn|||");
    const QString p7 = QStringLiteral(" process=7/srvctl");

    QTest::newRow("info") << QStringList{"info"} << "info json=false";
    QTest::newRow("info --json") << QStringList{"info", "--json"} << "info json=true";
    QTest::newRow("processes") << QStringList{"processes"} << "processes json=false";
    QTest::newRow("processes --json") << QStringList{"processes", "--json"} << "processes json=true";
    QTest::newRow("version") << QStringList{"version"} << "version";
    QTest::newRow("completion") << QStringList{"completion", "zsh"} << "completion shell=zsh";
    QTest::newRow("create") << QStringList{"create"} << "create name=srvctl" + vorn + " json=false";
    QTest::newRow("create --json") << QStringList{"create", "--json"} << "create name=srvctl" + vorn + " json=true";
    QTest::newRow("create, every option")
        << QStringList{"create", "--solver", "Quilex", "--params", "-n 2", "--base-program", "b", "--version", "1.2",
                       "--name", "mine"}
        << "create name=mine config=Quilex|b|1.2|-n 2 json=false";
    QTest::newRow("show") << QStringList{"show", "--process", "7"} << "show" + p7 + " json=false";
    QTest::newRow("show --json --name") << QStringList{"show", "--process", "7", "--json", "--name", "x"}
                                        << "show process=7/x json=true";
    QTest::newRow("remove") << QStringList{"remove", "--process", "7"} << "remove" + p7;
    QTest::newRow("status --json") << QStringList{"status", "--json", "--process", "7"} << "status" + p7 + " json=true";
    QTest::newRow("start") << QStringList{"start", "--process", "7"} << "start" + p7;
    QTest::newRow("stop") << QStringList{"stop", "--process", "7"} << "stop" + p7 + " force=false";
    QTest::newRow("stop --force") << QStringList{"stop", "--process", "7", "--force"} << "stop" + p7 + " force=true";
    QTest::newRow("wait") << QStringList{"wait", "--process", "7"} << "wait" + p7 + " timeout=-1";
    QTest::newRow("wait --timeout in seconds") << QStringList{"wait", "--process", "7", "--timeout", "1.5"}
                                               << "wait" + p7 + " timeout=1500";
    QTest::newRow("wait --timeout 0") << QStringList{"wait", "--process", "7", "--timeout", "0"}
                                      << "wait" + p7 + " timeout=0";
    QTest::newRow("run") << QStringList{"run", "--output", "out", "a.txt", "b/c.txt"}
                         << "run name=srvctl" + vorn + " inputs=a.txt,b/c.txt output=out timeout=-1 follow=";
    QTest::newRow("run, --input first, every option")
        << QStringList{"run", "b.txt", "--input", "a.txt", "--output", "out", "--timeout", "20", "--follow",
                       "stdout.txt", "--solver", "Quilex", "--params", "p", "--name", "n"}
        << "run name=n config=Quilex|||p inputs=a.txt,b.txt output=out timeout=20000 follow=stdout.txt";
    QTest::newRow("wait --json") << QStringList{"wait", "--json", "--process", "7"} << "wait" + p7 + " timeout=-1 json=true";
    QTest::newRow("run --json") << QStringList{"run", "--output", "out", "--json", "a.txt"}
                                << "run name=srvctl" + vorn + " inputs=a.txt output=out timeout=-1 follow= json=true";
    QTest::newRow("version --json") << QStringList{"version", "--json"} << "version json=true";
    QTest::newRow("run without inputs") << QStringList{"run", "--output", "out"}
                                        << "run name=srvctl" + vorn + " inputs= output=out timeout=-1 follow=";
    QTest::newRow("ls") << QStringList{"ls", "--process", "7"} << "ls" + p7 + " json=false";
    QTest::newRow("get") << QStringList{"get", "--process", "7", "a.txt", "d/b.txt"}
                         << "get" + p7 + " names=a.txt,d/b.txt dir=. from=-1 stdout=false";
    QTest::newRow("get --dir --from-byte") << QStringList{"get", "--process", "7", "a.txt", "--dir", "d", "--from-byte", "5"}
                                           << "get" + p7 + " names=a.txt dir=d from=5 stdout=false";
    QTest::newRow("get --stdout") << QStringList{"get", "--process", "7", "--stdout", "a.txt"}
                                  << "get" + p7 + " names=a.txt dir=. from=-1 stdout=true";
    QTest::newRow("get a name after --") << QStringList{"get", "--process", "7", "--", "-a"}
                                         << "get" + p7 + " names=-a dir=. from=-1 stdout=false";
    QTest::newRow("put") << QStringList{"put", "--process", "7", "a.txt", "d/b.txt"}
                         << "put" + p7 + " files=a.txt,d/b.txt dir=(unset)";
    QTest::newRow("put --dir") << QStringList{"put", "--process", "7", "--dir", "in", "x/y.txt"}
                               << "put" + p7 + " files=x/y.txt dir=in";
    QTest::newRow("rm") << QStringList{"rm", "--process", "7", "a.txt", "d/b.txt"} << "rm" + p7 + " names=a.txt,d/b.txt";
    QTest::newRow("clear") << QStringList{"clear", "--process", "7"} << "clear" + p7;
    QTest::newRow("tail") << QStringList{"tail", "--process", "7", "log.txt"}
                          << "tail" + p7 + " name=log.txt follow=false interval=1000";
    QTest::newRow("tail -f --interval") << QStringList{"tail", "--process", "7", "log.txt", "-f", "--interval", "0.2"}
                                        << "tail" + p7 + " name=log.txt follow=true interval=200";
    QTest::newRow("tail --follow") << QStringList{"tail", "--process", "7", "--follow", "log.txt"}
                                   << "tail" + p7 + " name=log.txt follow=true interval=1000";
    QTest::newRow("tail: no -f, the interval goes unread")
        << QStringList{"tail", "--process", "7", "log.txt", "--interval", "x"}
        << "tail" + p7 + " name=log.txt follow=false interval=1000";
    QTest::newRow("sync") << QStringList{"sync", "--process", "7"} << "sync" + p7 + " dir=. json=false";
    QTest::newRow("sync --dir --json") << QStringList{"sync", "--process", "7", "--dir", "mirror", "--json"}
                                       << "sync" + p7 + " dir=mirror json=true";
    QTest::newRow("single layout: no --process needed") << QStringList{"--single", "ls"}
                                                        << "ls process=/srvctl json=false";
}

void TstSrvctlArgs::commands()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, command);
    const ParsedCommandLine parsed = parse(QStringList{"--url", kUrl} + arguments);
    QVERIFY2(!parsed.failure, qPrintable(describeFailure(parsed)));
    QVERIFY(parsed.help.isEmpty());
    QCOMPARE(describe(parsed.command), command);
}

void TstSrvctlArgs::connection_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<Srv::Cli::BaseAddress>("address");
    QTest::addColumn<bool>("single");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("passwordFile");     ///< "-": not given
    QTest::addColumn<QString>("passwordVariable"); ///< "-": not given
    QTest::addColumn<int>("retries");
    QTest::addColumn<QStringList>("caFiles");
    QTest::addColumn<QList<QByteArray>>("pins");

    const Srv::Cli::BaseAddress api("127.0.0.1", 8080, "api", false);
    const Srv::Cli::BaseAddress tls("127.0.0.1", 8443, "api", true);
    const QStringList none;
    const QList<QByteArray> noPins;

    QTest::newRow("the URL only") << QStringList{"--url", kUrl, "start", "--process", "1"} << api << false << ""
                                  << "-" << "-" << 0 << none << noPins;
    QTest::newRow("the global options after the command")
        << QStringList{"start", "--process", "1", "--url", kUrl, "--single", "--user", "bob", "--password-file", "pw",
                       "--retries", "2"}
        << api << true << "bob" << "pw" << "-" << 2 << none << noPins;
    QTest::newRow("split around the command")
        << QStringList{"--user", "bob", "start", "--process", "1", "--password-env", "PW", "--url", kUrl}
        << api << false << "bob" << "-" << "PW" << 0 << none << noPins;
    QTest::newRow("after the command wins") << QStringList{"--url", "http://elsewhere/x", "--retries", "5", "start",
                                                           "--process", "1", "--url", kUrl, "--retries", "1"}
                                            << api << false << "" << "-" << "-" << 1 << none << noPins;
    QTest::newRow("--retries 0 turns off a default") << QStringList{"--url", kUrl, "--retries", "0", "get", "--process",
                                                                    "1", "a.txt"}
                                                     << api << false << "" << "-" << "-" << 0 << none << noPins;
    QTest::newRow("default ports, slashes trimmed")
        << QStringList{"--url", "http://host//base/path//", "info"}
        << Srv::Cli::BaseAddress("host", 80, "base/path", false) << false << "" << "-" << "-" << 0 << none << noPins;
    QTest::newRow("https, no base path") << QStringList{"--url", "HTTPS://host", "info"}
                                         << Srv::Cli::BaseAddress("host", 443, "", true) << false << "" << "-" << "-" << 0
                                         << none << noPins;
    QTest::newRow("IPv6 loopback") << QStringList{"--url", "http://[::1]:8080/api", "info"}
                                   << Srv::Cli::BaseAddress("::1", 8080, "api", false) << false << "" << "-" << "-"
                                   << 0 << none << noPins;
    QTest::newRow("IPv6 address, https, default port")
        << QStringList{"--url", "https://[2001:db8::7]/api/", "info"}
        << Srv::Cli::BaseAddress("2001:db8::7", 443, "api", true) << false << "" << "-" << "-" << 0 << none << noPins;
    QTest::newRow("--cacert repeatable on both sides")
        << QStringList{"--url", kHttpsUrl, "--cacert", "a.pem", "info", "--cacert", "b.pem"} << tls << false << ""
        << "-" << "-" << 0 << QStringList{"a.pem", "b.pem"} << noPins;
    QTest::newRow("--pin repeatable, several in one")
        << QStringList{"--url", kHttpsUrl, "--pin", kPin + " ; " + kOtherPin + ";", "info", "--pin", kPin} << tls
        << false << "" << "-" << "-" << 0 << none << QList<QByteArray>{kDigest, kOtherDigest, kDigest};
    QTest::newRow("--cacert with --pin") << QStringList{"--url", kHttpsUrl, "--cacert", "a.pem", "--pin", kPin, "info"}
                                         << tls << false << "" << "-" << "-" << 0 << QStringList{"a.pem"}
                                         << QList<QByteArray>{kDigest};
}

void TstSrvctlArgs::connection()
{
    QFETCH(QStringList, arguments);
    QFETCH(Srv::Cli::BaseAddress, address);
    QFETCH(bool, single);
    QFETCH(QString, user);
    QFETCH(QString, passwordFile);
    QFETCH(QString, passwordVariable);
    QFETCH(int, retries);
    QFETCH(QStringList, caFiles);
    QFETCH(QList<QByteArray>, pins);

    const ParsedCommandLine parsed = parse(arguments);
    QVERIFY2(!parsed.failure, qPrintable(describeFailure(parsed)));
    const ConnectionOptions& options = parsed.connection;
    QCOMPARE(options.address, address);
    QCOMPARE(options.singleLayout, single);
    QCOMPARE(options.user, user);
    QCOMPARE(options.passwordFile.value_or("-"), passwordFile);
    QCOMPARE(options.passwordVariable.value_or("-"), passwordVariable);
    QCOMPARE(options.retries, retries);
    QCOMPARE(options.caCertificateFiles, caFiles);
    QCOMPARE(options.pinnedKeys, pins);
}

void TstSrvctlArgs::proxyOptions_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QNetworkProxy>("proxy");

    const QStringList url{"--url", kUrl};
    using P = QNetworkProxy;
    QTest::newRow("neither: the environment's") << url + QStringList{"info"} << P(P::DefaultProxy);
    QTest::newRow("--noproxy") << url + QStringList{"--noproxy", "info"} << P(P::NoProxy);
    QTest::newRow("an http proxy") << url + QStringList{"--proxy", "http://proxy.lab:3128", "info"}
                                   << P(P::HttpProxy, "proxy.lab", 3128);
    QTest::newRow("no scheme, no port, after the command") << url + QStringList{"info", "--proxy", "proxy.lab"}
                                                           << P(P::HttpProxy, "proxy.lab", 1080);
    QTest::newRow("credentials, percent-encoded") << url + QStringList{"--proxy", "http://bob:s%40cret@10.0.0.1:8080", "info"}
                                                  << P(P::HttpProxy, "10.0.0.1", 8080, "bob", "s@cret");
    QTest::newRow("IPv6 literal") << url + QStringList{"--proxy", "http://[::1]:3128/", "info"}
                                  << P(P::HttpProxy, "::1", 3128);
    QTest::newRow("socks5") << url + QStringList{"--proxy", "socks5://gw", "info"} << P(P::Socks5Proxy, "gw", 1080);
}

void TstSrvctlArgs::proxyOptions()
{
    QFETCH(QStringList, arguments);
    QFETCH(QNetworkProxy, proxy);
    const ParsedCommandLine parsed = parse(arguments);
    QVERIFY2(!parsed.failure, qPrintable(describeFailure(parsed)));
    QCOMPARE(parsed.connection.proxy, proxy);
}

void TstSrvctlArgs::retriesByDefault_data()
{
    QTest::addColumn<QStringList>("command");
    QTest::addColumn<int>("retries");
    // Reading and waiting commands repeat; the others change something and do not.
    QTest::newRow("get") << QStringList{"get", "a.txt"} << 3;
    QTest::newRow("put") << QStringList{"put", "a.txt"} << 3;
    QTest::newRow("ls") << QStringList{"ls"} << 3;
    QTest::newRow("status") << QStringList{"status"} << 3;
    QTest::newRow("wait") << QStringList{"wait"} << 3;
    QTest::newRow("run") << QStringList{"run", "--output", "out"} << 3;
    QTest::newRow("info") << QStringList{"info"} << 0;
    QTest::newRow("create") << QStringList{"create"} << 0;
    QTest::newRow("show") << QStringList{"show"} << 0;
    QTest::newRow("remove") << QStringList{"remove"} << 0;
    QTest::newRow("start") << QStringList{"start"} << 0;
    QTest::newRow("stop") << QStringList{"stop"} << 0;
    QTest::newRow("rm") << QStringList{"rm", "a.txt"} << 0;
    QTest::newRow("clear") << QStringList{"clear"} << 0;
    QTest::newRow("tail") << QStringList{"tail", "a.txt"} << 0;
    QTest::newRow("sync") << QStringList{"sync"} << 0;
}

void TstSrvctlArgs::retriesByDefault()
{
    QFETCH(QStringList, command);
    QFETCH(int, retries);
    const ParsedCommandLine parsed = parse(QStringList{"--url", kUrl, "--single"} + command);
    QVERIFY2(!parsed.failure, qPrintable(describeFailure(parsed)));
    QCOMPARE(parsed.connection.retries, retries);
}

void TstSrvctlArgs::transferTimeout_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("transferMs"); ///< -1: the library's default
    QTest::addColumn<qint64>("jobWaitMs"); ///< wait and run only; -1: none
    QTest::newRow("not given") << QStringList{"put", "a.txt"} << -1 << qint64(-1);
    QTest::newRow("before the command") << QStringList{"--timeout", "90", "put", "a.txt"} << 90000 << qint64(-1);
    QTest::newRow("after the command") << QStringList{"get", "a.txt", "--timeout", "1.5"} << 1500 << qint64(-1);
    QTest::newRow("0 switches it off") << QStringList{"put", "a.txt", "--timeout", "0"} << 0 << qint64(-1);
    QTest::newRow("wait: after the command, the job's limit")
        << QStringList{"wait", "--timeout", "20"} << -1 << qint64(20000);
    QTest::newRow("run: both") << QStringList{"--timeout", "0", "run", "--output", "out", "--timeout", "20"} << 0
                               << qint64(20000);
}

// --timeout is the transfer timeout; after wait and run it keeps limiting the wait for the job.
void TstSrvctlArgs::transferTimeout()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, transferMs);
    QFETCH(qint64, jobWaitMs);
    const ParsedCommandLine parsed = parse(QStringList{"--url", kUrl, "--single"} + arguments);
    QVERIFY2(!parsed.failure, qPrintable(describeFailure(parsed)));
    QCOMPARE(parsed.connection.transferTimeoutMs.value_or(-1), transferMs);
    if (const auto* wait = std::get_if<WaitCommand>(&parsed.command))
        QCOMPARE(wait->timeoutMs, jobWaitMs);
    else if (const auto* run = std::get_if<RunCommand>(&parsed.command))
        QCOMPARE(run->timeoutMs, jobWaitMs);
    else
        QCOMPARE(jobWaitMs, qint64(-1));
}

void TstSrvctlArgs::failures_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("line"); ///< as printed after "error: "

    const QStringList url{"--url", kUrl};
    QTest::newRow("nothing") << QStringList{} << 2 << "no command given (see srvctl --help)";
    QTest::newRow("no command") << url << 2 << "no command given (see srvctl --help)";
    QTest::newRow("unknown command") << url + QStringList{"frobnicate"} << 2
                                     << "unknown command \"frobnicate\" (see srvctl --help)";
    QTest::newRow("unknown option before the command") << QStringList{"--frob", "info"} << 2 << "Unknown option 'frob'.";
    QTest::newRow("unknown option after the command") << url + QStringList{"info", "--frob"} << 2
                                                      << "info: Unknown option 'frob'.";
    QTest::newRow("another command's option") << url + QStringList{"ls", "--process", "7", "--dir", "x"} << 2
                                              << "ls: Unknown option 'dir'.";
    QTest::newRow("unknown short option") << url + QStringList{"stop", "--process", "7", "-fx"} << 2
                                          << "stop: Unknown options: f, x.";
    QTest::newRow("missing value before the command") << QStringList{"--url"} << 2 << "Missing value after '--url'.";
    QTest::newRow("missing value after the command") << url + QStringList{"wait", "--process", "7", "--timeout"} << 2
                                                     << "wait: Missing value after '--timeout'.";
    QTest::newRow("missing global value after the command") << url + QStringList{"info", "--retries"} << 2
                                                            << "info: Missing value after '--retries'.";
    QTest::newRow("no url") << QStringList{"info"} << 2 << "--url is required (http(s)://host:port/base)";
    QTest::newRow("completion for another shell") << url + QStringList{"completion", "fish"} << 2
                                                  << "completion is for bash or zsh, not \"fish\"";
    QTest::newRow("-q with -v") << QStringList{"-q", "--url", kUrl, "info", "-v"} << 2 << "give -q or -v, not both";
    QTest::newRow("--progress with -q") << QStringList{"--progress", "--url", kUrl, "info", "-q"} << 2
                                        << "--progress goes with neither --no-progress nor -q";
    QTest::newRow("--progress with --no-progress") << QStringList{"--url", kUrl, "--progress", "info", "--no-progress"}
                                                   << 2 << "--progress goes with neither --no-progress nor -q";
    QTest::newRow("url of another scheme") << QStringList{"--url", "ftp://127.0.0.1/x", "info"} << 2
                                           << "--url must look like http(s)://host:port/base, not \"ftp://127.0.0.1/x\"";
    QTest::newRow("url with a query") << QStringList{"--url", "http://h/x?y", "info"} << 2
                                      << "--url takes no query, fragment or credentials: \"http://h/x?y\"";
    QTest::newRow("url with credentials") << QStringList{"--url", "http://u@h/x", "info"} << 2
                                          << "--url takes no query, fragment or credentials: \"http://u@h/x\"";
    QTest::newRow("password without user") << url + QStringList{"info", "--password-env", "PW"} << 2
                                           << "a password needs --user";
    QTest::newRow("two passwords") << url + QStringList{"--user", "bob", "--password-env", "PW", "--password-file", "f",
                                                        "info"}
                                   << 2 << "give --password-file or --password-env, not both";
    QTest::newRow("--retries not a number") << url + QStringList{"--retries", "x", "info"} << 2
                                            << "--retries needs a whole number of 0 or more";
    QTest::newRow("--retries negative, after the command") << url + QStringList{"ls", "--retries", "-1"} << 2
                                                           << "--retries needs a whole number of 0 or more";
    QTest::newRow("--cacert over http") << url + QStringList{"--cacert", "ca.pem", "info"} << 2
                                        << "--cacert and --pin need an https:// URL";
    QTest::newRow("--pin over http") << url + QStringList{"info", "--pin", kPin} << 2
                                     << "--cacert and --pin need an https:// URL";
    QTest::newRow("--pin of another hash") << QStringList{"--url", kHttpsUrl, "--pin", "md5//AAAA", "info"} << 2
                                           << "--pin must be sha256// and the base64 text of a 32-byte SHA-256 "
                                              "digest, not \"md5//AAAA\"";
    QTest::newRow("--pin too short") << QStringList{"--url", kHttpsUrl, "--pin", "sha256//AAAA", "info"} << 2
                                     << "--pin must be sha256// and the base64 text of a 32-byte SHA-256 digest, not "
                                        "\"sha256//AAAA\"";
    QTest::newRow("--pin not base64") << QStringList{"--url", kHttpsUrl, "--pin", "sha256//!!", "info"} << 2
                                      << "--pin must be sha256// and the base64 text of a 32-byte SHA-256 digest, not "
                                         "\"sha256//!!\"";
    QTest::newRow("run --json with --follow") << url + QStringList{"run", "--output", "o", "--json", "--follow", "x"} << 2
                                              << "run --json goes without --follow: both would print on stdout";
    QTest::newRow("--proxy with --noproxy") << url + QStringList{"--proxy", "p:3128", "info", "--noproxy"} << 2
                                            << "give --proxy or --noproxy, not both";
    QTest::newRow("--proxy of another scheme") << url + QStringList{"--proxy", "ftp://p:21", "info"} << 2
                                               << "--proxy must look like http://host:port or socks5://host:port, not "
                                                  "\"ftp://p:21\"";
    QTest::newRow("--proxy without a host") << url + QStringList{"--proxy", "http://:3128", "info"} << 2
                                            << "--proxy must look like http://host:port or socks5://host:port, not "
                                               "\"http://:3128\"";
    QTest::newRow("--proxy with a path") << url + QStringList{"--proxy", "http://p:3128/x", "info"} << 2
                                         << "--proxy must look like http://host:port or socks5://host:port, not "
                                            "\"http://p:3128/x\"";
    QTest::newRow("--pin empty") << QStringList{"--url", kHttpsUrl, "--pin", ";", "info"} << 2
                                 << "--pin needs sha256//BASE64";
    QTest::newRow("extra argument") << url + QStringList{"info", "now"} << 2 << "info takes no arguments, not \"now\"";
    QTest::newRow("two names for tail") << url + QStringList{"tail", "--process", "7", "a", "b"} << 2
                                        << "tail takes NAME, not \"a b\"";
    QTest::newRow("no name for get") << url + QStringList{"get", "--process", "7"} << 2 << "get needs NAME...";
    QTest::newRow("no file for put") << url + QStringList{"put", "--process", "7"} << 2 << "put needs FILE...";
    QTest::newRow("no --process") << url + QStringList{"status"} << 2 << "status needs --process ID";
    QTest::newRow("process list in the single layout") << url + QStringList{"--single", "processes"} << 2
                                                       << "the single-process layout has no process list";
    QTest::newRow("bad solver") << url + QStringList{"create", "--solver", "Bogus"} << 2
                                << "--solver must be Vorn or Quilex, not \"Bogus\"";
    QTest::newRow("run without output") << url + QStringList{"run", "a.txt"} << 2 << "run needs --output DIR";
    QTest::newRow("run with two inputs of one name") << url + QStringList{"run", "--output", "o", "a/x.txt", "b/x.txt"}
                                                     << 2 << "two inputs are named x.txt";
    QTest::newRow("--timeout not a number") << url + QStringList{"wait", "--process", "7", "--timeout", "x"} << 2
                                            << "--timeout must be a number of seconds, not \"x\"";
    QTest::newRow("--timeout negative") << url + QStringList{"run", "--output", "o", "--timeout", "-1"} << 2
                                        << "--timeout must be a number of seconds, not \"-1\"";
    QTest::newRow("--from-byte not a number") << url + QStringList{"get", "--process", "7", "a", "--from-byte", "x"}
                                              << 2 << "--from-byte must be a whole number of 0 or more, not \"x\"";
    QTest::newRow("--from-byte negative") << url + QStringList{"get", "--process", "7", "a", "--from-byte", "-3"} << 2
                                          << "--from-byte must be a whole number of 0 or more, not \"-3\"";
    QTest::newRow("--interval 0") << url + QStringList{"tail", "--process", "7", "a", "-f", "--interval", "0"} << 2
                                  << "--interval needs a number of seconds above 0";
    QTest::newRow("--interval not a number") << url + QStringList{"tail", "--process", "7", "a", "-f", "--interval", "x"}
                                             << 2 << "--interval needs a number of seconds above 0";
    QTest::newRow("--stdout with two names") << url + QStringList{"get", "--process", "7", "--stdout", "a", "b"} << 2
                                             << "--stdout takes one file name and no --from-byte or --dir";
    QTest::newRow("--stdout with --dir") << url + QStringList{"get", "--process", "7", "--stdout", "a", "--dir", "."}
                                         << 2 << "--stdout takes one file name and no --from-byte or --dir";
    const QString refused = QStringLiteral("refused file name \"%1\": names are relative to the file area, without . "
                                           "or .. segments");
    QTest::newRow("get ..") << url + QStringList{"get", "--process", "7", "../a"} << 2 << refused.arg("../a");
    QTest::newRow("rm .") << url + QStringList{"rm", "--process", "7", "d/./a"} << 2 << refused.arg("d/./a");
    QTest::newRow("rm absolute") << url + QStringList{"rm", "--process", "7", "/a"} << 2 << refused.arg("/a");
    QTest::newRow("rm backslash") << url + QStringList{"rm", "--process", "7", "a\\b"} << 2 << refused.arg("a\\b");
    QTest::newRow("get empty name") << url + QStringList{"get", "--process", "7", ""} << 2 << refused.arg("");

    // Which of several problems is reported.
    QTest::newRow("argument count before the URL") << QStringList{"info", "now"} << 2
                                                   << "info takes no arguments, not \"now\"";
    QTest::newRow("--timeout before the URL") << QStringList{"wait", "--timeout", "x"} << 2
                                              << "--timeout must be a number of seconds, not \"x\"";
    QTest::newRow("the URL before --process") << QStringList{"status"} << 2
                                              << "--url is required (http(s)://host:port/base)";
    QTest::newRow("the URL before the solver") << QStringList{"create", "--solver", "Bogus"} << 2
                                               << "--url is required (http(s)://host:port/base)";
    QTest::newRow("run's solver before the URL") << QStringList{"run", "--output", "o", "--solver", "Bogus"} << 2
                                                 << "--solver must be Vorn or Quilex, not \"Bogus\"";
    QTest::newRow("an unknown option before a wrong value") << url + QStringList{"wait", "--timeout", "x", "--frob"}
                                                            << 2 << "wait: Unknown option 'frob'.";
}

void TstSrvctlArgs::failures()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, line);
    const ParsedCommandLine parsed = parse(arguments);
    QVERIFY(parsed.failure);
    QCOMPARE(parsed.failure->line, line);
    QCOMPARE(int(parsed.failure->exitCode), exitCode);
    QVERIFY(parsed.help.isEmpty());
}

void TstSrvctlArgs::help_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("firstLine");
    QTest::addColumn<QStringList>("shown"); ///< lines or parts of lines the help holds
    QTest::addColumn<bool>("processOptions"); ///< --process and --name are listed

    const QString general = QStringLiteral("Usage: srvctl --url URL [--user NAME (--password-file FILE | --password-env "
                                           "VAR)] [--cacert FILE] [--pin sha256//BASE64] [--proxy URL | --noproxy] "
                                           "[--single] COMMAND [options]");
    QTest::newRow("--help") << QStringList{"--help"} << general
                            << QStringList{"\n  info       Show the service's version", "\n  run        A whole",
                                           "--retries <N>", "--proxy <URL>", "--noproxy", "Exit codes: 0 success"}
                            << false;
    QTest::newRow("-h") << QStringList{"-h"} << general << QStringList{"\n  sync       Bring"} << false;
    QTest::newRow("a command's help, no service needed")
        << QStringList{"get", "--help"} << "Usage: srvctl [global options] get [options] NAME..."
        << QStringList{"\nDownload files into", "--url <URL>", "--dir <DIR>", "--from-byte <N>", "--stdout",
                       "\nArguments:\n  NAME"}
        << true;
    QTest::newRow("--help before the command") << QStringList{"--help", "tail"}
                                               << "Usage: srvctl [global options] tail [options] NAME"
                                               << QStringList{"-f, --follow", "--interval <SECONDS>"} << true;
    QTest::newRow("-h among wrong values") << QStringList{"run", "--solver", "Bogus", "-h"}
                                           << "Usage: srvctl [global options] run [options] --output DIR [--input] FILE..."
                                           << QStringList{"--solver <KIND>", "--name <NAME>", "--input <FILE>",
                                                          "--follow <NAME>", "More input files."}
                                           << false;
    QTest::newRow("a command without arguments") << QStringList{"--url", kUrl, "info", "--help"}
                                                 << "Usage: srvctl [global options] info [options] "
                                                 << QStringList{"--json"} << false;
    QTest::newRow("create names its process") << QStringList{"create", "--help"}
                                              << "Usage: srvctl [global options] create [options] "
                                              << QStringList{"--solver <KIND>", "--name <NAME>"} << false;
}

void TstSrvctlArgs::help()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, firstLine);
    QFETCH(QStringList, shown);
    QFETCH(bool, processOptions);
    const ParsedCommandLine parsed = parse(arguments);
    QVERIFY2(!parsed.failure, qPrintable(describeFailure(parsed)));
    QCOMPARE(parsed.help.section(QLatin1Char('\n'), 0, 0), firstLine);
    for (const QString& part : shown)
        QVERIFY2(parsed.help.contains(part), qPrintable(part + " not in:\n" + parsed.help));
    QCOMPARE(parsed.help.contains("--process <ID>"), processOptions);
}

// The prompt itself, and the refusal without a terminal, happen when the command connects
// (tst_e2e_srvctl).
void TstSrvctlArgs::userWithoutPasswordIsAskedFor()
{
    const ParsedCommandLine asked = parse({"--url", kUrl, "--user", "bob", "info"});
    QVERIFY2(!asked.failure, qPrintable(describeFailure(asked)));
    QVERIFY(asked.connection.passwordPrompt);
    const ParsedCommandLine fromFile = parse({"--url", kUrl, "--user", "bob", "--password-file", "pw", "info"});
    QVERIFY(!fromFile.connection.passwordPrompt);
    const ParsedCommandLine noUser = parse({"--url", kUrl, "info"});
    QVERIFY(!noUser.connection.passwordPrompt);
}

void TstSrvctlArgs::versionNeedsNoService()
{
    qunsetenv("SRVCTL_URL");
    const ParsedCommandLine parsed = parse({"version"});
    QVERIFY2(!parsed.failure, qPrintable(describeFailure(parsed)));
    QVERIFY(std::holds_alternative<VersionCommand>(parsed.command));
    // The base program's --version of create and run stays what it was.
    const ParsedCommandLine created = parse({"--url", kUrl, "create", "--version", "2.0"});
    QVERIFY2(!created.failure, qPrintable(describeFailure(created)));
    QCOMPARE(std::get<CreateCommand>(created.command).config.version, QString("2.0"));
}

void TstSrvctlArgs::environmentDefaults_data()
{
    QTest::addColumn<QStringList>("environment"); ///< NAME=VALUE
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("passwordFile"); ///< "(none)": not given

    QTest::newRow("the URL from the environment") << QStringList{"SRVCTL_URL=http://envhost:81/e"}
                                                  << QStringList{"info"} << "envhost" << "" << "(none)";
    QTest::newRow("the command line wins")
        << QStringList{"SRVCTL_URL=http://envhost:81/e", "SRVCTL_USER=env", "SRVCTL_PASSWORD_FILE=env.pw"}
        << QStringList{"--url", kUrl, "--user", "bob", "--password-env", "PW", "info"} << "127.0.0.1" << "bob" << "(none)";
    QTest::newRow("user and password file from the environment")
        << QStringList{"SRVCTL_URL=http://envhost:81/e", "SRVCTL_USER=env", "SRVCTL_PASSWORD_FILE=env.pw"}
        << QStringList{"info"} << "envhost" << "env" << "env.pw";
    QTest::newRow("a password file needs a user")
        << QStringList{"SRVCTL_PASSWORD_FILE=env.pw"} << QStringList{"--url", kUrl, "info"} << "127.0.0.1" << ""
        << "(none)";
}

void TstSrvctlArgs::environmentDefaults()
{
    QFETCH(QStringList, environment);
    QFETCH(QStringList, arguments);
    QFETCH(QString, host);
    QFETCH(QString, user);
    QFETCH(QString, passwordFile);

    const QList<QByteArray> names{"SRVCTL_URL", "SRVCTL_USER", "SRVCTL_PASSWORD_FILE"};
    for (const QByteArray& name : names)
        qunsetenv(name.constData());
    for (const QString& setting : environment)
        qputenv(setting.section('=', 0, 0).toUtf8().constData(), setting.section('=', 1).toUtf8());
    const ParsedCommandLine parsed = parse(arguments);
    for (const QByteArray& name : names)
        qunsetenv(name.constData());

    QVERIFY2(!parsed.failure, qPrintable(describeFailure(parsed)));
    QCOMPARE(parsed.connection.address.host, host);
    QCOMPARE(parsed.connection.user, user);
    QCOMPARE(parsed.connection.passwordFile.value_or("(none)"), passwordFile);
}

void TstSrvctlArgs::verbosityOnEitherSide_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("verbose");
    QTest::addColumn<bool>("quiet");
    QTest::newRow("neither") << QStringList{"--url", kUrl, "info"} << false << false;
    QTest::newRow("-v before the command") << QStringList{"-v", "--url", kUrl, "info"} << true << false;
    QTest::newRow("--verbose after the command") << QStringList{"--url", kUrl, "put", "--single", "a.txt", "--verbose"}
                                                 << true << false;
    QTest::newRow("-q before the command") << QStringList{"-q", "--url", kUrl, "get", "--single", "a.txt"} << false
                                           << true;
    QTest::newRow("--quiet after the command") << QStringList{"--url", kUrl, "sync", "--single", "--quiet"} << false
                                               << true;
}

void TstSrvctlArgs::verbosityOnEitherSide()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, verbose);
    QFETCH(bool, quiet);
    const ParsedCommandLine parsed = parse(arguments);
    QVERIFY2(!parsed.failure, qPrintable(describeFailure(parsed)));
    QCOMPARE(parsed.connection.verbose, verbose);
    QCOMPARE(parsed.connection.quiet, quiet);
}

void TstSrvctlArgs::failureLines_data()
{
    using Srv::Cli::ClientError;
    QTest::addColumn<ClientError>("error");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("detail"); ///< printed with -v only

    const QString page = QStringLiteral("<html>\r\n<head><title>413 Request Entity Too Large</title></head>\r\n"
                                        "<body>\r\n<center><h1>413 Request Entity Too Large</h1></center>\r\n"
                                        "</body>\r\n</html>\r\n");
    QTest::newRow("a proxy's error page") << ClientError(QNetworkReply::UnknownContentError, "413", page,
                                                         "Request Entity Too Large")
                                          << 1 << "HTTP 413 Request Entity Too Large" << page.trimmed();
    QTest::newRow("a short text") << ClientError(QNetworkReply::ContentNotFoundError, "404", "no such process: 7\n",
                                                 "Not Found")
                                  << 1 << "HTTP 404 Not Found: no such process: 7" << "";
    QTest::newRow("a text of several lines")
        << ClientError(QNetworkReply::InternalServerError, "500", "cannot start\nsolver: not found", "Internal Server Error")
        << 1 << "HTTP 500 Internal Server Error: cannot start" << "cannot start\nsolver: not found";
    QTest::newRow("no reason phrase") << ClientError(QNetworkReply::ContentConflictError, "409", "busy") << 1
                                      << "HTTP 409: busy" << "";
    QTest::newRow("no answer") << ClientError(QNetworkReply::ConnectionRefusedError, QString(), QString()) << 1
                               << "connection refused (ConnectionRefusedError)" << "";
    QTest::newRow("local") << ClientError::localFailure("cannot write a.txt: No space left on device") << 3
                           << "cannot write a.txt: No space left on device" << "";
}

void TstSrvctlArgs::failureLines()
{
    QFETCH(Srv::Cli::ClientError, error);
    QFETCH(int, exitCode);
    QFETCH(QString, line);
    QFETCH(QString, detail);
    const Failure failure = failureFromClientError(error);
    QCOMPARE(int(failure.exitCode), exitCode);
    QCOMPARE(failure.line, line);
    QCOMPARE(failure.detail, detail);
}

QTEST_GUILESS_MAIN(TstSrvctlArgs)
#include "tst_srvctlargs.moc"

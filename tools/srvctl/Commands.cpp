#include "Commands.h"

#include "Failure.h"
#include "Session.h"

#include <QtCore/QCommandLineParser>
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QSet>
#include <QtCore/QUrl>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <functional>
#include <optional>
#include <vector>

namespace Srvctl {

namespace {

using Srv::Cli::ClientError;
using Srv::Cli::RemoteProcessConfiguration;
using Srv::Cmn::RemoteJobStatus;

const QString kDefaultProcessName = QStringLiteral("srvctl");
constexpr int kPollIntervalMs = 100;
constexpr int kStartGraceMs = 500;

// ---- output ------------------------------------------------------------------------

void printOut(const QString& text)
{
    std::fputs(terminalText(text).toLocal8Bit().constData(), stdout);
    std::fputs("\n", stdout);
}

void printJson(const QJsonObject& object)
{
    std::fputs(QJsonDocument(object).toJson(QJsonDocument::Indented).constData(), stdout);
}

void printError(const QString& line)
{
    std::fputs(("error: " + terminalText(line) + "\n").toLocal8Bit().constData(), stderr);
}

// ---- the global options --------------------------------------------------------------

struct GlobalOptions
{
    QCommandLineOption url{QStringLiteral("url"),
                           QStringLiteral("The service: http(s)://host:port/base (required)."), QStringLiteral("URL")};
    QCommandLineOption user{QStringLiteral("user"), QStringLiteral("The user name for HTTP Basic authentication."),
                            QStringLiteral("NAME")};
    QCommandLineOption passwordFile{QStringLiteral("password-file"),
                                    QStringLiteral("Read the password from the first line of FILE."),
                                    QStringLiteral("FILE")};
    QCommandLineOption passwordEnv{QStringLiteral("password-env"),
                                   QStringLiteral("Read the password from the environment variable VAR."),
                                   QStringLiteral("VAR")};
    QCommandLineOption caCert{QStringLiteral("cacert"),
                              QStringLiteral("Trust the certificate authorities in FILE (PEM, one or more "
                                             "certificates) instead of the system's (https; repeatable)."),
                              QStringLiteral("FILE")};
    QCommandLineOption pin{QStringLiteral("pin"),
                           QStringLiteral("Accept the https service whose public key has this SHA-256 digest, "
                                          "signed by any authority or self-signed (repeatable; several "
                                          "separated by ';')."),
                           QStringLiteral("sha256//BASE64")};
    QCommandLineOption single{QStringLiteral("single"), QStringLiteral("Use the single-process layout.")};
    QCommandLineOption retries{QStringLiteral("retries"),
                               QStringLiteral("Repeat a request that failed on the way (connection failures, HTTP 408, "
                                              "429, 502, 503, 504) up to N times; downloads resume. Default 3 for get, "
                                              "put, ls, status, wait and run, 0 otherwise; 0 turns it off."),
                               QStringLiteral("N")};
    QCommandLineOption help{{QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Show this help.")};

    void addTo(QCommandLineParser& parser) const
    {
        parser.addOptions({url, user, passwordFile, passwordEnv, caCert, pin, single, retries, help});
    }
};

// ---- one command ---------------------------------------------------------------------

struct CommandLine;
using CommandSetup = std::function<void(CommandLine&)>;
using CommandRun = std::function<int(CommandLine&)>;

struct Command
{
    QString name;
    QString arguments; ///< the synopsis after the name
    QString summary;
    bool processBound; ///< takes --process and --name in the process-oriented layout
    CommandSetup setup;
    CommandRun run;
};

struct CommandLine
{
    const Command& command;
    const GlobalOptions& global;
    QCommandLineParser& globalParser;
    QCommandLineParser parser;
    QCommandLineOption processOption{QStringLiteral("process"),
                                     QStringLiteral("The process id (process-oriented layout)."), QStringLiteral("ID")};
    QCommandLineOption nameOption{QStringLiteral("name"),
                                  QStringLiteral("The process name (default \"srvctl\")."), QStringLiteral("NAME"),
                                  kDefaultProcessName};
    std::vector<QCommandLineOption> extraOptions;

    CommandLine(const Command& command, const GlobalOptions& global, QCommandLineParser& globalParser)
        : command(command)
        , global(global)
        , globalParser(globalParser)
    {
    }

    /// Adds a command option; returns its index for value() and isSet().
    size_t option(const QCommandLineOption& option)
    {
        extraOptions.push_back(option);
        parser.addOption(option);
        return extraOptions.size() - 1;
    }
    QString value(size_t index) const { return parser.value(extraOptions[index]); }
    QStringList values(size_t index) const { return parser.values(extraOptions[index]); }
    bool isSet(size_t index) const { return parser.isSet(extraOptions[index]); }

    /// A global option may stand before or after the command name.
    QString globalValue(const QCommandLineOption& option) const
    {
        return parser.isSet(option) ? parser.value(option) : globalParser.value(option);
    }
    /// Every value of a repeatable global option, wherever it stands.
    QStringList globalValues(const QCommandLineOption& option) const
    {
        return globalParser.values(option) + parser.values(option);
    }
    bool globalIsSet(const QCommandLineOption& option) const
    {
        return parser.isSet(option) || globalParser.isSet(option);
    }

    bool singleLayout() const { return globalIsSet(global.single); }
    QString processName() const { return parser.value(nameOption); }

    std::unique_ptr<Session> session() const;
    /// The retry policy of --retries, or of the command's default.
    Srv::Cli::RetryPolicy retryPolicy() const;
    /// A session bound to the process the command line names.
    std::unique_ptr<Session> boundSession() const;
};

// ---- parsing -------------------------------------------------------------------------

Srv::Cli::BaseAddress parseUrl(const QString& text)
{
    if (text.isEmpty())
        usageFailure(QStringLiteral("--url is required (http(s)://host:port/base)"));
    const QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        || url.host().isEmpty())
        usageFailure(QStringLiteral("--url must look like http(s)://host:port/base, not \"%1\"").arg(text));
    if (url.hasQuery() || url.hasFragment() || !url.userInfo().isEmpty())
        usageFailure(QStringLiteral("--url takes no query, fragment or credentials: \"%1\"").arg(text));
    const bool https = scheme == QLatin1String("https");
    const int port = url.port(https ? 443 : 80);
    // The library puts "/" between the host part and the base path, and after it.
    QString basePath = url.path(QUrl::FullyEncoded);
    while (basePath.startsWith(QLatin1Char('/')))
        basePath.remove(0, 1);
    while (basePath.endsWith(QLatin1Char('/')))
        basePath.chop(1);
    return Srv::Cli::BaseAddress(url.host(), static_cast<quint16>(port), basePath, https);
}

QString readPassword(const CommandLine& line)
{
    const bool fromFile = line.globalIsSet(line.global.passwordFile);
    const bool fromEnv = line.globalIsSet(line.global.passwordEnv);
    if (fromFile && fromEnv)
        usageFailure(QStringLiteral("give --password-file or --password-env, not both"));
    if (fromFile) {
        const QString fileName = line.globalValue(line.global.passwordFile);
        QFile file(fileName);
        if (!file.open(QIODevice::ReadOnly))
            localFailure(QStringLiteral("cannot read the password file %1: %2").arg(fileName, file.errorString()));
        QByteArray firstLine = file.readLine();
        while (firstLine.endsWith('\n') || firstLine.endsWith('\r'))
            firstLine.chop(1);
        return QString::fromUtf8(firstLine);
    }
    if (fromEnv) {
        const QString variable = line.globalValue(line.global.passwordEnv);
        if (!qEnvironmentVariableIsSet(variable.toLocal8Bit().constData()))
            usageFailure(QStringLiteral("the environment variable %1 is not set").arg(variable));
        return qEnvironmentVariable(variable.toLocal8Bit().constData());
    }
    return QString();
}

Srv::Cli::RetryPolicy CommandLine::retryPolicy() const
{
    static const QStringList retriedByDefault = {QStringLiteral("get"), QStringLiteral("put"), QStringLiteral("ls"),
                                                 QStringLiteral("status"), QStringLiteral("wait"), QStringLiteral("run")};
    int retries = retriedByDefault.contains(command.name) ? 3 : 0;
    if (globalIsSet(global.retries)) {
        bool ok = false;
        retries = globalValue(global.retries).toInt(&ok);
        if (!ok || retries < 0)
            usageFailure(QStringLiteral("--retries needs a whole number of 0 or more"));
    }
    Srv::Cli::RetryPolicy policy;
    policy.setAttempts(retries + 1);
    policy.setFirstPause(1000);
    policy.setMaxPause(30000);
    policy.setMaxTotal(300000);
    return policy;
}

QList<QSslCertificate> readCaCertificates(const QStringList& fileNames)
{
    QList<QSslCertificate> certificates;
    for (const QString& fileName : fileNames) {
        QFile file(fileName);
        if (!file.open(QIODevice::ReadOnly))
            localFailure(QStringLiteral("cannot read the certificates %1: %2").arg(fileName, file.errorString()));
        const QList<QSslCertificate> found = QSslCertificate::fromData(file.readAll(), QSsl::Pem);
        if (found.isEmpty())
            localFailure(QStringLiteral("no PEM certificate in %1").arg(fileName));
        certificates += found;
    }
    return certificates;
}

/// "sha256//BASE64" (several separated by ';') as the digests they name.
QList<QByteArray> parsePins(const QStringList& values)
{
    const QString prefix = QStringLiteral("sha256//");
    QList<QByteArray> digests;
    for (const QString& value : values) {
        for (const QString& pin : value.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
            const QString text = pin.trimmed();
            const auto decoded = QByteArray::fromBase64Encoding(text.mid(prefix.size()).toLatin1(),
                                                                QByteArray::AbortOnBase64DecodingErrors);
            if (!text.startsWith(prefix) || !decoded || decoded.decoded.size() != 32)
                usageFailure(QStringLiteral("--pin must be sha256// and the base64 text of a 32-byte SHA-256 "
                                            "digest, not \"%1\"")
                                 .arg(text));
            digests.append(decoded.decoded);
        }
    }
    if (digests.isEmpty() && !values.isEmpty())
        usageFailure(QStringLiteral("--pin needs sha256//BASE64"));
    return digests;
}

std::unique_ptr<Session> CommandLine::session() const
{
    Connection connection;
    connection.address = parseUrl(globalValue(global.url));
    connection.user = globalValue(global.user);
    const bool hasPassword = globalIsSet(global.passwordFile) || globalIsSet(global.passwordEnv);
    if (connection.user.isEmpty() && hasPassword)
        usageFailure(QStringLiteral("a password needs --user"));
    if (!connection.user.isEmpty() && !hasPassword)
        usageFailure(QStringLiteral("--user needs --password-file or --password-env"));
    connection.password = readPassword(*this);
    connection.retry = retryPolicy();
    const QStringList caFiles = globalValues(global.caCert);
    const QStringList pins = globalValues(global.pin);
    if ((!caFiles.isEmpty() || !pins.isEmpty()) && !connection.address.useHttps)
        usageFailure(QStringLiteral("--cacert and --pin need an https:// URL"));
    connection.pinnedKeys = parsePins(pins);
    connection.caCertificates = readCaCertificates(caFiles);
    return Session::create(connection, singleLayout());
}

std::unique_ptr<Session> CommandLine::boundSession() const
{
    auto result = session();
    if (result->hasProcessIds()) {
        const QString id = parser.value(processOption);
        if (id.isEmpty())
            usageFailure(QStringLiteral("%1 needs --process ID").arg(command.name));
        result->bindProcess(id, processName());
    }
    return result;
}

qint64 parseNonNegative(const QString& text, const QString& optionName)
{
    bool ok = false;
    const qint64 number = text.toLongLong(&ok);
    if (!ok || number < 0)
        usageFailure(QStringLiteral("%1 must be a whole number of 0 or more, not \"%2\"").arg(optionName, text));
    return number;
}

/// Seconds as milliseconds; -1 when \a text is empty (no limit).
qint64 parseTimeout(const QString& text)
{
    if (text.isEmpty())
        return -1;
    bool ok = false;
    const double seconds = text.toDouble(&ok);
    if (!ok || seconds < 0 || seconds > 1e9)
        usageFailure(QStringLiteral("--timeout must be a number of seconds, not \"%1\"").arg(text));
    return static_cast<qint64>(seconds * 1000);
}

RemoteProcessConfiguration::e_Solver parseSolver(const QString& text)
{
    if (text == QLatin1String("Vorn"))
        return RemoteProcessConfiguration::Vorn;
    if (text == QLatin1String("Quilex"))
        return RemoteProcessConfiguration::Quilex;
    usageFailure(QStringLiteral("--solver must be Vorn or Quilex, not \"%1\"").arg(text));
}

void requirePositionals(const CommandLine& line, int minimum, int maximum)
{
    const int count = line.parser.positionalArguments().size();
    if (count < minimum)
        usageFailure(QStringLiteral("%1 needs %2").arg(line.command.name, line.command.arguments));
    if (maximum >= 0 && count > maximum)
        usageFailure(QStringLiteral("%1 takes %2, not \"%3\"")
                         .arg(line.command.name,
                              line.command.arguments.isEmpty() ? QStringLiteral("no arguments")
                                                               : line.command.arguments,
                              line.parser.positionalArguments().join(QLatin1Char(' '))));
}

/// Refuses a remote name that could address anything but a file of the area: Qt resolves
/// "." and ".." segments of a URL before sending, so "../../<id>" would name another
/// process.
void requireAreaName(const QString& name)
{
    const QStringList segments = name.split(QLatin1Char('/'));
    const bool refused = name.isEmpty() || name.startsWith(QLatin1Char('/')) || name.contains(QLatin1Char('\\'))
        || segments.contains(QStringLiteral("..")) || segments.contains(QStringLiteral("."));
    if (refused)
        usageFailure(QStringLiteral("refused file name \"%1\": names are relative to the file area, without . or .. "
                                    "segments").arg(name));
}

// ---- shared pieces of the commands ----------------------------------------------------

struct ConfigOptions
{
    size_t solver = 0;
    size_t params = 0;
    size_t baseProgram = 0;
    size_t version = 0;

    void addTo(CommandLine& line)
    {
        solver = line.option({QStringLiteral("solver"), QStringLiteral("The solver kind: Vorn or Quilex (default Vorn)."),
                              QStringLiteral("KIND"), QStringLiteral("Vorn")});
        params = line.option({QStringLiteral("params"), QStringLiteral("The parameter text passed to the solver."),
                              QStringLiteral("TEXT")});
        baseProgram = line.option({QStringLiteral("base-program"), QStringLiteral("The base program."),
                                   QStringLiteral("NAME")});
        version = line.option({QStringLiteral("version"), QStringLiteral("The base program's version."),
                               QStringLiteral("VERSION")});
    }
    RemoteProcessConfiguration read(const CommandLine& line) const
    {
        return RemoteProcessConfiguration(parseSolver(line.value(solver)), line.value(baseProgram),
                                          line.value(version), line.value(params));
    }
};

QJsonObject configJson(const RemoteProcessConfiguration& config)
{
    return {{QStringLiteral("type"), config.procTypeStr()},
            {QStringLiteral("baseProgram"), config.baseProgram},
            {QStringLiteral("version"), config.version},
            {QStringLiteral("params"), config.params}};
}

/// Fails when the status request failed, with the best reason the service gives.
void checkStatusRequest(Session& session, const RemoteJobStatus& status)
{
    if (status.errorStatus != RemoteJobStatus::RequestFailed || !status.errorStatusText.isEmpty())
        return;
    // The status query reports no reason of its own; the process's description, asked
    // the same way, usually fails for the same one (credentials, a missing process).
    try {
        session.processInfo();
    } catch (const ClientError& error) {
        throw failureFromClientError(error);
    }
    remoteFailure(session.hasProcessIds() ? QStringLiteral("the job status request failed (is --name right?)")
                                          : QStringLiteral("the job status request failed"));
}

/// Waits until the job no longer runs; returns its last status. Throws a failure when
/// \a timeoutMs (>= 0) passes first, or when the status queries keep failing.
RemoteJobStatus waitForJobEnd(Session& session, qint64 timeoutMs)
{
    Srv::Cli::JobWatchOptions options;
    options.interval = kPollIntervalMs;
    // srvd reports a started job as running at once; the grace only covers services that
    // are slower to show it, and a short one keeps a wait on a finished job quick.
    options.startGrace = kStartGraceMs;
    const int limit = timeoutMs < 0 ? -1 : static_cast<int>(std::min<qint64>(timeoutMs, INT_MAX));
    const RemoteJobStatus status = session.waitForJobEnd(limit, options);
    checkStatusRequest(session, status);
    if (status.runningStatus == RemoteJobStatus::Running)
        remoteFailure(QStringLiteral("the job still runs after %1 s").arg(timeoutMs / 1000.0));
    return status;
}

int parseInterval(const QString& text)
{
    bool ok = false;
    const double seconds = text.toDouble(&ok);
    if (!ok || seconds <= 0 || seconds > 3600)
        usageFailure(QStringLiteral("--interval needs a number of seconds above 0"));
    return int(seconds * 1000);
}

QString jobErrorText(const RemoteJobStatus& status)
{
    return status.errorStatusText.isEmpty() ? QStringLiteral("NoError") : status.errorStatusText;
}

QString localDirOf(const QString& directory)
{
    QString path = QDir(directory).absolutePath();
    if (!path.endsWith(QLatin1Char('/')))
        path += QLatin1Char('/');
    return path;
}

void makeDirectory(const QString& directory)
{
    if (!QDir().mkpath(directory) || !QFileInfo(directory).isDir())
        localFailure(QStringLiteral("cannot create the directory %1").arg(directory));
}

void requireReadableFile(const QString& fileName)
{
    QFile file(fileName);
    if (!QFileInfo(fileName).isFile() || !file.open(QIODevice::ReadOnly))
        localFailure(QStringLiteral("cannot read %1: %2")
                         .arg(fileName, QFileInfo::exists(fileName) ? file.errorString()
                                                                    : QStringLiteral("No such file or directory")));
}

// ---- the commands ---------------------------------------------------------------------

int runInfo(CommandLine& line, size_t json)
{
    requirePositionals(line, 0, 0);
    auto session = line.session();
    const QString version = session->serviceVersion();
    const QString system = session->operatingSystem();
    const QMap<QString, QString> programs = session->programsStatus();
    if (line.isSet(json)) {
        QJsonObject programsJson;
        for (auto it = programs.cbegin(); it != programs.cend(); ++it)
            programsJson.insert(it.key(), it.value());
        printJson({{QStringLiteral("serviceVersion"), version},
                   {QStringLiteral("operatingSystem"), system},
                   {QStringLiteral("programs"), programsJson}});
        return ExitSuccess;
    }
    printOut(QStringLiteral("service version:  ") + version);
    printOut(QStringLiteral("operating system: ") + system);
    for (auto it = programs.cbegin(); it != programs.cend(); ++it)
        printOut(QStringLiteral("program %1: %2").arg(it.key(), it.value()));
    return ExitSuccess;
}

int runProcesses(CommandLine& line)
{
    requirePositionals(line, 0, 0);
    auto session = line.session();
    if (!session->hasProcessIds())
        usageFailure(QStringLiteral("the single-process layout has no process list"));
    for (const QString& id : session->processIds())
        printOut(id);
    return ExitSuccess;
}

int runCreate(CommandLine& line, const ConfigOptions& config)
{
    requirePositionals(line, 0, 0);
    auto session = line.session();
    const QString id = session->createProcess(line.processName(), config.read(line));
    if (session->hasProcessIds())
        printOut(id);
    return ExitSuccess;
}

int runShow(CommandLine& line, size_t json)
{
    requirePositionals(line, 0, 0);
    const RemoteProcessConfiguration config = line.boundSession()->processInfo();
    if (line.isSet(json)) {
        printJson(configJson(config));
        return ExitSuccess;
    }
    printOut(QStringLiteral("type:         ") + config.procTypeStr());
    printOut(QStringLiteral("base program: ") + config.baseProgram);
    printOut(QStringLiteral("version:      ") + config.version);
    printOut(QStringLiteral("params:       ") + config.params);
    return ExitSuccess;
}

int runRemove(CommandLine& line)
{
    requirePositionals(line, 0, 0);
    line.boundSession()->removeProcess();
    return ExitSuccess;
}

int runStatus(CommandLine& line, size_t json)
{
    requirePositionals(line, 0, 0);
    auto session = line.boundSession();
    const RemoteJobStatus status = session->jobStatus();
    checkStatusRequest(*session, status);
    const QString running = status.runningStatus == RemoteJobStatus::Running ? QStringLiteral("Running")
                                                                             : QStringLiteral("NotRunning");
    if (line.isSet(json)) {
        printJson({{QStringLiteral("runningStatus"), running},
                   {QStringLiteral("errorStatus"), jobErrorText(status)},
                   {QStringLiteral("ProcState"), status.procState}});
        return ExitSuccess;
    }
    printOut(QStringLiteral("running: ") + running);
    printOut(QStringLiteral("error:   ") + jobErrorText(status));
    if (!status.procState.isEmpty())
        printOut(QStringLiteral("state:   ")
                 + QString::fromUtf8(QJsonDocument(status.procState).toJson(QJsonDocument::Compact)));
    return ExitSuccess;
}

int runStart(CommandLine& line)
{
    requirePositionals(line, 0, 0);
    line.boundSession()->startJob();
    return ExitSuccess;
}

int runStop(CommandLine& line, size_t force)
{
    requirePositionals(line, 0, 0);
    line.boundSession()->stopJob(line.isSet(force));
    return ExitSuccess;
}

int runWait(CommandLine& line, size_t timeout)
{
    requirePositionals(line, 0, 0);
    const qint64 timeoutMs = parseTimeout(line.value(timeout));
    auto session = line.boundSession();
    const RemoteJobStatus status = waitForJobEnd(*session, timeoutMs);
    printOut(QStringLiteral("job ended: ") + jobErrorText(status));
    if (status.errorStatus != RemoteJobStatus::NoError)
        remoteFailure(QStringLiteral("the job failed: ") + jobErrorText(status));
    return ExitSuccess;
}

int runLs(CommandLine& line, size_t json)
{
    requirePositionals(line, 0, 0);
    const QList<Srv::Cmn::FileInfo> files = line.boundSession()->fileList();
    if (line.isSet(json)) {
        QJsonArray array;
        for (const Srv::Cmn::FileInfo& file : files) {
            array.append(QJsonObject{{QStringLiteral("fileName"), file.fileName},
                                     {QStringLiteral("size"), file.size},
                                     {QStringLiteral("mTime"), file.mTime},
                                     {QStringLiteral("cTime"), file.cTime}});
        }
        printJson({{QStringLiteral("files"), array}});
        return ExitSuccess;
    }
    for (const Srv::Cmn::FileInfo& file : files) {
        const QString modified = QDateTime::fromMSecsSinceEpoch(file.mTime).toString(Qt::ISODate);
        printOut(QStringLiteral("%1  %2  %3").arg(file.size, 12).arg(modified, file.fileName));
    }
    return ExitSuccess;
}

int runGet(CommandLine& line, size_t directory, size_t fromByte, size_t toStdout)
{
    requirePositionals(line, 1, -1);
    const QStringList names = line.parser.positionalArguments();
    const qint64 offset = line.isSet(fromByte) ? parseNonNegative(line.value(fromByte), QStringLiteral("--from-byte"))
                                               : -1;
    for (const QString& name : names)
        requireAreaName(name);
    if (line.isSet(toStdout) && (names.size() != 1 || line.isSet(fromByte) || line.isSet(directory)))
        usageFailure(QStringLiteral("--stdout takes one file name and no --from-byte or --dir"));
    auto session = line.boundSession();
    if (line.isSet(toStdout)) {
        const QByteArray body = session->downloadToMemory(names.first());
        QFile out;
        if (!out.open(stdout, QIODevice::WriteOnly) || out.write(body) != body.size() || !out.flush())
            localFailure(QStringLiteral("cannot write to stdout"));
        return ExitSuccess;
    }
    const QString localDir = localDirOf(line.value(directory));
    for (const QString& name : names)
        session->download(localDir, name, offset);
    return ExitSuccess;
}

int runPut(CommandLine& line, size_t directory)
{
    requirePositionals(line, 1, -1);
    const QStringList files = line.parser.positionalArguments();
    // With --dir the names are relative to it and keep their directories in the file
    // area; without it each file goes to the area's top under its own name.
    std::vector<std::pair<QString, QString>> uploads; // local directory, name
    for (const QString& file : files) {
        if (line.isSet(directory)) {
            const QString localDir = localDirOf(line.value(directory));
            requireReadableFile(localDir + file);
            uploads.emplace_back(localDir, file);
        } else {
            requireReadableFile(file);
            const QFileInfo info(file);
            uploads.emplace_back(localDirOf(info.absolutePath()), info.fileName());
        }
    }
    auto session = line.boundSession();
    for (const auto& [localDir, name] : uploads)
        session->upload(localDir, name);
    return ExitSuccess;
}

int runTail(CommandLine& line, size_t followOption, size_t intervalOption)
{
    requirePositionals(line, 1, 1);
    const QString name = line.parser.positionalArguments().constFirst();
    auto session = line.boundSession();
    auto write = [](const QByteArray& bytes) {
        std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
        std::fflush(stdout);
    };
    if (!line.isSet(followOption)) {
        write(session->downloadToMemory(name));
        return ExitSuccess;
    }
    const int intervalMs = parseInterval(line.value(intervalOption));
    session->follow(name, intervalMs, [&session] {
        const RemoteJobStatus status = session->jobStatus();
        checkStatusRequest(*session, status);
        return status.runningStatus != RemoteJobStatus::Running;
    }, write);
    return ExitSuccess;
}

int runSync(CommandLine& line, size_t directory)
{
    requirePositionals(line, 0, 0);
    const QString localDir = localDirOf(line.value(directory));
    makeDirectory(localDir);
    const Srv::Cli::AreaMirror::Summary summary = line.boundSession()->mirror(localDir);
    if (summary.listingFailed)
        remoteFailure(QStringLiteral("the file area could not be listed"));
    printOut(QStringLiteral("fetched %1, appended %2, up to date %3, failed %4 (%5 bytes moved)")
                 .arg(summary.fetched.size())
                 .arg(summary.appended.size())
                 .arg(summary.skipped.size())
                 .arg(summary.failed.size())
                 .arg(summary.bytesMoved));
    for (auto it = summary.failed.constBegin(); it != summary.failed.constEnd(); ++it)
        printError(QStringLiteral("%1: %2").arg(it.key(), it.value()));
    return summary.failed.isEmpty() ? ExitSuccess : ExitRemoteFailure;
}

int runRm(CommandLine& line)
{
    requirePositionals(line, 1, -1);
    for (const QString& name : line.parser.positionalArguments())
        requireAreaName(name);
    auto session = line.boundSession();
    for (const QString& name : line.parser.positionalArguments())
        session->deleteFile(name);
    return ExitSuccess;
}

int runClear(CommandLine& line)
{
    requirePositionals(line, 0, 0);
    line.boundSession()->clearFiles();
    return ExitSuccess;
}

struct RunOptions
{
    ConfigOptions config;
    size_t input = 0;
    size_t output = 0;
    size_t timeout = 0;
    size_t follow = 0;
};

int runRun(CommandLine& line, const RunOptions& options)
{
    QStringList inputs = line.values(options.input);
    inputs += line.parser.positionalArguments();
    const QString outputDir = line.value(options.output);
    if (outputDir.isEmpty())
        usageFailure(QStringLiteral("run needs --output DIR"));
    const qint64 timeoutMs = parseTimeout(line.value(options.timeout));
    const RemoteProcessConfiguration config = options.config.read(line);
    QSet<QString> inputNames;
    for (const QString& input : inputs) {
        const QString name = QFileInfo(input).fileName();
        if (inputNames.contains(name))
            usageFailure(QStringLiteral("two inputs are named %1").arg(name));
        inputNames.insert(name);
    }
    auto session = line.session();
    // Local problems show before anything exists on the service.
    for (const QString& input : inputs)
        requireReadableFile(input);
    makeDirectory(outputDir);

    const QString id = session->createProcess(line.processName(), config);
    printOut(session->hasProcessIds() ? QStringLiteral("created process ") + id
                                      : QStringLiteral("set up the process"));
    std::optional<Failure> failure;
    RemoteJobStatus status;
    // Once the job has started, its results are on the service until they have come back.
    bool resultsOnService = false;
    int filesListed = 0;
    int filesLost = 0;
    try {
        for (const QString& input : inputs) {
            const QFileInfo info(input);
            session->upload(localDirOf(info.absolutePath()), info.fileName());
            printOut(QStringLiteral("uploaded ") + info.fileName());
        }
        session->startJob();
        resultsOnService = true;
        printOut(QStringLiteral("started the job"));
        const QString followed = line.value(options.follow);
        if (!followed.isEmpty()) {
            QElapsedTimer elapsed;
            elapsed.start();
            session->follow(followed, kPollIntervalMs, [&] {
                status = session->jobStatus();
                checkStatusRequest(*session, status);
                if (status.runningStatus != RemoteJobStatus::Running)
                    return true;
                if (timeoutMs >= 0 && elapsed.elapsed() >= timeoutMs)
                    remoteFailure(QStringLiteral("the job still runs after %1 s").arg(timeoutMs / 1000.0));
                return false;
            }, [](const QByteArray& bytes) {
                std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
                std::fflush(stdout);
            });
        } else {
            status = waitForJobEnd(*session, timeoutMs);
        }
        printOut(QStringLiteral("job ended: ") + jobErrorText(status));
        const QString localDir = localDirOf(outputDir);
        const QList<Srv::Cmn::FileInfo> files = session->fileList();
        filesListed = files.size();
        // A file that does not come back stays on the service; the others still come.
        for (const Srv::Cmn::FileInfo& file : files) {
            try {
                session->download(localDir, file.fileName, -1);
                printOut(QStringLiteral("downloaded %1 (%2 bytes)").arg(file.fileName).arg(file.size));
            } catch (const ClientError& error) {
                const Failure lost = failureFromClientError(error);
                printError(QStringLiteral("cannot download %1: %2").arg(file.fileName, lost.line));
                ++filesLost;
                if (!failure)
                    failure = lost;
            }
        }
    } catch (const ClientError& error) {
        failure = failureFromClientError(error);
    } catch (const Failure& caught) {
        failure = caught;
    }
    if (failure && resultsOnService) {
        // What did not come back can still be fetched: the process stays.
        const QString kept = session->hasProcessIds() ? QStringLiteral("kept the process %1").arg(id)
                                                      : QStringLiteral("kept the process");
        if (filesLost > 0)
            failure->line = QStringLiteral("%1 of %2 files did not come back; %3").arg(filesLost).arg(filesListed).arg(kept);
        else
            failure->line += QStringLiteral("; ") + kept;
        throw *failure;
    }
    // Otherwise the process goes; the first failure is the one reported.
    try {
        session->removeProcess();
        printOut(QStringLiteral("removed the process"));
    } catch (const ClientError& error) {
        if (!failure)
            failure = failureFromClientError(error);
    }
    if (failure)
        throw *failure;
    if (status.errorStatus != RemoteJobStatus::NoError)
        remoteFailure(QStringLiteral("the job failed: ") + jobErrorText(status));
    return ExitSuccess;
}

// ---- the table of commands ------------------------------------------------------------

std::vector<Command> commands()
{
    std::vector<Command> list;
    auto add = [&list](const QString& name, const QString& arguments, const QString& summary, bool processBound,
                       const std::function<CommandRun(CommandLine&)>& setup) {
        // setup adds the options and returns the function that runs the command.
        auto run = std::make_shared<CommandRun>();
        list.push_back({name, arguments, summary, processBound,
                        [setup, run](CommandLine& line) { *run = setup(line); },
                        [run](CommandLine& line) { return (*run)(line); }});
    };
    auto jsonOption = [](CommandLine& line) {
        return line.option({QStringLiteral("json"), QStringLiteral("Print JSON.")});
    };

    add("info", "", "Show the service's version, operating system and programs.", false, [jsonOption](CommandLine& line) {
        const size_t json = jsonOption(line);
        return CommandRun([json](CommandLine& l) { return runInfo(l, json); });
    });
    add("processes", "", "List the ids of the service's processes.", false,
        [](CommandLine&) { return CommandRun(runProcesses); });
    add("create", "", "Create a process (prints its id); with --single, set up the service's process.", false,
        [](CommandLine& line) {
            auto config = std::make_shared<ConfigOptions>();
            config->addTo(line);
            line.parser.addOption(line.nameOption);
            return CommandRun([config](CommandLine& l) { return runCreate(l, *config); });
        });
    add("show", "", "Show a process's configuration.", true, [jsonOption](CommandLine& line) {
        const size_t json = jsonOption(line);
        return CommandRun([json](CommandLine& l) { return runShow(l, json); });
    });
    add("remove", "", "Remove a process with its job and files.", true,
        [](CommandLine&) { return CommandRun(runRemove); });
    add("status", "", "Show the job's status.", true, [jsonOption](CommandLine& line) {
        const size_t json = jsonOption(line);
        return CommandRun([json](CommandLine& l) { return runStatus(l, json); });
    });
    add("start", "", "Start the job.", true, [](CommandLine&) { return CommandRun(runStart); });
    add("stop", "", "Stop the job (SIGTERM; with --force SIGKILL).", true, [](CommandLine& line) {
        const size_t force = line.option({QStringLiteral("force"), QStringLiteral("Kill the job at once.")});
        return CommandRun([force](CommandLine& l) { return runStop(l, force); });
    });
    add("wait", "", "Wait until the job no longer runs; fails when it ended with an error.", true,
        [](CommandLine& line) {
            const size_t timeout = line.option(
                {QStringLiteral("timeout"), QStringLiteral("Give up after SECONDS."), QStringLiteral("SECONDS")});
            return CommandRun([timeout](CommandLine& l) { return runWait(l, timeout); });
        });
    add("ls", "", "List the files of the process's file area.", true, [jsonOption](CommandLine& line) {
        const size_t json = jsonOption(line);
        return CommandRun([json](CommandLine& l) { return runLs(l, json); });
    });
    add("get", "NAME...", "Download files into the current directory (or --dir), or one file to stdout.", true,
        [](CommandLine& line) {
            line.parser.addPositionalArgument(QStringLiteral("NAME"), QStringLiteral("A file of the file area."),
                                              QStringLiteral("NAME..."));
            const size_t directory = line.option({QStringLiteral("dir"),
                                                  QStringLiteral("Write NAME to DIR/NAME (default: .)."),
                                                  QStringLiteral("DIR"), QStringLiteral(".")});
            const size_t fromByte = line.option(
                {QStringLiteral("from-byte"),
                 QStringLiteral("Fetch from byte N on and append it to the local file."), QStringLiteral("N")});
            const size_t toStdout = line.option({QStringLiteral("stdout"), QStringLiteral("Write the file to stdout.")});
            return CommandRun([=](CommandLine& l) { return runGet(l, directory, fromByte, toStdout); });
        });
    add("put", "FILE...", "Upload files, each under its own name (with --dir, under its path below DIR).", true,
        [](CommandLine& line) {
            line.parser.addPositionalArgument(QStringLiteral("FILE"), QStringLiteral("A local file."),
                                              QStringLiteral("FILE..."));
            const size_t directory = line.option(
                {QStringLiteral("dir"),
                 QStringLiteral("Upload DIR/FILE as FILE, keeping FILE's directories."), QStringLiteral("DIR")});
            return CommandRun([directory](CommandLine& l) { return runPut(l, directory); });
        });
    add("tail", "NAME", "Print a file of the file area; with -f, keep printing what is added until the job ends.", true,
        [](CommandLine& line) {
            line.parser.addPositionalArgument(QStringLiteral("NAME"), QStringLiteral("A file of the file area."));
            const size_t follow = line.option({{QStringLiteral("f"), QStringLiteral("follow")},
                                               QStringLiteral("Keep printing what is added until the job ends.")});
            const size_t interval = line.option({QStringLiteral("interval"),
                                                 QStringLiteral("Look for new bytes every SECONDS (default 1)."),
                                                 QStringLiteral("SECONDS"), QStringLiteral("1")});
            return CommandRun([follow, interval](CommandLine& l) { return runTail(l, follow, interval); });
        });
    add("sync", "", "Bring a local directory up to the file area, moving only what changed.", true,
        [](CommandLine& line) {
            const size_t directory = line.option({QStringLiteral("dir"),
                                                  QStringLiteral("The local directory (default: .)."),
                                                  QStringLiteral("DIR"), QStringLiteral(".")});
            return CommandRun([directory](CommandLine& l) { return runSync(l, directory); });
        });
    add("rm", "NAME...", "Delete files of the file area.", true, [](CommandLine& line) {
        line.parser.addPositionalArgument(QStringLiteral("NAME"), QStringLiteral("A file of the file area."),
                                          QStringLiteral("NAME..."));
        return CommandRun(runRm);
    });
    add("clear", "", "Delete every file of the file area.", true, [](CommandLine&) { return CommandRun(runClear); });
    add("run", "--output DIR [--input] FILE...",
        "A whole computation: create a process, upload the inputs, run the job, download every file, remove it.",
        false, [](CommandLine& line) {
            auto options = std::make_shared<RunOptions>();
            options->config.addTo(line);
            line.parser.addOption(line.nameOption);
            options->input = line.option(
                {QStringLiteral("input"), QStringLiteral("An input file (repeatable; more may follow as arguments)."),
                 QStringLiteral("FILE")});
            options->output = line.option({QStringLiteral("output"),
                                           QStringLiteral("Download the file area into DIR."), QStringLiteral("DIR")});
            options->timeout = line.option(
                {QStringLiteral("timeout"), QStringLiteral("Give up on the job after SECONDS."),
                 QStringLiteral("SECONDS")});
            options->follow = line.option({QStringLiteral("follow"),
                                           QStringLiteral("Print the file NAME of the file area live while the job runs."),
                                           QStringLiteral("NAME")});
            line.parser.addPositionalArgument(QStringLiteral("FILE"), QStringLiteral("More input files."),
                                              QStringLiteral("[FILE...]"));
            return CommandRun([options](CommandLine& l) { return runRun(l, *options); });
        });
    return list;
}

QString generalHelp(const std::vector<Command>& list, const QString& globalHelp)
{
    QString text = QStringLiteral("Usage: srvctl --url URL [--user NAME (--password-file FILE | --password-env VAR)] "
                                  "[--cacert FILE] [--pin sha256//BASE64] [--single] COMMAND [options]\n\n"
                                  "Drives a remote computation service. Process-bound commands take --process ID and "
                                  "--name NAME\nin the process-oriented layout; --single addresses the single-process "
                                  "layout.\n\nCommands:\n");
    for (const Command& command : list)
        text += QStringLiteral("  %1 %2\n").arg(command.name, -10).arg(command.summary);
    text += QStringLiteral("\n") + globalHelp.mid(globalHelp.indexOf(QStringLiteral("Options:")));
    text += QStringLiteral("\n\"srvctl COMMAND --help\" describes a command. Exit codes: 0 success, 1 the service or "
                           "the network failed,\n2 usage error, 3 a local file could not be read or written.\n");
    return text;
}

void printHelp(const QString& text)
{
    std::fputs(text.toLocal8Bit().constData(), stdout);
}

} // namespace

int runCommandLine(const QStringList& arguments)
{
    const std::vector<Command> list = commands();
    GlobalOptions global;
    QCommandLineParser globalParser;
    global.addTo(globalParser);
    globalParser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("The command to run."));
    globalParser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsPositionalArguments);
    try {
        if (!globalParser.parse(arguments))
            usageFailure(globalParser.errorText());
        const QStringList rest = globalParser.positionalArguments();
        if (rest.isEmpty()) {
            if (globalParser.isSet(global.help)) {
                printHelp(generalHelp(list, globalParser.helpText()));
                return ExitSuccess;
            }
            usageFailure(QStringLiteral("no command given (see srvctl --help)"));
        }
        const QString name = rest.first();
        const auto found = std::find_if(list.begin(), list.end(), [&name](const Command& c) { return c.name == name; });
        if (found == list.end())
            usageFailure(QStringLiteral("unknown command \"%1\" (see srvctl --help)").arg(name));

        CommandLine line(*found, global, globalParser);
        line.parser.setApplicationDescription(found->summary);
        global.addTo(line.parser);
        if (found->processBound)
            line.parser.addOptions({line.processOption, line.nameOption});
        found->setup(line);
        QStringList commandArguments = rest;
        commandArguments[0] = arguments.value(0) + QLatin1Char(' ') + name;
        if (!line.parser.parse(commandArguments))
            usageFailure(QStringLiteral("%1: %2").arg(name, line.parser.errorText()));
        if (line.parser.isSet(global.help) || globalParser.isSet(global.help)) {
            QString help = line.parser.helpText();
            // Qt's first line names the program only.
            help = QStringLiteral("Usage: srvctl [global options] %1 [options] %2\n").arg(name, found->arguments)
                + help.mid(help.indexOf(QLatin1Char('\n')) + 1);
            printHelp(help);
            return ExitSuccess;
        }
        return found->run(line);
    } catch (const Failure& failure) {
        printError(failure.line);
        return failure.exitCode;
    } catch (const ClientError& error) {
        const Failure failure = failureFromClientError(error);
        printError(failure.line);
        return failure.exitCode;
    }
}

} // namespace Srvctl

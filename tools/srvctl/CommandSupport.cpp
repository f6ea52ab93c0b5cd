/*
 * Turns the parsed options into a connected session and gives the commands their shared output,
 * path checks and job waiting. Opening a session first gathers the password and the certificates,
 * so a bad local input ends the command before Session::create is reached. Problems found here
 * leave as a thrown Failure, so callers go on only after success and need no result check. Text
 * meant for people passes through terminalText before it is written, while JSON and file bytes go
 * out unescaped.
 */
#include "CommandSupport.h"

#include "Progress.h"

#include <client/JobWatchOptions.h>
#include <client/RetryPolicy.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonDocument>
#include <QtNetwork/QSslCertificate>

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cerrno>
#include <cstdio>

namespace Srvctl {

namespace {

using Srv::Cmn::RemoteJobStatus;

constexpr int kStartGraceMs = 500;

// Takes the first source that is set, in the order file, prompt, variable, and returns an empty
// string when there is none. File and prompt input is decoded as UTF-8, and just one line of it is
// used.
QString readPassword(const ConnectionOptions& options)
{
    if (options.passwordFile) {
        const QString& fileName = *options.passwordFile;
        QFile file(fileName);
        // The name "-" stands for stdin, so a password can be piped in.
        const bool opened = fileName == QLatin1String("-") ? file.open(stdin, QIODevice::ReadOnly)
                                                           : file.open(QIODevice::ReadOnly);
        if (!opened)
            localFailure(QStringLiteral("cannot read the password file %1: %2").arg(fileName, file.errorString()));
        QByteArray firstLine = file.readLine();
        // Strips line endings alone: "secret \r\n" becomes "secret " with its blank kept, since a
        // blank may belong to the password. An empty file gives an empty password.
        while (firstLine.endsWith('\n') || firstLine.endsWith('\r'))
            firstLine.chop(1);
        return QString::fromUtf8(firstLine);
    }
    if (options.passwordPrompt) {
        // Without a terminal there is nobody to ask, so this counts as a usage failure that names
        // the other ways to give the password.
        if (::isatty(STDIN_FILENO) != 1)
            usageFailure(QStringLiteral("--user needs --password-file or --password-env"));
        // Asked on stderr, read without echo from the terminal on stdin.
        std::fputs(QStringLiteral("Password for %1: ").arg(terminalText(options.user)).toLocal8Bit().constData(),
                   stderr);
        std::fflush(stderr);
        termios saved{};
        // The old settings are kept for restoring after the read. If they cannot be read, echo is
        // left as it is and nothing is restored later.
        const bool quiet = ::tcgetattr(STDIN_FILENO, &saved) == 0;
        if (quiet) {
            termios noEcho = saved;
            noEcho.c_lflag &= ~tcflag_t(ECHO);
            ::tcsetattr(STDIN_FILENO, TCSANOW, &noEcho);
        }
        QFile terminal;
        terminal.open(stdin, QIODevice::ReadOnly);
        QByteArray line = terminal.readLine();
        if (quiet)
            ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        // The user's Enter was not echoed, so the cursor still stands behind the prompt; this
        // moves later output to a new line.
        std::fputs("\n", stderr);
        while (line.endsWith('\n') || line.endsWith('\r'))
            line.chop(1);
        return QString::fromUtf8(line);
    }
    if (options.passwordVariable) {
        const QByteArray variable = options.passwordVariable->toLocal8Bit();
        // Tells an unset variable from one set to nothing: the first is a usage failure, the
        // second an empty password.
        if (!qEnvironmentVariableIsSet(variable.constData()))
            usageFailure(QStringLiteral("the environment variable %1 is not set").arg(*options.passwordVariable));
        return qEnvironmentVariable(variable.constData());
    }
    return QString();
}

// Joins the certificates of the files in the order given; one file may hold several. No file names
// give an empty list.
QList<QSslCertificate> readCaCertificates(const QStringList& fileNames)
{
    QList<QSslCertificate> certificates;
    for (const QString& fileName : fileNames) {
        QFile file(fileName);
        if (!file.open(QIODevice::ReadOnly))
            localFailure(QStringLiteral("cannot read the certificates %1: %2").arg(fileName, file.errorString()));
        const QList<QSslCertificate> found = QSslCertificate::fromData(file.readAll(), QSsl::Pem);
        // fromData reports unusable data just as an empty list, so without this check a wrong file
        // would go unnoticed until the connection is made.
        if (found.isEmpty())
            localFailure(QStringLiteral("no PEM certificate in %1").arg(fileName));
        certificates += found;
    }
    return certificates;
}

// The attempts include the first try: 0 retries give 1 attempt, 2 retries give 3.
Srv::Cli::RetryPolicy retryPolicy(int retries)
{
    Srv::Cli::RetryPolicy policy;
    policy.setAttempts(retries + 1);
    policy.setFirstPause(1000);
    policy.setMaxPause(30000);
    policy.setMaxTotal(300000);
    return policy;
}

} // namespace

void printOut(const QString& text)
{
    std::fputs(terminalText(text).toLocal8Bit().constData(), stdout);
    std::fputs("\n", stdout);
}

// The indented form already ends with a line break, so none is added.
void printJson(const QJsonObject& object)
{
    std::fputs(QJsonDocument(object).toJson(QJsonDocument::Indented).constData(), stdout);
}

// Needs two passes, since the widths must be known before the first line is printed. Rows may
// differ in length, and the last cell of a row gets no padding. Example: "ab" above a cell of a,
// tab, b, which is shown as a\x09b, gives width 6; the first is followed by 6 blanks, the second
// by 2.
void printTable(const QList<QStringList>& rows, int indent)
{
    QList<int> widths;
    for (const QStringList& row : rows) {
        for (int column = 0; column < row.size(); ++column) {
            if (widths.size() <= column)
                widths.append(0);
            widths[column] = std::max(widths[column], int(terminalText(row[column]).size()));
        }
    }
    for (const QStringList& row : rows) {
        QString line(indent, QLatin1Char(' '));
        for (int column = 0; column < row.size(); ++column) {
            line += row[column];
            // Padding by the escaped width keeps the columns even where printOut escapes.
            if (column + 1 < row.size())
                line += QString(widths[column] + 2 - int(terminalText(row[column]).size()), QLatin1Char(' '));
        }
        printOut(line);
    }
}

void printError(const QString& line)
{
    std::fputs(("error: " + terminalText(line) + "\n").toLocal8Bit().constData(), stderr);
}

void printFailure(const Failure& failure, bool verbose)
{
    printError(failure.line);
    if (!verbose || failure.detail.isEmpty())
        return;
    // Split before escaping, because terminalText would turn the line breaks into \x0a. Trimming
    // also removes the carriage return of a CRLF ending, which would show as \x0d.
    for (const QString& line : failure.detail.split(QLatin1Char('\n')))
        std::fputs((terminalText(line.trimmed()) + QLatin1Char('\n')).toLocal8Bit().constData(), stderr);
}

void writeOut(const QByteArray& bytes)
{
    // Cleared so that the message cannot name an error left over from an earlier call. The flush
    // belongs to the check, as buffered bytes may fail only when they are really written.
    errno = 0;
    if (std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout) != size_t(bytes.size())
        || std::fflush(stdout) != 0)
        localFailure(QStringLiteral("cannot write to stdout: %1").arg(qt_error_string(errno)));
}

std::unique_ptr<Session> openSession(const ConnectionOptions& options)
{
    Connection connection;
    connection.address = options.address;
    connection.user = options.user;
    connection.password = readPassword(options);
    connection.retry = retryPolicy(options.retries);
    connection.transferTimeoutMs = options.transferTimeoutMs;
    connection.pinnedKeys = options.pinnedKeys;
    connection.caCertificates = readCaCertificates(options.caCertificateFiles);
    connection.proxy = options.proxy;
    connection.quiet = options.quiet;
    // --quiet wins over --progress; with neither given, the bar depends on stderr being a
    // terminal.
    connection.showProgress = !options.quiet && options.progress.value_or(stderrIsTerminal());
    return Session::create(connection, options.singleLayout);
}

// Binds only in a layout that has process ids; the last argument asks for the name to be looked up
// when --name was not given.
std::unique_ptr<Session> openSession(const ConnectionOptions& options, const ProcessTarget& process)
{
    auto session = openSession(options);
    if (session->hasProcessIds())
        session->bindProcess(process.id, process.name, !process.nameGiven);
    return session;
}

// Callers append a file name directly, so the slash is part of the contract: "out" in /home/u
// becomes "/home/u/out/", and "/" stays "/".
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

// Opening the file is the actual permission test; it is closed again on return. For a missing file
// isFile() already fails and open() is not tried, so QFile has no error text and the message
// supplies one.
void requireReadableFile(const QString& fileName)
{
    QFile file(fileName);
    if (!QFileInfo(fileName).isFile() || !file.open(QIODevice::ReadOnly))
        localFailure(QStringLiteral("cannot read %1: %2")
                         .arg(fileName, QFileInfo::exists(fileName) ? file.errorString()
                                                                    : QStringLiteral("No such file or directory")));
}

// Only RequestFailed with an empty text counts as a failed query; other statuses return to the
// caller untouched. Does not return normally once the query counts as failed.
void checkStatusRequest(Session& session, const RemoteJobStatus& status)
{
    if (status.errorStatus != RemoteJobStatus::RequestFailed || !status.errorStatusText.isEmpty())
        return;
    // The status query reports no reason of its own; the process's description, asked
    // the same way, usually fails for the same one (credentials, a missing process).
    try {
        session.processInfo();
    } catch (const Srv::Cli::ClientError& error) {
        throw failureFromClientError(error);
    }
    remoteFailure(session.hasProcessIds() ? QStringLiteral("the job status request failed (is --name right?)")
                                          : QStringLiteral("the job status request failed"));
}

RemoteJobStatus waitForJobEnd(Session& session, qint64 timeoutMs)
{
    Srv::Cli::JobWatchOptions options;
    options.interval = kPollIntervalMs;
    // srvd reports a started job as running at once; the grace only covers services that
    // are slower to show it, and a short one keeps a wait on a finished job quick.
    options.startGrace = kStartGraceMs;
    // The session takes an int: a negative limit becomes -1, and 3000000000 ms is cut to INT_MAX,
    // 2147483647.
    const int limit = timeoutMs < 0 ? -1 : static_cast<int>(std::min<qint64>(timeoutMs, INT_MAX));
    const RemoteJobStatus status = session.waitForJobEnd(limit, options);
    // Comes before the test for Running, so that a failed query is not taken for a job that has
    // ended.
    checkStatusRequest(session, status);
    if (status.runningStatus == RemoteJobStatus::Running)
        remoteFailure(QStringLiteral("the job still runs after %1 s").arg(timeoutMs / 1000.0));
    return status;
}

// An empty text reads as NoError. A failed query has an empty text too, so pass the status through
// checkStatusRequest first.
QString jobErrorText(const RemoteJobStatus& status)
{
    return status.errorStatusText.isEmpty() ? QStringLiteral("NoError") : status.errorStatusText;
}

} // namespace Srvctl

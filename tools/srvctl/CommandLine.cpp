/*
 * Turns the argument list of srvctl into a ParsedCommandLine holding a help text, a command with
 * its connection options, or a Failure, and also writes the shell completion script. Parsing runs
 * twice: a first parser takes the global options up to the command name, then a second, built from
 * the command's table entry, takes the rest. The entry's read function collects the values through
 * Arguments, which merges the global options of both parsers and falls back on environment
 * variables for some. Bad input goes to usageFailure, which does not return, and parseCommandLine
 * catches the Failure. Help, parsing and completion draw on one command table, so they know the
 * same commands.
 */
#include "CommandLine.h"

#include <QtCore/QCommandLineParser>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>
#include <QtCore/QSet>
#include <QtCore/QUrl>

#include <algorithm>
#include <functional>
#include <memory>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace Srvctl {

namespace {

using Srv::Cli::RemoteProcessConfiguration;

// The default value of kNameOption below. Both are initialized at program start in the order they
// stand in, so this one has to stay above kNameOption.
const QString kDefaultProcessName = QStringLiteral("srvctl");
// Defaults of --url, --user and --password-file.
const char* const kUrlVariable = "SRVCTL_URL";
const char* const kUserVariable = "SRVCTL_USER";
const char* const kPasswordFileVariable = "SRVCTL_PASSWORD_FILE";

// The options that may stand on either side of the command name. One object serves both parsers: a
// QCommandLineParser finds an option by its first name, so the same member can be used as the key
// for whichever parser it was added to.
struct GlobalOptions
{
    QCommandLineOption url{QStringLiteral("url"),
                           QStringLiteral("The service: http(s)://host:port/base (required; default "
                                          "$SRVCTL_URL)."),
                           QStringLiteral("URL")};
    QCommandLineOption user{QStringLiteral("user"),
                            QStringLiteral("The user name for HTTP Basic authentication (default $SRVCTL_USER)."),
                            QStringLiteral("NAME")};
    QCommandLineOption passwordFile{QStringLiteral("password-file"),
                                    QStringLiteral("Read the password from the first line of FILE, \"-\": of "
                                                   "standard input (default $SRVCTL_PASSWORD_FILE)."),
                                    QStringLiteral("FILE")};
    // The value is the name of a variable. Only that name goes into the connection options; the
    // password itself is not read during parsing.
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
    QCommandLineOption proxy{QStringLiteral("proxy"),
                             QStringLiteral("Go through this proxy: [http://][USER:PASSWORD@]HOST[:PORT] (https "
                                            "through CONNECT) or socks5://HOST[:PORT]; port 1080 when none is given. "
                                            "Default: the proxy of the environment (https_proxy, http_proxy, no_proxy)."),
                             QStringLiteral("URL")};
    QCommandLineOption noProxy{QStringLiteral("noproxy"),
                               QStringLiteral("Connect directly, whatever proxy the environment names.")};
    QCommandLineOption single{QStringLiteral("single"), QStringLiteral("Use the single-process layout.")};
    QCommandLineOption retries{QStringLiteral("retries"),
                               QStringLiteral("Repeat a request that failed on the way (connection failures, HTTP 408, "
                                              "429, 502, 503, 504) up to N times; downloads resume. Default 3 for get, "
                                              "put, ls, status, wait and run, 0 otherwise; 0 turns it off."),
                               QStringLiteral("N")};
    QCommandLineOption timeout{QStringLiteral("timeout"),
                               QStringLiteral("Give up on a request that moves no data for SECONDS (default 30; 0: "
                                              "never); the answer to a whole upload may take three times as long. "
                                              "With wait and run, give it before the command: after it, --timeout "
                                              "limits the wait for the job."),
                               QStringLiteral("SECONDS")};
    // Parsing does not act on this option by itself. parseInto looks for it in both parsers and
    // then fills in the help text instead of a command.
    QCommandLineOption help{{QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Show this help.")};
    QCommandLineOption verbose{{QStringLiteral("v"), QStringLiteral("verbose")},
                               QStringLiteral("After the error line of a refused request, print the service's whole "
                                              "answer (an HTML error page, a text of several lines).")};
    QCommandLineOption quiet{{QStringLiteral("q"), QStringLiteral("quiet")},
                             QStringLiteral("Print no progress bar and no notice of a repeated request; errors "
                                            "still.")};
    QCommandLineOption progress{QStringLiteral("progress"),
                                QStringLiteral("Show the progress of transfers (size, rate, time left) on stderr also "
                                               "when it is no terminal.")};
    QCommandLineOption noProgress{QStringLiteral("no-progress"),
                                  QStringLiteral("Show no progress of transfers, also on a terminal.")};

    // Adds every global option but --timeout. wait and run define a --timeout of their own, and
    // one parser cannot hold two options of the same name, so parseInto adds the global one
    // separately where it fits.
    void addTo(QCommandLineParser& parser) const
    {
        parser.addOptions({url, user, passwordFile, passwordEnv, caCert, pin, proxy, noProxy, single, retries, help});
        parser.addOptions({verbose, quiet, progress, noProgress});
    }
    /// True for the commands whose own --timeout limits the wait for the job.
    static bool commandOwnsTimeout(const QString& command)
    {
        return command == QLatin1String("wait") || command == QLatin1String("run");
    }
};

// This option and the next are added by parseInto for the commands marked process-bound in the
// table.
const QCommandLineOption kProcessOption{QStringLiteral("process"),
                                        QStringLiteral("The process id (process-oriented layout)."),
                                        QStringLiteral("ID")};
// Since the option has a default, value() gives "srvctl" even when --name was not typed. Code that
// must tell the two cases apart has to ask isSet() as well, as Arguments::process does.
const QCommandLineOption kNameOption{QStringLiteral("name"), QStringLiteral("The process name (default: the name the service lists for the process, else \"srvctl\")."),
                                     QStringLiteral("NAME"), kDefaultProcessName};
const QCommandLineOption kJsonOption{QStringLiteral("json"), QStringLiteral("Print JSON.")};

// ---- reading values ------------------------------------------------------------------

Srv::Cli::BaseAddress parseUrl(const QString& text)
{
    // An empty text means that neither --url nor its environment variable gave an address, or that
    // one of them was given empty.
    if (text.isEmpty())
        usageFailure(QStringLiteral("--url is required (http(s)://host:port/base)"));
    // Strict mode refuses malformed text, such as a stray space, where the tolerant mode would
    // quietly repair it.
    const QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        || url.host().isEmpty())
        usageFailure(QStringLiteral("--url must look like http(s)://host:port/base, not \"%1\"").arg(text));
    // A user name belongs in --user. Refusing it here means that credentials in the address are
    // reported instead of being dropped, since only host, port, path and scheme are passed on
    // below.
    if (url.hasQuery() || url.hasFragment() || !url.userInfo().isEmpty())
        usageFailure(QStringLiteral("--url takes no query, fragment or credentials: \"%1\"").arg(text));
    const bool https = scheme == QLatin1String("https");
    const int port = url.port(https ? 443 : 80);
    // The library puts "/" between the host part and the base path, and after it.
    QString basePath = url.path(QUrl::FullyEncoded);
    // Both loops strip repeated slashes too: "/compute/api/" and "//compute/api//" both become
    // "compute/api", and a bare "/" becomes empty. The path stays percent-encoded, so "a%20b" is
    // passed on as it was typed.
    while (basePath.startsWith(QLatin1Char('/')))
        basePath.remove(0, 1);
    while (basePath.endsWith(QLatin1Char('/')))
        basePath.chop(1);
    return Srv::Cli::BaseAddress(url.host(), static_cast<quint16>(port), basePath, https);
}

/// "sha256//BASE64" (several separated by ';') as the digests they name.
QList<QByteArray> parsePins(const QStringList& values)
{
    const QString prefix = QStringLiteral("sha256//");
    QList<QByteArray> digests;
    for (const QString& value : values) {
        // The option may be repeated and each value may hold several pins, so
        // "sha256//A;sha256//B" counts the same as two --pin options. Empty parts, as after a
        // trailing ';', are skipped.
        for (const QString& pin : value.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
            const QString text = pin.trimmed();
            // The text is decoded before its prefix has been checked. That does no harm: mid()
            // gives an empty string for a text that is too short, and the condition below refuses
            // a wrong prefix whatever the decoding gave.
            const auto decoded = QByteArray::fromBase64Encoding(text.mid(prefix.size()).toLatin1(),
                                                                QByteArray::AbortOnBase64DecodingErrors);
            // Three things must hold: the prefix, base64 without illegal characters, and exactly
            // 32 bytes, which is the length of a SHA-256 digest. A digest cut short can be valid
            // base64 and still fail on its size.
            if (!text.startsWith(prefix) || !decoded || decoded.decoded.size() != 32)
                usageFailure(QStringLiteral("--pin must be sha256// and the base64 text of a 32-byte SHA-256 "
                                            "digest, not \"%1\"")
                                 .arg(text));
            digests.append(decoded.decoded);
        }
    }
    // Reached when values were given but held nothing between the separators, as with --pin ";".
    // Without this check such an option would count as no pin at all, and the user would believe
    // that one was in force.
    if (digests.isEmpty() && !values.isEmpty())
        usageFailure(QStringLiteral("--pin needs sha256//BASE64"));
    return digests;
}

/// --proxy's value: a URL of an HTTP or SOCKS5 proxy; http:// when no scheme is given.
QNetworkProxy parseProxy(const QString& text)
{
    const QString withScheme = text.contains(QLatin1String("://")) ? text : QStringLiteral("http://") + text;
    const QUrl url(withScheme, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    const bool socks = scheme == QLatin1String("socks5") || scheme == QLatin1String("socks5h");
    const QString path = url.path();
    if (!url.isValid() || (scheme != QLatin1String("http") && !socks) || url.host().isEmpty()
        || (!path.isEmpty() && path != QLatin1String("/")) || url.hasQuery() || url.hasFragment())
        usageFailure(QStringLiteral("--proxy must look like http://host:port or socks5://host:port, not \"%1\"").arg(text));
    // socks5 and socks5h give the same proxy type. User name and password are percent-decoded, so
    // a password holding '@' can be written with %40 in the URL.
    return QNetworkProxy(socks ? QNetworkProxy::Socks5Proxy : QNetworkProxy::HttpProxy, url.host(),
                         static_cast<quint16>(url.port(1080)), url.userName(QUrl::FullyDecoded),
                         url.password(QUrl::FullyDecoded));
}

// Reads a decimal byte position or count. A number too large for 64 bits makes toLongLong fail, so
// overflow ends in the same message as text that is no number. optionName serves only that
// message.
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
    // An option without a default yields an empty value when it was not given, so callers can pass
    // value() on without asking isSet() first.
    if (text.isEmpty())
        return -1;
    bool ok = false;
    const double seconds = text.toDouble(&ok);
    // The upper limit keeps the product in range: 1e9 seconds are 1e12 milliseconds, far below the
    // largest qint64. It does not fit an int, which is why transferTimeout clamps the result.
    if (!ok || seconds < 0 || seconds > 1e9)
        usageFailure(QStringLiteral("--timeout must be a number of seconds, not \"%1\"").arg(text));
    // Fractions are allowed, and what is left below a millisecond is cut off: "2.5" gives 2500 and
    // "0" gives 0, which differs from the -1 of an absent option.
    return static_cast<qint64>(seconds * 1000);
}

// Converts the polling interval of tail to milliseconds, "0.5" to 500. Zero is refused here,
// unlike in parseTimeout, and the limit of 3600 seconds keeps the result at 3600000 or below, well
// within an int.
int parseInterval(const QString& text)
{
    bool ok = false;
    const double seconds = text.toDouble(&ok);
    if (!ok || seconds <= 0 || seconds > 3600)
        usageFailure(QStringLiteral("--interval needs a number of seconds above 0"));
    return int(seconds * 1000);
}

// The comparison is case-sensitive, so "vorn" is refused. The function ends in usageFailure
// without returning a value, which is correct only as long as usageFailure never returns.
RemoteProcessConfiguration::e_Solver parseSolver(const QString& text)
{
    if (text == QLatin1String("Vorn"))
        return RemoteProcessConfiguration::Vorn;
    if (text == QLatin1String("Quilex"))
        return RemoteProcessConfiguration::Quilex;
    usageFailure(QStringLiteral("--solver must be Vorn or Quilex, not \"%1\"").arg(text));
}

/// Refuses a remote name that could address anything but a file of the area: Qt resolves
/// "." and ".." segments of a URL before sending, so "../../<id>" would name another
/// process.
void requireAreaName(const QString& name)
{
    // The test works on whole segments: "a/../b" is refused, while "a..b" and "results/out.txt"
    // pass. A backslash is refused anywhere in the name, since the split knows only '/'.
    const QStringList segments = name.split(QLatin1Char('/'));
    const bool refused = name.isEmpty() || name.startsWith(QLatin1Char('/')) || name.contains(QLatin1Char('\\'))
        || segments.contains(QStringLiteral("..")) || segments.contains(QStringLiteral("."));
    if (refused)
        usageFailure(QStringLiteral("refused file name \"%1\": names are relative to the file area, without . or .. "
                                    "segments").arg(name));
}

// ---- one command's arguments ------------------------------------------------------------

/// A command's parsed arguments. Global options may stand before the command name (in
/// \a before) or after it (in \a after, which knows them too).
class Arguments
{
public:
    // Parsers and options are kept by reference, so they must outlive this object. parseInto holds
    // all of them as local variables declared before it.
    Arguments(const QString& command, const QString& synopsis, const GlobalOptions& global,
              const QCommandLineParser& before, const QCommandLineParser& after)
        : command(command)
        , synopsis(synopsis)
        , global(global)
        , before(before)
        , after(after)
    {
    }

    // These four accessors ask the second parser alone, because a command's own options and its
    // positional arguments can stand only after the command name. For global options the private
    // helpers below look at both parsers.
    bool isSet(const QCommandLineOption& option) const { return after.isSet(option); }
    QString value(const QCommandLineOption& option) const { return after.value(option); }
    QStringList values(const QCommandLineOption& option) const { return after.values(option); }
    QStringList positionals() const { return after.positionalArguments(); }

    // Checks the number of arguments left after the options. A negative maximum means no upper
    // limit: get passes (1, -1), status (0, 0). "status foo" therefore fails with: status takes no
    // arguments, not "foo".
    void requirePositionals(int minimum, int maximum) const
    {
        const QStringList given = positionals();
        if (given.size() < minimum)
            usageFailure(QStringLiteral("%1 needs %2").arg(command, synopsis));
        if (maximum >= 0 && given.size() > maximum)
            usageFailure(QStringLiteral("%1 takes %2, not \"%3\"")
                             .arg(command, synopsis.isEmpty() ? QStringLiteral("no arguments") : synopsis,
                                  given.join(QLatin1Char(' '))));
    }

    /// The connection options, checked the first time they are asked for.
    const ConnectionOptions& connection()
    {
        // Reading is put off until a command asks, so version and completion work without --url.
        // If readConnection fails, the flag stays false. Later calls return the stored result, and
        // the reference stays valid as long as this object lives.
        if (!connectionRead) {
            connectionOptions = readConnection();
            connectionRead = true;
        }
        return connectionOptions;
    }

    /// The process of a process-bound command; the process-oriented layout needs --process.
    ProcessTarget process()
    {
        // Asking for the connection first has two effects: the layout is known before --process is
        // demanded, and a wrong --url is reported ahead of a missing --process.
        const bool single = connection().singleLayout;
        // The third value tells a typed name from the default, which the second cannot do: "--name
        // srvctl" and no --name at all both give "srvctl" there.
        ProcessTarget target{value(kProcessOption), value(kNameOption), isSet(kNameOption)};
        if (!single && target.id.isEmpty())
            usageFailure(QStringLiteral("%1 needs --process ID").arg(command));
        return target;
    }

private:
    QString globalValue(const QCommandLineOption& option) const
    {
        // The value nearer to the command wins: "srvctl --url A info --url B" uses B. If the
        // option stands in neither place, the first parser returns its default, which is empty for
        // an option declared without one.
        return after.isSet(option) ? after.value(option) : before.value(option);
    }
    /// Every value of a repeatable global option, wherever it stands.
    QStringList globalValues(const QCommandLineOption& option) const
    {
        // Nothing is overridden here: "srvctl --cacert a info --cacert b" gives a and b, in this
        // order.
        return before.values(option) + after.values(option);
    }
    bool globalIsSet(const QCommandLineOption& option) const { return after.isSet(option) || before.isSet(option); }
    // Keeps an option that was not given (nullopt) apart from one given with an empty value.
    std::optional<QString> optionalGlobalValue(const QCommandLineOption& option) const
    {
        return globalIsSet(option) ? std::optional<QString>(globalValue(option)) : std::nullopt;
    }

    // Reads all global options but --help, and checks the combinations that exclude each other. It
    // stops at the first violation, so the order of the checks decides which message a user with
    // several mistakes sees.
    ConnectionOptions readConnection() const
    {
        ConnectionOptions options;
        // The command line wins over the environment.
        options.address = parseUrl(globalIsSet(global.url) ? globalValue(global.url) : qEnvironmentVariable(kUrlVariable));
        options.singleLayout = globalIsSet(global.single);
        // An option given empty still counts as given: --user "" overrides the environment
        // variable and leaves the request without a user.
        options.user = globalIsSet(global.user) ? globalValue(global.user) : qEnvironmentVariable(kUserVariable);
        options.passwordFile = optionalGlobalValue(global.passwordFile);
        options.passwordVariable = optionalGlobalValue(global.passwordEnv);
        // The environment's password file is taken only if there is a user and no password option.
        // Otherwise a variable exported once for all would make every call without a user fail at
        // the check below, or clash with --password-env.
        if (!options.passwordFile && !options.passwordVariable && !options.user.isEmpty()
            && qEnvironmentVariableIsSet(kPasswordFileVariable))
            options.passwordFile = qEnvironmentVariable(kPasswordFileVariable);
        // Has to be computed after the fallback above. Taken earlier, it would miss a password
        // file named by the environment, and the user would be prompted in spite of it.
        const bool hasPassword = options.passwordFile || options.passwordVariable;
        if (options.user.isEmpty() && hasPassword)
            usageFailure(QStringLiteral("a password needs --user"));
        // A user without a password source is asked for it on the terminal, if there is one.
        options.passwordPrompt = !options.user.isEmpty() && !hasPassword;
        if (options.passwordFile && options.passwordVariable)
            usageFailure(QStringLiteral("give --password-file or --password-env, not both"));
        options.retries = retries();
        options.transferTimeoutMs = transferTimeout();
        options.caCertificateFiles = globalValues(global.caCert);
        const QStringList pins = globalValues(global.pin);
        if ((!options.caCertificateFiles.isEmpty() || !pins.isEmpty()) && !options.address.useHttps)
            usageFailure(QStringLiteral("--cacert and --pin need an https:// URL"));
        options.pinnedKeys = parsePins(pins);
        if (globalIsSet(global.proxy) && globalIsSet(global.noProxy))
            usageFailure(QStringLiteral("give --proxy or --noproxy, not both"));
        // With neither option given, options.proxy is left as ConnectionOptions initializes it.
        // --noproxy, by contrast, stores an explicit NoProxy.
        if (globalIsSet(global.proxy))
            options.proxy = parseProxy(globalValue(global.proxy));
        else if (globalIsSet(global.noProxy))
            options.proxy = QNetworkProxy(QNetworkProxy::NoProxy);
        options.verbose = globalIsSet(global.verbose);
        options.quiet = globalIsSet(global.quiet);
        if (options.verbose && options.quiet)
            usageFailure(QStringLiteral("give -q or -v, not both"));
        // -q already asks for no progress bar, so --progress contradicts it. --no-progress
        // together with -q is accepted, since both ask for the same.
        if (globalIsSet(global.progress) && (globalIsSet(global.noProgress) || options.quiet))
            usageFailure(QStringLiteral("--progress goes with neither --no-progress nor -q"));
        // Three states result: true for --progress, false for --no-progress, and the untouched
        // initial value for neither. Both together were refused just above, so asking for one of
        // them is enough.
        if (globalIsSet(global.progress) || globalIsSet(global.noProgress))
            options.progress = globalIsSet(global.progress);
        return options;
    }

    // Finds the limit for a stalled transfer, or nullopt when none was given. For wait and run
    // only the --timeout before the command counts: "srvctl --timeout 10 run --timeout 600" gives
    // 10000 ms here, and the 600 seconds go to RunCommand::timeoutMs.
    std::optional<int> transferTimeout() const
    {
        // The command has to be tested as well: the parser looks options up by name, so for wait
        // and run isSet() would find the command's own --timeout and take it for the global one.
        // The local variable hides the member, hence this->.
        const bool after = !GlobalOptions::commandOwnsTimeout(command) && this->after.isSet(global.timeout);
        if (!after && !before.isSet(global.timeout))
            return std::nullopt;
        const qint64 ms = parseTimeout(after ? this->after.value(global.timeout) : before.value(global.timeout));
        // Values beyond an int are clamped instead of wrapping round to a negative number. 1e9
        // seconds would be 1e12 ms and become 2147483647 ms, about 24.8 days.
        return int(std::min<qint64>(ms, std::numeric_limits<int>::max()));
    }

    // Without --retries the command decides: 3 for those in the list, 0 for the rest, such as
    // start or rm. An explicit 0 turns repetition off for the listed commands too.
    int retries() const
    {
        static const QStringList retriedByDefault = {QStringLiteral("get"),  QStringLiteral("put"),
                                                     QStringLiteral("ls"),   QStringLiteral("status"),
                                                     QStringLiteral("wait"), QStringLiteral("run")};
        if (!globalIsSet(global.retries))
            return retriedByDefault.contains(command) ? 3 : 0;
        bool ok = false;
        const int retries = globalValue(global.retries).toInt(&ok);
        if (!ok || retries < 0)
            usageFailure(QStringLiteral("--retries needs a whole number of 0 or more"));
        return retries;
    }

    const QString command;
    const QString synopsis;
    // References to local variables of parseInto; an Arguments object must not be kept beyond that
    // call.
    const GlobalOptions& global;
    const QCommandLineParser& before;
    const QCommandLineParser& after;
    ConnectionOptions connectionOptions;
    bool connectionRead = false;
};

// ---- the commands' options ----------------------------------------------------------------

/// --solver, --params, --base-program and --version.
struct ConfigOptions
{
    QCommandLineOption solver{QStringLiteral("solver"),
                              QStringLiteral("The solver kind: Vorn or Quilex (default Vorn)."),
                              QStringLiteral("KIND"), QStringLiteral("Vorn")};
    QCommandLineOption params{QStringLiteral("params"), QStringLiteral("The parameter text passed to the solver."),
                              QStringLiteral("TEXT")};
    QCommandLineOption baseProgram{QStringLiteral("base-program"), QStringLiteral("The base program."),
                                   QStringLiteral("NAME")};
    QCommandLineOption version{QStringLiteral("version"), QStringLiteral("The base program's version."),
                               QStringLiteral("VERSION")};

    // create and run share these options. run adds its own beside them, so a new name here must
    // not collide with one in RunOptions or CreateOptions.
    void addTo(QCommandLineParser& parser) const { parser.addOptions({solver, params, baseProgram, version}); }
    // A missing --solver arrives as "Vorn", the option's default; the other three arrive as empty
    // strings.
    RemoteProcessConfiguration read(const Arguments& arguments) const
    {
        return RemoteProcessConfiguration(parseSolver(arguments.value(solver)), arguments.value(baseProgram),
                                          arguments.value(version), arguments.value(params));
    }
};

/// A process-bound command without arguments; its one option of its own, if any, is a
/// flag.
template <typename BoundCommand>
struct BoundOptions
{
    // flag and flagField belong together: read() writes through flagField whenever flag is set, so
    // a flag without a field would dereference a null member pointer. Commands such as start leave
    // both out.
    std::optional<QCommandLineOption> flag;
    bool BoundCommand::*flagField = nullptr;

    void addTo(QCommandLineParser& parser) const
    {
        if (flag)
            parser.addOption(*flag);
    }
    // Counts the arguments before it looks at the process, so "start foo" is refused for its extra
    // argument even when --process is missing as well.
    BoundCommand read(Arguments& arguments) const
    {
        arguments.requirePositionals(0, 0);
        BoundCommand command;
        command.process = arguments.process();
        if (flag)
            command.*flagField = arguments.isSet(*flag);
        return command;
    }
};

struct InfoOptions
{
    void addTo(QCommandLineParser& parser) const { parser.addOption(kJsonOption); }
    InfoCommand read(Arguments& arguments) const
    {
        arguments.requirePositionals(0, 0);
        // Called for its checks; the result is not needed here. It is stored, so parseInto
        // receives the same options later without reading them again.
        arguments.connection();
        return {arguments.isSet(kJsonOption)};
    }
};

struct ProcessesOptions
{
    // Asks for names in addition to the ids; read() passes it on as the second value of
    // ProcessesCommand.
    const QCommandLineOption names{QStringLiteral("names"), QStringLiteral("Show each process's name beside its id.")};

    void addTo(QCommandLineParser& parser) const { parser.addOptions({names, kJsonOption}); }
    ProcessesCommand read(Arguments& arguments) const
    {
        arguments.requirePositionals(0, 0);
        if (arguments.connection().singleLayout)
            usageFailure(QStringLiteral("the single-process layout has no process list"));
        // The values go in by position, json first and then names. Both are flags, so the compiler
        // would not notice if they were swapped here or in ProcessesCommand.
        return {arguments.isSet(kJsonOption), arguments.isSet(names)};
    }
};

struct CreateOptions
{
    ConfigOptions config;

    void addTo(QCommandLineParser& parser) const
    {
        config.addTo(parser);
        parser.addOptions({kNameOption, kJsonOption});
    }
    CreateCommand read(Arguments& arguments) const
    {
        arguments.requirePositionals(0, 0);
        arguments.connection();
        // A process created without --name is called "srvctl", because the option's default takes
        // effect here.
        return {arguments.value(kNameOption), config.read(arguments), arguments.isSet(kJsonOption)};
    }
};

struct WaitOptions
{
    // Has the same name as the global --timeout and replaces it in this command's parser. It
    // limits the wait for the job, not a single request.
    QCommandLineOption timeout{QStringLiteral("timeout"), QStringLiteral("Give up after SECONDS."),
                               QStringLiteral("SECONDS")};

    void addTo(QCommandLineParser& parser) const { parser.addOptions({timeout, kJsonOption}); }
    WaitCommand read(Arguments& arguments) const
    {
        arguments.requirePositionals(0, 0);
        WaitCommand command;
        // "--timeout 600" gives 600000; without the option the result is -1, no limit.
        command.timeoutMs = parseTimeout(arguments.value(timeout));
        command.json = arguments.isSet(kJsonOption);
        command.process = arguments.process();
        return command;
    }
};

// Unlike the process-bound commands, run calls neither process() nor requirePositionals(): it
// creates its own process, and any number of input files is accepted, none included.
struct RunOptions
{
    ConfigOptions config;
    QCommandLineOption input{QStringLiteral("input"),
                             QStringLiteral("An input file (repeatable; more may follow as arguments)."),
                             QStringLiteral("FILE")};
    QCommandLineOption output{QStringLiteral("output"), QStringLiteral("Download the file area into DIR."),
                              QStringLiteral("DIR")};
    QCommandLineOption timeout{QStringLiteral("timeout"), QStringLiteral("Give up on the job after SECONDS."),
                               QStringLiteral("SECONDS")};
    QCommandLineOption follow{QStringLiteral("follow"),
                              QStringLiteral("Print the file NAME of the file area live while the job runs."),
                              QStringLiteral("NAME")};

    void addTo(QCommandLineParser& parser) const
    {
        config.addTo(parser);
        parser.addOptions({kNameOption, input, output, timeout, follow, kJsonOption});
        parser.addPositionalArgument(QStringLiteral("FILE"), QStringLiteral("More input files."),
                                     QStringLiteral("[FILE...]"));
    }
    RunCommand read(Arguments& arguments) const
    {
        RunCommand command;
        command.name = arguments.value(kNameOption);
        // Files named with --input come first, then the positional ones, whatever their order on
        // the command line.
        command.inputs = arguments.values(input) + arguments.positionals();
        command.outputDirectory = arguments.value(output);
        // Tests the value and not isSet(), so --output "" is refused too.
        if (command.outputDirectory.isEmpty())
            usageFailure(QStringLiteral("run needs --output DIR"));
        command.timeoutMs = parseTimeout(arguments.value(timeout));
        command.config = config.read(arguments);
        command.json = arguments.isSet(kJsonOption);
        if (command.json && arguments.isSet(follow))
            usageFailure(QStringLiteral("run --json goes without --follow: both would print on stdout"));
        // The inputs land side by side in the file area.
        QSet<QString> inputNames;
        // Only the last part of the path counts: "a/mesh.dat" and "b/mesh.dat" are both mesh.dat,
        // and the second would take the place of the first. Naming the same file twice is refused
        // for the same reason.
        for (const QString& file : command.inputs) {
            const QString name = QFileInfo(file).fileName();
            if (inputNames.contains(name))
                usageFailure(QStringLiteral("two inputs are named %1").arg(name));
            inputNames.insert(name);
        }
        command.followedFile = arguments.value(follow);
        arguments.connection();
        return command;
    }
};

struct GetOptions
{
    // The default "." makes the value usable without a check, but it also means that only isSet()
    // can tell whether --dir was typed, which the --stdout check in read() depends on.
    QCommandLineOption directory{QStringLiteral("dir"), QStringLiteral("Write NAME to DIR/NAME (default: .)."),
                                 QStringLiteral("DIR"), QStringLiteral(".")};
    QCommandLineOption fromByte{QStringLiteral("from-byte"),
                                QStringLiteral("Fetch from byte N on and append it to the local file."),
                                QStringLiteral("N")};
    QCommandLineOption toStdout{QStringLiteral("stdout"), QStringLiteral("Write the file to stdout.")};

    void addTo(QCommandLineParser& parser) const
    {
        parser.addPositionalArgument(QStringLiteral("NAME"), QStringLiteral("A file of the file area."),
                                     QStringLiteral("NAME..."));
        parser.addOptions({directory, fromByte, toStdout});
    }
    GetCommand read(Arguments& arguments) const
    {
        arguments.requirePositionals(1, -1);
        GetCommand command;
        command.names = arguments.positionals();
        // The field keeps its initial value when the option is absent, so an explicit "--from-byte
        // 0" need not mean the same as no option.
        if (arguments.isSet(fromByte))
            command.fromByte = parseNonNegative(arguments.value(fromByte), QStringLiteral("--from-byte"));
        for (const QString& name : command.names)
            requireAreaName(name);
        command.toStdout = arguments.isSet(toStdout);
        // Two files on one stream could not be told apart, and --from-byte and --dir concern a
        // local file that does not exist with --stdout.
        if (command.toStdout && (command.names.size() != 1 || arguments.isSet(fromByte) || arguments.isSet(directory)))
            usageFailure(QStringLiteral("--stdout takes one file name and no --from-byte or --dir"));
        command.directory = arguments.value(directory);
        command.process = arguments.process();
        return command;
    }
};

struct PutOptions
{
    QCommandLineOption directory{QStringLiteral("dir"),
                                 QStringLiteral("Upload DIR/FILE as FILE, keeping FILE's directories."),
                                 QStringLiteral("DIR")};

    void addTo(QCommandLineParser& parser) const
    {
        parser.addPositionalArgument(QStringLiteral("FILE"), QStringLiteral("A local file."),
                                     QStringLiteral("FILE..."));
        parser.addOption(directory);
    }
    PutCommand read(Arguments& arguments) const
    {
        arguments.requirePositionals(1, -1);
        PutCommand command;
        command.files = arguments.positionals();
        // There is no default here, unlike in get and sync, because the absence of --dir has a
        // meaning: files are then uploaded under their own names instead of their paths below DIR.
        if (arguments.isSet(directory))
            command.directory = arguments.value(directory);
        command.process = arguments.process();
        return command;
    }
};

struct RmOptions
{
    void addTo(QCommandLineParser& parser) const
    {
        parser.addPositionalArgument(QStringLiteral("NAME"), QStringLiteral("A file of the file area."),
                                     QStringLiteral("NAME..."));
    }
    RmCommand read(Arguments& arguments) const
    {
        arguments.requirePositionals(1, -1);
        RmCommand command;
        command.names = arguments.positionals();
        // The names are checked before the process is read and before anything is sent, so one
        // refused name stops the whole command, with none of the other files deleted.
        for (const QString& name : command.names)
            requireAreaName(name);
        command.process = arguments.process();
        return command;
    }
};

struct TailOptions
{
    QCommandLineOption follow{{QStringLiteral("f"), QStringLiteral("follow")},
                              QStringLiteral("Keep printing what is added until the job ends.")};
    QCommandLineOption interval{QStringLiteral("interval"),
                                QStringLiteral("Look for new bytes every SECONDS (default 1)."),
                                QStringLiteral("SECONDS"), QStringLiteral("1")};

    void addTo(QCommandLineParser& parser) const
    {
        parser.addPositionalArgument(QStringLiteral("NAME"), QStringLiteral("A file of the file area."));
        parser.addOptions({follow, interval});
    }
    TailCommand read(Arguments& arguments) const
    {
        arguments.requirePositionals(1, 1);
        TailCommand command;
        // constFirst() needs a list that is not empty, which requirePositionals(1, 1) has ensured.
        command.name = arguments.positionals().constFirst();
        command.process = arguments.process();
        // Without -f the interval means nothing, and is not checked.
        command.follow = arguments.isSet(follow);
        // Without --interval the option's default "1" passes through the same check and gives 1000
        // ms.
        if (command.follow)
            command.intervalMs = parseInterval(arguments.value(interval));
        return command;
    }
};

struct SyncOptions
{
    QCommandLineOption directory{QStringLiteral("dir"), QStringLiteral("The local directory (default: .)."),
                                 QStringLiteral("DIR"), QStringLiteral(".")};

    void addTo(QCommandLineParser& parser) const { parser.addOptions({directory, kJsonOption}); }
    // --dir defaults to the current directory. Connection and process are checked last, through
    // process().
    SyncCommand read(Arguments& arguments) const
    {
        arguments.requirePositionals(0, 0);
        SyncCommand command;
        command.directory = arguments.value(directory);
        command.json = arguments.isSet(kJsonOption);
        command.process = arguments.process();
        return command;
    }
};

struct VersionOptions
{
    void addTo(QCommandLineParser& parser) const { parser.addOption(kJsonOption); }
    // Does not ask for the connection, so the command works without --url, and mistakes in
    // connection options go unreported.
    VersionCommand read(Arguments& arguments) const
    {
        arguments.requirePositionals(0, 0);
        return {arguments.isSet(kJsonOption)};
    }
};

struct CompletionOptions
{
    CompletionCommand read(Arguments& arguments) const
    {
        arguments.requirePositionals(1, 1);
        const QString shell = arguments.positionals().first();
        // The shell name is matched exactly. completionScript tests only for zsh and treats any
        // other name as bash, so this check is what keeps unknown shells out.
        if (shell != QLatin1String("bash") && shell != QLatin1String("zsh"))
            usageFailure(QStringLiteral("completion is for bash or zsh, not \"%1\"").arg(shell));
        return {shell};
    }
    void addTo(QCommandLineParser& parser) const
    {
        parser.addPositionalArgument(QStringLiteral("SHELL"), QStringLiteral("bash or zsh."));
    }
};

// ---- the table of commands ------------------------------------------------------------------

struct CommandEntry
{
    QString name;
    QString synopsis; ///< what follows the name
    QString summary;
    bool processBound; ///< takes --process and --name
    std::function<void(QCommandLineParser&)> addOptions;
    std::function<Command(Arguments&)> read;
};

// Builds a table row from an options type. The type is either named, as in
// entry<InfoOptions>(...), and default-constructed, or deduced from a last argument that carries
// values, as for show and stop.
template <typename Options>
CommandEntry entry(const char* name, const char* synopsis, const char* summary, bool processBound,
                   Options options = Options())
{
    // Both functions refer to one options object. Shared ownership keeps it alive as long as
    // either function exists and lets the rows be copied, which building a vector from a braced
    // list requires.
    auto shared = std::make_shared<const Options>(std::move(options));
    return {QString::fromLatin1(name),
            QString::fromLatin1(synopsis),
            QString::fromLatin1(summary),
            processBound,
            [shared](QCommandLineParser& parser) { shared->addTo(parser); },
            [shared](Arguments& arguments) { return Command(shared->read(arguments)); }};
}

// The order of the rows is the order in the general help and in the completion script. A command
// that adds kNameOption itself, as create and run do, must be marked false, or its parser would
// get that option twice.
std::vector<CommandEntry> commandTable()
{
    return {
        entry<InfoOptions>("info", "", "Show the service's version, operating system and programs.", false),
        entry<ProcessesOptions>("processes", "", "List the ids of the service's processes (with --names, and their names).", false),
        entry<CreateOptions>("create", "",
                             "Create a process (prints its id); with --single, set up the service's process.", false),
        entry("show", "", "Show a process's configuration.", true,
              BoundOptions<ShowCommand>{kJsonOption, &ShowCommand::json}),
        entry<BoundOptions<RemoveCommand>>("remove", "", "Remove a process with its job and files.", true),
        entry("status", "", "Show the job's status.", true,
              BoundOptions<StatusCommand>{kJsonOption, &StatusCommand::json}),
        entry<BoundOptions<StartCommand>>("start", "", "Start the job.", true),
        entry("stop", "", "Stop the job (SIGTERM; with --force SIGKILL).", true,
              BoundOptions<StopCommand>{QCommandLineOption(QStringLiteral("force"),
                                                           QStringLiteral("Kill the job at once.")),
                                        &StopCommand::force}),
        entry<WaitOptions>("wait", "", "Wait until the job no longer runs; fails when it ended with an error.", true),
        entry("ls", "", "List the files of the process's file area.", true,
              BoundOptions<LsCommand>{kJsonOption, &LsCommand::json}),
        entry<GetOptions>("get", "NAME...",
                          "Download files into the current directory (or --dir), or one file to stdout.", true),
        entry<PutOptions>("put", "FILE...",
                          "Upload files, each under its own name (with --dir, under its path below DIR).", true),
        entry<TailOptions>("tail", "NAME",
                           "Print a file of the file area; with -f, keep printing what is added until the job ends.",
                           true),
        entry<SyncOptions>("sync", "", "Bring a local directory up to the file area, moving only what changed.", true),
        entry<RmOptions>("rm", "NAME...", "Delete files of the file area.", true),
        entry<BoundOptions<ClearCommand>>("clear", "", "Delete every file of the file area.", true),
        entry<RunOptions>("run", "--output DIR [--input] FILE...",
                          "A whole computation: create a process, upload the inputs, run the job, download every "
                          "file, remove it.",
                          false),
        entry<VersionOptions>("version", "", "Show srvctl's version and the Qt it runs on (needs no service).", false),
        entry<CompletionOptions>("completion", "SHELL",
                                 "Print the completion script for bash or zsh: source <(srvctl completion bash).", false),
    };
}

/// A typical use of \a command, shown at the end of its help.
QString commandExample(const QString& command)
{
    static const QList<QPair<const char*, const char*>> examples = {
        {"info", "srvctl --url https://srv.example.org/compute/api info --json"},
        {"processes", "srvctl --url https://srv.example.org/compute/api processes"},
        {"create", "srvctl --url https://srv.example.org/compute/api create --name run1 --solver Quilex --params \"-n 4\""},
        {"show", "srvctl --url https://srv.example.org/compute/api show --process 3 --name run1"},
        {"remove", "srvctl --url https://srv.example.org/compute/api remove --process 3 --name run1"},
        {"status", "srvctl --url https://srv.example.org/compute/api status --process 3 --name run1 --json"},
        {"start", "srvctl --url https://srv.example.org/compute/api start --process 3 --name run1"},
        {"stop", "srvctl --url https://srv.example.org/compute/api stop --process 3 --name run1 --force"},
        {"wait", "srvctl --url https://srv.example.org/compute/api wait --process 3 --name run1 --timeout 600"},
        {"ls", "srvctl --url https://srv.example.org/compute/api ls --process 3 --name run1"},
        {"get", "srvctl --url https://srv.example.org/compute/api get --process 3 --name run1 --dir out results/out.txt"},
        {"put", "srvctl --url https://srv.example.org/compute/api put --process 3 --name run1 model.dat mesh.dat"},
        {"tail", "srvctl --url https://srv.example.org/compute/api tail --process 3 --name run1 -f stdout.txt"},
        {"sync", "srvctl --url https://srv.example.org/compute/api sync --process 3 --name run1 --dir mirror"},
        {"rm", "srvctl --url https://srv.example.org/compute/api rm --process 3 --name run1 old.txt"},
        {"clear", "srvctl --url https://srv.example.org/compute/api clear --process 3 --name run1"},
        {"run", "srvctl --url https://srv.example.org/compute/single --single run --input model.dat --output out/"},
        {"version", "srvctl version"},
        {"completion", "srvctl completion bash > /etc/bash_completion.d/srvctl"},
    };
    // A command without an example ends in the empty string below, and its help then closes with a
    // bare "Example:" heading. A new table row therefore needs a line in this list as well.
    for (const auto& example : examples) {
        if (command == QLatin1String(example.first))
            return QString::fromLatin1(example.second);
    }
    return QString();
}

// Puts the list of commands between a usage line of its own and the options section of Qt's help
// for the first parser.
QString generalHelp(const std::vector<CommandEntry>& table, const QString& globalHelp)
{
    QString text = QStringLiteral("Usage: srvctl --url URL [--user NAME (--password-file FILE | --password-env VAR)] "
                                  "[--cacert FILE] [--pin sha256//BASE64] [--proxy URL | --noproxy] [--single] COMMAND "
                                  "[options]\n\n"
                                  "Drives a remote computation service. Process-bound commands take --process ID and "
                                  "--name NAME\nin the process-oriented layout; --single addresses the single-process "
                                  "layout.\n\nCommands:\n");
    for (const CommandEntry& command : table)
        text += QStringLiteral("  %1 %2\n").arg(command.name, -10).arg(command.summary);
    // Cuts off Qt's own usage line. If the heading were not found, indexOf would give -1 and mid()
    // the whole text, so the help would get longer but lose nothing.
    text += QStringLiteral("\n") + globalHelp.mid(globalHelp.indexOf(QStringLiteral("Options:")));
    text += QStringLiteral("\n\"srvctl COMMAND --help\" describes a command. Exit codes: 0 success, 1 the service or "
                           "the network failed,\n2 usage error, 3 a local file could not be read or written.\n");
    return text;
}

// Fills parsed with either a help text or a command and its connection. "srvctl --url U get --dir
// out a.txt" shows the two passes: the first takes --url U and leaves get, --dir, out and a.txt;
// the second reads --dir out and the argument a.txt.
void parseInto(ParsedCommandLine& parsed, const QStringList& arguments)
{
    const std::vector<CommandEntry> table = commandTable();
    const GlobalOptions global;
    QCommandLineParser before;
    global.addTo(before);
    before.addOption(global.timeout);
    before.addPositionalArgument(QStringLiteral("command"), QStringLiteral("The command to run."));
    // Without this mode the first parser would go on reading options after the command name and
    // fail on those it does not know, such as --dir.
    before.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsPositionalArguments);
    // parse() only reports an error, where process() would print it and end the program. This way
    // the message goes out as a Failure like the others.
    if (!before.parse(arguments))
        usageFailure(before.errorText());
    const QStringList rest = before.positionalArguments();
    if (rest.isEmpty()) {
        // General help is given only without a command; "srvctl --help get" goes on to the help
        // for get.
        if (before.isSet(global.help)) {
            parsed.help = generalHelp(table, before.helpText());
            return;
        }
        usageFailure(QStringLiteral("no command given (see srvctl --help)"));
    }
    const QString name = rest.first();
    const auto found = std::find_if(table.begin(), table.end(), [&name](const CommandEntry& c) { return c.name == name; });
    if (found == table.end())
        usageFailure(QStringLiteral("unknown command \"%1\" (see srvctl --help)").arg(name));

    QCommandLineParser after;
    after.setApplicationDescription(found->summary);
    global.addTo(after);
    // The second parser gets the global --timeout only if the command has none of its own; for
    // wait and run the name stays free for found->addOptions.
    if (!GlobalOptions::commandOwnsTimeout(name))
        after.addOption(global.timeout);
    if (found->processBound)
        after.addOptions({kProcessOption, kNameOption});
    found->addOptions(after);
    QStringList commandArguments = rest;
    // Index 0 is the program name for parse(), which skips it. Putting the command there leaves
    // only the words after it to be parsed.
    commandArguments[0] = arguments.value(0) + QLatin1Char(' ') + name;
    if (!after.parse(commandArguments))
        usageFailure(QStringLiteral("%1: %2").arg(name, after.errorText()));
    // Comes before read(), so "srvctl get --help" works without --url, --process or a file name.
    // An unknown option is still reported first, because parse() has already failed on it.
    if (after.isSet(global.help) || before.isSet(global.help)) {
        const QString help = after.helpText();
        // Qt's first line names the program only.
        parsed.help = QStringLiteral("Usage: srvctl [global options] %1 [options] %2\n").arg(name, found->synopsis)
            + help.mid(help.indexOf(QLatin1Char('\n')) + 1) + QStringLiteral("\nExample:\n  ")
            + commandExample(name) + QLatin1Char('\n');
        return;
    }
    Arguments commandLine(name, found->synopsis, global, before, after);
    // Commands that use the service have their connection options checked in here, through
    // connection() or process(). A failure leaves parsed.command as it was.
    parsed.command = found->read(commandLine);
    const bool needsService = !std::holds_alternative<VersionCommand>(parsed.command)
        && !std::holds_alternative<CompletionCommand>(parsed.command);
    // In this table each command that needs the service has already asked for the connection in
    // read(), so this call returns the stored options. A new command whose read() does not ask
    // would have them checked here.
    if (needsService)
        parsed.connection = commandLine.connection();
}

/// The long options \a parser knows, read from the help text Qt writes for it: the one
/// place where every option of a command is listed.
QStringList longOptions(const QCommandLineParser& parser)
{
    // Matches lines with exactly two spaces before the option: "  -h, --help" yields --help, "
    // --url <URL>" yields --url. Continuation lines of a description are indented further, so an
    // option mentioned at the start of one is not picked up.
    static const QRegularExpression option(QStringLiteral("^  (?:-\\w, )?(--[A-Za-z0-9-]+)"),
                                           QRegularExpression::MultilineOption);
    QStringList names;
    QRegularExpressionMatchIterator it = option.globalMatch(parser.helpText());
    while (it.hasNext())
        names.append(it.next().captured(1));
    return names;
}

} // namespace

// Writes a shell function that completes the word under the cursor, and registers it for the
// program. All words are fixed when the script is made, so it has to be made again after commands
// or options change.
QString completionScript(const QString& shell, const QString& program)
{
    const std::vector<CommandEntry> table = commandTable();
    const GlobalOptions global;
    QCommandLineParser globalParser;
    global.addTo(globalParser);
    QStringList commandNames;
    for (const CommandEntry& command : table)
        commandNames.append(command.name);

    // Derives the function name from the program name, with '-' turned into '_': "srvctl" gives
    // "_srvctl", "my-tool" gives "_my_tool".
    const QString function = QStringLiteral("_") + QString(program).replace(QLatin1Char('-'), QLatin1Char('_'));
    QString script;
    // The rest is written for bash's completion. bashcompinit provides complete and compgen in
    // zsh, so it has to be loaded before the script uses them.
    if (shell == QLatin1String("zsh"))
        script += QStringLiteral("autoload -U +X bashcompinit && bashcompinit\n");
    // The loop looks from the second word up to the one before the cursor and stops at the first
    // that is a command name. All four values are put in by a single arg() call, so a '%' in one
    // of them is not taken for another placeholder.
    script += QStringLiteral("# %1 completion, made by \"%1 completion %2\".\n%3()\n{\n"
                             "    local cur=${COMP_WORDS[COMP_CWORD]} command= i words\n"
                             "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
                             "        case ${COMP_WORDS[i]} in\n"
                             "            %4) command=${COMP_WORDS[i]}; break ;;\n"
                             "        esac\n"
                             "    done\n"
                             "    case $command in\n")
                  .arg(program, shell, function, commandNames.join(QLatin1Char('|')));
    // Builds a parser for each command much as parseInto does, with global, process and own
    // options, and writes one case line. For "srvctl get --d" the line of get applies, and compgen
    // leaves only --dir.
    for (const CommandEntry& command : table) {
        QCommandLineParser parser;
        global.addTo(parser);
        if (command.processBound)
            parser.addOptions({kProcessOption, kNameOption});
        command.addOptions(parser);
        script += QStringLiteral("        %1) words=\"%2\" ;;\n").arg(command.name, longOptions(parser).join(QLatin1Char(' ')));
    }
    // The last case applies while no command has been typed yet and offers command names and
    // global options. With "-o default" the shell falls back on file names when no word matches,
    // so the local files of put can be completed as well.
    script += QStringLiteral("        *) words=\"%1 %2\" ;;\n"
                             "    esac\n"
                             "    COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
                             "}\n"
                             "complete -o default -F %3 %4\n")
                  .arg(commandNames.join(QLatin1Char(' ')), longOptions(globalParser).join(QLatin1Char(' ')), function,
                       program);
    return script;
}

// The entry point for parsing. It hands a Failure back inside the result, so callers have to look
// at parsed.failure before they use the command. Exceptions of other types pass through.
ParsedCommandLine parseCommandLine(const QStringList& arguments)
{
    ParsedCommandLine parsed;
    try {
        parseInto(parsed, arguments);
    } catch (const Failure& failure) {
        parsed.failure = failure;
    }
    return parsed;
}

} // namespace Srvctl

// The service's core pieces: the credential check, the confinement of names to a file
// area, the routing of request paths, the process registry's claims, the runner and TLS
// settings of the configuration, and how Slurm's answers are read.

#include "Auth.h"
#include "Command.h"
#include "Config.h"
#include "FileArea.h"
#include "JobRunner.h"
#include "ProcessRegistry.h"
#include "Router.h"
#include "SlurmRunner.h"
#include "Store.h"
#include "Text.h"

#include "support/HardArguments.h"
#include "support/LocalFiles.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

using srvd::Route;
using Resource = Route::Resource;
using Action = Route::Action;
using OptionalRoute = std::optional<Route>;
// Puts the optional route into Qt's meta-type system so that it can be a column of the routes
// table: addColumn, the row's stream operator and QFETCH all pass it through QTest's typed
// storage. The macro has to stay at global scope, outside any namespace.
Q_DECLARE_METATYPE(OptionalRoute)

namespace QTest {
// QCOMPARE calls this when two routes differ, so that a failing row shows both routes field by
// field. The specialisation must be visible before the first QCOMPARE on this type; otherwise the
// generic version would already be instantiated.
template<>
char* toString(const OptionalRoute& route)
{
    // An empty optional is a legitimate value here, the router's answer for a path that leads
    // nowhere, and it has no members to read.
    if (!route)
        return qstrdup("no route");
    // The two enums print as plain numbers, so a message like "resource 3, action 7" has to be
    // read against the enumerators' declaration. The segment and file name are quoted to make an
    // empty one visible.
    const QByteArray text = "resource " + QByteArray::number(int(route->resource)) + ", action "
        + QByteArray::number(int(route->action)) + (route->single ? ", single" : "") + ", process \""
        + QByteArray::fromStdString(route->processSegment) + "\", file \"" + QByteArray::fromStdString(route->fileName)
        + "\"";
    // The text is a local that ends with this function. QTest takes ownership of the returned copy
    // and releases it with delete[], which is what qstrdup allocates for.
    return qstrdup(text.constData());
}
} // namespace QTest

namespace {

// Builds the expected value of a table row. Parts left out stay empty, which is also what a route
// must hold when its path names no process or file, since the comparison covers these fields too.
OptionalRoute routeTo(Resource resource, Action action, bool single = false, const std::string& process = {},
                      const std::string& fileName = {})
{
    Route route;
    route.resource = resource;
    route.action = action;
    route.single = single;
    route.processSegment = process;
    route.fileName = fileName;
    return route;
}

// Turns a base path from the table into the list the Router takes: "api/single" becomes {"api",
// "single"}. Skipping empty parts matters for "", which must give an empty list, the base that
// sits at the root, and not a list holding one empty name.
std::vector<std::string> segments(const QString& base)
{
    std::vector<std::string> out;
    for (const QString& segment : base.split('/', Qt::SkipEmptyParts))
        out.push_back(segment.toStdString());
    return out;
}

// Makes a process that no registry knows yet; the tests add or install it themselves. Each one
// gets its own FileArea object, handed over by unique_ptr, but processes made from the same
// directory share that directory on disk.
srvd::ProcessPtr makeProcess(const QTemporaryDir& dir, const std::string& id)
{
    return std::make_shared<srvd::Process>(id, nlohmann::json{{"name", "n"}, {"type", "Vorn"}},
                                           std::make_unique<srvd::FileArea>(dir.path().toStdString()));
}

// A registry that knows one process, "a", whose area is a temporary directory.
struct OneProcess
{
    // The order of these members counts. The process is built from dir, so dir must come first,
    // and on destruction the directory goes last. The tests also unpack the struct by position
    // into dir, registry and process.
    QTemporaryDir dir;
    srvd::ProcessRegistry registry;
    srvd::ProcessPtr process = makeProcess(dir, "a");

    OneProcess() { registry.add(process); }
};

} // namespace

// QTest runs the private slots in the order of their declaration, all on one object. A slot whose
// name ends in _data is not a test: it fills the table for the slot of the same name, which then
// runs once per row. A new slot has to be declared here to be run at all.
class TstSrvdCore : public QObject
{
    Q_OBJECT

private slots:
    void constantTimeEqual_data();
    void constantTimeEqual();
    void openBelowTheArea_data();
    void openBelowTheArea();
    void directoriesAreCreatedAndRemovedBelowTheArea_data();
    void directoriesAreCreatedAndRemovedBelowTheArea();
    void addressableNames_data();
    void addressableNames();
    void decoding();
    void routes_data();
    void routes();
    void registryClaimsLeaveTheRegistryFree();
    void jobStartClaims();
    void removalWaitsForFileUses();
    void singleLookupsWaitForAChange();
    void runnerSettings_data();
    void runnerSettings();
    void slurmJobEnd_data();
    void slurmJobEnd();
    void slurmAnswers();
    void argumentFileGivesBackEachArgument_data();
    void argumentFileGivesBackEachArgument();
    void jobOutputIsNeverFollowedElsewhere_data();
    void jobOutputIsNeverFollowedElsewhere();
    void commandTimeout();
    void tlsSettings_data();
    void tlsSettings();
    void storeKeepsItsRowsAcrossReopening();
    void storeRefusesAnotherFormat();
};

void TstSrvdCore::constantTimeEqual_data()
{
    QTest::addColumn<QByteArray>("received");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<bool>("equal");
    QTest::newRow("equal") << QByteArray("0123abcd") << QByteArray("0123abcd") << true;
    QTest::newRow("both empty") << QByteArray() << QByteArray() << true;
    QTest::newRow("first byte differs") << QByteArray("x123abcd") << QByteArray("0123abcd") << false;
    QTest::newRow("last byte differs") << QByteArray("0123abcx") << QByteArray("0123abcd") << false;
    // A prefix agrees in each byte it has, so the lengths must take part in the result. The next
    // row checks the same from the other side, with one byte too many.
    QTest::newRow("a prefix") << QByteArray("0123") << QByteArray("0123abcd") << false;
    QTest::newRow("longer") << QByteArray("0123abcd0") << QByteArray("0123abcd") << false;
    QTest::newRow("empty against text") << QByteArray() << QByteArray("0123") << false;
    // The length 4 is given explicitly because QByteArray would otherwise stop at the first NUL
    // and hold just "01", which would equal the expected text and defeat the row. It catches a
    // comparison that pads the shorter text with zeros.
    QTest::newRow("NUL padding is no match") << QByteArray("01\0\0", 4) << QByteArray("01") << false;
}

void TstSrvdCore::constantTimeEqual()
{
    // The comparison looks at every byte of the expected text whatever differs first;
    // the timing itself is not measured here.
    QFETCH(QByteArray, received);
    QFETCH(QByteArray, expected);
    QFETCH(bool, equal);
    // The views are built from pointer and size, not from a C string, so that the NUL bytes of the
    // padding row reach the comparison.
    QCOMPARE(srvd::constantTimeEqual(std::string_view(received.constData(), size_t(received.size())),
                                     std::string_view(expected.constData(), size_t(expected.size()))),
             equal);
}

void TstSrvdCore::openBelowTheArea_data()
{
    QTest::addColumn<bool>("openat2");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("expected"); ///< the file's content, or the error
    // Each name is entered twice, once per way of resolving it, with the same expected outcome.
    // The two ways must be indistinguishable to a caller, down to the error code.
    for (const bool openat2 : {true, false}) {
        const char* walk = openat2 ? "openat2" : "component walk";
        QTest::addRow("%s: file", walk) << openat2 << "a.txt" << QByteArray("a");
        QTest::addRow("%s: dot segments and doubled slashes", walk) << openat2 << "./sub//b.txt" << QByteArray("b");
        // Only a segment that is exactly ".." is refused. "..a" and "b.." merely contain the dots,
        // so a check that searches the text for ".." would fail here.
        QTest::addRow("%s: dotdot-like names are fine", walk) << openat2 << "..a/b.." << QByteArray("d");
        QTest::addRow("%s: missing levels", walk) << openat2 << "new/deeper/x" << QByteArray("ENOENT");
        QTest::addRow("%s: a file as a directory", walk) << openat2 << "a.txt/x" << QByteArray("ENOTDIR");
        QTest::addRow("%s: ..", walk) << openat2 << "../x" << QByteArray("refused");
        // This path would resolve to a.txt, a file that exists inside the area, and is refused all
        // the same: split() judges the segments by their text, before the file system is asked.
        QTest::addRow("%s: .. after a real directory", walk) << openat2 << "sub/../a.txt" << QByteArray("refused");
        QTest::addRow("%s: absolute", walk) << openat2 << "/etc/passwd" << QByteArray("refused");
        QTest::addRow("%s: backslash", walk) << openat2 << "a\\b" << QByteArray("refused");
        // Symlinks are never followed, wherever they lead: the listing shows none.
        QTest::addRow("%s: symlink staying inside", walk) << openat2 << "inner/b.txt" << QByteArray("ELOOP");
        QTest::addRow("%s: symlink to a file inside", walk) << openat2 << "alias.txt" << QByteArray("ELOOP");
        QTest::addRow("%s: symlink out", walk) << openat2 << "out/passwd" << QByteArray("ELOOP");
        // The link leads to the area's parent and the rest of the name leads back in, so the final
        // target is inside the area. ELOOP is still expected, because the first segment is a link;
        // checking where the path ends up would not be enough.
        QTest::addRow("%s: symlink to the area's parent", walk) << openat2 << "up/area/a.txt" << QByteArray("ELOOP");
        // ELOOP and not ENOENT: the error must come from the link itself, without a look at its
        // missing target.
        QTest::addRow("%s: dangling symlink", walk) << openat2 << "dangling" << QByteArray("ELOOP");
    }
}

void TstSrvdCore::openBelowTheArea()
{
    QFETCH(bool, openat2);
    QFETCH(QString, name);
    QFETCH(QByteArray, expected);
    QTemporaryDir dir;
    // The canonical path has any link in the temporary directory's own path resolved, so the links
    // created below are the ones that can influence the outcome.
    const QString root = QDir(dir.path()).canonicalPath() + "/area";
    // mkpath creates the missing parents too, so this line also makes the area itself. It has to
    // come before the files are written and the links are placed.
    QDir().mkpath(root + "/sub");
    QDir().mkpath(root + "/..a");
    SrvTest::writeFile(root + "/a.txt", "a");
    SrvTest::writeFile(root + "/sub/b.txt", "b");
    SrvTest::writeFile(root + "/..a/b..", "d");
    QFile::link(root + "/sub", root + "/inner");
    QFile::link(root + "/a.txt", root + "/alias.txt");
    QFile::link("/etc", root + "/out");
    QFile::link(root + "/..", root + "/up");
    // Nothing ever creates "missing", which is what leaves this link dangling.
    QFile::link(root + "/missing", root + "/dangling");

    // Selects the way of resolving names, and does so before the area is constructed. The setting
    // lives outside the FileArea object and therefore outlasts this row unless it is put back.
    srvd::useOpenat2(openat2);
    const srvd::FileArea area(root.toStdString());
    const auto segments = srvd::FileArea::split(name.toStdString());
    // "refused" stands for a name that split() turned down. If split() accepts the name, the
    // branch below overwrites it in every case, so a refusal cannot be mixed up with an error from
    // open().
    QByteArray outcome = "refused";
    if (segments) {
        const int fd = area.open(*segments, O_RDONLY);
        if (fd >= 0) {
            char buffer[16];
            // Sixteen bytes are ample, since each file written above holds a single letter.
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            ::close(fd);
            // A failed read gives -1, and QByteArray takes a negative length as a request to
            // search for a terminating NUL, in a buffer that was never filled. Clamping to 0 turns
            // that failure into an empty content, which matches no row.
            outcome = QByteArray(buffer, int(std::max<ssize_t>(got, 0)));
        } else {
            // open() reports a failure as the negated errno value in place of the descriptor, so
            // the code is compared with -ENOENT and the like, and errno is not consulted.
            outcome = fd == -ENOENT ? "ENOENT" : fd == -ENOTDIR ? "ENOTDIR" : fd == -ELOOP ? "ELOOP" : "other error";
        }
    }
    // Put back before the checks, because QCOMPARE and QVERIFY leave the function on failure and
    // the following rows and tests would then run with the other setting.
    srvd::useOpenat2(true);
    QCOMPARE(outcome, expected);
    // The length 3 keeps the NUL and the "b" in the string. Passed on to a system call as a C
    // string, the name would silently become "a", so split() must refuse it.
    QVERIFY(!srvd::FileArea::split(std::string("a\0b", 3)));
}

void TstSrvdCore::directoriesAreCreatedAndRemovedBelowTheArea_data()
{
    QTest::addColumn<bool>("openat2");
    QTest::newRow("openat2") << true;
    QTest::newRow("component walk") << false;
}

void TstSrvdCore::directoriesAreCreatedAndRemovedBelowTheArea()
{
    QFETCH(bool, openat2);
    QTemporaryDir dir;
    const QString root = QDir(dir.path()).canonicalPath() + "/area";
    const QString outside = QDir(dir.path()).canonicalPath() + "/outside";
    QDir().mkpath(root);
    QDir().mkpath(outside + "/kept");
    // Opening for writing creates the file, and the temporary QFile closes it at the end of the
    // statement. Its presence at the end of the test shows that no removal reached through the
    // link.
    QFile(outside + "/kept/file").open(QIODevice::WriteOnly);
    QFile::link(outside, root + "/out");
    srvd::useOpenat2(openat2);
    const srvd::FileArea area(root.toStdString());

    // With true as the second argument the missing levels are created on the way, here both "new"
    // and "deeper". The result is a descriptor that the caller has to close, or a negated errno
    // value.
    const int made = area.openDirectory({"new", "deeper"}, true);
    QVERIFY(made >= 0);
    ::close(made);
    QVERIFY(QFileInfo(root + "/new/deeper").isDir());
    // Creation must stop at the link as well. Had it been followed, "x" would now exist in the
    // outside directory, which is checked a few lines below.
    QCOMPARE(area.openDirectory({"out", "x"}, true), -ELOOP);
    QCOMPARE(area.openDirectory({"out"}, false), -ELOOP);
    // Even removing the link itself by name is refused, so "out" is still there when clear() is
    // called further down.
    QCOMPARE(area.remove({"out"}), -ELOOP);
    QCOMPARE(area.remove({"out", "kept"}), -ELOOP);
    QCOMPARE(area.remove({"nothing"}), -ENOENT);
    QVERIFY(!QFileInfo::exists(outside + "/x"));

    // A directory that holds a symlink out is removed; what the link leads to is kept.
    QFile::link(outside, root + "/new/deeper/link");
    // The removal goes down through "deeper" and meets the link there. It has to delete the link
    // as an entry and not descend into it; 0 means that the whole tree is gone.
    QCOMPARE(area.remove({"new"}), 0);
    QVERIFY(!QFileInfo::exists(root + "/new"));
    // clear() empties the area of everything, including the link "out" that remove() turned down
    // above.
    area.clear();
    srvd::useOpenat2(true);
    // The System and Hidden filters make the list complete: without them a dangling link or a name
    // starting with a dot could be left behind unnoticed.
    QCOMPARE(QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System | QDir::Hidden), QStringList());
    QVERIFY(QFileInfo::exists(outside + "/kept/file"));
}

void TstSrvdCore::addressableNames_data()
{
    // The names are raw bytes, not QString, because several rows are deliberately not valid UTF-8
    // and would not survive a conversion.
    QTest::addColumn<QByteArray>("entry");
    QTest::addColumn<bool>("addressable");
    QTest::newRow("ASCII") << QByteArray("out put.txt") << true;
    QTest::newRow("two-byte UTF-8") << QByteArray("\xc3\xbc.txt") << true;
    QTest::newRow("four-byte UTF-8") << QByteArray("\xf0\x9f\x98\x80") << true;
    // A control character is unusual but can be written in a request as an escape, so the file
    // stays addressable. A backslash cannot pass, in line with the refusal in the table for
    // opening files.
    QTest::newRow("control character") << QByteArray("a\nb") << true;
    QTest::newRow("backslash") << QByteArray("a\\b") << false;
    QTest::newRow("Latin-1 byte") << QByteArray("\xfc.txt") << false;
    QTest::newRow("truncated sequence") << QByteArray("a\xc3") << false;
    // Decoded without a check for the shortest form, these two bytes give (0x00 << 6) | 0x2F,
    // which is "/". Accepting them would let a separator hide in a name.
    QTest::newRow("overlong slash") << QByteArray("\xc0\xaf") << false;
    // The three bytes decode to 0xD800, the first of the UTF-16 surrogates, which are no
    // characters of their own and are invalid in UTF-8.
    QTest::newRow("surrogate") << QByteArray("\xed\xa0\x80") << false;
    // The four bytes decode to 0x110000, exactly one past the last code point, so the row tests
    // the upper limit at its edge.
    QTest::newRow("beyond U+10FFFF") << QByteArray("\xf4\x90\x80\x80") << false;
    QTest::newRow("an upload still arriving") << QByteArray(".srvd-upload-3f2a9c") << false;
    // This name and the one in the row above share ".srvd-upload" and part at the next character,
    // "s" against "-". The check must include the hyphen, or an ordinary file would become
    // unreachable.
    QTest::newRow("a file merely starting with a dot") << QByteArray(".srvd-uploads.txt") << true;
}

void TstSrvdCore::addressableNames()
{
    QFETCH(QByteArray, entry);
    QFETCH(bool, addressable);
    QCOMPARE(srvd::isAddressableName(entry.toStdString()), addressable);
}

void TstSrvdCore::decoding()
{
    // The escapes %20 and %2F are decoded, while "+" stays a plus sign, as it does in a path.
    // Broken escapes are passed through as they came: %zz has no hex digits, and %4 at the end is
    // one digit short.
    QCOMPARE(srvd::percentDecode("a%20b%2Fc+d%zz%4"), std::string("a b/c+d%zz%4"));
    // Here just the quote, CR and LF are decoded, in either letter case, the three characters that
    // HTML form submission escapes in part names. %20 therefore stays as text: it may be a real
    // part of the file's name.
    QCOMPARE(srvd::decodePartName("q%22x%0d%0A%20%"), std::string("q\"x\r\n%20%"));
    QCOMPARE(srvd::base64Decode("YStiLnR4dA=="), std::optional<std::string>("a+b.txt"));
    // Padding is optional. Ten characters are two full groups, six bytes, plus two characters that
    // carry one more byte, together the seven bytes of "a+b.txt".
    QCOMPARE(srvd::base64Decode("YStiLnR4dA"), std::optional<std::string>("a+b.txt"));
    // Uses the standard alphabet with "/" as its last digit, and gives bytes that are not text:
    // the result is a byte string, not checked for an encoding.
    QCOMPARE(srvd::base64Decode("//8="), std::optional<std::string>("\xff\xff"));
    QVERIFY(!srvd::base64Decode("a b"));
    // Five characters leave one over after a full group, and its six bits cannot make up a byte,
    // so no padding could complete this input.
    QVERIFY(!srvd::base64Decode("abcde"));
    QCOMPARE(srvd::splitWhitespace("  a\tb  c \n"), (std::vector<std::string>{"a", "b", "c"}));
}

void TstSrvdCore::routes_data()
{
    QTest::addColumn<QString>("basePath");
    QTest::addColumn<QString>("singleBasePath");
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<OptionalRoute>("expected");
    // A default-constructed optional: the path leads to nothing. This differs from
    // MethodNotAllowed, which is a route to a known resource with a method it does not take.
    const OptionalRoute none;
    // The texts are passed as const char*, which QTest converts to QString when they are streamed
    // into a row. That is why the rows fit the QString columns declared above.
    auto row = [](const char* name, const char* base, const char* single, const char* method, const char* path,
                  const OptionalRoute& expected) {
        QTest::newRow(name) << base << single << method << path << expected;
    };
    // The empty base path, the single layout under "single".
    row("info", "", "single", "GET", "/info", routeTo(Resource::Info, Action::ServiceInfo));
    row("info, repeated and trailing slashes", "", "single", "GET", "///info//", routeTo(Resource::Info, Action::ServiceInfo));
    row("info, escaped", "", "single", "GET", "/%69nfo", routeTo(Resource::Info, Action::ServiceInfo));
    row("info, other method", "", "single", "POST", "/info", routeTo(Resource::Info, Action::MethodNotAllowed));
    // HEAD is not treated as a form of GET; the router answers it like any other method that the
    // resource does not take.
    row("info, HEAD", "", "single", "HEAD", "/info", routeTo(Resource::Info, Action::MethodNotAllowed));
    row("longrunning", "", "single", "GET", "//longrunning", routeTo(Resource::LongRunning, Action::LongRunning));
    row("processes", "", "single", "GET", "/processes", routeTo(Resource::Processes, Action::ListProcesses));
    row("processes, create", "", "single", "POST", "/processes/", routeTo(Resource::Processes, Action::CreateProcess));
    row("processes, other method", "", "single", "PUT", "/processes", routeTo(Resource::Processes, Action::MethodNotAllowed));
    row("process", "", "single", "GET", "/processes/ab12", routeTo(Resource::Process, Action::ProcessInfo, false, "ab12"));
    // The word "processes" is compared in decoded form, but the process segment is handed on as it
    // was sent: "ab%31" is not turned into "ab1" here, so decoding is left to whoever uses the
    // route.
    row("process, removal, trailing slash", "", "single", "DELETE", "/processes/ab%31//",
        routeTo(Resource::Process, Action::RemoveProcess, false, "ab%31"));
    row("process, other method", "", "single", "POST", "/processes/ab12",
        routeTo(Resource::Process, Action::MethodNotAllowed, false, "ab12"));
    row("job", "", "single", "GET", "/processes/ab12-my%20job/job/",
        routeTo(Resource::Job, Action::JobStatus, false, "ab12-my%20job"));
    row("job, start", "", "single", "POST", "/processes/ab12-a-b/job", routeTo(Resource::Job, Action::StartJob, false, "ab12-a-b"));
    // %70 is "p" and %6A is "j": escapes are resolved in the fixed words at any depth before they
    // are compared.
    row("job, stop, escaped", "", "single", "DELETE", "/%70rocesses//ab12-x/%6Aob",
        routeTo(Resource::Job, Action::StopJob, false, "ab12-x"));
    row("job, other method", "", "single", "PUT", "/processes/ab12-x/job/", routeTo(Resource::Job, Action::MethodNotAllowed, false, "ab12-x"));
    row("files, the area", "", "single", "GET", "/processes/ab12-x/files", routeTo(Resource::Files, Action::GetFile, false, "ab12-x"));
    row("files, the area with a slash", "", "single", "DELETE", "/processes/ab12-x/files/",
        routeTo(Resource::Files, Action::DeleteFile, false, "ab12-x"));
    // The file name must stay raw because decoding would turn %2F into a slash, and after that it
    // could no longer be told from a separator.
    row("files, a name stays raw", "", "single", "PUT", "/processes/ab12-x/files/a%20b/c.txt",
        routeTo(Resource::Files, Action::PutFile, false, "ab12-x", "a%20b/c.txt"));
    // Doubled slashes collapse up to the word "files". One slash after it is taken as the
    // separator, and the rest, "/a//b/", is kept exactly as sent.
    row("files, slashes in a name stay", "", "single", "GET", "/processes/ab12-x//files//a//b/",
        routeTo(Resource::Files, Action::GetFile, false, "ab12-x", "/a//b/"));
    row("files, other method", "", "single", "POST", "/processes/ab12-x/files/a",
        routeTo(Resource::Files, Action::MethodNotAllowed, false, "ab12-x", "a"));
    row("the root", "", "single", "GET", "/", none);
    row("nothing", "", "single", "GET", "", none);
    row("unknown", "", "single", "GET", "/bogus", none);
    row("info with more", "", "single", "GET", "/info/x", none);
    row("param outside the single layout", "", "single", "GET", "/param", none);
    row("job with more", "", "single", "GET", "/processes/ab12-x/job/more", none);
    row("unknown below a process", "", "single", "GET", "/processes/ab12-x/jobs", none);
    // Bases are compared by whole segments, so "singles" does not count as "single" with something
    // behind it.
    row("a prefix of the single base", "", "single", "GET", "/singles/info", none);
    // In the single layout the base path itself is the job, whereas the bare base of the other
    // layout leads nowhere, as the row for the root shows.
    row("single, the job", "", "single", "GET", "/single", routeTo(Resource::Job, Action::JobStatus, true));
    row("single, the job, start", "", "single", "POST", "/single//", routeTo(Resource::Job, Action::StartJob, true));
    row("single, the job, stop", "", "single", "DELETE", "/%73ingle", routeTo(Resource::Job, Action::StopJob, true));
    row("single, info", "", "single", "GET", "/single//info", routeTo(Resource::Info, Action::ServiceInfo, true));
    row("single, param", "", "single", "GET", "/single/param/", routeTo(Resource::Param, Action::SingleInfo, true));
    row("single, param, set", "", "single", "POST", "/single/param", routeTo(Resource::Param, Action::SetSingle, true));
    row("single, param, remove", "", "single", "DELETE", "/single/param", routeTo(Resource::Param, Action::RemoveSingle, true));
    row("single, param, other method", "", "single", "PUT", "/single/param",
        routeTo(Resource::Param, Action::MethodNotAllowed, true));
    row("single, files", "", "single", "GET", "/single/files", routeTo(Resource::Files, Action::GetFile, true));
    row("single, a file", "", "single", "PUT", "/single/files/x/%2Fy", routeTo(Resource::Files, Action::PutFile, true, {}, "x/%2Fy"));
    row("single, no processes", "", "single", "GET", "/single/processes", none);
    row("single, unknown", "", "single", "GET", "/single/bogus", none);
    // One base inside the other: the longer one is tried first.
    row("inner single base", "api", "api/single", "GET", "/api/single/info", routeTo(Resource::Info, Action::ServiceInfo, true));
    row("inner single base, its job", "api", "api/single", "GET", "/api/single", routeTo(Resource::Job, Action::JobStatus, true));
    row("outer base", "api", "api/single", "GET", "/api//info", routeTo(Resource::Info, Action::ServiceInfo));
    row("outer base, processes", "api", "api/single", "GET", "/api/processes", routeTo(Resource::Processes, Action::ListProcesses));
    row("outer base, nothing", "api", "api/single", "GET", "/api", none);
    row("outside both bases", "api", "api/single", "GET", "/info", none);
    // The inner base fails on "singlex", so the outer base "api" takes the path, and what remains
    // is not a word that it knows.
    row("a prefix of the inner base", "api", "api/single", "GET", "/api/singlex", none);
    // An empty base matches any path, so it can serve only what the longer base "srv/v1" has not
    // taken. "/info" falls to it, and "/srv/v1/info" two rows down does not.
    row("an empty single base", "srv/v1", "", "GET", "/info", routeTo(Resource::Info, Action::ServiceInfo, true));
    row("an empty single base, its job", "srv/v1", "", "POST", "/", routeTo(Resource::Job, Action::StartJob, true));
    row("beside an empty single base", "srv/v1", "", "GET", "/srv/v1/info", routeTo(Resource::Info, Action::ServiceInfo));
    row("a matched base does not fall back", "srv/v1", "", "GET", "/srv/v1/param", none);
    row("a matched base, nothing", "srv/v1", "", "GET", "/srv/v1", none);
}

void TstSrvdCore::routes()
{
    QFETCH(QString, basePath);
    QFETCH(QString, singleBasePath);
    QFETCH(QString, method);
    QFETCH(QString, path);
    QFETCH(OptionalRoute, expected);
    const srvd::Router router(segments(basePath), segments(singleBasePath));
    // The comparison covers the whole optional, with all fields of the route, so a row also fails
    // if the right action comes with a wrong name or single flag.
    QCOMPARE(router.route(method.toStdString(), path.toStdString()), expected);
}

// Claims stand for work done without the lock: while one is out, everything else the
// registry does goes on (on this same thread, so a held lock would never return).
void TstSrvdCore::registryClaimsLeaveTheRegistryFree()
{
    OneProcess fixture;
    QVERIFY(fixture.dir.isValid());
    // The names refer to the fixture's own members, nothing is copied. The objects declared
    // further down refer to the registry and are destroyed before the fixture is.
    auto& [dir, registry, process] = fixture;
    std::shared_ptr<srvd::JobHandle> previous;
    // From here until finishJobStart() the start is claimed. The file use and the change of the
    // single process are then opened on top, so all three kinds of claim are out during the calls
    // that follow.
    QCOMPARE(registry.claimJobStart(process, previous), srvd::ProcessRegistry::JobClaim::Claimed);
    const srvd::ProcessRegistry::FileUse use(registry, process);
    QVERIFY(use.granted());
    srvd::ProcessRegistry::SingleChange change(registry);
    change.install(makeProcess(dir, "single"));

    registry.add(makeProcess(dir, "b"));
    QCOMPARE(registry.find("a"), process);
    // names() gives 2, for "a" and "b", and all() gives 3, because the single process just
    // installed is counted there but has no entry among the names.
    QCOMPARE(registry.names().size(), size_t(2));
    QCOMPARE(registry.all().size(), size_t(3));
    // A claimed start is not yet a job: until finishJobStart() hands one over, there is nothing to
    // return.
    QVERIFY(!registry.jobOf(process));
    QVERIFY(registry.take("b"));
    // A null handle ends the claim without a job. The result is true because "a" is still in the
    // registry; compare the case of a process taken away during its start in the next test.
    QVERIFY(registry.finishJobStart(process, nullptr));
}

void TstSrvdCore::jobStartClaims()
{
    OneProcess fixture;
    QVERIFY(fixture.dir.isValid());
    auto& [dir, registry, process] = fixture;
    using Claim = srvd::ProcessRegistry::JobClaim;
    std::shared_ptr<srvd::JobHandle> previous;
    QCOMPARE(registry.claimJobStart(process, previous), Claim::Claimed);
    // No job exists yet, but the open claim alone must answer Running. Otherwise two requests
    // arriving together could both start one.
    QCOMPARE(registry.claimJobStart(process, previous), Claim::Running);
    QVERIFY(!registry.retireIdle(process)); // a job being started counts as running
    QVERIFY(registry.finishJobStart(process, nullptr));
    // Once the claim has ended without a job the process is idle, and retiring it succeeds.
    // Retiring also marks the process as removed, so that someone who still holds the pointer gets
    // Removed from the next claim and cannot start a job on it.
    QVERIFY(registry.retireIdle(process));
    QVERIFY(process->removed());
    QCOMPARE(registry.claimJobStart(process, previous), Claim::Removed);

    // A removal during the start: the started job is not kept.
    const srvd::ProcessPtr other = makeProcess(dir, "b");
    registry.add(other);
    QCOMPARE(registry.claimJobStart(other, previous), Claim::Claimed);
    // take() does not wait for the pending start and does not fail because of it; it returns the
    // process at once. The conflict shows up when the start is finished.
    QCOMPARE(registry.take("b"), other);
    // False tells the caller that the process has gone in the meantime and that the registry has
    // not taken the job, so dealing with it stays with the caller.
    QVERIFY(!registry.finishJobStart(other, nullptr));
    QVERIFY(!registry.find("b"));
}

void TstSrvdCore::removalWaitsForFileUses()
{
    OneProcess fixture;
    QVERIFY(fixture.dir.isValid());
    auto& [dir, registry, process] = fixture;
    // Held by pointer so that the use can be ended at a chosen moment, by reset(), while the
    // removal is already waiting.
    auto use = std::make_unique<srvd::ProcessRegistry::FileUse>(registry, process);
    QVERIFY(use->granted());
    QCOMPARE(registry.take("a"), process);
    // After take() no new use is granted, although the old one continues. Without this rule a
    // steady flow of requests could keep the removal waiting forever.
    QVERIFY(!srvd::ProcessRegistry::FileUse(registry, process).granted());

    // Written by the thread and read by the test while both are running, hence atomic.
    std::atomic<bool> waited{false};
    std::thread removal([&] {
        registry.waitForFileUses(process);
        waited = true;
    });
    // Gives the thread time to return too early if the wait did not work. With a working wait the
    // length of the pause has no influence on the result, since the use is released only
    // afterwards.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    QVERIFY(!waited);
    use.reset();
    // Returns only when waitForFileUses() has come back, so the join itself shows that ending the
    // last use wakes the waiting removal.
    removal.join();
    QVERIFY(waited);
}

// A request for the single process during its replacement sees the new one, never the
// old one that is being taken apart.
void TstSrvdCore::singleLookupsWaitForAChange()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    srvd::ProcessRegistry registry;
    const srvd::ProcessPtr old = makeProcess(dir, "single");
    const srvd::ProcessPtr next = makeProcess(dir, "single");
    {
        // The change lasts as long as this object, so the braces are essential: lookups of the
        // single process wait until the closing brace, not just until install().
        srvd::ProcessRegistry::SingleChange change(registry);
        QVERIFY(!change.current());
        change.install(old);
    }
    // Both variables stand outside the block below because the thread finishes after the change
    // has ended.
    srvd::ProcessPtr seen;
    std::thread lookup;
    {
        srvd::ProcessRegistry::SingleChange change(registry);
        QCOMPARE(change.current(), old);
        // The lookup starts while the old process is still installed. Without the wait it would
        // return old during the pause, and the final comparison would fail.
        lookup = std::thread([&] { seen = registry.single(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        change.install(next);
    }
    // Must come after the block: joined inside it, the thread would wait for the change to end and
    // the change for the thread. The join also makes seen readable here without a lock.
    lookup.join();
    // Both processes carry the id "single", so the pointers are compared; the ids would not tell
    // them apart.
    QCOMPARE(seen, next);
    {
        srvd::ProcessRegistry::SingleChange change(registry);
        // Installing null is how the single process is removed, after which a lookup gives null
        // and does not wait.
        change.install(nullptr);
    }
    QVERIFY(!registry.single());
}

void TstSrvdCore::runnerSettings_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("error"); ///< a part of the message; empty: accepted

    QTest::newRow("local by default") << QByteArray("{}") << "";
    QTest::newRow("slurm with every setting")
        << QByteArray(R"({"runner": "slurm", "slurm": {"partition": "batch", "sbatchOptions": ["--mem=4G", "-N1"],
                          "timeLimit": "1:00:00", "pollIntervalMs": 250, "commandTimeoutMs": 5000}})")
        << "";
    QTest::newRow("unknown runner") << QByteArray(R"({"runner": "pbs"})") << "unknown runner \"pbs\"";
    // An option and its value must be written as one word, "--mem=4G". sbatch takes the first bare
    // word as the name of its script, so a separate "4G" could be mistaken for it.
    QTest::newRow("a bare word among the options")
        << QByteArray(R"({"runner": "slurm", "slurm": {"sbatchOptions": ["--mem", "4G"]}})") << "sbatchOptions";
    QTest::newRow("options not a list")
        << QByteArray(R"({"runner": "slurm", "slurm": {"sbatchOptions": "--mem=4G"}})") << "sbatchOptions";
    // 10 is below the accepted minimum, while the 250 of the complete example passes. The expected
    // text is the setting's name, so the message must say which setting is wrong.
    QTest::newRow("poll interval too short")
        << QByteArray(R"({"runner": "slurm", "slurm": {"pollIntervalMs": 10}})") << "pollIntervalMs";
    QTest::newRow("command timeout not a number")
        << QByteArray(R"({"runner": "slurm", "slurm": {"commandTimeoutMs": "10s"}})") << "commandTimeoutMs";
    QTest::newRow("partition not a text")
        << QByteArray(R"({"runner": "slurm", "slurm": {"partition": 3}})") << "partition";
}

void TstSrvdCore::runnerSettings()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, error);
    QTemporaryDir dir;
    const QString configFile = dir.filePath("srvd.json");
    SrvTest::writeFile(configFile, json);
    try {
        const srvd::Config config = srvd::loadConfig(configFile.toStdString());
        // Reached only when the file was loaded, so a row that expects an error fails here.
        QVERIFY2(error.isEmpty(), "accepted");
        if (!json.contains("slurm")) {
            QVERIFY(config.runner == srvd::Config::Runner::Local);
            return;
        }
        QVERIFY(config.runner == srvd::Config::Runner::Slurm);
        // These values are those of the one Slurm row that is accepted. A further accepted Slurm
        // row with other settings would need columns of its own for them.
        QCOMPARE(config.slurm.partition, std::string("batch"));
        QCOMPARE(config.slurm.sbatchOptions, (std::vector<std::string>{"--mem=4G", "-N1"}));
        QCOMPARE(config.slurm.timeLimit, std::string("1:00:00"));
        QCOMPARE(config.slurm.pollIntervalMs, 250);
        QCOMPARE(config.slurm.commandTimeoutMs, 5000);
    } catch (const std::runtime_error& e) {
        // The same check from the other side: the exception must have been expected, and its text
        // must contain the row's fragment. The full message is printed if it does not.
        QVERIFY2(!error.isEmpty() && QString::fromStdString(e.what()).contains(error), e.what());
    }
}

void TstSrvdCore::slurmJobEnd_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<QByteArray>("scontrol"); ///< scontrol show job -o output
    QTest::addColumn<bool>("ended");
    QTest::addColumn<QString>("errorStatus");

    // One line with two ExitCode entries: the job's own, 3:0, and a second that belongs to the
    // command's arguments. Taking the last one would report status 0 for a failed job.
    const QByteArray failed = "JobId=7 JobName=srvd-a JobState=FAILED Reason=NonZeroExitCode ExitCode=3:0 "
                              "RunTime=00:00:01 Command=/s/job.sh /s/solver ExitCode=0:0 WorkDir=/d\n";
    QTest::newRow("pending") << "PENDING" << QByteArray() << false << "";
    QTest::newRow("configuring") << "CONFIGURING" << QByteArray() << false << "";
    QTest::newRow("running") << "RUNNING" << QByteArray() << false << "";
    QTest::newRow("completing") << "COMPLETING" << QByteArray() << false << "";
    QTest::newRow("suspended") << "SUSPENDED" << QByteArray() << false << "";
    // A requeued job goes back to the queue under its id and runs again.
    QTest::newRow("requeued") << "REQUEUED" << QByteArray() << false << "";
    QTest::newRow("requeued and held") << "REQUEUE_HOLD" << QByteArray() << false << "";
    QTest::newRow("requeued in a federation") << "REQUEUE_FED" << QByteArray() << false << "";
    QTest::newRow("requeued on its exit status, held") << "SPECIAL_EXIT" << QByteArray() << false << "";
    QTest::newRow("resizing") << "RESIZING" << QByteArray() << false << "";
    // A state is final only if it is known to be. An unknown one counts as not ended, because
    // ending too early would give up a job that may still be running.
    QTest::newRow("a state this service does not know") << "RESV_DEL_HOLD" << QByteArray() << false << "";
    QTest::newRow("completed") << "COMPLETED" << QByteArray("JobId=7 JobState=COMPLETED ExitCode=0:0\n") << true
                               << "NoError";
    // The first ExitCode counts: a parameter in the command line cannot pose as one.
    QTest::newRow("failed") << "FAILED" << failed << true << "FAILED: exit status 3";
    // scontrol writes ExitCode as status:signal. 0:9 therefore means signal 9, and looking at the
    // first number alone would make the job seem to have succeeded.
    QTest::newRow("killed") << "FAILED" << QByteArray("JobId=7 JobState=FAILED ExitCode=0:9\n") << true
                            << "FAILED: killed by signal 9";
    QTest::newRow("cancelled") << "CANCELLED" << QByteArray("JobId=7 JobState=CANCELLED ExitCode=0:15\n") << true
                               << "CANCELLED: killed by signal 15";
    QTest::newRow("timeout") << "TIMEOUT" << QByteArray("JobId=7 JobState=TIMEOUT ExitCode=0:15\n") << true
                             << "TIMEOUT: killed by signal 15";
    QTest::newRow("out of memory") << "OUT_OF_MEMORY" << QByteArray("JobId=7 ExitCode=0:125\n") << true
                                   << "OUT_OF_MEMORY: killed by signal 125";
    // Slurm forgets finished jobs after a while, and the answer is then empty. The state still has
    // to be reported, with the missing code named as unknown and not passed off as 0.
    QTest::newRow("node failure, exit code gone") << "NODE_FAIL" << QByteArray() << true
                                                  << "NODE_FAIL: exit status unknown";
}

void TstSrvdCore::slurmJobEnd()
{
    QFETCH(QString, state);
    QFETCH(QByteArray, scontrol);
    QFETCH(bool, ended);
    QFETCH(QString, errorStatus);
    QCOMPARE(srvd::slurm::isFinalState(state.toStdString()), ended);
    // For a state that is not final there is no error text to ask for, so the empty errorStatus of
    // those rows is never compared.
    if (ended)
        QCOMPARE(QString::fromStdString(srvd::slurm::errorText(state.toStdString(),
                                                               srvd::slurm::parseExitCode(scontrol.toStdString()))),
                 errorStatus);
}

void TstSrvdCore::slurmAnswers()
{
    QCOMPARE(srvd::slurm::parseSubmittedId("123\n"), std::string("123"));
    // In its parsable form sbatch may add the cluster after a semicolon. The id ends there, which
    // gives "45".
    QCOMPARE(srvd::slurm::parseSubmittedId("45;cluster2\n"), std::string("45"));
    // Anything but digits before the end or the semicolon gives an empty text, the sign of an
    // unusable answer. The sentence is not searched for a number, and "12abc" below is not cut
    // down to 12.
    QCOMPARE(srvd::slurm::parseSubmittedId("Submitted batch job 9\n"), std::string());
    QCOMPARE(srvd::slurm::parseSubmittedId("12abc\n"), std::string());
    QCOMPARE(srvd::slurm::parseSubmittedId(""), std::string());
    // Each line gives an id and its state; the blank line in the middle is skipped and does not
    // end the list.
    const auto queue = srvd::slurm::parseQueue("11 RUNNING\n12 PENDING\n\n13 COMPLETED\n");
    QCOMPARE(queue, (std::map<std::string, std::string>{{"11", "RUNNING"}, {"12", "PENDING"}, {"13", "COMPLETED"}}));
}

void TstSrvdCore::argumentFileGivesBackEachArgument_data()
{
    QTest::addColumn<QByteArrayList>("arguments");
    for (const auto& [name, arguments] : SrvTest::hardArguments())
        QTest::newRow(name) << arguments;
}

// The command file, read by the same shell that runs the batch script, gives back each
// argument unchanged.
void TstSrvdCore::argumentFileGivesBackEachArgument()
{
    QFETCH(QByteArrayList, arguments);
    // The first word is the program itself, so the file has to carry the whole command line and
    // not just what follows the program.
    std::vector<std::string> argv{"solver"};
    for (const QByteArray& argument : arguments)
        argv.push_back(argument.toStdString());
    QTemporaryDir dir;
    const QString file = dir.filePath("command");
    SrvTest::writeFile(file, QByteArray::fromStdString(srvd::slurm::argumentFile(argv)));
    // The word "sh" after the script fills $0 and the file becomes $1. Reading the file with "."
    // must replace the positional parameters, as "$@" is expected to hold the solver's words
    // afterwards. Each is printed with a NUL behind it, so spaces and line breaks inside an
    // argument stay distinguishable.
    const srvd::CommandResult shown = srvd::runCommand(
        {"/bin/sh", "-c", ". \"$1\" && printf '%s\\0' \"$@\"", "sh", file.toStdString()}, std::chrono::seconds(10));
    QVERIFY2(shown.succeeded(), shown.err.c_str());
    std::string expected;
    for (const std::string& arg : argv)
        expected += arg + '\0';
    QCOMPARE(QByteArray::fromStdString(shown.out), QByteArray::fromStdString(expected));
    // Slurm treats "%" in an output file name as the start of a pattern such as %j, so a literal
    // one has to be doubled: "100%" becomes "100%%".
    QCOMPARE(srvd::slurm::outputPath("/data/100%/x"), std::string("/data/100%%/x"));
}

void TstSrvdCore::jobOutputIsNeverFollowedElsewhere_data()
{
    QTest::addColumn<QString>("left");  ///< what a solver left as stdout.txt
    QTest::addColumn<QString>("error"); ///< empty: opened
    QTest::newRow("nothing") << "nothing" << "";
    QTest::newRow("the last run's output") << "output" << "";
    // This row and the two after it expect success: what lies in the way is replaced by a fresh
    // file, not reported as an error.
    QTest::newRow("a symbolic link to a file outside") << "symlink" << "";
    QTest::newRow("a dangling symbolic link") << "dangling" << "";
    QTest::newRow("a hard link to a file outside") << "hardlink" << "";
    QTest::newRow("a directory") << "directory"
                                 << "cannot open stdout.txt in the file area for the job's output: Is a directory";
    // The message is given up to the colon, since the reason behind it is left open. The
    // comparison below therefore asks for the beginning and not for the whole text.
    QTest::newRow("a named pipe") << "fifo" << "cannot open stdout.txt in the file area for the job's output: ";
}

void TstSrvdCore::jobOutputIsNeverFollowedElsewhere()
{
    QFETCH(QString, left);
    QFETCH(QString, error);
    QTemporaryDir dir;
    const QString area = dir.filePath("area");
    const QString outside = dir.filePath("outside.txt");
    SrvTest::writeFile(outside, "keep me");
    QVERIFY(QDir().mkpath(area));
    // The path as bytes in the file system's encoding, for the plain POSIX calls below that know
    // nothing of QString.
    const QByteArray output = QFile::encodeName(area + "/stdout.txt");
    if (left == "output")
        SrvTest::writeFile(area + "/stdout.txt", "old output");
    else if (left == "symlink")
        QVERIFY(QFile::link(outside, area + "/stdout.txt"));
    else if (left == "dangling")
        QVERIFY(QFile::link(dir.filePath("missing.txt"), area + "/stdout.txt"));
    else if (left == "hardlink")
        QCOMPARE(::link(QFile::encodeName(outside).constData(), output.constData()), 0);
    else if (left == "directory")
        QVERIFY(QDir().mkpath(area + "/stdout.txt"));
    else if (left == "fifo")
        QCOMPARE(::mkfifo(output.constData(), 0644), 0);

    try {
        // Opening a named pipe for writing waits for a reader unless told not to. No reader exists
        // here, so an ordinary open would hang the test on that row and never reach the catch.
        const srvd::JobOutput opened = srvd::openJobOutput(area.toStdString());
        QVERIFY2(error.isEmpty(), "opened");
        QCOMPARE(::write(opened.out, "new", 3), ssize_t(3));
        QCOMPARE(::write(opened.err, "err", 3), ssize_t(3));
        struct stat info{};
        // lstat looks at the entry itself. With stat, a link left in place would be followed and
        // its target taken for the regular file.
        QCOMPARE(::lstat(output.constData(), &info), 0);
        QVERIFY(S_ISREG(info.st_mode));
        // A count of 1 shows that the hard link was given up for a new file. If the old file had
        // merely been emptied, it would still have two names, and the outside file would have lost
        // its content.
        QCOMPARE(info.st_nlink, nlink_t(1));
        // Exactly "new": nothing of "old output" may be left behind the three bytes just written.
        QCOMPARE(SrvTest::readFile(area + "/stdout.txt"), QByteArray("new"));
        QCOMPARE(SrvTest::readFile(area + "/stderr.txt"), QByteArray("err"));
    } catch (const std::runtime_error& e) {
        QVERIFY2(!error.isEmpty() && QString::fromStdString(e.what()).startsWith(error), e.what());
    }
    // Checked on both ways out of the try block, so a refused opening must leave the outside file
    // alone just as a successful one must.
    QCOMPARE(SrvTest::readFile(outside), QByteArray("keep me"));
    QVERIFY(!QFileInfo::exists(dir.filePath("missing.txt")));
}

// A helper program that does not end in time is killed; one that cannot run says why.
void TstSrvdCore::commandTimeout()
{
    QElapsedTimer elapsed;
    elapsed.start();
    const srvd::CommandResult slow = srvd::runCommand({"sleep", "30"}, std::chrono::milliseconds(200));
    QVERIFY(slow.started);
    QVERIFY(slow.timedOut);
    QVERIFY(!slow.succeeded());
    // The bound is generous for a slow machine, yet far below the 30 seconds of the sleep, so it
    // shows that the call did not wait for the program to end.
    QVERIFY(elapsed.elapsed() < 10000);
    QCOMPARE(QString::fromStdString(slow.describe("sleep")), QStringLiteral("sleep: no answer in time (killed)"));

    const srvd::CommandResult failing =
        srvd::runCommand({"sh", "-c", "echo partial; echo first >&2; echo 'sh: the reason' >&2; exit 4"},
                         std::chrono::milliseconds(10000));
    QCOMPARE(failing.exitCode, 4);
    QCOMPARE(failing.out, std::string("partial\n"));
    // With several lines on the error output, describe() picks the last, "sh: the reason", and
    // leaves out "first". Standard output is collected separately and has no part in it.
    QCOMPARE(QString::fromStdString(failing.describe("sh")), QStringLiteral("sh: the reason"));

    const srvd::CommandResult missing = srvd::runCommand({"no-such-program-here"}, std::chrono::milliseconds(1000));
    // A program that cannot be executed is told apart from one that ran and failed: started is
    // false, and the description carries the system's reason.
    QVERIFY(!missing.started);
    QVERIFY(QString::fromStdString(missing.describe("no-such-program-here")).contains("No such file"));
}

void TstSrvdCore::tlsSettings_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("certificate"); ///< relative to the configuration's directory
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("error");       ///< a part of the message; empty: accepted

    QTest::newRow("plain HTTP by default") << QByteArray("{}") << "" << "" << "";
    QTest::newRow("relative files") << QByteArray(R"({"tlsCert": "tls/server.pem", "tlsKey": "tls/server.key"})")
                                    << "tls/server.pem" << "tls/server.key" << "";
    // Neither these files nor the relative ones exist during the test, so loading the
    // configuration has to settle the paths without opening what they name.
    QTest::newRow("absolute files") << QByteArray(R"({"tlsCert": "/etc/srvd/a.pem", "tlsKey": "/etc/srvd/a.key"})")
                                    << "/etc/srvd/a.pem" << "/etc/srvd/a.key" << "";
    QTest::newRow("certificate without key") << QByteArray(R"({"tlsCert": "server.pem"})") << "" << ""
                                             << "\"tlsCert\" and \"tlsKey\" go together";
    QTest::newRow("key without certificate") << QByteArray(R"({"tlsKey": "server.key"})") << "" << ""
                                             << "\"tlsCert\" and \"tlsKey\" go together";
    QTest::newRow("not a text") << QByteArray(R"({"tlsCert": 1, "tlsKey": "server.key"})") << "" << ""
                                << "\"tlsCert\" must be a string";
}

void TstSrvdCore::tlsSettings()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, certificate);
    QFETCH(QString, key);
    QFETCH(QString, error);
    QTemporaryDir dir;
    const QString configFile = dir.filePath("srvd.json");
    SrvTest::writeFile(configFile, json);
    // Gives the path the configuration should hold: a relative name is placed in the
    // configuration's directory, an absolute one stays as it is. The empty name needs its own
    // case, because absoluteFilePath("") would give the directory and not an empty text.
    auto expected = [&dir](const QString& name) {
        return name.isEmpty() ? std::string() : QDir(dir.path()).absoluteFilePath(name).toStdString();
    };
    try {
        const srvd::Config config = srvd::loadConfig(configFile.toStdString());
        QVERIFY2(error.isEmpty(), "accepted");
        QCOMPARE(config.tlsCertFile, expected(certificate));
        QCOMPARE(config.tlsKeyFile, expected(key));
    } catch (const std::runtime_error& e) {
        QVERIFY2(!error.isEmpty() && QString::fromStdString(e.what()).contains(error), e.what());
    }
}

// What a caller was told is there when the file is opened again, in creation order; a
// replaced single process gets a key never used before, so that a late write for the old
// one cannot reach the new one.
void TstSrvdCore::storeKeepsItsRowsAcrossReopening()
{
    QTemporaryDir dir;
    const std::string file = dir.filePath("registry.sqlite").toStdString();
    // The keys are kept outside the block because they are compared with the rows after the first
    // Store has been closed.
    std::int64_t first = 0;
    std::int64_t oldSingle = 0;
    std::int64_t newSingle = 0;
    {
        srvd::Store store(file);
        first = store.add("00000000000000aa", {{"name", "a"}, {"type", "Vorn"}});
        const std::int64_t second = store.add("00000000000000bb", {{"name", "b"}, {"type", "Quilex"}});
        oldSingle = store.replaceSingle({{"name", "s1"}, {"type", "Vorn"}});
        store.setJob(first, {{"runner", "local"}, {"status", {{"runningStatus", "NotRunning"}}}});
        // The old single row has the highest key at this moment. That is the case in which a plain
        // SQLite rowid would be handed out again: after keys 1, 2 and 3, deleting 3 makes 3 the
        // next one.
        newSingle = store.replaceSingle({{"name", "s2"}, {"type", "Vorn"}});
        // The late write, under a key that no longer exists. It must neither throw nor create a
        // row, and the new single process must still have no job at the end.
        store.setJob(oldSingle, {{"runner", "local"}});
        store.remove(second);
        // Removing the same key twice is intended: the second call finds no row and has to pass
        // quietly.
        store.remove(second);
    }
    QVERIFY(newSingle > oldSingle);
    srvd::Store store(file);
    const std::vector<srvd::Store::Row> rows = store.load();
    // Of the four rows written two remain: "b" was removed and "s1" was replaced.
    QCOMPARE(rows.size(), size_t(2));
    QCOMPARE(rows[0].key, first);
    QCOMPARE(rows[0].id, std::string("00000000000000aa"));
    QVERIFY(!rows[0].single);
    QCOMPARE(rows[0].body, (nlohmann::json{{"name", "a"}, {"type", "Vorn"}}));
    QCOMPARE(rows[0].job, (nlohmann::json{{"runner", "local"}, {"status", {{"runningStatus", "NotRunning"}}}}));
    QCOMPARE(rows[1].key, newSingle);
    QCOMPARE(rows[1].id, std::string("single"));
    QVERIFY(rows[1].single);
    QCOMPARE(rows[1].body.value("name", ""), std::string("s2"));
    // A row for which no job was stored is loaded with a JSON null, not with an empty object.
    QVERIFY(rows[1].job.is_null());
}

void TstSrvdCore::storeRefusesAnotherFormat()
{
    QTemporaryDir dir;
    const std::string file = dir.filePath("registry.sqlite").toStdString();
    sqlite3* db = nullptr;
    QCOMPARE(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    // user_version is a number in the SQLite file's header that is free for the application to
    // use. Setting it on an otherwise empty database is enough to make the file look like a
    // registry of another format.
    QCOMPARE(sqlite3_exec(db, "PRAGMA user_version=2", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    try {
        srvd::Store store(file);
        QFAIL("a registry of format 2 was opened");
    } catch (const std::runtime_error& e) {
        // The message must name both the format found and the one that can be read, so that
        // whoever starts the service sees what does not fit.
        QVERIFY2(std::string(e.what()).find("has format 2, this srvd reads format 1") != std::string::npos, e.what());
    }
}

// The guiless main runs the tests under a QCoreApplication, so no display is needed. As the test
// class is declared in a source file and not in a header, its moc output has to be included after
// it.
QTEST_GUILESS_MAIN(TstSrvdCore)
#include "tst_srvdcore.moc"

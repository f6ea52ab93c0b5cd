#pragma once

// Internal: the rules that turn a remote file name into a URL path text, a local path
// and a form-data part name, and the reader of the file-list reply. Pure functions over
// strings: they never fail and accept any input. Shared by every client with a file
// area. Never installed; the tests and fuzzers reach them through srvclient_internal.

#include <common/FileInfo.h>

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QUrl>

#include <functional>

namespace Srv {
namespace Cli {
namespace Detail {

/// The directory part of \a fileName: up to and including its last "/", or empty.
QString fileBasePath(const QString& fileName);

/// True when \a fileName has no place under a local directory: it begins with "/" or a
/// backslash, with a drive letter and ":", or holds a ".." segment (between "/" or
/// backslashes).
bool leavesLocalDir(const QString& fileName);

/// True when \a fileName holds a ".." segment between "/": Qt resolves such segments
/// before sending, so the request would address something outside the file area.
bool leavesFileArea(const QString& fileName);
/// True when \a fileName holds a "." segment between "/". Qt drops such segments before
/// sending: "." alone would address the whole file area, "sub/." the directory sub.
bool hasDotSegment(const QString& fileName);

/// True when \a fileName holds a NUL character: a local path ends there, so two names
/// would share one local file.
bool holdsNul(const QString& fileName);

/// The text that stands for \a fileName in a URL path. Names for which
/// ClientBase::needsBase64Encoding() holds become the standard base64 text of their local
/// 8-bit bytes and \a base64 is set; other names stay as they are, except that "?" is
/// percent-encoded so that it cannot start a query ("/" stays the directory separator).
QString filePathText(const QString& fileName, bool* base64);

/// The URL of \a fileName: \a compose applied to filePathText(), followed by the query
/// item base64=true when the name was encoded. \a compose adds the layout's prefix.
QUrl composeFileUrl(const QString& fileName, const std::function<QUrl(const QString& pathText)>& compose);

/// The Content-Disposition value of an upload part named \a baseName:
/// form-data; name="..." in UTF-8, with '"', CR and LF encoded as %22, %0D and %0A.
QByteArray formDataDisposition(const QString& baseName);

/// The entries of a file-list reply body, read leniently: an empty body, or a JSON object
/// that lacks keys or holds values of other types, yields fewer entries, empty names or
/// zeros. A non-empty body that is no JSON object yields no entries and sets \a readable
/// (when given) to false; otherwise it is set to true.
QList<Srv::Cmn::FileInfo> readFileList(const QByteArray& body, bool* readable = nullptr);

/// "cannot <verb> <path>: <reason>", the description of a local failure.
QString localFailureText(const QString& verb, const QString& path, const QString& reason);

} // namespace Detail
} // namespace Cli
} // namespace Srv

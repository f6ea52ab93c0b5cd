// The rules for remote file names: directory part, local confinement, URL path text and
// query, and the form-data part name.

#include <client/BaseAddress.h>
#include <client/ClientBase.h>

#include "frame/UrlQuery_p.h"
#include "operations/FileNames_p.h"

#include <QtCore/QDir>
#include <QtCore/QString>
#include <QtCore/QUrl>

#include <cstddef>
#include <cstdint>

namespace {

[[noreturn]] void violated()
{
    __builtin_trap();
}

// \a path, cleaned, is \a dir or lies under it.
bool staysUnder(const QString& dir, const QString& path)
{
    const QString cleaned = QDir::cleanPath(path);
    return cleaned == QDir::cleanPath(dir) || cleaned.startsWith(dir);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace Srv::Cli::Detail;
    const QString name = QString::fromUtf8(reinterpret_cast<const char*>(data), int(size));

    // The directory part is a prefix that ends at the last "/".
    const QString base = fileBasePath(name);
    if (!name.startsWith(base) || (!base.isEmpty() && !base.endsWith(QLatin1Char('/')))
        || name.mid(base.size()).contains(QLatin1Char('/')))
        violated();

    // A name accepted under a local directory stays under it, with "/" and with
    // backslashes read as separators.
    if (!leavesLocalDir(name)) {
        const QString localDir = QStringLiteral("/data/run1/");
        if (!staysUnder(localDir, localDir + name))
            violated();
        QString slashed = name;
        slashed.replace(QLatin1Char('\\'), QLatin1Char('/'));
        if (!staysUnder(localDir, localDir + slashed))
            violated();
    }

    // The path text: base64 of the name's bytes exactly when the name needs it; otherwise
    // the name with "?" as %3F.
    bool base64 = false;
    const QString text = filePathText(name, &base64);
    if (base64 != needsBase64Encoding(name))
        violated();
    if (base64) {
        if (QByteArray::fromBase64(text.toLatin1()) != name.toLocal8Bit())
            violated();
    } else if (text.contains(QLatin1Char('?')) || QString(text).replace(QStringLiteral("%3F"), QStringLiteral("?")) != name) {
        violated();
    }

    // No name adds query items or a fragment to its URL.
    const Srv::Cli::BaseAddress address(QStringLiteral("127.0.0.1"), 8080, QString(), false);
    const QUrl url = composeFileUrl(name, [&](const QString& pathText) {
        return address.createUrl(QStringLiteral("processes/p-n/files/") + pathText);
    });
    if (url.hasFragment())
        violated();
    if (url.hasQuery() != base64 || (base64 && url.query() != QLatin1String("base64=true")))
        violated();

    // The part name cannot end the quoted text or the header line.
    const QByteArray disposition = formDataDisposition(name);
    if (!disposition.startsWith("form-data; name=\"") || !disposition.endsWith('"') || disposition.count('"') != 2
        || disposition.contains('\r') || disposition.contains('\n'))
        violated();
    return 0;
}

/*
 * Checks remote file names, turns them into URL, header and message text, and parses file-list
 * replies. The checks compare whole path segments and only report; refusing a name is left to the
 * caller. composeFileUrl() builds on filePathText(), whose flag decides whether the URL gets a
 * query item. No state is kept between calls.
 */
#include "operations/FileNames_p.h"

#include "frame/UrlQuery_p.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QJsonValue>
#include <QtCore/QVariant>

#include <cmath>

namespace Srv {
namespace Cli {
namespace Detail {

namespace {

bool isSeparator(QChar c)
{
    return c == QLatin1Char('/') || c == QLatin1Char('\\');
}

// A JSON number or numeric text as a whole number: fractions round to the nearest,
// true is 1, anything else 0. Doubles beyond the 64-bit range read as 0 rather than
// overflowing the conversion.
qint64 wholeNumber(const QJsonValue& value)
{
    if (value.isDouble()) {
        const double d = value.toDouble();
        // 9.2e18 lies just under 2^63, about 9.223e18, so a double that passes always fits into a
        // qint64; values between the two also read as 0.
        if (!std::isfinite(d) || std::fabs(d) >= 9.2e18)
            return 0;
    }
    return value.toVariant().toLongLong();
}

} // namespace

QString fileBasePath(const QString& fileName)
{
    // "a/b.txt" gives "a/", and "b.txt" gives an empty string.
    const int slash = fileName.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : fileName.left(slash + 1);
}

bool leavesFileArea(const QString& fileName)
{
    const QStringList segments = fileName.split(QLatin1Char('/'));
    // Whole segments are compared, so "a/../b" matches and "a..b" does not. A backslash is no
    // separator here, unlike in leavesLocalDir().
    return segments.contains(QStringLiteral(".."));
}

bool hasDotSegment(const QString& fileName)
{
    return fileName.split(QLatin1Char('/')).contains(QStringLiteral("."));
}

bool holdsNul(const QString& fileName)
{
    return fileName.contains(QChar(0));
}

bool leavesLocalDir(const QString& fileName)
{
    if (fileName.isEmpty())
        return false;
    if (isSeparator(fileName.at(0)))
        return true;
    // Holds on any platform, and without a separator after the colon: "C:x" is caught too.
    if (fileName.size() >= 2 && fileName.at(1) == QLatin1Char(':') && fileName.at(0).isLetter())
        return true;
    // Walks the segments without splitting the string. For "a\.." the first segment spans 0 to 1;
    // the next starts at 2, ends at 4 and matches.
    int start = 0;
    while (start <= fileName.size()) {
        int end = start;
        while (end < fileName.size() && !isSeparator(fileName.at(end)))
            ++end;
        if (end - start == 2 && fileName.at(start) == QLatin1Char('.') && fileName.at(start + 1) == QLatin1Char('.'))
            return true;
        start = end + 1;
    }
    return false;
}

QString filePathText(const QString& fileName, bool* base64)
{
    const bool encode = needsBase64Encoding(fileName);
    if (base64)
        *base64 = encode;
    if (encode)
        return QString::fromLatin1(fileName.toLocal8Bit().toBase64());
    QString text = fileName;
    text.replace(QLatin1Char('?'), QLatin1String("%3F"));
    return text;
}

QUrl composeFileUrl(const QString& fileName, const std::function<QUrl(const QString& pathText)>& compose)
{
    bool base64 = false;
    const QString pathText = filePathText(fileName, &base64);
    QUrl url = compose(pathText);
    // Added after compose has built the URL, since the path text alone does not tell an encoded
    // name from a plain one.
    if (base64)
        addQueryParam(url, QStringLiteral("base64"), QStringLiteral("true"));
    return url;
}

QByteArray formDataDisposition(const QString& baseName)
{
    QByteArray name = baseName.toUtf8();
    // A raw quote would end the name early, and a line break would end the header line.
    name.replace('"', "%22");
    name.replace('\r', "%0D");
    name.replace('\n', "%0A");
    return "form-data; name=\"" + name + '"';
}

QList<Srv::Cmn::FileInfo> readFileList(const QByteArray& body, bool* readable)
{
    const QJsonDocument document = QJsonDocument::fromJson(body);
    // An empty body is an empty area; any other body that is no JSON object is no list.
    const bool isList = document.isObject() || body.trimmed().isEmpty();
    if (readable)
        *readable = isList;
    // A body that is no object yields an empty array here, so only the readable flag tells it from
    // an empty area. An array entry that is no object still adds an item, with an empty name and
    // zeros.
    const QJsonArray files = document.object().value(QLatin1String("files")).toArray();
    QList<Srv::Cmn::FileInfo> result;
    result.reserve(files.size());
    for (const QJsonValue& entry : files) {
        const QJsonObject file = entry.toObject();
        result.append(Srv::Cmn::FileInfo(file.value(QLatin1String("fileName")).toString(),
                                         wholeNumber(file.value(QLatin1String("cTime"))),
                                         wholeNumber(file.value(QLatin1String("mTime"))),
                                         wholeNumber(file.value(QLatin1String("size")))));
    }
    return result;
}

QString localFailureText(const QString& verb, const QString& path, const QString& reason)
{
    // One arg() call fills all three places in a single pass, so a "%3" within the path is not
    // mistaken for a placeholder.
    return QStringLiteral("cannot %1 %2: %3").arg(verb, path, reason);
}

} // namespace Detail
} // namespace Cli
} // namespace Srv

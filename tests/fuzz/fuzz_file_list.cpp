// The file-list reply: one entry per element of "files", numbers and numeric texts read;
// a body that is no JSON object is no list.

#include "operations/FileNames_p.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using Srv::Cli::Detail::readFileList;
    const QByteArray body(reinterpret_cast<const char*>(data), int(size));
    bool readable = false;
    const QList<Srv::Cmn::FileInfo> files = readFileList(body, &readable);

    // Only an empty body or a JSON object is a list; anything else has no entries.
    const QJsonDocument document = QJsonDocument::fromJson(body);
    if (readable != (document.isObject() || body.trimmed().isEmpty()) || (!readable && !files.isEmpty()))
        __builtin_trap();

    // One entry per element, whatever the elements are.
    const QJsonArray array = document.object().value(QLatin1String("files")).toArray();
    if (files.size() != array.size())
        __builtin_trap();

    // What was read, written back with the numbers as texts (exact over the whole 64-bit
    // range), reads back the same.
    QJsonArray written;
    for (const Srv::Cmn::FileInfo& file : files) {
        written.append(QJsonObject{{QStringLiteral("fileName"), file.fileName},
                                   {QStringLiteral("cTime"), QString::number(file.cTime)},
                                   {QStringLiteral("mTime"), QString::number(file.mTime)},
                                   {QStringLiteral("size"), QString::number(file.size)}});
    }
    const QByteArray again = QJsonDocument(QJsonObject{{QStringLiteral("files"), written}}).toJson();
    if (readFileList(again) != files)
        __builtin_trap();
    return 0;
}

// URL composition, the base64 decision and query items on arbitrary text.

#include <client/BaseAddress.h>
#include <client/ClientBase.h>

#include "frame/UrlQuery_p.h"

#include <QtCore/QString>
#include <QtCore/QUrl>

#include <cstddef>
#include <cstdint>

// Splits the input at its first newline into host and path; without a newline all of it is the
// host. No result is compared, so a run fails by crashing or by a sanitizer's report.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), int(size));
    const int split = bytes.indexOf('\n');
    const QString host = QString::fromUtf8(split < 0 ? bytes : bytes.left(split));
    const QString path = QString::fromUtf8(split < 0 ? QByteArray() : bytes.mid(split + 1));
    // Port and flag follow from the input's length: 65537 bytes give port 1 and false.
    const Srv::Cli::BaseAddress address(host, quint16(size), path, size % 2 == 0);
    QUrl url = address.createUrl(path);
    Srv::Cli::Detail::addQueryParam(url, path, host);
    (void)url.toString(QUrl::FullyEncoded);
    (void)Srv::Cli::Detail::needsBase64Encoding(path);
    return 0;
}

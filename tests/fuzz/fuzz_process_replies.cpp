// The process list, process creation and process info replies.

#include "operations/ProcessRequests_p.h"

#include <QtCore/QJsonDocument>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace Srv::Cli::Detail;
    const QByteArray body(reinterpret_cast<const char*>(data), int(size));
    (void)readProcessIdList(body);
    (void)readCreatedProcessId(body);
    const Srv::Cli::RemoteProcessConfiguration config = readProcessConfiguration(body);
    // What was read goes back out as a creation body and reads back the same.
    const QByteArray again = QJsonDocument(createProcessCreationJson(QString::fromUtf8(body), config)).toJson();
    if (!(readProcessConfiguration(again) == config))
        __builtin_trap();
    return 0;
}

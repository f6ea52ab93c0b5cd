// The job-status reply: running and error texts with their enumerations, and "ProcState";
// a body that is no JSON object reads as a failed request.

#include "operations/JobControl_p.h"

#include <common/RemoteJobStatus.h>

#include <QtCore/QJsonDocument>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using Srv::Cmn::RemoteJobStatus;
    const QByteArray body(reinterpret_cast<const char*>(data), int(size));
    const RemoteJobStatus status = Srv::Cli::Detail::readJobStatus(body);
    // A body that is no JSON object reads as a failed request, with no texts; only such a
    // body does.
    const bool object = QJsonDocument::fromJson(body).isObject() || body.trimmed().isEmpty();
    if (!object) {
        if (!(status == RemoteJobStatus(RemoteJobStatus::NotRunning, RemoteJobStatus::RequestFailed)))
            __builtin_trap();
        return 0;
    }
    // The enumerations always agree with the texts they were read from.
    if (status.runningStatus != RemoteJobStatus::runningStatusFromText(status.runningStatusText))
        __builtin_trap();
    if (status.errorStatus != RemoteJobStatus::errorStatusFromText(status.errorStatusText))
        __builtin_trap();
    return 0;
}

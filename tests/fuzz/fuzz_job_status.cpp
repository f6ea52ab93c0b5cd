// The job-status reply: running and error texts with their enumerations, and "ProcState".

#include "process/JobControl_p.h"

#include <common/RemoteJobStatus.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using Srv::Cmn::RemoteJobStatus;
    const QByteArray body(reinterpret_cast<const char*>(data), int(size));
    const RemoteJobStatus status = Srv::Cli::Detail::readJobStatus(body);
    // The enumerations always agree with the texts they were read from.
    if (status.runningStatus != RemoteJobStatus::runningStatusFromText(status.runningStatusText))
        __builtin_trap();
    if (status.errorStatus != RemoteJobStatus::errorStatusFromText(status.errorStatusText))
        __builtin_trap();
    return 0;
}

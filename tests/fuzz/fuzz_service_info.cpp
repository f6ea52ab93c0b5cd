// The service information reply: version, operating system and the programs-status map.

#include "operations/ServiceInfo_p.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray body(reinterpret_cast<const char*>(data), int(size));
    (void)Srv::Cli::Detail::readServiceVersion(body);
    (void)Srv::Cli::Detail::readOperatingSystem(body);
    (void)Srv::Cli::Detail::readProgramsStatus(body);
    return 0;
}

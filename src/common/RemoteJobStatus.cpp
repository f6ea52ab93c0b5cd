/*
 * Turns the running and error words of a job into enumerators and keeps the words themselves
 * beside them. Unknown words are mapped, never rejected, so the kept text is what tells them apart
 * afterwards.
 */
#include <common/RemoteJobStatus.h>

#include <QtCore/QDebug>

namespace Srv {
namespace Cmn {

RemoteJobStatus::RemoteJobStatus(e_RunningStatus running, e_ErrorStatus error)
    : runningStatus(running), errorStatus(error)
{
}

// Inside the initialisers runningStatus and errorStatus mean the parameters, which hide the
// members of the same name.
RemoteJobStatus::RemoteJobStatus(const QString& runningStatus, const QString& errorStatus)
    : runningStatus(runningStatusFromText(runningStatus)),
      errorStatus(errorStatusFromText(errorStatus)),
      runningStatusText(runningStatus),
      errorStatusText(errorStatus)
{
}

// Exact, case-sensitive match: "running" and an empty text both give NotRunning.
RemoteJobStatus::e_RunningStatus RemoteJobStatus::runningStatusFromText(const QString& text)
{
    return text == QLatin1String("Running") ? Running : NotRunning;
}

RemoteJobStatus::e_ErrorStatus RemoteJobStatus::errorStatusFromText(const QString& text)
{
    if (text == QLatin1String("NoError"))
        return NoError;
    if (text == QLatin1String("RequestFailed"))
        return RequestFailed;
    // An error the library does not know must never read as "no error".
    return JobError;
}

// The texts count too: a status built from the enumerator NoError has an empty error text and
// differs from one built from "NoError".
bool RemoteJobStatus::operator==(const RemoteJobStatus& other) const
{
    return runningStatus == other.runningStatus && errorStatus == other.errorStatus
        && procState == other.procState && runningStatusText == other.runningStatusText
        && errorStatusText == other.errorStatusText;
}

QDebug operator<<(QDebug debug, const RemoteJobStatus& status)
{
    QDebugStateSaver saver(debug);
    debug.nospace() << "RemoteJobStatus(" << int(status.runningStatus) << ", " << int(status.errorStatus)
                    << ", " << status.runningStatusText << ", " << status.errorStatusText << ", "
                    << status.procState << ')';
    return debug;
}

} // namespace Cmn
} // namespace Srv

#pragma once

#include <common/SrvCommonExport.h>

#include <QtCore/QJsonObject>
#include <QtCore/QString>

class QDebug;

namespace Srv {
namespace Cmn {

/// The state of a remote job as a job-status query reports it.
///
/// The service's texts are kept beside the enumerations, so a caller can show an
/// error text the enumeration does not know.
struct SRV_COMMON_EXPORT RemoteJobStatus
{
    enum e_RunningStatus : qint32 {
        NotRunning = 0,
        Running = 1,
    };

    enum e_ErrorStatus : qint32 {
        NoError = 0,
        RequestFailed = 1, ///< the status request itself failed
        JobError = 2,      ///< the service reported an error text other than "NoError"
    };

    e_RunningStatus runningStatus = NotRunning;
    e_ErrorStatus errorStatus = NoError;
    QJsonObject procState;            ///< the reply's "ProcState" object, uninterpreted
    QString runningStatusText;        ///< the service's "runningStatus" text; empty for fixed statuses
    QString errorStatusText;          ///< the service's "errorStatus" text; empty for fixed statuses

    RemoteJobStatus() = default;
    /// A status the library makes itself; the texts stay empty.
    RemoteJobStatus(e_RunningStatus running, e_ErrorStatus error);
    /// A status from the service's texts: "Running" is Running, any other text NotRunning;
    /// "NoError" is NoError, "RequestFailed" RequestFailed, any other text JobError.
    RemoteJobStatus(const QString& runningStatus, const QString& errorStatus);

    static e_RunningStatus runningStatusFromText(const QString& text);
    static e_ErrorStatus errorStatusFromText(const QString& text);

    bool operator==(const RemoteJobStatus& other) const;
    bool operator!=(const RemoteJobStatus& other) const { return !(*this == other); }
};

SRV_COMMON_EXPORT QDebug operator<<(QDebug debug, const RemoteJobStatus& status);

} // namespace Cmn
} // namespace Srv

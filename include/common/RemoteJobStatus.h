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
    /// Whether the job runs.
    enum e_RunningStatus : qint32 {
        NotRunning = 0, ///< the job has not started, has ended, or its state is unknown
        Running = 1,    ///< the service reported "Running"
    };

    /// Whether something went wrong, and where.
    enum e_ErrorStatus : qint32 {
        NoError = 0,       ///< the service reported "NoError", or nothing has failed
        RequestFailed = 1, ///< the status request itself failed
        JobError = 2,      ///< the service reported an error text other than "NoError"
    };

    e_RunningStatus runningStatus = NotRunning; ///< whether the job runs
    e_ErrorStatus errorStatus = NoError;        ///< whether and where something failed
    QJsonObject procState;            ///< the reply's "ProcState" object, uninterpreted
    QString runningStatusText;        ///< the service's "runningStatus" text; empty for fixed statuses
    QString errorStatusText;          ///< the service's "errorStatus" text; empty for fixed statuses

    /// NotRunning, NoError, no texts, an empty "ProcState".
    RemoteJobStatus() = default;
    /// A status the library makes itself; the texts stay empty.
    /// \param running whether the job runs
    /// \param error whether and where something failed
    RemoteJobStatus(e_RunningStatus running, e_ErrorStatus error);
    /// A status from the service's texts, which are kept.
    /// \param runningStatus the service's "runningStatus" (see runningStatusFromText())
    /// \param errorStatus the service's "errorStatus" (see errorStatusFromText())
    RemoteJobStatus(const QString& runningStatus, const QString& errorStatus);

    /// \param text a "runningStatus" text of the service
    /// \return Running for "Running", NotRunning for any other text
    static e_RunningStatus runningStatusFromText(const QString& text);
    /// \param text an "errorStatus" text of the service
    /// \return NoError for "NoError", RequestFailed for "RequestFailed", JobError for any
    ///         other text
    static e_ErrorStatus errorStatusFromText(const QString& text);

    /// \param other the status to compare with
    /// \return true when both enumerations, both texts and "ProcState" are equal
    bool operator==(const RemoteJobStatus& other) const;
    /// \param other the status to compare with
    /// \return true when anything differs
    bool operator!=(const RemoteJobStatus& other) const { return !(*this == other); }
};

/// Writes \a status to \a debug: both enumerations as numbers, both texts, "ProcState".
/// \param debug the stream
/// \param status the status to write
/// \return \a debug
SRV_COMMON_EXPORT QDebug operator<<(QDebug debug, const RemoteJobStatus& status);

} // namespace Cmn
} // namespace Srv

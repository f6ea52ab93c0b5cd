#pragma once

#include <client/Callbacks.h>
#include <client/ClientBase.h>
#include <client/JobWatchOptions.h>
#include <client/RemoteProcessConfiguration.h>
#include <client/RequestHandle.h>
#include <common/FileInfo.h>
#include <common/RemoteJobStatus.h>

#include <QtCore/QByteArray>
#include <QtCore/QJsonObject>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>

namespace Srv {
namespace Cli {

class AreaMirror;
class FileFollower;

/// The whole single-process layout of the service in one client: the service hosts one
/// process, set up with "param", its job at the service root and its files under "files".
///
/// Each operation does what its namesake of GeneralClient, ProcessControlClient or
/// FileTransferClient does, with the same replies, failure behaviour and local-path rules;
/// only the URLs differ:
///
/// | resource | URL for the base path "api" |
/// |---|---|
/// | service information | http://host:port/api/info |
/// | the process's configuration | http://host:port/api/param |
/// | the job | http://host:port/api/ |
/// | the file area / a file | http://host:port/api/files, http://host:port/api/files/<name> |
///
/// The process, service and job operations come in pairs: a synchronous one and its
/// asynchronous twin (suffix "Async"), which sends the same request and later runs
/// exactly one of its two callables, as GeneralClient's twins do.
///
/// \code
/// Srv::Cli::ClientV2 client(address, "/data/run1/");
/// client.setAuth("alice", "secret");
/// client.initProcess("run1", config);
/// client.uploadFile("input.txt", onUploaded, onError);
/// client.startJob();
/// \endcode
class SRV_CLIENT_EXPORT ClientV2 : public ClientBase
{
    Q_OBJECT

public:
    /// Default address, no credentials, no transfer timeout, empty local directory.
    ClientV2();
    /// \a address, no credentials until setAuth(), transfer timeout 30000 ms, files under
    /// \a localDir (stored as given; it should end with "/").
    ClientV2(const BaseAddress& address, const QString& localDir);
    /// Aborts every request in flight: their error callables run, and unfinished downloads
    /// leave nothing behind.
    ~ClientV2() override;
    /// Copies address and credentials; keeps this client's own local directory. The
    /// transfer timeout becomes 30000 ms.
    ClientV2& operator=(const ClientV2& other);

    /// Replaces the local directory; downloads still in flight are written under the new one.
    void setLocalDir(const QString& localDir);

    // ---- the process ----------------------------------------------------------------

    /// POST "param" with the process-creation body ("baseProgram", "name", "params",
    /// "type", "version"; indented JSON, Content-Type application/json). The reply body
    /// is not read. Throws ClientError when the request fails (e.g. message() "409").
    void initProcess(const QString& name, const RemoteProcessConfiguration& config);
    /// GET "param"; the configuration of the reply ("type", "baseProgram", "version",
    /// "params"; a body that is not the expected JSON gives Vorn and empty texts).
    /// Throws ClientError.
    RemoteProcessConfiguration getProcessInfo();
    /// DELETE "param". Throws ClientError.
    void eraseProcess();

    /// POST "param", as initProcess(); \a onDone runs on success.
    RequestHandle initProcessAsync(const QString& name, const RemoteProcessConfiguration& config,
                                   const DoneCallback& onDone, const ErrorCallback& onError);
    /// GET "param", as getProcessInfo(); \a onConfig gets the configuration.
    RequestHandle getProcessInfoAsync(const ConfigurationCallback& onConfig, const ErrorCallback& onError);
    /// DELETE "param", as eraseProcess(); \a onDone runs on success.
    RequestHandle eraseProcessAsync(const DoneCallback& onDone, const ErrorCallback& onError);

    // ---- service information (GET "info") -------------------------------------------

    /// True when GET "info" succeeds; false on any failure. Never throws ClientError.
    bool serviceIsUp();
    /// "hostInfo" -> "serviceVersion" of the reply. Throws ClientError.
    QString getServiceVersion();
    /// "hostInfo" -> "operatingSystem" of the reply; an empty text when the request fails.
    QString getOperatingSystem();
    /// software + program name + version -> status, from "hostInfo" -> "softwares"; an
    /// empty map when the request fails.
    QMap<QString, QString> getProgramsStatus();

    /// GET "info", as getServiceVersion(); \a onVersion gets "hostInfo" -> "serviceVersion".
    RequestHandle getServiceVersionAsync(const TextCallback& onVersion, const ErrorCallback& onError);
    /// GET "info", as getOperatingSystem(); \a onError gets a failed request.
    RequestHandle getOperatingSystemAsync(const TextCallback& onSystem, const ErrorCallback& onError);
    /// GET "info", as getProgramsStatus(); \a onError gets a failed request.
    RequestHandle getProgramsStatusAsync(const ProgramsStatusCallback& onStatuses, const ErrorCallback& onError);

    // ---- the job (the service root) -------------------------------------------------

    /// GET on the service root (with useTempAnaState=yes when asked). Never throws
    /// ClientError: a failed request gives (NotRunning, RequestFailed).
    Srv::Cmn::RemoteJobStatus getJobStatus(bool useTempAnaState);
    /// POST on the service root, empty body, Content-Type application/json. Throws
    /// ClientError.
    void startJob();
    /// DELETE on the service root (with force=true when asked). Throws ClientError.
    void stopJob(bool force);
    /// One getJobStatus(): true when the job runs; false also when the request fails.
    bool isRunning(bool useTempAnaState);
    /// Waits until the job has ended, as ProcessControlClient::waitForJobEnd().
    Srv::Cmn::RemoteJobStatus waitForJobEnd(int milliseconds, const JobWatchOptions& options = JobWatchOptions());

    /// GET on the service root, as getJobStatus(); \a onStatus gets the status, \a onError
    /// every failure (where getJobStatus() gives (NotRunning, RequestFailed)).
    RequestHandle getJobStatusAsync(bool useTempAnaState, const JobStatusCallback& onStatus,
                                    const ErrorCallback& onError);
    /// POST on the service root, as startJob(); \a onStarted runs on success.
    RequestHandle startJobAsync(const DoneCallback& onStarted, const ErrorCallback& onError);
    /// DELETE on the service root, as stopJob(); \a onStopped runs on success.
    RequestHandle stopJobAsync(bool force, const DoneCallback& onStopped, const ErrorCallback& onError);

    // ---- files ("files", "files/<name>") --------------------------------------------

    /// GET on the file area ("files", no final "/"); the entries of the reply, in order.
    /// Throws ClientError.
    QList<Srv::Cmn::FileInfo> getRemoteFileList();
    /// The same GET, asynchronously: \a onFiles gets the entries; a failure, or a non-empty
    /// body that is no file list, goes to \a onError. Goes out as a control request, never
    /// behind transfers.
    RequestHandle getRemoteFileListAsync(const FileListCallback& onFiles, const ErrorCallback& onError);
    /// As FileTransferClient::downloadFile(): streamed to a temporary, put in place in one
    /// rename once complete; on any failure the local file stays as it was.
    RequestHandle downloadFile(const QString& fileName, const SuccessCallback& onSuccess, const ErrorCallback& onError);
    /// The same, reporting the body's progress to \a onProgress.
    RequestHandle downloadFile(const QString& fileName, const SuccessCallback& onSuccess, const ErrorCallback& onError,
                      const ProgressCallback& onProgress);
    /// As FileTransferClient::downloadPartialFile(): fromByte=\a fromByte, appended to the
    /// local file once complete.
    RequestHandle downloadPartialFile(const QString& fileName, qint64 fromByte, const SuccessCallback& onSuccess,
                             const ErrorCallback& onError);
    /// The same, reporting the body's progress to \a onProgress.
    RequestHandle downloadPartialFile(const QString& fileName, qint64 fromByte, const SuccessCallback& onSuccess,
                             const ErrorCallback& onError, const ProgressCallback& onProgress);
    /// As FileTransferClient::downloadFileNoWrite(): the reply goes to \a onSuccess unread,
    /// Qt holding the whole body until then; for large bodies prefer
    /// downloadFileNoWriteSync() or downloadFile().
    RequestHandle downloadFileNoWrite(const QString& fileName, const SuccessCallback& onSuccess,
                             const ErrorCallback& onError);
    /// The same, reporting the body's progress to \a onProgress.
    RequestHandle downloadFileNoWrite(const QString& fileName, const SuccessCallback& onSuccess,
                             const ErrorCallback& onError, const ProgressCallback& onProgress);
    /// As FileTransferClient::downloadFileNoWriteSync(): the body streamed into one buffer.
    /// Throws ClientError.
    QByteArray downloadFileNoWriteSync(const QString& fileName);
    /// As FileTransferClient::uploadFile(): PUT of localDir + \a fileName as one multipart
    /// part named after its base name, to "files/<directory part>" or "files/<name>".
    RequestHandle uploadFile(const QString& fileName, const SuccessCallback& onSuccess, const ErrorCallback& onError);
    /// The same, reporting the request body's progress to \a onProgress.
    RequestHandle uploadFile(const QString& fileName, const SuccessCallback& onSuccess, const ErrorCallback& onError,
                    const ProgressCallback& onProgress);
    /// DELETE of "files/<name>".
    RequestHandle deleteFile(const QString& fileName, const SuccessCallback& onSuccess, const ErrorCallback& onError);
    /// DELETE on the file area ("files", no final "/"), clearing it.
    RequestHandle clearDir(const SuccessCallback& onSuccess, const ErrorCallback& onError);

protected:
    /// "info".
    static QString getGeneralInfoPart();
    /// "param".
    static QString getParamPart();
    /// "files" for the empty name, else "files/" + \a fileName.
    static QString getFilesPart(const QString& fileName);
    /// The directory part of \a fileName: up to and including its last "/", or empty.
    static QString getFileBasePath(const QString& fileName);
    /// "job" (used by no request).
    static QString getJobPart();
    /// "messages" (used by no request).
    static QString getMessagesPart();
    /// The process-creation body for \a name and \a config (as GeneralClient's).
    static QJsonObject createProcessCreationJson(const QString& name, const RemoteProcessConfiguration& config);
    /// The URL of \a fileName under "files": base64-encoded with base64=true when it holds
    /// one of % & # = +, otherwise verbatim with "?" percent-encoded.
    QUrl createFileUrl(const QString& fileName) const;

private:
    friend class FileFollower; // reaches the URLs of the file area
    friend class AreaMirror;   // and the local directory
    QString localDir;
};

} // namespace Cli
} // namespace Srv

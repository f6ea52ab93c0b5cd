#pragma once

#include <client/Callbacks.h>
#include <client/FileArea.h>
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


/// The whole single-process layout of the service in one client: the service hosts one
/// process, set up with "param", its job at the service root and its files under "files".
///
/// Each operation does what its namesake of GeneralClient, ProcessControlClient or
/// FileTransferClient does, with the same replies, failure behaviour and local-path rules;
/// only the URLs differ:
///
/// | resource | URL for the base path "api" |
/// |---|---|
/// | service information | `http://host:port/api/info` |
/// | the process's configuration | `http://host:port/api/param` |
/// | the job | `http://host:port/api/` |
/// | the file area / a file | `http://host:port/api/files`, `http://host:port/api/files/<name>` |
///
/// The process, service and job operations come in pairs: a synchronous one and its
/// asynchronous twin (suffix "Async"), which sends the same request and later runs
/// exactly one of its two callables, as GeneralClient's twins do. Threads, ownership and
/// the exactly-once rule of the callables: \ref client_rules.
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
    /// No credentials until setAuth(), transfer timeout 30000 ms.
    /// \param address where the service lives
    /// \param localDir the local directory, stored as given; it should end with "/"
    ClientV2(const BaseAddress& address, const QString& localDir);
    /// Aborts every request in flight: their error callables run, and unfinished downloads
    /// leave nothing behind.
    ~ClientV2() override;
    /// Copies address, credentials and TLS settings; keeps this client's own local directory. The
    /// transfer timeout becomes 30000 ms.
    /// \param other the client to take them from
    /// \return this client
    ClientV2& operator=(const ClientV2& other);

    /// Replaces the local directory; downloads still in flight are written under the new one.
    /// \param localDir the local directory, stored as given; it should end with "/"
    void setLocalDir(const QString& localDir);

    // ---- the process ----------------------------------------------------------------

    /// POST "param" with the process-creation body ("baseProgram", "name", "params",
    /// "type", "version"; indented JSON, Content-Type application/json). The reply body
    /// is not read. Throws ClientError when the request fails (e.g. message() "409").
    /// \param name the process's name
    /// \param config what the process runs
    void initProcess(const QString& name, const RemoteProcessConfiguration& config);
    /// GET "param". Throws ClientError.
    /// \return the configuration of the reply ("type", "baseProgram", "version",
    ///         "params"; a body that is not the expected JSON gives Vorn and empty texts)
    RemoteProcessConfiguration getProcessInfo();
    /// DELETE "param". Throws ClientError.
    void eraseProcess();

    /// POST "param", as initProcess().
    /// \param name the process's name
    /// \param config what the process runs
    /// \param onDone runs on success
    /// \param onError gets every failure
    /// \return the handle that aborts the request
    RequestHandle initProcessAsync(const QString& name, const RemoteProcessConfiguration& config,
                                   const DoneCallback& onDone, const ErrorCallback& onError);
    /// GET "param", as getProcessInfo().
    /// \param onConfig gets the configuration
    /// \param onError gets every failure
    /// \return the handle that aborts the request
    RequestHandle getProcessInfoAsync(const ConfigurationCallback& onConfig, const ErrorCallback& onError);
    /// DELETE "param", as eraseProcess().
    /// \param onDone runs on success
    /// \param onError gets every failure
    /// \return the handle that aborts the request
    RequestHandle eraseProcessAsync(const DoneCallback& onDone, const ErrorCallback& onError);

    // ---- service information (GET "info") -------------------------------------------

    /// GET "info". Never throws ClientError.
    /// \return true when it succeeds; false on any failure
    bool serviceIsUp();
    /// GET "info". Throws ClientError.
    /// \return "hostInfo" -> "serviceVersion" of the reply
    QString getServiceVersion();
    /// GET "info". Never throws ClientError.
    /// \return "hostInfo" -> "operatingSystem" of the reply; an empty text when the
    ///         request fails
    QString getOperatingSystem();
    /// GET "info". Never throws ClientError.
    /// \return software + program name + version -> status, from "hostInfo" ->
    ///         "softwares"; an empty map when the request fails
    QMap<QString, QString> getProgramsStatus();
    /// GET "info". Throws ClientError when the request fails.
    /// \return every version of every program under "hostInfo" -> "softwares", in the
    ///         reply's order, each with its software, program, version and status apart
    QList<ProgramStatus> programStatusList();

    /// GET "info", as getServiceVersion().
    /// \param onVersion gets "hostInfo" -> "serviceVersion"
    /// \param onError gets every failure
    /// \return the handle that aborts the request
    RequestHandle getServiceVersionAsync(const TextCallback& onVersion, const ErrorCallback& onError);
    /// GET "info", as getOperatingSystem().
    /// \param onSystem gets "hostInfo" -> "operatingSystem"
    /// \param onError gets every failure
    /// \return the handle that aborts the request
    RequestHandle getOperatingSystemAsync(const TextCallback& onSystem, const ErrorCallback& onError);
    /// GET "info", as getProgramsStatus().
    /// \param onStatuses gets the programs-status map
    /// \param onError gets every failure
    /// \return the handle that aborts the request
    RequestHandle getProgramsStatusAsync(const ProgramsStatusCallback& onStatuses, const ErrorCallback& onError);
    /// GET "info", as programStatusList().
    /// \param onPrograms gets the programs in their parts, in the reply's order
    /// \param onError gets every failure
    /// \return the handle that aborts the request
    RequestHandle programStatusListAsync(const ProgramStatusListCallback& onPrograms, const ErrorCallback& onError);

    // ---- the job (the service root) -------------------------------------------------

    /// GET on the service root. Never throws ClientError.
    /// \param useTempAnaState adds the query useTempAnaState=yes
    /// \return the job's status; a failed request gives (NotRunning, RequestFailed)
    Srv::Cmn::RemoteJobStatus getJobStatus(bool useTempAnaState);
    /// POST on the service root, empty body, Content-Type application/json. Throws
    /// ClientError.
    void startJob();
    /// DELETE on the service root. Throws ClientError.
    /// \param force adds the query force=true
    void stopJob(bool force);
    /// One getJobStatus().
    /// \param useTempAnaState adds the query useTempAnaState=yes
    /// \return true when the job runs; false also when the request fails
    bool isRunning(bool useTempAnaState);
    /// Waits until the job has ended, as ProcessControlClient::waitForJobEnd().
    /// \param milliseconds the limit, looked at between queries; negative: none
    /// \param options interval, start grace, failure limit and useTempAnaState
    /// \return the job's last status, as ProcessControlClient::waitForJobEnd() gives it
    Srv::Cmn::RemoteJobStatus waitForJobEnd(int milliseconds, const JobWatchOptions& options = JobWatchOptions());

    /// GET on the service root, as getJobStatus().
    /// \param useTempAnaState adds the query useTempAnaState=yes
    /// \param onStatus gets the status
    /// \param onError gets every failure (where getJobStatus() gives
    ///        (NotRunning, RequestFailed))
    /// \return the handle that aborts the request
    RequestHandle getJobStatusAsync(bool useTempAnaState, const JobStatusCallback& onStatus,
                                    const ErrorCallback& onError);
    /// POST on the service root, as startJob().
    /// \param onStarted runs on success
    /// \param onError gets every failure
    /// \return the handle that aborts the request
    RequestHandle startJobAsync(const DoneCallback& onStarted, const ErrorCallback& onError);
    /// DELETE on the service root, as stopJob().
    /// \param force adds the query force=true
    /// \param onStopped runs on success
    /// \param onError gets every failure
    /// \return the handle that aborts the request
    RequestHandle stopJobAsync(bool force, const DoneCallback& onStopped, const ErrorCallback& onError);

    // ---- files ("files", "files/<name>") --------------------------------------------

    /// GET on the file area ("files", no final "/"). Throws ClientError.
    /// \return the entries of the reply, in order
    QList<Srv::Cmn::FileInfo> getRemoteFileList();
    /// The same GET, asynchronously. Goes out as a control request, never behind
    /// transfers.
    /// \param onFiles gets the entries
    /// \param onError gets a failure, or a non-empty body that is no file list
    /// \return the handle that aborts the request
    RequestHandle getRemoteFileListAsync(const FileListCallback& onFiles, const ErrorCallback& onError);
    /// As FileTransferClient::downloadFile(): streamed to a temporary, put in place in one
    /// rename once complete; on any failure the local file stays as it was.
    /// \param fileName the remote name, relative to the file area
    /// \param onSuccess runs (if not empty) with the reply once the file is in place
    /// \param onError runs with any failure
    /// \return the handle that cancels this download alone
    RequestHandle downloadFile(const QString& fileName, const SuccessCallback& onSuccess, const ErrorCallback& onError);
    /// The same, reporting the body's progress.
    /// \param fileName the remote name, relative to the file area
    /// \param onSuccess runs (if not empty) with the reply once the file is in place
    /// \param onError runs with any failure
    /// \param onProgress gets the bytes received so far and the total
    /// \return the handle that cancels this download alone
    RequestHandle downloadFile(const QString& fileName, const SuccessCallback& onSuccess, const ErrorCallback& onError,
                      const ProgressCallback& onProgress);
    /// As FileTransferClient::downloadPartialFile(): appended to the local file once
    /// complete.
    /// \param fileName the remote name, relative to the file area
    /// \param fromByte sent as the query item fromByte
    /// \param onSuccess runs (if not empty) with the reply once the bytes are appended
    /// \param onError runs with any failure
    /// \return the handle that cancels this download alone
    RequestHandle downloadPartialFile(const QString& fileName, qint64 fromByte, const SuccessCallback& onSuccess,
                             const ErrorCallback& onError);
    /// The same, reporting the body's progress.
    /// \param fileName the remote name, relative to the file area
    /// \param fromByte sent as the query item fromByte
    /// \param onSuccess runs (if not empty) with the reply once the bytes are appended
    /// \param onError runs with any failure
    /// \param onProgress gets the bytes received so far and the total
    /// \return the handle that cancels this download alone
    RequestHandle downloadPartialFile(const QString& fileName, qint64 fromByte, const SuccessCallback& onSuccess,
                             const ErrorCallback& onError, const ProgressCallback& onProgress);
    /// As FileTransferClient::downloadFileNoWrite(): nothing touches the disk, Qt holding
    /// the whole body until \a onSuccess runs; for large bodies prefer
    /// downloadFileNoWriteSync() or downloadFile().
    /// \param fileName the remote name, relative to the file area
    /// \param onSuccess gets the reply with its body unread; when empty, a successful
    ///        reply goes to \a onError with the code NoError
    /// \param onError runs with any failure
    /// \return the handle that cancels this download alone
    RequestHandle downloadFileNoWrite(const QString& fileName, const SuccessCallback& onSuccess,
                             const ErrorCallback& onError);
    /// The same, reporting the body's progress.
    /// \param fileName the remote name, relative to the file area
    /// \param onSuccess gets the reply with its body unread; when empty, a successful
    ///        reply goes to \a onError with the code NoError
    /// \param onError runs with any failure
    /// \param onProgress gets the bytes received so far and the total
    /// \return the handle that cancels this download alone
    RequestHandle downloadFileNoWrite(const QString& fileName, const SuccessCallback& onSuccess,
                             const ErrorCallback& onError, const ProgressCallback& onProgress);
    /// As FileTransferClient::downloadFileNoWriteSync(): the body streamed into one buffer.
    /// Throws ClientError.
    /// \param fileName the remote name, relative to the file area
    /// \return the body
    QByteArray downloadFileNoWriteSync(const QString& fileName);
    /// As FileTransferClient::uploadFile(): PUT of localDir + \a fileName as one multipart
    /// part named after its base name, to "files/<directory part>" or "files/<name>".
    /// \param fileName the name, relative to the local directory and to the file area
    /// \param onSuccess runs with the reply once the service has answered
    /// \param onError runs with any failure
    /// \return the handle that cancels this upload alone
    RequestHandle uploadFile(const QString& fileName, const SuccessCallback& onSuccess, const ErrorCallback& onError);
    /// The same, reporting the request body's progress.
    /// \param fileName the name, relative to the local directory and to the file area
    /// \param onSuccess runs with the reply once the service has answered
    /// \param onError runs with any failure
    /// \param onProgress gets the bytes sent so far and the total
    /// \return the handle that cancels this upload alone
    RequestHandle uploadFile(const QString& fileName, const SuccessCallback& onSuccess, const ErrorCallback& onError,
                    const ProgressCallback& onProgress);
    /// DELETE of "files/<name>".
    /// \param fileName the remote name, relative to the file area
    /// \param onSuccess gets the reply with its body unread
    /// \param onError runs with any failure
    /// \return the handle that cancels the request
    RequestHandle deleteFile(const QString& fileName, const SuccessCallback& onSuccess, const ErrorCallback& onError);
    /// DELETE on the file area ("files", no final "/"), clearing it.
    /// \param onSuccess gets the reply with its body unread
    /// \param onError runs with any failure
    /// \return the handle that cancels the request
    RequestHandle clearDir(const SuccessCallback& onSuccess, const ErrorCallback& onError);

    /// \return the local directory, as given to the constructor or setLocalDir()
    QString localDir() const;
    /// \return the URL of the file area, the one its listing asks ("files")
    QUrl fileAreaUrl() const;
    /// The URL of \a fileName under the file area, as the file operations send it.
    /// \param fileName a remote name
    /// \return the URL (see createFileUrl())
    QUrl fileUrl(const QString& fileName) const;
    /// The file area of this client's process as a FileArea handle, for the layout-neutral
    /// calls and the watchers built on them: its operations go through this client's
    /// requests (its credentials, TLS settings, timeout, retry policy and bulk-transfer
    /// limit), are children of this client, and are failed by cancelAllRequests() like
    /// every request of the client; once the client is gone they fail with
    /// ClientError::Kind::Cancelled. Its URLs are fileAreaUrl() and fileUrl(); its
    /// service() is null.
    /// \return the handle; it does not keep the client alive
    FileArea fileArea() const;

protected:
    /// \return "info"
    static QString getGeneralInfoPart();
    /// \return "param"
    static QString getParamPart();
    /// \param fileName a remote name, or empty for the file area
    /// \return "files" for the empty name, else "files/" + \a fileName
    static QString getFilesPart(const QString& fileName);
    /// \param fileName a remote name
    /// \return the directory part of \a fileName: up to and including its last "/", or
    ///         empty
    static QString getFileBasePath(const QString& fileName);
    /// \return "job" (used by no request)
    static QString getJobPart();
    /// \return "messages" (used by no request)
    static QString getMessagesPart();
    /// The process-creation body (as GeneralClient's).
    /// \param name the process's name
    /// \param config what the process runs
    /// \return "name", "type", "params", "baseProgram" and "version"
    static QJsonObject createProcessCreationJson(const QString& name, const RemoteProcessConfiguration& config);
    /// The URL of \a fileName under "files": base64-encoded with base64=true when it holds
    /// one of % & # = +, otherwise verbatim with "?" percent-encoded.
    /// \param fileName a remote name
    /// \return the URL
    QUrl createFileUrl(const QString& fileName) const;

private:
    QString localDirPath;
};

} // namespace Cli
} // namespace Srv

/*
 * Serves one service whose layout has a single process and a single job, with calls that return
 * their result directly and Async twins that return a RequestHandle and answer through callbacks.
 * The methods hold no request logic: they take a path from Routes and hand it, with the client
 * itself, to helpers in Detail. Process and information helpers get the bare path, job helpers get
 * the URL that createUrl() makes of it, and file transfers go through LayoutFiles::of(*this). The
 * one piece of state kept here is localDirPath, which must outlive whatever the request runner
 * still has to cancel.
 */
#include <client/ClientV2.h>

#include "frame/RequestRunner_p.h"
#include "operations/FileNames_p.h"
#include "operations/FileTransfer_p.h"
#include "operations/LayoutFiles_p.h"
#include "operations/JobControl_p.h"
#include "operations/JobWatch_p.h"
#include "operations/ProcessRequests_p.h"
#include "operations/ServiceInfo_p.h"
#include "single_process/SingleProcessRoutes_p.h"

namespace Srv {
namespace Cli {

namespace Routes = Detail::SingleProcessRoutes;

using Srv::Cmn::RemoteJobStatus;

ClientV2::ClientV2() = default;

// The directory is stored as given; it is neither checked nor created here.
ClientV2::ClientV2(const BaseAddress& address, const QString& localDir)
    : ClientBase(address, QString(), QString()), localDirPath(localDir)
{
}

// Members are destroyed after this body and the base class after them, so leaving the shutdown to
// ClientBase would run the cancellations when localDirPath is already gone.
ClientV2::~ClientV2()
{
    // While localDirPath still exists: nothing that runs on cancellation may find it gone.
    Detail::RequestRunner::of(*this).shutDown();
}

ClientV2& ClientV2::operator=(const ClientV2& other)
{
    // Assigns the ClientBase part; localDirPath keeps the target's own value, so the two clients
    // may go on using different directories.
    ClientBase::operator=(other);
    return *this;
}

void ClientV2::setLocalDir(const QString& newLocalDir)
{
    // A run of AreaMirror that has already started keeps the directory it read at its start; the
    // new one counts from its next run.
    localDirPath = newLocalDir;
}

// ---- the process --------------------------------------------------------------------

void ClientV2::initProcess(const QString& name, const RemoteProcessConfiguration& config)
{
    // Takes the path below the base, not a URL, unlike the job calls further down. The same path
    // serves creation, reading and deletion of the process; the HTTP method tells them apart.
    Detail::postProcessCreation(*this, Routes::param(), name, config);
}

RemoteProcessConfiguration ClientV2::getProcessInfo()
{
    return Detail::getProcessConfiguration(*this, Routes::param());
}

void ClientV2::eraseProcess()
{
    Detail::deleteProcessResource(*this, Routes::param());
}

RequestHandle ClientV2::initProcessAsync(const QString& name, const RemoteProcessConfiguration& config,
                                         const DoneCallback& onDone, const ErrorCallback& onError)
{
    // Same path and arguments as initProcess(), plus the two callbacks; a change to one of the
    // pair belongs in the other as well.
    return Detail::postProcessCreationAsync(*this, Routes::param(), name, config, onDone, onError);
}

RequestHandle ClientV2::getProcessInfoAsync(const ConfigurationCallback& onConfig, const ErrorCallback& onError)
{
    return Detail::getProcessConfigurationAsync(*this, Routes::param(), onConfig, onError);
}

RequestHandle ClientV2::eraseProcessAsync(const DoneCallback& onDone, const ErrorCallback& onError)
{
    return Detail::deleteProcessResourceAsync(*this, Routes::param(), onDone, onError);
}

// ---- service information --------------------------------------------------------------

bool ClientV2::serviceIsUp()
{
    // Asks the same "info" path as the version, system and program calls, so no resource of its
    // own stands behind this check.
    return Detail::probeService(*this, Routes::info());
}

QString ClientV2::getServiceVersion()
{
    return Detail::getServiceVersion(*this, Routes::info());
}

QString ClientV2::getOperatingSystem()
{
    return Detail::getOperatingSystem(*this, Routes::info());
}

QMap<QString, QString> ClientV2::getProgramsStatus()
{
    return Detail::getProgramsStatus(*this, Routes::info());
}

QList<ProgramStatus> ClientV2::programStatusList()
{
    return Detail::getProgramStatusList(*this, Routes::info());
}

RequestHandle ClientV2::getServiceVersionAsync(const TextCallback& onVersion, const ErrorCallback& onError)
{
    return Detail::getServiceVersionAsync(*this, Routes::info(), onVersion, onError);
}

RequestHandle ClientV2::getOperatingSystemAsync(const TextCallback& onSystem, const ErrorCallback& onError)
{
    return Detail::getOperatingSystemAsync(*this, Routes::info(), onSystem, onError);
}

RequestHandle ClientV2::getProgramsStatusAsync(const ProgramsStatusCallback& onStatuses, const ErrorCallback& onError)
{
    return Detail::getProgramsStatusAsync(*this, Routes::info(), onStatuses, onError);
}

RequestHandle ClientV2::programStatusListAsync(const ProgramStatusListCallback& onPrograms, const ErrorCallback& onError)
{
    return Detail::getProgramStatusListAsync(*this, Routes::info(), onPrograms, onError);
}

// ---- the job ----------------------------------------------------------------------------

RemoteJobStatus ClientV2::getJobStatus(bool useTempAnaState)
{
    // Routes::job() is empty, so this URL is the base path itself. The job helpers take a finished
    // URL where the process helpers take a path; the two are not interchangeable.
    return Detail::queryJobStatus(*this, createUrl(Routes::job()), useTempAnaState);
}

void ClientV2::startJob()
{
    Detail::startJob(*this, createUrl(Routes::job()));
}

void ClientV2::stopJob(bool force)
{
    // The flag travels to the helper unchanged; starting, stopping and querying share one URL.
    Detail::stopJob(*this, createUrl(Routes::job()), force);
}

bool ClientV2::isRunning(bool useTempAnaState)
{
    // Sends a fresh status request on every call and keeps nothing, so the answer is a snapshot
    // that may be outdated by the time it is used. For waiting, waitForJobEnd() is the better fit.
    return getJobStatus(useTempAnaState).runningStatus == RemoteJobStatus::Running;
}

RemoteJobStatus ClientV2::waitForJobEnd(int milliseconds, const JobWatchOptions& options)
{
    // The wait knows nothing of this layout's URLs: it gets a callable that asks for the status
    // once, and decides itself when to call it and with which useTempAnaState. The callable holds
    // a plain this pointer, so the client has to live until the wait returns.
    return Detail::waitForJobEnd(
        *this,
        [this](bool useTempAnaState, const JobStatusCallback& onStatus, const ErrorCallback& onError) {
            return getJobStatusAsync(useTempAnaState, onStatus, onError);
        },
        milliseconds, options);
}

RequestHandle ClientV2::getJobStatusAsync(bool useTempAnaState, const JobStatusCallback& onStatus,
                                          const ErrorCallback& onError)
{
    return Detail::queryJobStatusAsync(*this, createUrl(Routes::job()), useTempAnaState, onStatus, onError);
}

RequestHandle ClientV2::startJobAsync(const DoneCallback& onStarted, const ErrorCallback& onError)
{
    return Detail::startJobAsync(*this, createUrl(Routes::job()), onStarted, onError);
}

RequestHandle ClientV2::stopJobAsync(bool force, const DoneCallback& onStopped, const ErrorCallback& onError)
{
    return Detail::stopJobAsync(*this, createUrl(Routes::job()), force, onStopped, onError);
}

// ---- files ------------------------------------------------------------------------------

QList<Srv::Cmn::FileInfo> ClientV2::getRemoteFileList()
{
    return Detail::LayoutFiles::of(*this).list();
}

RequestHandle ClientV2::getRemoteFileListAsync(const FileListCallback& onFiles, const ErrorCallback& onError)
{
    return Detail::LayoutFiles::of(*this).listAsync(onFiles, onError);
}

RequestHandle ClientV2::downloadFile(const QString& fileName, const SuccessCallback& onSuccess,
                                  const ErrorCallback& onError)
{
    // A default-made ProgressCallback stands for "no progress wanted"; the work is in the overload
    // below, so both forms behave alike.
    return downloadFile(fileName, onSuccess, onError, ProgressCallback());
}

RequestHandle ClientV2::downloadFile(const QString& fileName, const SuccessCallback& onSuccess,
                                  const ErrorCallback& onError, const ProgressCallback& onProgress)
{
    // std::nullopt asks for the whole file. It is not the same argument as an offset of 0, which
    // downloadPartialFile() can pass.
    return Detail::LayoutFiles::of(*this).download(fileName, std::nullopt, onSuccess, onError, onProgress);
}

RequestHandle ClientV2::downloadPartialFile(const QString& fileName, qint64 fromByte,
                                         const SuccessCallback& onSuccess, const ErrorCallback& onError)
{
    return downloadPartialFile(fileName, fromByte, onSuccess, onError, ProgressCallback());
}

RequestHandle ClientV2::downloadPartialFile(const QString& fileName, qint64 fromByte,
                                         const SuccessCallback& onSuccess, const ErrorCallback& onError,
                                         const ProgressCallback& onProgress)
{
    // The offset is handed on unchecked, so 0 or a negative value reaches download() as it is and
    // is dealt with there.
    return Detail::LayoutFiles::of(*this).download(fileName, fromByte, onSuccess, onError, onProgress);
}

RequestHandle ClientV2::downloadFileNoWrite(const QString& fileName, const SuccessCallback& onSuccess,
                                         const ErrorCallback& onError)
{
    return downloadFileNoWrite(fileName, onSuccess, onError, ProgressCallback());
}

RequestHandle ClientV2::downloadFileNoWrite(const QString& fileName, const SuccessCallback& onSuccess,
                                         const ErrorCallback& onError, const ProgressCallback& onProgress)
{
    // Takes no offset, and hands the work to downloadNoWrite() rather than to download() with a
    // flag.
    return Detail::LayoutFiles::of(*this).downloadNoWrite(fileName, onSuccess, onError, onProgress);
}

QByteArray ClientV2::downloadFileNoWriteSync(const QString& fileName)
{
    // Returns the content itself instead of a RequestHandle, so the caller gets nothing by which
    // to cancel the request.
    return Detail::LayoutFiles::of(*this).downloadNoWriteSync(fileName);
}

RequestHandle ClientV2::uploadFile(const QString& fileName, const SuccessCallback& onSuccess,
                                const ErrorCallback& onError)
{
    return uploadFile(fileName, onSuccess, onError, ProgressCallback());
}

RequestHandle ClientV2::uploadFile(const QString& fileName, const SuccessCallback& onSuccess,
                                const ErrorCallback& onError, const ProgressCallback& onProgress)
{
    // The caller gives a name, not a path on disk or a URL; both are worked out from the client by
    // the file layer.
    return Detail::LayoutFiles::of(*this).upload(fileName, onSuccess, onError, onProgress);
}

RequestHandle ClientV2::deleteFile(const QString& fileName, const SuccessCallback& onSuccess,
                                const ErrorCallback& onError)
{
    return Detail::LayoutFiles::of(*this).remove(fileName, onSuccess, onError);
}

RequestHandle ClientV2::clearDir(const SuccessCallback& onSuccess, const ErrorCallback& onError)
{
    return Detail::LayoutFiles::of(*this).clear(onSuccess, onError);
}

QString ClientV2::localDir() const
{
    return localDirPath;
}

QUrl ClientV2::fileAreaUrl() const
{
    // The URL of the area itself, the same that createFileUrl() builds on: "files" below the base
    // path.
    return createUrl(Routes::fileArea());
}

QUrl ClientV2::fileUrl(const QString& fileName) const
{
    return createFileUrl(fileName);
}

QUrl ClientV2::createFileUrl(const QString& fileName) const
{
    // composeFileUrl() turns the name into URL path text and calls back for the URL, which keeps
    // the layout's paths out of the shared code. For "a.txt" the callable gets "a.txt",
    // Routes::file() makes "files/a.txt" of it, and createUrl() puts that below the base path.
    // Joining the raw name here instead would skip the step that makes it fit for a URL.
    return Detail::composeFileUrl(fileName,
                                  [this](const QString& pathText) { return createUrl(Routes::file(pathText)); });
}

// ---- path parts -------------------------------------------------------------------------

QString ClientV2::getGeneralInfoPart()
{
    return Routes::info();
}

QString ClientV2::getParamPart()
{
    return Routes::param();
}

QString ClientV2::getFilesPart(const QString& fileName)
{
    // Joins the name as it is given, without composeFileUrl(): the caller passes text already fit
    // for a URL path. An empty name gives "files".
    return Routes::file(fileName);
}

QString ClientV2::getFileBasePath(const QString& fileName)
{
    return Detail::fileBasePath(fileName);
}

QString ClientV2::getJobPart()
{
    // A name kept for callers; the job lives at the base path (SingleProcessRoutes::job()).
    return QStringLiteral("job");
}

QString ClientV2::getMessagesPart()
{
    // Spelled out here because Routes has no such path.
    return QStringLiteral("messages");
}

QJsonObject ClientV2::createProcessCreationJson(const QString& name, const RemoteProcessConfiguration& config)
{
    // Builds the JSON from the name and configuration and sends nothing; initProcess() is the call
    // that sends.
    return Detail::createProcessCreationJson(name, config);
}

} // namespace Cli
} // namespace Srv

/*
 * Puts an object-style interface over the request helpers in Detail. A Service owns the core that
 * sends; Process, Job and FileArea are small handles that share one unchanging HandleData. A call
 * on a handle finds its client through OperationAccess::origin, and start, startTransfer or
 * startFetch returns an operation whose launcher calls the helper with the path of the service's
 * layout. Launchers run only when a client was found, so they may dereference handle data that a
 * default-constructed handle lacks. A handle does not keep its Service alive; used after it, a
 * call gives an operation that fails as cancelled.
 */
#include <client/FileArea.h>
#include <client/FileFetch.h>
#include <client/Job.h>
#include <client/Process.h>
#include <client/Service.h>

#include "operations/FileNames_p.h"
#include "operations/FileTransfer_p.h"
#include "operations/JobControl_p.h"
#include "operations/Overlap_p.h"
#include "operations/ProcessRequests_p.h"
#include "operations/ServiceInfo_p.h"
#include "frame/RequestRunner_p.h"
#include "process_oriented/ProcessRoutes_p.h"
#include "service/Service_p.h"
#include "single_process/SingleProcessRoutes_p.h"

#include <QtCore/QDebug>
#include <QtCore/QPointer>
#include <QtNetwork/QNetworkReply>

#include <algorithm>

namespace Srv {
namespace Cli {

using Detail::OperationAccess;
using Detail::ServiceCore;
using Layout = Service::Layout;

namespace {

// The paths of each layout below the service's base path; the routes of the layout
// clients, so that both faces send the same requests.
QString processPath(Layout layout, const Detail::HandleData& process)
{
    // Here the id alone names the process, unlike in the job and file paths, which need the name
    // too: id 7 gives "processes/7". The single-process layout has one fixed path and ignores the
    // handle.
    return layout == Layout::SingleProcess ? Detail::SingleProcessRoutes::param()
                                           : Detail::ProcessRoutes::process(process.id);
}

QString jobPath(Layout layout, const Detail::HandleData& process)
{
    // Id 7 with name demo gives "processes/7-demo/job/".
    return layout == Layout::SingleProcess
        ? Detail::SingleProcessRoutes::job()
        : Detail::ProcessRoutes::boundProcess(process.id, process.name) + QLatin1Char('/')
            + Detail::ProcessRoutes::job() + QLatin1Char('/');
}

QString fileAreaPath(Layout layout, const Detail::HandleData& process)
{
    // The slash at the end matters: transferArea appends the file's path text directly, so
    // "processes/7-demo/files/" and "a.txt" become "processes/7-demo/files/a.txt".
    return layout == Layout::SingleProcess
        ? Detail::SingleProcessRoutes::fileArea()
        : Detail::ProcessRoutes::boundProcess(process.id, process.name) + QLatin1Char('/')
            + Detail::ProcessRoutes::fileArea() + QLatin1Char('/');
}

QString infoPath(Layout layout)
{
    return layout == Layout::SingleProcess ? Detail::SingleProcessRoutes::info() : Detail::ProcessRoutes::info();
}

Service* serviceOf(const std::shared_ptr<const Detail::HandleData>& data)
{
    // Null for a default-constructed handle, for one whose Service is gone, and for the file area
    // of a layout client, which belongs to no Service.
    return data ? data->service.data() : nullptr;
}

Layout layoutOf(const Service* service)
{
    // Some callers work out a path before they know whether there is a client, so a missing
    // service needs an answer. The fallback does no harm to a request: without a service, origin()
    // gives no client to send that path.
    return service ? OperationAccess::layout(*service) : Layout::ProcessOriented;
}

} // namespace

// ---- Service ------------------------------------------------------------------------

Service::Service(const BaseAddress& address, Layout layout, QObject* parent)
    : QObject(parent), d(std::make_unique<Detail::ServicePrivate>())
{
    d->layout = layout;
    // Owned through the pointer and not as a QObject child, so that the destructor can end it
    // before the operations, which are children of the Service.
    d->core = std::make_unique<ServiceCore>(address, QString(), QString());
    // Slots of Qt's signal of this name fill in the credentials before the emission returns. The
    // direct connection keeps that order; a queued one would deliver the request for them too
    // late.
    connect(d->core.get(), &ClientBase::proxyAuthenticationRequired, this, &Service::proxyAuthenticationRequired,
            Qt::DirectConnection);
    connect(d->core.get(), &ClientBase::retryScheduled, this, &Service::retryScheduled);
}

// Reset in the body, while the private data still exists. reset() clears the pointer before it
// deletes the core, so an operation started by a handler of the cancellation finds no client in
// OperationAccess::origin instead of a core that is being destroyed.
Service::~Service()
{
    // The operations are children: they hear of the cancellation before they go.
    d->core.reset();
}

Service::Layout Service::layout() const
{
    return d->layout;
}

// Credentials, like the timeout, retry, TLS and proxy settings below, are kept by the core alone.
// The getters read them back from there, so there is no second copy to keep in step.
void Service::setCredentials(const QString& user, const QString& password)
{
    d->core->setAuth(user, password);
}

// The argument's type decides the meaning: a QByteArray is passed on as a digest, not as password
// text.
void Service::setCredentials(const QString& user, const QByteArray& passwordDigest)
{
    d->core->setAuth(user, passwordDigest);
}

// QString and QByteArray can both be built from a const char*, so without this overload a string
// literal would be ambiguous between a password and a digest.
void Service::setCredentials(const QString& user, const char* password)
{
    d->core->setAuth(user, password);
}

void Service::setTimeout(int milliseconds)
{
    d->core->setTimeout(milliseconds);
}

int Service::timeout() const
{
    return d->core->timeout();
}

void Service::setRetryPolicy(const RetryPolicy& policy)
{
    d->core->setRetryPolicy(policy);
}

RetryPolicy Service::retryPolicy() const
{
    return d->core->retryPolicy();
}

void Service::setSslConfiguration(const QSslConfiguration& configuration)
{
    d->core->setSslConfiguration(configuration);
}

QSslConfiguration Service::sslConfiguration() const
{
    return d->core->sslConfiguration();
}

bool Service::pinServerPublicKey(const QByteArray& sha256Digest)
{
    return d->core->pinServerPublicKey(sha256Digest);
}

void Service::setProxy(const QNetworkProxy& proxy)
{
    d->core->setProxy(proxy);
}

QNetworkProxy Service::proxy() const
{
    return d->core->proxy();
}

void Service::setProxyFactory(QNetworkProxyFactory* factory)
{
    d->core->setProxyFactory(factory);
}

QNetworkProxyFactory* Service::proxyFactory() const
{
    return d->core->proxyFactory();
}

// Listeners hear of the abort as a whole before the single operations fail, and can tell those
// failures from others by it.
void Service::abortAll()
{
    Q_EMIT allAborted();
    d->core->cancelAllRequests();
}

// The version, the operating system and the program list are all asked from the layout's one info
// path. The path is worked out here and captured by value, so the launcher does not reach back
// into the Service.
ValueOperation<QString>* Service::serviceVersion()
{
    const QString path = infoPath(d->layout);
    return OperationAccess::start<QString>(OperationAccess::origin(this), [path](ClientBase& client, const TextCallback& onValue,
                                                        const ErrorCallback& onError) {
        return Detail::getServiceVersionAsync(client, path, onValue, onError);
    });
}

ValueOperation<QString>* Service::operatingSystem()
{
    const QString path = infoPath(d->layout);
    return OperationAccess::start<QString>(OperationAccess::origin(this), [path](ClientBase& client, const TextCallback& onValue,
                                                        const ErrorCallback& onError) {
        return Detail::getOperatingSystemAsync(client, path, onValue, onError);
    });
}

ValueOperation<QList<ProgramStatus>>* Service::programStatusList()
{
    const QString path = infoPath(d->layout);
    return OperationAccess::start<QList<ProgramStatus>>(
        OperationAccess::origin(this), [path](ClientBase& client, const ProgramStatusListCallback& onValue, const ErrorCallback& onError) {
            return Detail::getProgramStatusListAsync(client, path, onValue, onError);
        });
}

ValueOperation<QList<Process>>* Service::processes()
{
    // Guarded because the answer comes later: if the Service is gone by then, the handles are made
    // with a null service instead of a dangling pointer.
    const QPointer<Service> self(this);
    const Layout layout = d->layout;
    return OperationAccess::start<QList<Process>>(OperationAccess::origin(this), [self, layout](ClientBase& client,
                                                                       const std::function<void(const QList<Process>&)>& onValue,
                                                                       const ErrorCallback& onError) {
        // The refusal goes through the error callback like the failure of a request, so callers
        // need no separate check of the layout.
        if (layout == Layout::SingleProcess)
            return Detail::RequestRunner::of(client).failLater(onError, ClientError::localFailure(QStringLiteral(
                                               "the single-process layout has no process list")));
        return Detail::getProcessListAsync(
            client, Detail::ProcessRoutes::processes(),
            [self, onValue](const QList<Detail::ProcessEntry>& entries) {
                // One handle for each entry, in the order of the answer. An empty list is a normal
                // result, not an error.
                QList<Process> processes;
                for (const Detail::ProcessEntry& entry : entries)
                    processes.append(Process(self.data(), entry.id, entry.name));
                onValue(processes);
            },
            onError);
    });
}

// Both layouts yield a handle with the name that was asked for. Only the process-oriented one gets
// an id, taken from the answer; in the single-process layout the id stays empty, as process()
// leaves it too.
ValueOperation<Process>* Service::createProcess(const QString& name, const RemoteProcessConfiguration& configuration)
{
    const QPointer<Service> self(this);
    const Layout layout = d->layout;
    return OperationAccess::start<Process>(
        OperationAccess::origin(this), [self, layout, name, configuration](ClientBase& client, const std::function<void(const Process&)>& onValue,
                                                  const ErrorCallback& onError) {
            if (layout == Layout::SingleProcess)
                return Detail::postProcessCreationAsync(
                    client, Detail::SingleProcessRoutes::param(), name, configuration,
                    [self, name, onValue] { onValue(Process(self.data(), QString(), name)); }, onError);
            return Detail::createProcessAsync(
                client, Detail::ProcessRoutes::processes(), name, configuration,
                [self, name, onValue](const QString& id) { onValue(Process(self.data(), id, name)); }, onError);
        });
}

// Makes a handle without asking the server, so it says nothing about whether the process exists.
// The single-process layout drops the id, which keeps the handle equal to the one createProcess
// gives for the same name.
Process Service::process(const QString& id, const QString& name)
{
    return Process(this, d->layout == Layout::SingleProcess ? QString() : id, name);
}

// ---- Process ------------------------------------------------------------------------

Process::Process() = default;
// Copies share the same data. That is sound because the data is const once a handle holds it.
Process::Process(const Process& other) = default;
Process& Process::operator=(const Process& other) = default;
Process::~Process() = default;

// Filled in through a non-const pointer first, then stored as const: this is the only place where
// a process handle's data is written.
Process::Process(Service* service, const QString& id, const QString& name)
{
    auto data = std::make_shared<Detail::HandleData>();
    data->service = service;
    data->id = id;
    data->name = name;
    d = std::move(data);
}

QString Process::id() const
{
    return d ? d->id : QString();
}

QString Process::name() const
{
    return d ? d->name : QString();
}

ValueOperation<RemoteProcessConfiguration>* Process::configuration() const
{
    // A default-constructed handle gets an empty path. It is not sent, because origin() finds no
    // client for such a handle.
    const QString path = d ? processPath(layoutOf(serviceOf(d)), *d) : QString();
    return OperationAccess::start<RemoteProcessConfiguration>(
        OperationAccess::origin(d),
        [path](ClientBase& client, const ConfigurationCallback& onValue, const ErrorCallback& onError) {
            return Detail::getProcessConfigurationAsync(client, path, onValue, onError);
        },
        Detail::readProcessConfiguration(QByteArray()));
}

// Addresses the process by its id path alone. The handle itself does not change: its id and name
// remain, and later calls on it still use them.
Operation* Process::remove() const
{
    const QString path = d ? processPath(layoutOf(serviceOf(d)), *d) : QString();
    return OperationAccess::start(OperationAccess::origin(d), [path](ClientBase& client, const DoneCallback& onDone,
                                                  const ErrorCallback& onError) {
        return Detail::deleteProcessResourceAsync(client, path, onDone, onError);
    });
}

// The job shares this handle's data, so it costs no request and stays usable after the Process
// object is gone.
Job Process::job() const
{
    return Job(d);
}

FileArea Process::fileArea() const
{
    return FileArea(d);
}

bool Process::operator==(const Process& other) const
{
    // Compares what the handles refer to, not whether they share data. Two handles with the same
    // id and name but of different services differ; two default-constructed ones are equal, as are
    // equal handles whose services are both gone.
    return serviceOf(d) == serviceOf(other.d) && id() == other.id() && name() == other.name();
}

QDebug operator<<(QDebug debug, const Process& process)
{
    // Restores the stream's spacing on return, which nospace() would otherwise leave changed for
    // the caller's further output.
    QDebugStateSaver saver(debug);
    debug.nospace() << "Process(" << process.id() << ", " << process.name() << ')';
    return debug;
}

// ---- Job ----------------------------------------------------------------------------

Job::Job() = default;
Job::Job(const Job& other) = default;
Job& Job::operator=(const Job& other) = default;
Job::~Job() = default;

Job::Job(std::shared_ptr<const Detail::HandleData> data)
    : d(std::move(data))
{
}

namespace {

// The data must not be null. The launchers below meet this, since they run only for a handle with
// a client.
QUrl jobUrl(ClientBase& client, const std::shared_ptr<const Detail::HandleData>& data)
{
    return Detail::RequestRunner::of(client).url(jobPath(layoutOf(serviceOf(data)), *data));
}

} // namespace

ValueOperation<Srv::Cmn::RemoteJobStatus>* Job::status() const
{
    return status(StatusOption::Plain);
}

ValueOperation<Srv::Cmn::RemoteJobStatus>* Job::status(StatusOption option) const
{
    // Captured as a shared pointer instead of this: the handle is often a temporary, as in
    // process.job().status(), and may be gone while the request is still running.
    const auto data = d;
    const bool useTempAnaState = option == StatusOption::TempAnaState;
    return OperationAccess::start<Srv::Cmn::RemoteJobStatus>(
        OperationAccess::origin(d), [data, useTempAnaState](ClientBase& client, const JobStatusCallback& onValue,
                                              const ErrorCallback& onError) {
            return Detail::queryJobStatusAsync(client, jobUrl(client, data), useTempAnaState, onValue, onError);
        });
}

Service* Job::service() const
{
    return serviceOf(d);
}

// Job, like the other handles, sends through the client of its Service and returns at once; the
// outcome is read from the operation.
Operation* Job::start() const
{
    const auto data = d;
    return OperationAccess::start(OperationAccess::origin(d), [data](ClientBase& client, const DoneCallback& onDone,
                                                       const ErrorCallback& onError) {
        return Detail::startJobAsync(client, jobUrl(client, data), onDone, onError);
    });
}

Operation* Job::stop(StopMode mode) const
{
    const auto data = d;
    // StopMode is reduced to the flag the helper takes: Force gives true, any other mode false.
    const bool force = mode == StopMode::Force;
    return OperationAccess::start(OperationAccess::origin(d), [data, force](ClientBase& client, const DoneCallback& onDone,
                                                              const ErrorCallback& onError) {
        return Detail::stopJobAsync(client, jobUrl(client, data), force, onDone, onError);
    });
}

// ---- FileArea -----------------------------------------------------------------------

FileArea::FileArea() = default;
FileArea::FileArea(const FileArea& other) = default;
FileArea& FileArea::operator=(const FileArea& other) = default;
FileArea::~FileArea() = default;

FileArea::FileArea(std::shared_ptr<const Detail::HandleData> data)
    : d(std::move(data))
{
}

namespace {

QUrl areaUrl(ClientBase& client, const std::shared_ptr<const Detail::HandleData>& data)
{
    // The area of a layout client brings its own URL functions and has no service, id or name to
    // build a path from, so this check must come first.
    if (data->areaUrl)
        return data->areaUrl();
    return Detail::RequestRunner::of(client).url(fileAreaPath(layoutOf(serviceOf(data)), *data));
}

} // namespace

namespace {

// The file operations' view of an area: the URL of each name in the layout, and a fixed
// local directory.
Detail::FileArea transferArea(ClientBase& client, const std::shared_ptr<const Detail::HandleData>& data,
                              const QString& localDirectory)
{
    // The directory is brought to end in a slash, so that a file name can follow it directly:
    // "out" becomes "out/", and "out/" stays as it is.
    QString local = localDirectory;
    if (!local.endsWith(QLatin1Char('/')))
        local += QLatin1Char('/');
    // The directory is the same for every call and is captured by value, so the area does not
    // depend on the caller's string.
    auto localDir = [local] { return std::optional<QString>(local); };
    // As in areaUrl, the functions of a layout client come before any path made from a service's
    // layout.
    if (data->fileUrl)
        return Detail::FileArea{data->fileUrl, localDir};
    const Layout layout = layoutOf(serviceOf(data));
    const QString areaPath = fileAreaPath(layout, *data);
    // The client is captured by reference, so the resulting area must not be used after the client
    // is gone. Layout and path are copies and stay right even if the handle goes first.
    auto fileUrl = [&client, layout, areaPath](const QString& name) {
        // composeFileUrl turns the name into path text and calls back for the URL. The
        // single-process layout has its own route for a file; the other one appends the text to
        // the area's path.
        return Detail::composeFileUrl(name, [&client, layout, areaPath](const QString& pathText) {
            return Detail::RequestRunner::of(client).url(
                layout == Layout::SingleProcess ? Detail::SingleProcessRoutes::file(pathText) : areaPath + pathText);
        });
    };
    return Detail::FileArea{fileUrl, localDir};
}

} // namespace

Operation* FileArea::download(const QString& name, const QString& localDirectory) const
{
    const auto data = d;
    return OperationAccess::startTransfer(
        OperationAccess::origin(d), [data, name, localDirectory](ClientBase& client, const DoneCallback& onDone,
                                                   const ErrorCallback& onError, const ProgressCallback& onProgress) {
            // No start offset is given here, whereas the overload below passes one even when it is
            // 0. The finished reply is of no use to the operation, so the adapter drops it.
            return Detail::downloadToFile(
                client, transferArea(client, data, localDirectory), name, std::nullopt,
                [onDone](QNetworkReply&) { onDone(); }, onError, onProgress);
        });
}

Operation* FileArea::download(const QString& name, const QString& localDirectory, qint64 fromByte) const
{
    const auto data = d;
    return OperationAccess::startTransfer(
        OperationAccess::origin(d), [data, name, localDirectory, fromByte](ClientBase& client, const DoneCallback& onDone,
                                                             const ErrorCallback& onError,
                                                             const ProgressCallback& onProgress) {
            return Detail::downloadToFile(
                client, transferArea(client, data, localDirectory), name, fromByte, [onDone](QNetworkReply&) { onDone(); },
                onError, onProgress);
        });
}

Service* FileArea::service() const
{
    return serviceOf(d);
}

// Asks whether an operation started now would find a client. It is false for a default-constructed
// handle, after the Service or client is gone, and while either is being destroyed. The server is
// not asked.
bool FileArea::isValid() const
{
    return OperationAccess::origin(d).client != nullptr;
}

ValueOperation<bool>* FileArea::resume(const QString& name, const QString& localDirectory, qint64 localSize,
                                       const QByteArray& knownTail) const
{
    const auto data = d;
    // Only the end of the tail is kept, at most kOverlapBytes. With a limit of 4, "abcdef" would
    // become "cdef" and "ab" would stay whole. The minimum is taken in 64 bits, so the value cast
    // to int is within that limit.
    const QByteArray tail = knownTail.right(int(std::min<qint64>(knownTail.size(), Detail::kOverlapBytes)));
    return OperationAccess::startTransfer<bool>(
        OperationAccess::origin(d), [data, name, localDirectory, localSize, tail](
                          ClientBase& client, const std::function<void(const bool&)>& onValue,
                          const ErrorCallback& onError, const ProgressCallback& onProgress) {
            // Both outcomes finish the operation: its value is true when the first callback of
            // continueFile is called and false when the second is. Only onError makes it fail, so
            // callers have to look at the value as well as the state.
            return Detail::continueFile(
                client, transferArea(client, data, localDirectory), name, localSize, tail,
                [onValue](QNetworkReply&) { onValue(true); }, [onValue] { onValue(false); }, onError, onProgress);
        });
}

FileFetch* FileArea::fetch(const QString& name, qint64 fromByte, const QByteArray& knownTail) const
{
    const auto data = d;
    // startFetch calls this function anew for each attempt and hands in the client at that time,
    // so a retry gets a fresh URL. It also shortens knownTail itself, which is why that is not
    // done here as in resume().
    return OperationAccess::startFetch(
        OperationAccess::origin(d),
        [data, name](ClientBase& client) { return transferArea(client, data, QString()).fileUrl(name); }, fromByte,
        knownTail);
}

ValueOperation<QByteArray>* FileArea::read(const QString& name) const
{
    const auto data = d;
    return OperationAccess::startTransfer<QByteArray>(
        OperationAccess::origin(d), [data, name](ClientBase& client, const std::function<void(const QByteArray&)>& onValue,
                                   const ErrorCallback& onError, const ProgressCallback& onProgress) {
            // The body is taken out of the reply inside the callback and becomes the operation's
            // value, so the whole file is held in memory. For large files fetch() hands the bytes
            // on in pieces instead.
            return Detail::downloadToCaller(
                client, transferArea(client, data, QString()), name,
                [onValue](QNetworkReply& reply) { onValue(reply.readAll()); }, onError, onProgress);
        });
}

Operation* FileArea::remove(const QString& name) const
{
    const auto data = d;
    return OperationAccess::start(OperationAccess::origin(d), [data, name](ClientBase& client, const DoneCallback& onDone,
                                                             const ErrorCallback& onError) {
        return Detail::deleteFile(
            client, transferArea(client, data, QString()), name, [onDone](QNetworkReply&) { onDone(); }, onError);
    });
}

// One name serves both sides: it is handed on together with the local directory, and there is no
// separate name for the remote file.
Operation* FileArea::upload(const QString& name, const QString& localDirectory) const
{
    const auto data = d;
    return OperationAccess::startTransfer(
        OperationAccess::origin(d), [data, name, localDirectory](ClientBase& client, const DoneCallback& onDone,
                                                   const ErrorCallback& onError, const ProgressCallback& onProgress) {
            return Detail::uploadFile(
                client, transferArea(client, data, localDirectory), name, [onDone](QNetworkReply&) { onDone(); }, onError,
                onProgress);
        });
}

// Goes to the URL of the area itself, not to that of a file.
ValueOperation<QList<Srv::Cmn::FileInfo>>* FileArea::list() const
{
    const auto data = d;
    return OperationAccess::start<QList<Srv::Cmn::FileInfo>>(
        OperationAccess::origin(d), [data](ClientBase& client, const FileListCallback& onValue, const ErrorCallback& onError) {
            return Detail::listFilesAsync(client, areaUrl(client, data), onValue, onError);
        });
}

// Takes no name, because it acts on the area as a whole; remove() is the call for a single file.
Operation* FileArea::clear() const
{
    const auto data = d;
    return OperationAccess::start(OperationAccess::origin(d), [data](ClientBase& client, const DoneCallback& onDone,
                                                       const ErrorCallback& onError) {
        return Detail::clearArea(
            client, areaUrl(client, data), [onDone](QNetworkReply&) { onDone(); }, onError);
    });
}

// ---- the file area of a layout client ---------------------------------------------

namespace Detail {

// Makes an area that is tied to a client instead of a Service, so its service() returns null. The
// URLs are given as functions and not as values: they are called when an operation needs them and
// so follow the client's state at that time.
Cli::FileArea OperationAccess::clientFileArea(ClientBase& client, std::function<QUrl()> areaUrl,
                                              std::function<QUrl(const QString&)> fileUrl)
{
    auto data = std::make_shared<HandleData>();
    data->client = &client;
    data->areaUrl = std::move(areaUrl);
    data->fileUrl = std::move(fileUrl);
    // The qualification is needed: inside Detail, plain FileArea names the helpers' own struct,
    // the one transferArea returns.
    return Cli::FileArea(std::move(data));
}

} // namespace Detail

} // namespace Cli
} // namespace Srv

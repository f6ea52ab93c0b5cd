#include <client/AreaMirror.h>

#include <client/ClientV2.h>
#include <client/FileTransferClient.h>

#include "frame/RequestRunner_p.h"
#include "operations/DiskWorker_p.h"
#include "operations/FileNames_p.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QPointer>
#include <QtCore/QSet>
#include <QtNetwork/QNetworkReply>

#include <vector>

namespace Srv {
namespace Cli {

namespace {

enum class Plan { Whole, Append, Skip };

struct Step
{
    QString name;
    Plan plan = Plan::Whole;
    qint64 localSize = 0;
    qint64 bytes = 0; ///< expected to move
};

// A local file as the disk thread saw it.
struct LocalFile
{
    bool exists = false;
    bool isFile = false;
    qint64 size = 0;
    qint64 mTime = 0;
};

bool isTemporary(const QString& name)
{
    const QString base = QFileInfo(name).fileName();
    return base.startsWith(QLatin1Char('.')) && base.endsWith(QLatin1String(".part"));
}

} // namespace

struct AreaMirror::State
{
    QPointer<ClientBase> client;
    std::function<QUrl()> areaUrl;
    std::function<QString()> localDir;
    std::function<RequestHandle(const QString&, qint64, const SuccessCallback&, const ErrorCallback&,
                                const ProgressCallback&)>
        download; ///< whole when the offset is negative
    bool removeExtra = false;
    bool active = false;
    quint64 generation = 0;
    Summary summary;
    qint64 plannedBytes = 0;
    qint64 doneBytes = 0;
    int running = 0;
    std::vector<RequestHandle> handles;
    std::shared_ptr<Detail::DiskStrand> disk = Detail::DiskStrand::create();
    std::shared_ptr<Detail::ThreadRelay> relay;
};

AreaMirror::AreaMirror(FileTransferClient* client, QObject* parent) : QObject(parent), d(std::make_unique<State>())
{
    const QPointer<FileTransferClient> c(client);
    d->client = client;
    d->areaUrl = [c] { return c->createUrl(QString()); };
    d->localDir = [c] { return c->localDir; };
    d->download = [c](const QString& name, qint64 from, const SuccessCallback& ok, const ErrorCallback& fail,
                      const ProgressCallback& progress) {
        return from < 0 ? c->downloadFile(name, ok, fail, progress) : c->downloadPartialFile(name, from, ok, fail, progress);
    };
}

AreaMirror::AreaMirror(ClientV2* client, QObject* parent) : QObject(parent), d(std::make_unique<State>())
{
    const QPointer<ClientV2> c(client);
    d->client = client;
    d->areaUrl = [c] { return c->createUrl(c->getFilesPart(QString())); };
    d->localDir = [c] { return c->localDir; };
    d->download = [c](const QString& name, qint64 from, const SuccessCallback& ok, const ErrorCallback& fail,
                      const ProgressCallback& progress) {
        return from < 0 ? c->downloadFile(name, ok, fail, progress) : c->downloadPartialFile(name, from, ok, fail, progress);
    };
}

AreaMirror::~AreaMirror()
{
    ++d->generation;
    for (const RequestHandle& handle : d->handles)
        handle.abort();
}

bool AreaMirror::removesExtraFiles() const { return d->removeExtra; }
void AreaMirror::setRemovesExtraFiles(bool remove) { d->removeExtra = remove; }
bool AreaMirror::isActive() const { return d->active; }

void AreaMirror::cancel()
{
    const std::vector<RequestHandle> handles = d->handles;
    for (const RequestHandle& handle : handles)
        handle.abort();
}

void AreaMirror::start()
{
    if (d->active || !d->client)
        return;
    d->active = true;
    d->summary = Summary();
    d->plannedBytes = d->doneBytes = 0;
    d->running = 0;
    d->handles.clear();
    if (!d->relay)
        d->relay = Detail::ThreadRelay::create(this);
    const quint64 generation = ++d->generation;
    const QPointer<AreaMirror> self(this);
    auto current = [self, generation] { return self && self->d->generation == generation && self->d->active; };
    auto end = [self] {
        self->d->active = false;
        self->d->handles.clear();
        Q_EMIT self->finished(self->d->summary);
    };

    Detail::RequestRunner& runner = Detail::RequestRunner::of(*d->client);
    const QNetworkRequest listing = runner.request(d->areaUrl());
    const QString localDir = d->localDir();
    auto onListed = [self, current, end, localDir](QNetworkReply& reply) {
        if (!current())
            return;
        bool readable = false;
        const QList<Srv::Cmn::FileInfo> remote = Detail::readFileList(reply.readAll(), &readable);
        // Read as an empty area, a page that is no list would leave nothing to fetch and
        // every local file extra.
        if (!readable) {
            self->d->summary.listingFailed = true;
            end();
            return;
        }
        const bool removeExtra = self->d->removeExtra;
        const std::shared_ptr<Detail::ThreadRelay> relay = self->d->relay;
        // The local side is looked at on the disk threads.
        self->d->disk->post([self, current, end, remote, localDir, removeExtra, relay] {
            std::vector<Step> steps;
            QSet<QString> listed;
            for (const Srv::Cmn::FileInfo& file : remote) {
                listed.insert(file.fileName);
                Step step;
                step.name = file.fileName;
                LocalFile local;
                if (!Detail::leavesLocalDir(file.fileName)) {
                    const QFileInfo info(localDir + file.fileName);
                    local.exists = info.exists();
                    local.isFile = info.isFile();
                    local.size = info.size();
                    local.mTime = info.lastModified().toMSecsSinceEpoch();
                }
                if (local.exists && local.isFile && local.size < file.size) {
                    step.plan = Plan::Append;
                    step.localSize = local.size;
                    step.bytes = file.size - local.size;
                } else if (local.exists && local.isFile && local.size == file.size && file.mTime <= local.mTime) {
                    step.plan = Plan::Skip;
                } else {
                    step.bytes = file.size;
                }
                steps.push_back(step);
            }
            QStringList removed;
            if (removeExtra && !localDir.isEmpty()) {
                QDirIterator it(localDir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
                while (it.hasNext()) {
                    const QString path = it.next();
                    const QString name = QDir(localDir).relativeFilePath(path);
                    if (!listed.contains(name) && !isTemporary(name) && QFile::remove(path))
                        removed.append(name);
                }
            }
            relay->post([self, current, end, steps, removed] {
                if (!current())
                    return;
                self->d->summary.removed = removed;
                for (const Step& step : steps)
                    self->d->plannedBytes += step.bytes;
                for (const Step& step : steps) {
                    if (step.plan == Plan::Skip) {
                        self->d->summary.skipped.append(step.name);
                        continue;
                    }
                    ++self->d->running;
                    auto moved = std::make_shared<qint64>(0);
                    const QString name = step.name;
                    const bool append = step.plan == Plan::Append;
                    auto done = [self, current, end, name, append, moved](const ClientError* error) {
                        if (!current())
                            return;
                        if (error)
                            self->d->summary.failed.insert(name, error->description().isEmpty()
                                                                     ? QStringLiteral("HTTP %1").arg(error->message())
                                                                     : error->description());
                        else if (append)
                            self->d->summary.appended.append(name);
                        else
                            self->d->summary.fetched.append(name);
                        self->d->summary.bytesMoved += *moved;
                        if (--self->d->running == 0)
                            end();
                    };
                    self->d->handles.push_back(self->d->download(
                        name, append ? step.localSize : -1, [done](QNetworkReply&) { done(nullptr); },
                        [done](const ClientError& e) { done(&e); },
                        [self, current, moved](qint64 bytesDone, qint64) {
                            if (!current())
                                return;
                            self->d->doneBytes += bytesDone - *moved;
                            *moved = bytesDone;
                            Q_EMIT self->progress(self->d->doneBytes, self->d->plannedBytes);
                        }));
                }
                if (self->d->running == 0)
                    end();
            });
        });
    };
    auto onListingFailed = [self, current, end](const ClientError&) {
        if (!current())
            return;
        self->d->summary.listingFailed = true;
        end();
    };
    d->handles.push_back(runner.submit(
        Detail::Lane::Control, [listing](QNetworkAccessManager& manager) { return manager.get(listing); }, onListed,
        onListingFailed, Detail::Repeat::Safe));
}

} // namespace Cli
} // namespace Srv

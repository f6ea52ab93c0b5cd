/*
 * Brings a local directory in line with a remote file area, one run at a time. start() asks for
 * the listing; a disk task compares it with the local files and the record of earlier runs and
 * plans a Step for each remote file; the relay carries the steps back, and the transfers start.
 * When the last transfer ends, the record is brought up to date on disk and finished() is emitted.
 * Disk tasks work on captured copies and leave State alone, while request callbacks first check
 * that their run is still the current one.
 */
#include <client/AreaMirror.h>

#include <client/ClientV2.h>
#include <client/FileArea.h>
#include <client/FileTransferClient.h>

#include "frame/ThreadRelay_p.h"
#include "operations/DiskWorker_p.h"
#include "operations/FileNames_p.h"
#include "operations/FileTransfer_p.h"
#include "operations/LocalTree_p.h"
#include "operations/Overlap_p.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QPointer>
#include <QtCore/QSet>
#include <QtNetwork/QNetworkReply>

#include <map>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Srv {
namespace Cli {

namespace {

// Whole fetches from the first byte, Append continues a shorter local copy, Skip leaves the file
// alone, and Refused reports a failure without sending a request.
enum class Plan { Whole, Append, Skip, Refused };

// The plan for one remote file: filled in on the disk threads, then read where the transfers are
// started.
struct Step
{
    QString name;
    Plan plan = Plan::Whole;
    // Set for a local copy shorter than the remote file; it is the size the continuation builds
    // on.
    qint64 localSize = 0;
    qint64 bytes = 0; ///< expected to move
    QByteArray overlap; ///< an append's last local bytes, which the answer must repeat
    QString refusal;    ///< why the local side cannot take the file
    qint64 remoteSize = 0;
    qint64 remoteMTime = 0;
};

// A local file as the disk thread saw it.
struct LocalFile
{
    // False also stands for "could not be looked at", so the file is then treated as missing.
    bool exists = false;
    bool isFile = false;
    qint64 size = 0;
    // Whole milliseconds, to be compared with the remote time; too coarse to tell whether a copy
    // was touched since the mirror made it, hence the nanoseconds below.
    qint64 mTime = 0;   ///< milliseconds
    qint64 mTimeNs = 0; ///< nanoseconds, for the record of what the mirror made
};

// What a local copy was made from, and how it looked when the mirror had made it: a copy
// that still looks so is what the remote file was then.
struct Made
{
    qint64 remoteSize = 0;
    qint64 remoteMTime = 0;
    // These two stay 0 while the transfer runs and are filled in by recordWhatWasMade() from the
    // file on disk.
    qint64 localSize = 0;
    qint64 localMTimeNs = 0;
};
using MadeRecord = std::map<QString, Made>;

// The mirror's record in the local directory, beside the copies.
const QString kRecordName = QStringLiteral(".srvclient-mirror");

bool isTemporary(const QString& name)
{
    // The ".part" rule looks at the last path component, so "sub/.a.txt.part" is temporary in any
    // directory. The record's names are compared as whole names, so they count at the top of the
    // local directory and not in "sub/".
    const QString base = QFileInfo(name).fileName();
    return (base.startsWith(QLatin1Char('.')) && base.endsWith(QLatin1String(".part"))) || name == kRecordName
        || name == kRecordName + QLatin1String(".new");
}

// Looks at localDir + name without following any link beneath the local directory.
LocalFile lookAt(int rootFd, const QString& localDir, const QString& name, QString* refusal)
{
    // Starts as "does not exist", which is what every early return below hands back; a set refusal
    // is the sole difference between a missing file and one that must not be touched.
    LocalFile local;
    const Detail::LocalPlace place = Detail::localPlace(localDir, name);
    QString reason;
    QString failedPath;
    // Opens the directories on the way to the file one after the other from rootFd, so a link in
    // the middle is noticed rather than followed.
    const Detail::UniqueFd dir = Detail::openDirectories(rootFd, place, {}, {}, &reason, &failedPath);
    if (!dir.isValid()) {
        // A missing directory is a missing file; a link or a file in the way refuses it.
        if (reason != Detail::systemReason(ENOENT))
            *refusal = Detail::localFailureText(QStringLiteral("write"), place.path(), reason);
        return local;
    }
    struct stat info;
    // AT_SYMLINK_NOFOLLOW describes the link itself. Without it the S_ISLNK test below could never
    // be true, and the target's size and time would be taken for the copy's.
    if (::fstatat(dir.get(), QFile::encodeName(place.base).constData(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return local;
    if (S_ISLNK(info.st_mode)) {
        *refusal = Detail::localFailureText(QStringLiteral("write"), place.path(),
                                            QStringLiteral("%1 is a symbolic link").arg(place.base));
        return local;
    }
    local.exists = true;
    local.isFile = S_ISREG(info.st_mode);
    local.size = qint64(info.st_size);
    // The seconds become 64-bit before the multiplication, so it does not overflow a smaller type.
    // A time of 2 s and 5000000 ns gives 2005000000 ns, and 2005 ms below.
    local.mTimeNs = qint64(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    local.mTime = local.mTimeNs / 1000000;
    return local;
}

// The last min(kOverlapBytes, size) bytes of localDir + name; empty on failure.
QByteArray lastBytes(int rootFd, const QString& localDir, const QString& name, qint64 size)
{
    // Opened anew through the directories rather than by path, for the same reason as in lookAt().
    const Detail::LocalPlace place = Detail::localPlace(localDir, name);
    QString reason;
    QString failedPath;
    const Detail::UniqueFd dir = Detail::openDirectories(rootFd, place, {}, {}, &reason, &failedPath);
    if (!dir.isValid())
        return QByteArray();
    const Detail::UniqueFd file = Detail::openInDirectory(dir.get(), place.base, O_RDONLY, 0, &reason);
    if (!file.isValid())
        return QByteArray();
    // A file shorter than kOverlapBytes gives all its bytes, read from offset 0. The caller passes
    // a size above 0, so an empty result can only mean a failure.
    const qint64 length = std::min(size, Detail::kOverlapBytes);
    QByteArray bytes(int(length), Qt::Uninitialized);
    qint64 got = 0;
    // Fewer bytes than asked for means the file has shrunk since it was looked at. The empty
    // result makes the planner fetch the file whole.
    if (!Detail::readAt(file.get(), bytes.data(), length, size - length, &got, &reason) || got != length)
        return QByteArray();
    return bytes;
}

// Reads a file of unknown size into memory; a file that cannot be opened or read gives an empty
// array, just as an empty file does.
QByteArray readSmallFile(int dirFd, const QString& name)
{
    QString reason;
    const Detail::UniqueFd file = Detail::openInDirectory(dirFd, name, O_RDONLY, 0, &reason);
    if (!file.isValid())
        return QByteArray();
    // Starts with 65536 bytes and doubles whenever a read fills the buffer.
    QByteArray content(1 << 16, Qt::Uninitialized);
    qint64 length = 0;
    while (true) {
        qint64 got = 0;
        if (!Detail::readAt(file.get(), content.data() + length, content.size() - length, length, &got, &reason))
            return QByteArray();
        length += got;
        // Room left over means the end was reached. A file of 70000 bytes fills 65536, grows the
        // buffer to 131072, reads 4464 more and stops here; one of exactly 65536 needs a second
        // read that gets nothing.
        if (length < content.size())
            break;
        content.resize(content.size() * 2);
    }
    content.resize(int(length));
    return content;
}

// Any failure yields an empty record, never an error: the run then judges the copies by size and
// time, as if the mirror had made none of them.
MadeRecord readRecord(int rootFd, const QString& localDir)
{
    MadeRecord record;
    const Detail::LocalPlace place = Detail::localPlace(localDir, kRecordName);
    QString reason;
    QString failedPath;
    const Detail::UniqueFd dir = Detail::openDirectories(rootFd, place, {}, {}, &reason, &failedPath);
    if (!dir.isValid())
        return record;
    // Content that is no JSON object parses to an empty one, so a damaged record reads like a
    // missing one.
    const QJsonObject files = QJsonDocument::fromJson(readSmallFile(dir.get(), place.base)).object();
    for (auto it = files.begin(); it != files.end(); ++it) {
        const QJsonArray values = it.value().toArray();
        // The order is fixed by writeRecord(): remote size, remote time, local size, local time.
        // An entry of any other length is dropped and its file counts as unknown.
        if (values.size() != 4)
            continue;
        // toVariant() lets the decimal strings become 64-bit integers without passing through a
        // double.
        record[it.key()] = Made{values.at(0).toVariant().toLongLong(), values.at(1).toVariant().toLongLong(),
                                values.at(2).toVariant().toLongLong(), values.at(3).toVariant().toLongLong()};
    }
    return record;
}

// Written beside and renamed over: a run that ends half-way leaves the last whole record.
void writeRecord(int rootFd, const QString& localDir, const MadeRecord& record)
{
    // The numbers are stored as strings because a JSON number is commonly read as a double, exact
    // only up to 2^53, about 9.0e15. A present-day time in nanoseconds is about 1.7e18 and would
    // come back altered, making every copy look touched.
    QJsonObject files;
    for (const auto& [name, made] : record)
        files.insert(name, QJsonArray{QString::number(made.remoteSize), QString::number(made.remoteMTime),
                                      QString::number(made.localSize), QString::number(made.localMTimeNs)});
    const QByteArray content = QJsonDocument(files).toJson(QJsonDocument::Compact);
    const Detail::LocalPlace place = Detail::localPlace(localDir, kRecordName);
    QString reason;
    QString failedPath;
    const Detail::UniqueFd dir = Detail::openDirectories(rootFd, place, {}, {}, &reason, &failedPath);
    if (!dir.isValid())
        return;
    // In the same directory as the record, since a rename replaces a file in one step only within
    // a file system. isTemporary() knows this name too, and must follow if it changes.
    const QString temporary = place.base + QLatin1String(".new");
    // O_TRUNC clears what an interrupted run may have left under this name; without it a shorter
    // record would keep the old tail.
    const Detail::UniqueFd file =
        Detail::openInDirectory(dir.get(), temporary, O_WRONLY | O_CREAT | O_TRUNC, 0644, &reason);
    if (!file.isValid())
        return;
    // The rename waits for a complete write. On failure the new file is removed and the previous
    // record stays in force.
    if (Detail::writeAll(file.get(), content.constData(), content.size(), &reason))
        ::renameat(dir.get(), QFile::encodeName(temporary).constData(), dir.get(),
                   QFile::encodeName(place.base).constData());
    else
        ::unlinkat(dir.get(), QFile::encodeName(temporary).constData(), 0);
}

} // namespace

// Everything a run shares between its callbacks, plus the callables by which it reaches the area.
// It is read and changed outside the disk tasks, which get copies instead of a pointer to it.
struct AreaMirror::State
{
    /// Ends a request of the run without waiting for it.
    using Abort = std::function<void()>;

    // These callables are set once by mirrorArea(), so start() need not know whether a client or a
    // Service stands behind the area.
    std::function<bool()> available; ///< the client or the Service is still there
    std::function<QString()> localDir;
    std::function<Abort(const FileListCallback&, const ErrorCallback&)> list;
    std::function<Abort(const QString&, const DoneCallback&, const ErrorCallback&, const ProgressCallback&)>
        download;
    /// Continues a local file of the given size whose last bytes are the overlap; the
    /// second callable runs when the remote file is no continuation of it.
    std::function<Abort(const QString&, qint64, const QByteArray&, const DoneCallback&, const DoneCallback&,
                        const ErrorCallback&, const ProgressCallback&)>
        continuation;
    bool removeExtra = false;
    bool active = false;
    // Raised by each start and by the destructor; callbacks remember the value of their run and do
    // nothing once it has moved on.
    quint64 generation = 0;
    Summary summary;
    qint64 plannedBytes = 0;
    qint64 doneBytes = 0;
    // Transfers not yet ended. The run ends when it falls back to 0, so a file fetched whole after
    // a refuted continuation stays counted once.
    int running = 0;
    // One entry per request begun in this run. Entries of ended requests stay until the run ends.
    std::vector<Abort> aborts;
    std::shared_ptr<Detail::DiskStrand> disk = Detail::DiskStrand::create();
    // Carries work from the disk threads back to the mirror; made by the first start and kept for
    // later runs.
    std::shared_ptr<Detail::ThreadRelay> relay;
    MadeRecord record;          ///< as read when the run started
    std::map<QString, Made> made; ///< copies this run made
    // The names in the latest listing, by which entries of vanished remote files are dropped from
    // the record.
    QSet<QString> listed;

    /// The local directory of the run in progress, as read when it started.
    QString runDirectory;

    /// Writes the record of the copies this run made, on the disk threads, then runs \a then.
    void recordWhatWasMade(const QString& localDir, const std::function<void()>& then);
    /// Mirrors \a area into the directory \a localDirectory names when a run starts,
    /// through the area's operations, bound to \a context.
    void mirrorArea(const FileArea& area, std::function<QString()> localDirectory, const QObject* context);
};

void AreaMirror::State::recordWhatWasMade(const QString& localDir, const std::function<void()>& then)
{
    // Works on a copy in three steps: drop the entries the listing no longer has, add the copies
    // made in this run, and write the result if anything changed.
    MadeRecord kept = this->record;
    bool changed = !this->made.empty();
    for (auto it = kept.begin(); it != kept.end();) {
        if (listed.contains(it->first)) {
            ++it;
        } else {
            // erase() returns the next entry; advancing the erased iterator instead would be
            // undefined.
            it = kept.erase(it);
            changed = true;
        }
    }
    std::map<QString, Made> madeNow = std::move(this->made);
    // A moved-from map may still hold something, and leftovers would be recorded again by the next
    // run.
    this->made.clear();
    // After a failed listing, record and listed still date from an earlier run, so nothing is
    // written from them. then runs at once in this case, and from the relay otherwise.
    if (!changed || summary.listingFailed) {
        then();
        return;
    }
    // Captures the relay and not this, so the task can finish after the mirror is gone. mutable is
    // needed because the captured record is edited below.
    disk->post([localDir, record = std::move(kept), made = std::move(madeNow), relay = this->relay, then]() mutable {
        QString reason;
        const Detail::UniqueFd root = Detail::openRoot(Detail::localPlace(localDir, QString()).root, &reason);
        if (!root.isValid()) {
            // The run has to end even when the record cannot be written; without this post it
            // would stay active for good.
            relay->post(then);
            return;
        }
        for (auto [name, from] : made) {
            QString refusal;
            // The size and time are taken from the finished file. The next run compares these very
            // values to tell whether somebody has touched the copy since.
            const LocalFile local = lookAt(root.get(), localDir, name, &refusal);
            if (!local.exists || !local.isFile) {
                // A copy that is gone again loses its older entry as well, so the record does not
                // vouch for a file that is not there.
                record.erase(name);
                continue;
            }
            from.localSize = local.size;
            from.localMTimeNs = local.mTimeNs;
            record[name] = from;
        }
        writeRecord(root.get(), localDir, record);
        relay->post(then);
    });
}

namespace {

using Abort = std::function<void()>;

// Aborts a Service operation while it runs; once ended, it has deleted itself.
Abort abortOf(Operation* operation)
{
    // The guard turns null when the operation deletes itself, so calling the abort of an ended
    // request does nothing.
    const QPointer<Operation> guard(operation);
    return [guard] {
        if (guard)
            guard->abort();
    };
}

} // namespace

void AreaMirror::State::mirrorArea(const FileArea& area, std::function<QString()> localDirectory,
                                   const QObject* context)
{
    // The area is held by value in each callable, so the FileArea passed in may be destroyed after
    // this call.
    available = [area] { return area.isValid(); };
    localDir = [localDirectory] {
        QString local = localDirectory();
        // "/data" becomes "/data/"; the name of a file is put right behind it.
        if (!local.endsWith(QLatin1Char('/')))
            local += QLatin1Char('/');
        return local;
    };
    list = [area, context](const FileListCallback& onFiles, const ErrorCallback& onError) {
        auto* listing = area.list();
        // Binding to context, the mirror itself, keeps the callbacks from running once it has been
        // destroyed.
        listing->then(context, onFiles, onError);
        return abortOf(listing);
    };
    download = [area, context, this](const QString& name, const DoneCallback& ok, const ErrorCallback& fail,
                                     const ProgressCallback& progress) {
        // runDirectory is read when the download starts, not when this callable is made, so each
        // run writes into the directory it was planned for.
        Operation* download = area.download(name, runDirectory);
        QObject::connect(download, &Operation::progressChanged, context, progress);
        download->then(context, ok, fail);
        return abortOf(download);
    };
    continuation = [area, context, this](const QString& name, qint64 size, const QByteArray& overlap,
                                         const DoneCallback& ok, const DoneCallback& refuted,
                                         const ErrorCallback& fail, const ProgressCallback& progress) {
        auto* resumed = area.resume(name, runDirectory, size, overlap);
        QObject::connect(resumed, &Operation::progressChanged, context, progress);
        // Success has two meanings here: true says the missing bytes were appended, false that the
        // remote file does not continue the local copy. The second is no error, and leads to a
        // whole download.
        resumed->then(
            context,
            [ok, refuted](bool appended) {
                if (appended)
                    ok();
                else
                    refuted();
            },
            fail);
        return abortOf(resumed);
    };
}

AreaMirror::AreaMirror(FileTransferClient* client, QObject* parent) : QObject(parent), d(std::make_unique<State>())
{
    // The client may go before the mirror does; the guarded pointer lets the directory callable
    // notice that. For a null client a default-made FileArea is used.
    const QPointer<FileTransferClient> c(client);
    d->mirrorArea(client ? client->fileArea() : FileArea(), [c] { return c ? c->localDir() : QString(); }, this);
}

AreaMirror::AreaMirror(ClientV2* client, QObject* parent) : QObject(parent), d(std::make_unique<State>())
{
    const QPointer<ClientV2> c(client);
    d->mirrorArea(client ? client->fileArea() : FileArea(), [c] { return c ? c->localDir() : QString(); }, this);
}

AreaMirror::AreaMirror(const FileArea& area, const QString& localDirectory, QObject* parent)
    : QObject(parent), d(std::make_unique<State>())
{
    d->mirrorArea(area, [localDirectory] { return localDirectory; }, this);
}

AreaMirror::~AreaMirror()
{
    // Raised before the aborts: guarded pointers to the mirror are still set while this body runs,
    // so it is the changed generation that keeps callbacks set off by an abort from reporting to a
    // half-destroyed object.
    ++d->generation;
    // Moved out first, so a callback cannot change the vector that is being walked.
    const std::vector<State::Abort> aborts = std::move(d->aborts);
    for (const State::Abort& abort : aborts)
        abort();
}

bool AreaMirror::removesExtraFiles() const { return d->removeExtra; }
// Read when the listing arrives, so a change made before that still counts for the run in
// progress.
void AreaMirror::setRemovesExtraFiles(bool remove) { d->removeExtra = remove; }
bool AreaMirror::isActive() const { return d->active; }

void AreaMirror::cancel()
{
    // A copy, because a failure reported during an abort can reach end(), which clears d->aborts
    // in the middle of the loop. active is not reset here: the run closes by its usual way,
    // through end() and the record.
    const std::vector<State::Abort> aborts = d->aborts;
    for (const State::Abort& abort : aborts)
        abort();
}

void AreaMirror::start()
{
    // Does nothing while a run is active or the area is no longer there, and then emits no
    // finished() either.
    if (d->active || !d->available())
        return;
    d->active = true;
    d->summary = Summary();
    d->plannedBytes = d->doneBytes = 0;
    d->running = 0;
    d->aborts.clear();
    if (!d->relay)
        d->relay = Detail::ThreadRelay::create(this);
    const quint64 generation = ++d->generation;
    const QPointer<AreaMirror> self(this);
    // Asked first by the callbacks of this run. It fails when the mirror is gone, when a newer run
    // has begun, or when this run is over.
    auto current = [self, generation] { return self && self->d->generation == generation && self->d->active; };
    // Read once for the whole run: planning, transfers and the record must agree on the directory
    // even if the client's setting changes meanwhile.
    const QString runLocalDir = d->localDir();
    d->runDirectory = runLocalDir;
    // Callers have checked current() just before, which is why self is used here without a test.
    auto end = [self, runLocalDir] {
        self->d->aborts.clear();
        // The run ends once its record is on disk: a run started after finished() plans
        // from it.
        self->d->recordWhatWasMade(runLocalDir, [self] {
            // The mirror may have been destroyed while the record was being written.
            if (!self)
                return;
            // Cleared before the signal, so a slot connected to finished() can call start() again
            // directly.
            self->d->active = false;
            Q_EMIT self->finished(self->d->summary);
        });
    };

    const QString localDir = runLocalDir;
    // A page that is no list fails the listing: read as an empty area, it would leave
    // nothing to fetch and every local file extra.
    auto onListed = [self, current, end, localDir](const QList<Srv::Cmn::FileInfo>& remote) {
        if (!current())
            return;
        // Copied here because the disk task below must not read State.
        const bool removeExtra = self->d->removeExtra;
        const std::shared_ptr<Detail::ThreadRelay> relay = self->d->relay;
        // The local side is looked at on the disk threads.
        self->d->disk->post([self, current, end, remote, localDir, removeExtra, relay] {
            std::vector<Step> steps;
            QSet<QString> listed;
            QString rootReason;
            const Detail::UniqueFd root = Detail::openRoot(Detail::localPlace(localDir, QString()).root, &rootReason);
            // Without a usable root the record is empty and each file is planned Whole, which
            // leaves it to the downloads to report what is wrong with the directory.
            const MadeRecord record = root.isValid() ? readRecord(root.get(), localDir) : MadeRecord();
            for (const Srv::Cmn::FileInfo& file : remote) {
                // Entered for every remote file, even one that ends up refused, so that its local
                // counterpart is not removed as extra.
                listed.insert(file.fileName);
                Step step;
                step.name = file.fileName;
                step.remoteSize = file.size;
                step.remoteMTime = file.mTime;
                LocalFile local;
                // A name that leads out of the directory or holds a NUL is not looked up on disk;
                // its step stays Whole, and the outcome is that of the download.
                if (!Detail::leavesLocalDir(file.fileName) && !Detail::holdsNul(file.fileName) && root.isValid())
                    local = lookAt(root.get(), localDir, file.fileName, &step.refusal);
                const auto made = record.find(file.fileName);
                // The copy is still what the mirror made, and from what.
                const bool known = made != record.end() && local.exists && local.isFile
                    && made->second.localSize == local.size && made->second.localMTimeNs == local.mTimeNs;
                // Both ends have to match. A copy made from 500 bytes at time 7 is unchanged while
                // the listing says 500 and 7 and the local size and time are as recorded; a new
                // remote time alone makes it false.
                const bool unchanged = known && made->second.remoteSize == file.size
                    && made->second.remoteMTime == file.mTime;
                // Tested first: a refusal leaves local as "does not exist", which the last branch
                // would otherwise plan as a fetch.
                if (!step.refusal.isEmpty()) {
                    step.plan = Plan::Refused;
                } else if (local.exists && local.isFile && local.size > 0 && local.size < file.size) {
                    // Grown, if the bytes it has are still the remote file's: the answer
                    // must repeat them before anything is appended.
                    step.overlap = lastBytes(root.get(), localDir, file.fileName, local.size);
                    // Without overlap bytes nothing could prove that the remote file continues the
                    // copy, so the file is fetched whole.
                    step.plan = step.overlap.isEmpty() ? Plan::Whole : Plan::Append;
                    step.localSize = local.size;
                    // The overlap is sent again, so it counts as traffic. For a copy of 1000
                    // bytes, a remote file of 1500 and an overlap of 100, that makes 600.
                    step.bytes = step.plan == Plan::Append ? file.size - local.size + step.overlap.size() : file.size;
                } else if (unchanged
                           || (made == record.end() && local.exists && local.isFile && local.size == file.size
                               && file.mTime <= local.mTime)) {
                    // A copy the mirror did not make is taken as up to date by its time.
                    step.plan = Plan::Skip;
                } else {
                    // The plan stays Whole, for example when the copy is missing or longer than
                    // the remote file, or when the record knows it but either side has changed. A
                    // recorded copy edited locally is thus replaced even if its size matches and
                    // its time is newer.
                    step.bytes = file.size;
                }
                steps.push_back(step);
            }
            QStringList removed;
            if (removeExtra && !localDir.isEmpty()) {
                // Without the FollowSymlinks flag the iterator does not descend into linked
                // directories.
                QDirIterator it(localDir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
                while (it.hasNext()) {
                    const QString path = it.next();
                    // Gives the form used in the listing: "/data/sub/a.txt" below "/data/" becomes
                    // "sub/a.txt".
                    const QString name = QDir(localDir).relativeFilePath(path);
                    // The removal comes last in the condition, so it happens for extra files
                    // alone, and a file that could not be removed is not reported. Temporary names
                    // are spared, among them the mirror's own record.
                    if (!listed.contains(name) && !isTemporary(name) && QFile::remove(path))
                        removed.append(name);
                }
            }
            relay->post([self, current, end, steps, removed, record, listed] {
                // The run may have been overtaken during the disk work; State is not touched
                // before this check.
                if (!current())
                    return;
                self->d->summary.removed = removed;
                self->d->record = record;
                self->d->listed = listed;
                // Summed before any transfer starts, so the first progress signal already carries
                // the full total.
                for (const Step& step : steps)
                    self->d->plannedBytes += step.bytes;
                for (const Step& step : steps) {
                    if (step.plan == Plan::Skip) {
                        self->d->summary.skipped.append(step.name);
                        continue;
                    }
                    if (step.plan == Plan::Refused) {
                        self->d->summary.failed.insert(step.name, step.refusal);
                        continue;
                    }
                    // Counted before the request is made, so that its done() always finds itself
                    // in the count.
                    ++self->d->running;
                    // Shared by the callbacks of one file: onProgress sets it, done adds it to the
                    // summary, and refuted starts it again from 0.
                    auto moved = std::make_shared<qint64>(0);
                    const QString name = step.name;
                    // Holds the remote size and time from the listing the step was planned with;
                    // the local half follows once the file is on disk.
                    const Made from{step.remoteSize, step.remoteMTime, 0, 0};
                    // Decides under which heading the finished file is listed. It is shared
                    // because a refuted continuation changes it after done has been made.
                    auto whole = std::make_shared<bool>(step.plan != Plan::Append);
                    // Ends one file, with a null error for success. It serves downloads and
                    // continuations alike.
                    auto done = [self, current, end, name, whole, moved, from](const ClientError* error) {
                        if (!current())
                            return;
                        if (error) {
                            self->d->summary.failed.insert(name, error->description().isEmpty()
                                                                     ? QStringLiteral("HTTP %1").arg(error->message())
                                                                     : error->description());
                        } else {
                            (*whole ? self->d->summary.fetched : self->d->summary.appended).append(name);
                            self->d->made[name] = from;
                        }
                        // Counted for failed transfers too, as their bytes were moved all the
                        // same.
                        self->d->summary.bytesMoved += *moved;
                        // The last transfer to finish ends the run, in whatever order they come
                        // in.
                        if (--self->d->running == 0)
                            end();
                    };
                    auto onProgress = [self, current, moved](qint64 bytesDone, qint64) {
                        if (!current())
                            return;
                        // Progress reports the running total of one file, so only the difference
                        // is added. Reports of 100 and then 250 add 100 and 150, not 350.
                        self->d->doneBytes += bytesDone - *moved;
                        *moved = bytesDone;
                        Q_EMIT self->progress(self->d->doneBytes, self->d->plannedBytes);
                    };
                    const DoneCallback onDone = [done] { done(nullptr); };
                    const ErrorCallback onFailed = [done](const ClientError& e) { done(&e); };
                    if (!*whole) {
                        // Not a continuation of the local copy: fetched whole instead.
                        auto refuted = [self, current, name, whole, moved, onDone, onFailed, onProgress] {
                            if (!current())
                                return;
                            *whole = true;
                            // What the refuted attempt moved is booked now, since the new download
                            // counts from 0. running stays as it is: the download takes the place
                            // of the attempt, and its done() ends the file.
                            self->d->summary.bytesMoved += *moved;
                            *moved = 0;
                            // Added to the list so that cancel() reaches the second request as
                            // well.
                            self->d->aborts.push_back(self->d->download(name, onDone, onFailed, onProgress));
                        };
                        self->d->aborts.push_back(self->d->continuation(name, step.localSize, step.overlap, onDone,
                                                                         refuted, onFailed, onProgress));
                    } else {
                        self->d->aborts.push_back(self->d->download(name, onDone, onFailed, onProgress));
                    }
                }
                // With each file skipped or refused, or an empty listing, no done() will come to
                // end the run.
                if (self->d->running == 0)
                    end();
            });
        });
    };
    auto onListingFailed = [self, current, end](const ClientError&) {
        if (!current())
            return;
        // Ends the run with no file touched; the flag also keeps recordWhatWasMade() from writing.
        self->d->summary.listingFailed = true;
        end();
    };
    // Comes last, when the run's state and callbacks are in place. The abort is kept so that the
    // listing can be cancelled too.
    d->aborts.push_back(d->list(onListed, onListingFailed));
}

} // namespace Cli
} // namespace Srv

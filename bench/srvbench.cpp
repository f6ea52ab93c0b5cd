// srvbench: one workload per mode, run through the library's public API against a service
// that is already listening (bench/run starts one on 127.0.0.1). It prints its figures as
// key=value lines and, last, the process's peak resident memory (peak_rss_kib=).
//
//   srvbench download          --port P --file NAME --out DIR [--single]
//   srvbench memory            --port P --file NAME [--single]
//   srvbench upload            --port P --file NAME --dir DIR [--single] [--cacert FILE]
//   srvbench status            --port P --count N [--single]
//   srvbench concurrent        --port P --file NAME --out DIR --count N [--single]
//   srvbench status-under-load --port P --file NAME --out DIR --count N [--probes K] [--single]
//   srvbench job               --port P --count N [--single]
//   srvbench memory-sync       --port P --file NAME [--single]
//   srvbench stall WORKLOAD    --port P [options of the workload] [--seconds S]
//
// memory downloads through downloadFileNoWrite (the body waits in the reply), memory-sync
// through downloadFileNoWriteSync. stall runs a 5 ms Qt::PreciseTimer on the client's
// thread beside one workload and reports how late its ticks came (the longest, the 99th
// percentile, the count more than 16 ms late): idle (for --seconds, 3), download (to a
// file that does not exist yet), download-over (over an existing one), downloads
// (--count at once), upload, status-polls (a synchronous getJobStatus every 20 ms during
// a download), status-under-load (as the mode of that name).
//
// Common options: --host H (127.0.0.1), --base PATH (empty), --id ID (1), --name NAME
// (bench). Without --single the process layout is used (FileTransferClient,
// ProcessControlClient under /processes/<id>-<name>/); with it, ClientV2 (files under
// /files/, the job at the service root).

#include <client/ClientError.h>
#include <client/FileTransferClient.h>
#include <client/ClientV2.h>
#include <client/ProcessControlClient.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QEventLoop>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>
#include <QtCore/QTimer>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslConfiguration>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

using Srv::Cli::BaseAddress;
using Srv::Cli::ClientError;

struct Options
{
    QString mode;
    QString host = QStringLiteral("127.0.0.1");
    quint16 port = 0;
    QString basePath;
    QString processId = QStringLiteral("1");
    QString processName = QStringLiteral("bench");
    QString file;
    QString outDir;
    QString inDir;
    int count = 1;
    int probes = 200;
    int seconds = 3;
    bool single = false;
    QString workload; // of the stall mode
    QString caFile; // https, trusting the authorities in this file
};

[[noreturn]] void usage(const char* why)
{
    std::fprintf(stderr,
                 "srvbench: %s\n"
                 "usage: srvbench download|sequential|memory|memory-sync|upload|status|concurrent|status-under-load|job\n"
                 "       | stall idle|download|download-over|downloads|upload|status-polls|status-under-load\n"
                 "       --port P [--host H] [--base PATH] [--id ID] [--name NAME] [--single]\n"
                 "       [--file NAME] [--out DIR] [--dir DIR] [--count N] [--probes K] [--seconds S]\n",
                 why);
    std::exit(2);
}

Options parseOptions(const QStringList& args)
{
    if (args.size() < 2)
        usage("no mode given");
    Options o;
    o.mode = args.at(1);
    int first = 2;
    if (o.mode == QLatin1String("stall")) {
        if (args.size() < 3)
            usage("stall needs a workload");
        o.workload = args.at(2);
        first = 3;
    }
    for (int i = first; i < args.size(); ++i) {
        const QString& key = args.at(i);
        if (key == QLatin1String("--single")) {
            o.single = true;
            continue;
        }
        if (i + 1 >= args.size())
            usage("an option lacks its value");
        const QString value = args.at(++i);
        bool ok = true;
        if (key == QLatin1String("--host"))
            o.host = value;
        else if (key == QLatin1String("--port"))
            o.port = quint16(value.toUInt(&ok));
        else if (key == QLatin1String("--base"))
            o.basePath = value;
        else if (key == QLatin1String("--id"))
            o.processId = value;
        else if (key == QLatin1String("--name"))
            o.processName = value;
        else if (key == QLatin1String("--file"))
            o.file = value;
        else if (key == QLatin1String("--out"))
            o.outDir = value;
        else if (key == QLatin1String("--dir"))
            o.inDir = value;
        else if (key == QLatin1String("--count"))
            o.count = value.toInt(&ok);
        else if (key == QLatin1String("--probes"))
            o.probes = value.toInt(&ok);
        else if (key == QLatin1String("--seconds"))
            o.seconds = value.toInt(&ok);
        else if (key == QLatin1String("--cacert"))
            o.caFile = value;
        else
            usage("unknown option");
        if (!ok)
            usage("an option has a malformed number");
    }
    if (o.port == 0)
        usage("--port is required");
    if (o.count < 1 || o.probes < 1)
        usage("--count and --probes must be positive");
    return o;
}

// A local directory as the clients expect it: a text prefix ending in "/".
QString asLocalDir(const QString& dir)
{
    const QString absolute = QDir(dir).absolutePath();
    return absolute.endsWith(QLatin1Char('/')) ? absolute : absolute + QLatin1Char('/');
}

long peakRssKib()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss; // KiB on Linux
}

void printThroughput(const char* mode, const char* client, qint64 bytes, qint64 nanoseconds)
{
    const double seconds = double(nanoseconds) / 1e9;
    std::printf("mode=%s client=%s bytes=%lld seconds=%.4f mb_per_s=%.1f\n", mode, client, (long long)bytes,
                seconds, double(bytes) / 1e6 / seconds);
}

double percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, size_t(fraction * double(values.size() - 1) + 0.5));
    return values[index];
}

[[noreturn]] void fail(const QString& what, const ClientError& error)
{
    std::fprintf(stderr, "srvbench: %s failed: %s %s (code %d)\n", qPrintable(what), qPrintable(error.message()),
                 qPrintable(error.description()), int(error.error()));
    std::exit(1);
}

// Runs the event loop until \a pending operations have called back; exits on any failure.
class Completion
{
public:
    explicit Completion(int pending, QString what) : pending(pending), what(std::move(what)) {}

    Srv::Cli::SuccessCallback succeeded(std::function<void(QNetworkReply&)> then = {})
    {
        return [this, then](QNetworkReply& reply) {
            if (then)
                then(reply);
            done();
        };
    }
    Srv::Cli::ErrorCallback failed()
    {
        return [this](const ClientError& error) { fail(what, error); };
    }
    void done()
    {
        if (--pending == 0)
            loop.quit();
    }
    void wait()
    {
        if (pending > 0)
            loop.exec();
    }

private:
    int pending;
    QString what;
    QEventLoop loop;
};

qint64 expectFileSize(const QString& path)
{
    const QFileInfo info(path);
    if (!info.isFile()) {
        std::fprintf(stderr, "srvbench: %s was not written\n", qPrintable(path));
        std::exit(1);
    }
    return info.size();
}

// ---- the workloads, written once for both layouts ----------------------------------

template <typename Files>
void runDownload(Files& client, const Options& o, const char* name)
{
    Completion completion(1, QStringLiteral("download of ") + o.file);
    QElapsedTimer clock;
    clock.start();
    client.downloadFile(o.file, completion.succeeded(), completion.failed());
    completion.wait();
    const qint64 elapsed = clock.nsecsElapsed();
    printThroughput("download", name, expectFileSize(asLocalDir(o.outDir) + o.file), elapsed);
}

// --count files named FILE0 .. FILE<count-1>, one after another through one client.
template <typename Files>
void runSequential(Files& client, const Options& o, const char* name)
{
    QElapsedTimer clock;
    clock.start();
    qint64 bytes = 0;
    for (int i = 0; i < o.count; ++i) {
        const QString file = o.file + QString::number(i);
        Completion completion(1, QStringLiteral("download of ") + file);
        client.downloadFile(file, completion.succeeded(), completion.failed());
        completion.wait();
        bytes += expectFileSize(asLocalDir(o.outDir) + file);
    }
    printThroughput("sequential", name, bytes, clock.nsecsElapsed());
}

template <typename Files>
void runMemory(Files& client, const Options& o, const char* name)
{
    qint64 bytes = 0;
    Completion completion(1, QStringLiteral("download into memory of ") + o.file);
    QElapsedTimer clock;
    clock.start();
    // The body waits in the reply until the success callable reads it.
    client.downloadFileNoWrite(o.file, completion.succeeded([&bytes](QNetworkReply& reply) {
        bytes = reply.readAll().size();
    }),
                               completion.failed());
    completion.wait();
    printThroughput("memory", name, bytes, clock.nsecsElapsed());
}

template <typename Files>
void runMemorySync(Files& client, const Options& o, const char* name)
{
    QElapsedTimer clock;
    clock.start();
    qint64 bytes = 0;
    try {
        bytes = client.downloadFileNoWriteSync(o.file).size();
    } catch (const ClientError& error) {
        fail(QStringLiteral("synchronous download into memory of ") + o.file, error);
    }
    printThroughput("memory-sync", name, bytes, clock.nsecsElapsed());
}

// A 5 ms precise timer on the client's thread: how late its ticks come while a workload
// runs shows how long that thread was kept from its event loop.
class StallMeter
{
public:
    static constexpr qint64 kIntervalNs = 5'000'000;

    StallMeter()
    {
        timer.setTimerType(Qt::PreciseTimer);
        timer.setInterval(int(kIntervalNs / 1'000'000));
        QObject::connect(&timer, &QTimer::timeout, [this] {
            const qint64 now = clock.nsecsElapsed();
            lateness.push_back(double(qMax<qint64>(0, now - last - kIntervalNs)) / 1e6);
            last = now;
        });
    }
    void start()
    {
        clock.start();
        last = 0;
        timer.start();
    }
    void stopAndPrint(const char* workload, const char* client)
    {
        timer.stop();
        // The time since the last tick counts as well: a stall at the very end.
        lateness.push_back(double(qMax<qint64>(0, clock.nsecsElapsed() - last - kIntervalNs)) / 1e6);
        const long over16 = long(std::count_if(lateness.begin(), lateness.end(), [](double ms) { return ms > 16; }));
        std::printf("mode=stall workload=%s client=%s seconds=%.3f ticks=%zu stall_max_ms=%.1f stall_p99_ms=%.1f "
                    "stalls_over_16ms=%ld\n",
                    workload, client, double(clock.nsecsElapsed()) / 1e9, lateness.size(),
                    *std::max_element(lateness.begin(), lateness.end()), percentile(lateness, 0.99), over16);
    }

private:
    QTimer timer;
    QElapsedTimer clock;
    qint64 last = 0;
    std::vector<double> lateness;
};

template <typename Files>
void runUpload(Files& client, const Options& o, const char* name)
{
    const qint64 bytes = expectFileSize(asLocalDir(o.inDir) + o.file);
    Completion completion(1, QStringLiteral("upload of ") + o.file);
    QElapsedTimer clock;
    clock.start();
    client.uploadFile(o.file, completion.succeeded(), completion.failed());
    completion.wait();
    printThroughput("upload", name, bytes, clock.nsecsElapsed());
}

template <typename Job>
std::vector<double> statusLatenciesUs(Job& client, int count, const std::function<bool()>& keepGoing = {})
{
    std::vector<double> latencies;
    latencies.reserve(size_t(count));
    QElapsedTimer clock;
    for (int i = 0; i < count && (!keepGoing || keepGoing()); ++i) {
        clock.start();
        const Srv::Cmn::RemoteJobStatus status = client.getJobStatus(false);
        latencies.push_back(double(clock.nsecsElapsed()) / 1e3);
        if (status.errorStatus == Srv::Cmn::RemoteJobStatus::RequestFailed) {
            std::fprintf(stderr, "srvbench: getJobStatus failed\n");
            std::exit(1);
        }
    }
    return latencies;
}

void printLatencies(const char* mode, const char* name, const char* phase, const std::vector<double>& us)
{
    double sum = 0;
    for (double v : us)
        sum += v;
    std::printf("mode=%s client=%s phase=%s requests=%zu mean_us=%.1f median_us=%.1f p95_us=%.1f max_us=%.1f\n",
                mode, name, phase, us.size(), us.empty() ? 0.0 : sum / double(us.size()), percentile(us, 0.5),
                percentile(us, 0.95), us.empty() ? 0.0 : *std::max_element(us.begin(), us.end()));
}

template <typename Job>
void runStatus(Job& client, const Options& o, const char* name)
{
    QElapsedTimer clock;
    clock.start();
    const std::vector<double> latencies = statusLatenciesUs(client, o.count);
    const qint64 elapsed = clock.nsecsElapsed();
    printLatencies("status", name, "idle", latencies);
    std::printf("mode=status client=%s requests=%d seconds=%.4f us_per_request=%.1f\n", name, o.count,
                double(elapsed) / 1e9, double(elapsed) / 1e3 / o.count);
}

// N jobs one after the other: how long the start request takes, and how long until a
// status poll (every 5 ms) first reads the job as ended. The job must end without error.
template <typename Job>
void runJob(Job& client, const Options& o, const char* name)
{
    std::vector<double> startUs;
    std::vector<double> endedUs;
    for (int i = 0; i < o.count; ++i) {
        QElapsedTimer clock;
        clock.start();
        client.startJob();
        startUs.push_back(double(clock.nsecsElapsed()) / 1e3);
        Srv::Cmn::RemoteJobStatus status = client.getJobStatus(false);
        while (status.runningStatus == Srv::Cmn::RemoteJobStatus::Running) {
            QEventLoop pause;
            QTimer::singleShot(5, &pause, &QEventLoop::quit);
            pause.exec();
            status = client.getJobStatus(false);
        }
        endedUs.push_back(double(clock.nsecsElapsed()) / 1e3);
        if (status.errorStatus != Srv::Cmn::RemoteJobStatus::NoError) {
            std::fprintf(stderr, "srvbench: the job failed: %s\n", qPrintable(status.errorStatusText));
            std::exit(1);
        }
    }
    printLatencies("job", name, "start", startUs);
    printLatencies("job", name, "until-ended", endedUs);
}

template <typename Files>
void runConcurrent(Files& client, const Options& o, const char* name)
{
    // All of them go to the same local name: each body streams into a temporary of its
    // own and replaces the file when it ends, so every byte is still written to disk.
    Completion completion(o.count, QStringLiteral("concurrent download of ") + o.file);
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < o.count; ++i)
        client.downloadFile(o.file, completion.succeeded(), completion.failed());
    completion.wait();
    const qint64 elapsed = clock.nsecsElapsed();
    const qint64 bytes = expectFileSize(asLocalDir(o.outDir) + o.file) * o.count;
    printThroughput("concurrent", name, bytes, elapsed);
    std::printf("mode=concurrent client=%s downloads=%d\n", name, o.count);
}

// Idle status latency first, then the same probes while o.count downloads of the files
// client stay in flight (each one that finishes is started again until the probes end).
template <typename Files, typename Job>
void runStatusUnderLoad(Files& files, Job& job, const Options& o, const char* name)
{
    printLatencies("status-under-load", name, "idle", statusLatenciesUs(job, o.probes));

    qint64 finished = 0;
    int inFlight = 0;
    bool stopping = false;
    QEventLoop drained;
    std::function<void()> startDownload = [&] {
        ++inFlight;
        files.downloadFile(
            o.file,
            [&](QNetworkReply&) {
                ++finished;
                if (--inFlight == 0 && stopping)
                    drained.quit();
                if (!stopping)
                    startDownload();
            },
            [&](const ClientError& error) {
                if (!stopping)
                    fail(QStringLiteral("download under load"), error);
                if (--inFlight == 0)
                    drained.quit();
            });
    };
    for (int i = 0; i < o.count; ++i)
        startDownload();
    // Let every download reach the service and fill the connections before probing.
    QEventLoop settle;
    QTimer::singleShot(200, &settle, &QEventLoop::quit);
    settle.exec();

    QElapsedTimer clock;
    clock.start();
    const std::vector<double> loaded = statusLatenciesUs(job, o.probes, [&clock] { return clock.elapsed() < 20000; });
    stopping = true;
    printLatencies("status-under-load", name, "loaded", loaded);
    std::printf("mode=status-under-load client=%s downloads=%d downloads_finished_while_probing=%lld\n", name,
                o.count, (long long)finished);
    files.cancelAllRequests();
    // A download that is being put in place may report its outcome later; every callable
    // refers to this frame, so wait for all of them.
    if (inFlight > 0)
        drained.exec();
}

template <typename Files>
void downloadOnce(Files& client, const Options& o)
{
    Completion completion(1, QStringLiteral("download of ") + o.file);
    client.downloadFile(o.file, completion.succeeded(), completion.failed());
    completion.wait();
}

// A synchronous getJobStatus every 20 ms while one download runs.
template <typename Files, typename Job>
void runStatusPolls(Files& files, Job& job, const Options& o, const char* name)
{
    std::vector<double> latencies;
    QTimer poll;
    QElapsedTimer clock;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        clock.start();
        const Srv::Cmn::RemoteJobStatus status = job.getJobStatus(false);
        latencies.push_back(double(clock.nsecsElapsed()) / 1e3);
        if (status.errorStatus == Srv::Cmn::RemoteJobStatus::RequestFailed) {
            std::fprintf(stderr, "srvbench: getJobStatus failed\n");
            std::exit(1);
        }
    });
    poll.start(20);
    downloadOnce(files, o);
    poll.stop();
    printLatencies("status-polls", name, "loaded", latencies);
}

template <typename Files, typename Job>
void runStall(Files& files, Job& job, const Options& o, const char* name)
{
    const QString& w = o.workload;
    const QString target = asLocalDir(o.outDir) + o.file;
    if (w == QLatin1String("download"))
        QFile::remove(target);
    else if (w == QLatin1String("download-over") && !QFileInfo::exists(target))
        downloadOnce(files, o);
    StallMeter meter;
    meter.start();
    if (w == QLatin1String("idle")) {
        QEventLoop loop;
        QTimer::singleShot(o.seconds * 1000, &loop, &QEventLoop::quit);
        loop.exec();
    } else if (w == QLatin1String("download") || w == QLatin1String("download-over")) {
        runDownload(files, o, name);
    } else if (w == QLatin1String("downloads")) {
        runConcurrent(files, o, name);
    } else if (w == QLatin1String("upload")) {
        runUpload(files, o, name);
    } else if (w == QLatin1String("status-polls")) {
        runStatusPolls(files, job, o, name);
    } else if (w == QLatin1String("status-under-load")) {
        runStatusUnderLoad(files, job, o, name);
    } else {
        usage("unknown stall workload");
    }
    meter.stopAndPrint(qPrintable(w), name);
}

bool uploads(const Options& o)
{
    return o.mode == QLatin1String("upload") || (o.mode == QLatin1String("stall") && o.workload == QLatin1String("upload"));
}

BaseAddress addressOf(const Options& o)
{
    return BaseAddress(o.host, o.port, o.basePath, !o.caFile.isEmpty());
}

// With --cacert: https, trusting the authorities of that file.
void trust(Srv::Cli::ClientBase& client, const Options& o)
{
    if (o.caFile.isEmpty())
        return;
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setCaCertificates(QSslCertificate::fromPath(o.caFile));
    client.setSslConfiguration(configuration);
}

int runProcessLayout(const Options& o)
{
    const QString localDir = asLocalDir(uploads(o) ? o.inDir : o.outDir);
    Srv::Cli::FileTransferClient files(addressOf(o), o.processId, o.processName, localDir, QString(), QString());
    Srv::Cli::ProcessControlClient job(addressOf(o), o.processId, o.processName, QString(), QString());
    trust(files, o);
    trust(job, o);
    const char* name = "FileTransferClient";
    if (o.mode == QLatin1String("download"))
        runDownload(files, o, name);
    else if (o.mode == QLatin1String("sequential"))
        runSequential(files, o, name);
    else if (o.mode == QLatin1String("memory"))
        runMemory(files, o, name);
    else if (o.mode == QLatin1String("memory-sync"))
        runMemorySync(files, o, name);
    else if (o.mode == QLatin1String("stall"))
        runStall(files, job, o, name);
    else if (o.mode == QLatin1String("upload"))
        runUpload(files, o, name);
    else if (o.mode == QLatin1String("status"))
        runStatus(job, o, "ProcessControlClient");
    else if (o.mode == QLatin1String("job"))
        runJob(job, o, "ProcessControlClient");
    else if (o.mode == QLatin1String("concurrent"))
        runConcurrent(files, o, name);
    else if (o.mode == QLatin1String("status-under-load"))
        // Two clients, two network managers: the probes never share a connection pool
        // with the downloads.
        runStatusUnderLoad(files, job, o, "FileTransferClient+ProcessControlClient");
    else
        usage("unknown mode");
    return 0;
}

int runSingleLayout(const Options& o)
{
    const QString localDir = asLocalDir(uploads(o) ? o.inDir : o.outDir);
    Srv::Cli::ClientV2 client(addressOf(o), localDir);
    trust(client, o);
    const char* name = "ClientV2";
    if (o.mode == QLatin1String("download"))
        runDownload(client, o, name);
    else if (o.mode == QLatin1String("sequential"))
        runSequential(client, o, name);
    else if (o.mode == QLatin1String("memory"))
        runMemory(client, o, name);
    else if (o.mode == QLatin1String("memory-sync"))
        runMemorySync(client, o, name);
    else if (o.mode == QLatin1String("stall"))
        runStall(client, client, o, name);
    else if (o.mode == QLatin1String("upload"))
        runUpload(client, o, name);
    else if (o.mode == QLatin1String("status"))
        runStatus(client, o, name);
    else if (o.mode == QLatin1String("job"))
        runJob(client, o, name);
    else if (o.mode == QLatin1String("concurrent"))
        runConcurrent(client, o, name);
    else if (o.mode == QLatin1String("status-under-load"))
        runStatusUnderLoad(client, client, o, name);
    else
        usage("unknown mode");
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const Options options = parseOptions(app.arguments());
    const bool stall = options.mode == QLatin1String("stall");
    const QString& workload = stall ? options.workload : options.mode;
    const bool needsFile = workload != QLatin1String("status") && workload != QLatin1String("job")
        && workload != QLatin1String("idle");
    if (needsFile && options.file.isEmpty())
        usage("--file is required");
    const bool writes = workload == QLatin1String("download") || workload == QLatin1String("concurrent")
        || workload == QLatin1String("status-under-load") || workload == QLatin1String("download-over")
        || workload == QLatin1String("downloads") || workload == QLatin1String("status-polls");
    if (writes && options.outDir.isEmpty())
        usage("--out is required");
    if (uploads(options) && options.inDir.isEmpty())
        usage("--dir is required");

    const int rc = options.single ? runSingleLayout(options) : runProcessLayout(options);
    std::printf("peak_rss_kib=%ld\n", peakRssKib());
    std::fflush(stdout);
    return rc;
}

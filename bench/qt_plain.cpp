// qt_plain: the same requests as srvbench's transfer workloads, made with Qt's
// QNetworkAccessManager alone, so that each library figure can be set against Qt's own
// ceiling. Bodies are streamed out of the reply as they arrive (bounded read buffer).
//
//   qt_plain get URL [--out PATH] [--fsync] [--count N]
//       N GETs of URL at once (1), each body written to PATH (PATH.<i> when N > 1) or,
//       without --out, read and dropped; --fsync syncs each file before it is closed.
//   qt_plain put URL FILE [--cacert FILE]
//       one PUT of FILE's bytes as the body, read from the file as it goes out.
//   qt_plain curlget URL [--out PATH] [--count N] [--cacert FILE] [--disk-thread]
//       as get, but through libcurl on a thread of its own (one multi handle, as the
//       library's transfer thread drives it); the body is written to PATH on that thread
//       (with --disk-thread: handed to a writing thread, as the library's disk workers
//       take it), progress and the end reach the Qt thread by queued calls. What
//       downloads would measure if they moved to the transfer thread.
//   qt_plain status-under-load STATUS_URL FILE_URL --lane qt|curl|curl-disk [--count N]
//           [--probes K] [--out PATH] [--cacert FILE]
//       K sequential GETs of STATUS_URL on the Qt thread (each waited for in a nested
//       loop, as a synchronous getJobStatus is), first idle, then while N downloads of
//       FILE_URL (8; at most five at a time, as the library's bulk lane) run on the lane,
//       each restarted when it ends: on the status requests' own QNetworkAccessManager
//       (qt, as one client does today) or on a libcurl thread (curl; curl-disk: with a
//       writing thread as curlget --disk-thread). A 5 ms
//       Qt::PreciseTimer on the Qt thread measures its stalls meanwhile.
//
// Prints mode=... bytes=... seconds=... mb_per_s=... (status-under-load: the latencies
// and stalls) and, last, peak_rss_kib=.

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QEventLoop>
#include <QtCore/QStringList>
#include <QtCore/QTimer>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslConfiguration>

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <string>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr qint64 kReadBufferSize = 1 << 20;

[[noreturn]] void usage()
{
    std::fprintf(stderr, "usage: qt_plain get URL [--out PATH] [--fsync] [--count N]\n"
                         "       qt_plain getseq URL [--out PATH] [--count N] [--cacert FILE]\n"
                         "       qt_plain put URL FILE [--cacert FILE]\n"
                         "       qt_plain curlget URL [--out PATH] [--count N] [--cacert FILE] [--disk-thread]\n"
                         "       qt_plain status-under-load STATUS_URL FILE_URL --lane qt|curl|curl-disk [--count N]\n"
                         "           [--probes K]\n"
                         "           [--out PATH] [--cacert FILE]\n");
    std::exit(2);
}

[[noreturn]] void failed(QNetworkReply& reply)
{
    std::fprintf(stderr, "qt_plain: %s: %s (HTTP %d)\n", qPrintable(reply.url().toString()),
                 qPrintable(reply.errorString()), reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt());
    std::exit(1);
}

// With --cacert FILE, an https request trusts the authorities of that file.
QString caFile;

QNetworkRequest requestFor(const QString& url)
{
    QNetworkRequest request{QUrl(url)};
    if (!caFile.isEmpty()) {
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setCaCertificates(QSslCertificate::fromPath(caFile));
        request.setSslConfiguration(configuration);
    }
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
#endif
    return request;
}

long peakRssKib()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// GETs on a libcurl multi handle driven by one thread of its own. start() may be called
// from the Qt thread at any time; each download's end is posted to \a context's thread.
// Writes queued pieces of bodies on a thread of its own, as the library's disk workers do
// for its downloads, so that the network thread never waits on the disk.
class DiskWriter
{
public:
    DiskWriter()
        : worker([this] { run(); })
    {
    }
    ~DiskWriter()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        wake.notify_one();
        worker.join();
    }
    /// Writes \a bytes to \a fd; closes \a fd after its last piece when \a last, then runs \a then.
    void put(int fd, std::string bytes, bool last, std::function<void()> then = {})
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            queue.push_back(Piece{fd, std::move(bytes), last, std::move(then)});
        }
        wake.notify_one();
    }

private:
    struct Piece
    {
        int fd;
        std::string bytes;
        bool last;
        std::function<void()> then;
    };
    void run()
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            wake.wait(lock, [this] { return stopping || !queue.empty(); });
            if (queue.empty())
                return;
            Piece piece = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            size_t written = 0;
            while (written < piece.bytes.size()) {
                const ssize_t w = ::write(piece.fd, piece.bytes.data() + written, piece.bytes.size() - written);
                if (w <= 0) {
                    std::fprintf(stderr, "qt_plain: cannot write\n");
                    std::exit(1);
                }
                written += size_t(w);
            }
            if (piece.last) {
                ::close(piece.fd);
                if (piece.then)
                    piece.then();
            }
            lock.lock();
        }
    }
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Piece> queue;
    bool stopping = false;
    std::thread worker;
};

class CurlLane
{
public:
    explicit CurlLane(QObject* context, bool diskThread = false) : context(context)
    {
        if (diskThread)
            disk = std::make_unique<DiskWriter>();
        curl_global_init(CURL_GLOBAL_DEFAULT);
        multi = curl_multi_init();
        worker = std::thread([this] { run(); });
    }
    ~CurlLane()
    {
        stopping = true;
        curl_multi_wakeup(multi);
        worker.join();
        curl_multi_cleanup(multi);
    }

    /// GETs \a url into \a path (dropped when empty); \a done(bytes) runs on the Qt thread.
    void start(const QString& url, const QString& path, std::function<void(qint64)> done)
    {
        auto* t = new Download;
        t->context = context;
        t->disk = disk.get();
        t->done = std::move(done);
        if (!path.isEmpty()) {
            t->fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (t->fd < 0) {
                std::fprintf(stderr, "qt_plain: cannot write %s\n", qPrintable(path));
                std::exit(1);
            }
        }
        t->easy = curl_easy_init();
        curl_easy_setopt(t->easy, CURLOPT_URL, url.toUtf8().constData());
        curl_easy_setopt(t->easy, CURLOPT_WRITEFUNCTION, &CurlLane::write);
        curl_easy_setopt(t->easy, CURLOPT_WRITEDATA, t);
        curl_easy_setopt(t->easy, CURLOPT_PRIVATE, t);
        curl_easy_setopt(t->easy, CURLOPT_BUFFERSIZE, 512L * 1024);
        curl_easy_setopt(t->easy, CURLOPT_NOSIGNAL, 1L);
        if (!caFile.isEmpty())
            curl_easy_setopt(t->easy, CURLOPT_CAINFO, QFile::encodeName(caFile).constData());
        {
            std::lock_guard<std::mutex> lock(mutex);
            incoming.push_back(t);
        }
        curl_multi_wakeup(multi);
    }

private:
    struct Download
    {
        CURL* easy = nullptr;
        int fd = -1;
        qint64 bytes = 0;
        QObject* context = nullptr;
        DiskWriter* disk = nullptr;
        /// One progress report in the Qt thread's queue at a time, as the transfer thread posts them.
        std::shared_ptr<std::atomic<bool>> progressPosted = std::make_shared<std::atomic<bool>>(false);
        std::function<void(qint64)> done;
        std::string pending;
    };

    // libcurl hands the body over in pieces of at most 16 KiB (CURL_MAX_WRITE_SIZE) whatever
    // its buffer; the pieces are gathered into writes of 1 MiB.
    static constexpr size_t kWriteSize = 1 << 20;

    static bool writeOut(int fd, const char* data, size_t n)
    {
        size_t written = 0;
        while (written < n) {
            const ssize_t w = ::write(fd, data + written, n - written);
            if (w <= 0)
                return false;
            written += size_t(w);
        }
        return true;
    }

    static void flush(Download* t, bool last)
    {
        if (t->fd < 0)
            return;
        if (t->disk) {
            if (!t->pending.empty())
                t->disk->put(t->fd, std::move(t->pending), false);
            t->pending = std::string();
        } else if (!t->pending.empty()) {
            if (!writeOut(t->fd, t->pending.data(), t->pending.size())) {
                std::fprintf(stderr, "qt_plain: cannot write\n");
                std::exit(1);
            }
            t->pending.clear();
        }
        (void)last;
    }

    static size_t write(char* data, size_t size, size_t count, void* user)
    {
        auto* t = static_cast<Download*>(user);
        const size_t n = size * count;
        if (t->fd >= 0) {
            if (t->pending.capacity() < kWriteSize)
                t->pending.reserve(kWriteSize);
            t->pending.append(data, n);
            if (t->pending.size() >= kWriteSize)
                flush(t, false);
        }
        t->bytes += qint64(n);
        if (!t->progressPosted->exchange(true)) {
            auto posted = t->progressPosted;
            QMetaObject::invokeMethod(t->context, [posted] { *posted = false; }, Qt::QueuedConnection);
        }
        return n;
    }

    void run()
    {
        while (!stopping) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                for (Download* t : incoming)
                    curl_multi_add_handle(multi, t->easy);
                incoming.clear();
            }
            int running = 0;
            curl_multi_perform(multi, &running);
            int left = 0;
            while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
                if (m->msg != CURLMSG_DONE)
                    continue;
                Download* t = nullptr;
                curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &t);
                long status = 0;
                curl_easy_getinfo(m->easy_handle, CURLINFO_RESPONSE_CODE, &status);
                if (m->data.result != CURLE_OK || status != 200) {
                    std::fprintf(stderr, "qt_plain: curl: %s (HTTP %ld)\n", curl_easy_strerror(m->data.result), status);
                    std::exit(1);
                }
                curl_multi_remove_handle(multi, t->easy);
                curl_easy_cleanup(t->easy);
                flush(t, true);
                const qint64 bytes = t->bytes;
                auto done = std::move(t->done);
                QObject* target = context;
                auto report = [target, done, bytes] {
                    QMetaObject::invokeMethod(target, [done, bytes] { done(bytes); }, Qt::QueuedConnection);
                };
                if (t->fd >= 0 && t->disk) {
                    t->disk->put(t->fd, std::string(), true, report);
                } else {
                    if (t->fd >= 0)
                        ::close(t->fd);
                    report();
                }
                delete t;
            }
            curl_multi_poll(multi, nullptr, 0, 100, nullptr);
        }
    }

    QObject* context;
    std::unique_ptr<DiskWriter> disk;
    CURLM* multi = nullptr;
    std::thread worker;
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::vector<Download*> incoming;
};

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

// A 5 ms Qt::PreciseTimer: how late its ticks come on this thread.
struct StallMeter
{
    QTimer timer;
    QElapsedTimer clock;
    qint64 last = 0;
    double longestMs = 0;
    int over16 = 0;
    StallMeter()
    {
        timer.setTimerType(Qt::PreciseTimer);
        timer.setInterval(5);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            const qint64 now = clock.nsecsElapsed();
            const double lateMs = double(now - last) / 1e6 - 5.0;
            last = now;
            longestMs = std::max(longestMs, lateMs);
            if (lateMs > 16)
                ++over16;
        });
    }
    void start()
    {
        clock.start();
        last = 0;
        longestMs = 0;
        over16 = 0;
        timer.start();
    }
};

int statusUnderLoad(QCoreApplication& app, const QStringList& args)
{
    if (args.size() < 4)
        usage();
    const QString statusUrl = args.at(2);
    const QString fileUrl = args.at(3);
    QString lane;
    QString outPath;
    int count = 8;
    int probes = 100;
    for (int i = 4; i + 1 < args.size(); i += 2) {
        if (args.at(i) == QLatin1String("--lane"))
            lane = args.at(i + 1);
        else if (args.at(i) == QLatin1String("--count"))
            count = args.at(i + 1).toInt();
        else if (args.at(i) == QLatin1String("--probes"))
            probes = args.at(i + 1).toInt();
        else if (args.at(i) == QLatin1String("--out"))
            outPath = args.at(i + 1);
        else if (args.at(i) == QLatin1String("--cacert"))
            caFile = args.at(i + 1);
        else
            usage();
    }
    if (lane != QLatin1String("qt") && lane != QLatin1String("curl") && lane != QLatin1String("curl-disk"))
        usage();

    QNetworkAccessManager manager;
    std::unique_ptr<CurlLane> curlLane;
    if (lane != QLatin1String("qt"))
        curlLane = std::make_unique<CurlLane>(&app, lane == QLatin1String("curl-disk"));
    auto probe = [&](int n, const std::function<bool()>& keepGoing) {
        std::vector<double> us;
        QElapsedTimer clock;
        for (int i = 0; i < n && keepGoing(); ++i) {
            clock.start();
            QNetworkReply* reply = manager.get(requestFor(statusUrl));
            QEventLoop wait;
            QObject::connect(reply, &QNetworkReply::finished, &wait, &QEventLoop::quit);
            wait.exec(QEventLoop::ExcludeUserInputEvents);
            if (reply->error() != QNetworkReply::NoError)
                failed(*reply);
            reply->readAll();
            reply->deleteLater();
            us.push_back(double(clock.nsecsElapsed()) / 1e3);
        }
        return us;
    };
    auto print = [&](const char* phase, const std::vector<double>& us) {
        std::printf("mode=status-under-load lane=%s phase=%s requests=%zu median_us=%.1f p95_us=%.1f max_us=%.1f\n",
                    qPrintable(lane), phase, us.size(), percentile(us, 0.5), percentile(us, 0.95),
                    us.empty() ? 0.0 : *std::max_element(us.begin(), us.end()));
    };
    print("idle", probe(probes, [] { return true; }));

    // At most five at a time, as the library's bulk lane; each restarted when it ends.
    const int lanes = std::min(count, 5);
    bool stopping = false;
    int inFlight = 0;
    qint64 finished = 0;
    std::vector<char> scratch(static_cast<size_t>(kReadBufferSize));
    std::function<void(int)> startDownload = [&](int slot) {
        const QString path = outPath.isEmpty() ? QString() : outPath + QLatin1Char('.') + QString::number(slot);
        ++inFlight;
        auto ended = [&, slot] {
            --inFlight;
            ++finished;
            if (!stopping)
                startDownload(slot);
        };
        if (curlLane) {
            curlLane->start(fileUrl, path, [ended](qint64) { ended(); });
            return;
        }
        auto file = std::make_shared<QFile>(path);
        if (!path.isEmpty() && !file->open(QIODevice::WriteOnly | QIODevice::Truncate))
            std::exit(1);
        QNetworkReply* reply = manager.get(requestFor(fileUrl));
        reply->setReadBufferSize(kReadBufferSize);
        auto drain = [reply, file, &scratch] {
            for (;;) {
                const qint64 got = reply->read(scratch.data(), qint64(scratch.size()));
                if (got <= 0)
                    return;
                if (file->isOpen() && file->write(scratch.data(), got) != got)
                    std::exit(1);
            }
        };
        QObject::connect(reply, &QIODevice::readyRead, reply, drain);
        QObject::connect(reply, &QNetworkReply::finished, reply, [reply, file, drain, ended] {
            if (reply->error() != QNetworkReply::NoError && reply->error() != QNetworkReply::OperationCanceledError)
                failed(*reply);
            drain();
            file->close();
            reply->deleteLater();
            ended();
        });
    };
    for (int i = 0; i < lanes; ++i)
        startDownload(i);
    QEventLoop settle;
    QTimer::singleShot(200, &settle, &QEventLoop::quit);
    settle.exec();

    StallMeter meter;
    meter.start();
    QElapsedTimer clock;
    clock.start();
    const std::vector<double> loaded = probe(probes, [&clock] { return clock.elapsed() < 20000; });
    meter.timer.stop();
    stopping = true;
    print("loaded", loaded);
    std::printf("mode=status-under-load lane=%s downloads=%d finished_while_probing=%lld stall_max_ms=%.1f "
                "stalls_over_16ms=%d\n",
                qPrintable(lane), lanes, (long long)finished, meter.longestMs, meter.over16);
    // Let the downloads in flight end; the lane stops with them.
    while (inFlight > 0)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    curlLane.reset();
    std::printf("peak_rss_kib=%ld\n", peakRssKib());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 3)
        usage();
    const QString mode = args.at(1);
    if (mode == QLatin1String("status-under-load"))
        return statusUnderLoad(app, args);
    const QString url = args.at(2);
    QString outPath;
    bool fsyncFiles = false;
    bool diskThread = false;
    int count = 1;
    for (int i = 3; i < args.size(); ++i) {
        if (args.at(i) == QLatin1String("--out") && i + 1 < args.size())
            outPath = args.at(++i);
        else if (args.at(i) == QLatin1String("--cacert") && i + 1 < args.size())
            caFile = args.at(++i);
        else if (args.at(i) == QLatin1String("--disk-thread"))
            diskThread = true;
        else if (args.at(i) == QLatin1String("--fsync"))
            fsyncFiles = true;
        else if (args.at(i) == QLatin1String("--count") && i + 1 < args.size())
            count = args.at(++i).toInt();
        else if (mode == QLatin1String("put") && i == 3)
            outPath = args.at(i); // the file to send
        else
            usage();
    }
    if (count < 1)
        usage();

    QNetworkAccessManager manager;
    QElapsedTimer clock;
    clock.start();
    qint64 bytes = 0;
    int pending = count;

    // Lives as long as the event loop that reads into it.
    std::vector<char> scratch(static_cast<size_t>(kReadBufferSize));
    if (mode == QLatin1String("get")) {
        for (int i = 0; i < count; ++i) {
            std::shared_ptr<QFile> file;
            if (!outPath.isEmpty()) {
                file = std::make_shared<QFile>(count == 1 ? outPath : outPath + QLatin1Char('.') + QString::number(i));
                if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
                    std::fprintf(stderr, "qt_plain: cannot write %s\n", qPrintable(file->fileName()));
                    return 1;
                }
            }
            QNetworkReply* reply = manager.get(requestFor(url));
            reply->setReadBufferSize(kReadBufferSize);
            auto drain = [reply, file, &scratch, &bytes] {
                for (;;) {
                    const qint64 got = reply->read(scratch.data(), qint64(scratch.size()));
                    if (got <= 0)
                        return;
                    bytes += got;
                    if (file && file->write(scratch.data(), got) != got) {
                        std::fprintf(stderr, "qt_plain: cannot write %s\n", qPrintable(file->fileName()));
                        std::exit(1);
                    }
                }
            };
            QObject::connect(reply, &QIODevice::readyRead, reply, drain);
            QObject::connect(reply, &QNetworkReply::finished, reply, [&, reply, file, drain] {
                if (reply->error() != QNetworkReply::NoError)
                    failed(*reply);
                drain();
                if (file) {
                    file->flush();
                    if (fsyncFiles && ::fsync(file->handle()) != 0) {
                        std::fprintf(stderr, "qt_plain: cannot sync %s\n", qPrintable(file->fileName()));
                        std::exit(1);
                    }
                    file->close();
                }
                reply->deleteLater();
                if (--pending == 0)
                    app.quit();
            });
        }
    } else if (mode == QLatin1String("getseq")) {
        // URL0 .. URL<count-1>, one after another on one manager, each body to PATH<i>.
        // Lives as long as the event loop that calls it.
        static std::function<void(int)> fetch;
        fetch = [&](int i) {
            if (i == count) {
                app.quit();
                return;
            }
            QNetworkReply* reply = manager.get(requestFor(url + QString::number(i)));
            QObject::connect(reply, &QNetworkReply::finished, reply, [&, reply, i] {
                if (reply->error() != QNetworkReply::NoError)
                    failed(*reply);
                const QByteArray body = reply->readAll();
                bytes += body.size();
                if (!outPath.isEmpty()) {
                    QFile file(outPath + QString::number(i));
                    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(body) != body.size()) {
                        std::fprintf(stderr, "qt_plain: cannot write %s\n", qPrintable(file.fileName()));
                        std::exit(1);
                    }
                }
                reply->deleteLater();
                fetch(i + 1);
            });
        };
        fetch(0);
    } else if (mode == QLatin1String("curlget")) {
        static CurlLane lane(&app, diskThread);
        for (int i = 0; i < count; ++i) {
            const QString path = outPath.isEmpty() || count == 1 ? outPath : outPath + QLatin1Char('.') + QString::number(i);
            lane.start(url, path, [&](qint64 got) {
                bytes += got;
                if (--pending == 0)
                    app.quit();
            });
        }
    } else if (mode == QLatin1String("put") && !outPath.isEmpty()) {
        auto* file = new QFile(outPath, &manager);
        if (!file->open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "qt_plain: cannot read %s\n", qPrintable(outPath));
            return 1;
        }
        bytes = file->size();
        QNetworkRequest request = requestFor(url);
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/octet-stream"));
        QNetworkReply* reply = manager.put(request, file);
        QObject::connect(reply, &QNetworkReply::finished, reply, [&app, reply] {
            if (reply->error() != QNetworkReply::NoError)
                failed(*reply);
            reply->readAll();
            app.quit();
        });
    } else {
        usage();
    }
    app.exec();
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    std::printf("mode=%s bytes=%lld seconds=%.4f mb_per_s=%.1f\n", qPrintable(mode), (long long)bytes, seconds,
                double(bytes) / 1e6 / seconds);
    std::printf("peak_rss_kib=%ld\n", peakRssKib());
    return 0;
}

// Downloads and uploads one large file (1 GiB by default) with FileTransferClient against
// a server on 127.0.0.1 in this process, and prints the wall time, the throughput and the
// process's peak resident memory after each direction. The server generates the download
// body on the fly and consumes the upload as it arrives, so neither side holds the file
// in memory: the peak shows what the client needs.
//
// Usage: transfer_memory [MiB] [directory]   (default: 1024 MiB, a fresh temporary directory)

#include <client/ClientError.h>
#include <client/FileTransferClient.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <httplib.h>

#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

namespace {

// The value depends only on the offset, so a chunk can be generated from any position without
// state carried over from the previous one. The index / 251 term keeps the data from simply
// repeating every 256 bytes: index 0 gives 0, while index 256 gives (1792 + 1) & 0xff = 1.
char patternByte(long long index)
{
    return char((index * 7 + index / 251) & 0xff);
}

// A high-water mark for the whole process, server thread included. It never falls, so the figure
// printed after the upload also covers the download before it.
double peakMiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0; // kilobytes on Linux
}

struct Result
{
    bool ok = false;
    QString error;
};

// Turns the callback interface into a blocking call: start launches the transfer, and the local
// event loop runs until one of the two callbacks quits it. The callbacks capture locals by
// reference, which holds because the function returns only after the loop ends. They must fire
// from the event loop, since a quit() before exec() has no effect.
Result runUntilDone(const std::function<void(const Srv::Cli::SuccessCallback&, const Srv::Cli::ErrorCallback&)>& start)
{
    Result result;
    QEventLoop loop;
    start([&](QNetworkReply&) {
              result.ok = true;
              loop.quit();
          },
          [&](const Srv::Cli::ClientError& e) {
              result.error = e.message() + QLatin1Char(' ') + e.description();
              loop.quit();
          });
    loop.exec();
    return result;
}

void report(const char* what, qint64 bytes, qint64 ms)
{
    // For example, 1 GiB in 2000 ms is 2.0 s and prints as 512.0 MiB/s.
    const double seconds = double(ms) / 1000.0;
    std::printf("%-9s %8.0f MiB  %7.2f s  %8.1f MiB/s  peak RSS so far %7.1f MiB\n", what,
                double(bytes) / (1024.0 * 1024.0), seconds, double(bytes) / (1024.0 * 1024.0) / seconds, peakMiB());
}

} // namespace

int main(int argc, char** argv)
{
    // The event loops in runUntilDone need an application object, so it is created first.
    QCoreApplication app(argc, argv);
    const long long mib = argc > 1 ? std::atoll(argv[1]) : 1024;
    const long long size = mib * 1024 * 1024;
    QTemporaryDir scratch(argc > 2 ? QString::fromLocal8Bit(argv[2]) + QStringLiteral("/bench-XXXXXX")
                                   : QString());
    if (!scratch.isValid()) {
        std::fprintf(stderr, "cannot create a scratch directory\n");
        return 1;
    }

    httplib::Server server;
    std::atomic<long long> uploaded{0};
    server.Get(".*", [size](const httplib::Request&, httplib::Response& res) {
        // httplib calls the provider repeatedly with a growing offset until size bytes are
        // written.
        res.set_content_provider(size_t(size), "application/octet-stream",
                                 [size](size_t offset, size_t, httplib::DataSink& sink) {
                                     // Keeps its capacity between calls, so the download body
                                     // costs the server about one chunk of memory.
                                     static thread_local std::string chunk;
                                     // At most 1 MiB per call, or whatever remains before the end.
                                     const size_t n = size_t(std::min<long long>(1 << 20, size - (long long)offset));
                                     chunk.resize(n);
                                     for (size_t i = 0; i < n; ++i)
                                         chunk[i] = patternByte((long long)offset + (long long)i);
                                     return sink.write(chunk.data(), n);
                                 });
    });
    // The multipart form of the reader hands over the parts piece by piece.
    server.Put(".*", [&uploaded](const httplib::Request& req, httplib::Response& res,
                                 const httplib::ContentReader& reader) {
        long long received = 0;
        if (req.is_multipart_form_data()) {
            // Only the content of the parts is counted, not their headers or boundaries, so the
            // total can be compared with the file size.
            reader([](const httplib::MultipartFormData&) { return true; },
                   [&received](const char*, size_t length) {
                       received += (long long)length;
                       return true;
                   });
        }
        // Stored before the handler returns and the answer goes out; atomic because the handler
        // runs on a server thread and main reads the value.
        uploaded = received;
        res.set_content("{}", "application/json");
    });
    // Binding first makes the port known here; listening blocks, so it gets its own thread.
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&server] { server.listen_after_bind(); });
    while (!server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    std::printf("transfer_memory: %lld MiB through FileTransferClient on 127.0.0.1; peak RSS at start %.1f MiB\n",
                mib, peakMiB());
    Srv::Cli::FileTransferClient client(Srv::Cli::BaseAddress(QStringLiteral("127.0.0.1"), quint16(port), QString(), false),
                                        QStringLiteral("1"), QStringLiteral("bench"), scratch.path() + QLatin1Char('/'),
                                        QString(), QString());

    QElapsedTimer clock;
    clock.start();
    const Result download = runUntilDone([&client](const auto& onSuccess, const auto& onError) {
        client.downloadFile(QStringLiteral("big.bin"), onSuccess, onError);
    });
    const qint64 downloadMs = clock.elapsed();
    // The length on disk is checked besides the client's success; the bytes are not compared with
    // the pattern.
    const qint64 written = QFile(scratch.filePath(QStringLiteral("big.bin"))).size();
    if (!download.ok || written != size) {
        std::fprintf(stderr, "download failed: %s (%lld bytes written)\n", qPrintable(download.error), (long long)written);
        // The thread must be joined before every return, because destroying a joinable std::thread
        // terminates the process.
        server.stop();
        serving.join();
        return 1;
    }
    report("download", size, downloadMs);

    clock.restart();
    // Sends back the big.bin that the download left in the scratch directory, so this step depends
    // on the previous one.
    const Result upload = runUntilDone([&client](const auto& onSuccess, const auto& onError) {
        client.uploadFile(QStringLiteral("big.bin"), onSuccess, onError);
    });
    const qint64 uploadMs = clock.elapsed();
    server.stop();
    serving.join();
    if (!upload.ok || uploaded != size) {
        std::fprintf(stderr, "upload failed: %s (%lld bytes received)\n", qPrintable(upload.error), uploaded.load());
        return 1;
    }
    report("upload", size, uploadMs);
    return 0;
}

// qt_plain: the same requests as srvbench's transfer workloads, made with Qt's
// QNetworkAccessManager alone, so that each library figure can be set against Qt's own
// ceiling. Bodies are streamed out of the reply as they arrive (bounded read buffer).
//
//   qt_plain get URL [--out PATH] [--fsync] [--count N]
//       N GETs of URL at once (1), each body written to PATH (PATH.<i> when N > 1) or,
//       without --out, read and dropped; --fsync syncs each file before it is closed.
//   qt_plain put URL FILE [--cacert FILE]
//       one PUT of FILE's bytes as the body, read from the file as it goes out.
//
// Prints mode=... bytes=... seconds=... mb_per_s=... and, last, peak_rss_kib=.

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QStringList>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslConfiguration>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

constexpr qint64 kReadBufferSize = 1 << 20;

[[noreturn]] void usage()
{
    std::fprintf(stderr, "usage: qt_plain get URL [--out PATH] [--fsync] [--count N]\n"
                         "       qt_plain put URL FILE\n");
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

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 3)
        usage();
    const QString mode = args.at(1);
    const QString url = args.at(2);
    QString outPath;
    bool fsyncFiles = false;
    int count = 1;
    for (int i = 3; i < args.size(); ++i) {
        if (args.at(i) == QLatin1String("--out") && i + 1 < args.size())
            outPath = args.at(++i);
        else if (args.at(i) == QLatin1String("--cacert") && i + 1 < args.size())
            caFile = args.at(++i);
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

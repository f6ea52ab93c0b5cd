#pragma once

// Runs srvd as a child process for a test: a temporary directory holds its
// configuration and data directory; the service picks a free loopback port and
// reports it through --port-file.

#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>

#include <memory>

class SrvdInstance
{
public:
    /// Writes \a config (the data directory and port come from the command line) and
    /// starts srvd; check started() before use.
    explicit SrvdInstance(const QJsonObject& config)
        : host(config.value(QStringLiteral("bind")).toString(QStringLiteral("127.0.0.1")))
        , https_(config.contains(QLatin1String("tlsCert")))
    {
        QFile file(dir.filePath("srvd.json"));
        file.open(QIODevice::WriteOnly);
        file.write(QJsonDocument(config).toJson());
        file.close();
        process.setProgram(QStringLiteral(SRVD_PROGRAM));
        process.setArguments({"--config", file.fileName(), "--data-dir", dataDir(), "--port", "0", "--port-file",
                              dir.filePath("port")});
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        start();
    }

    ~SrvdInstance() { stop(); }

    SrvdInstance(const SrvdInstance&) = delete;
    SrvdInstance& operator=(const SrvdInstance&) = delete;

    bool started() const { return listenPort != 0 && process.state() == QProcess::Running; }
    quint16 port() const { return listenPort; }
    /// The service's URL for the layout under \a basePath.
    QString url(const QString& basePath) const
    {
        const QString urlHost = host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
        return QStringLiteral("%1://%2:%3/%4").arg(QLatin1String(https_ ? "https" : "http")).arg(urlHost).arg(listenPort).arg(basePath);
    }
    /// Serves HTTPS ("tlsCert" in the configuration).
    bool https() const { return https_; }
    QString dataDir() const { return dir.filePath("data"); }
    QString tempPath(const QString& name) const { return dir.filePath(name); }

    /// Starts srvd again on the same configuration and data directory (on a new port)
    /// once it has stopped; check started().
    void restart()
    {
        stop();
        start();
    }

    /// SIGKILL: srvd ends at once, as in a crash.
    void crash()
    {
        if (process.state() == QProcess::NotRunning)
            return;
        process.kill();
        process.waitForFinished(10000);
    }

    /// SIGTERM, then waits for the exit; returns the exit code (-1 if it had to be killed).
    int stop()
    {
        if (process.state() == QProcess::NotRunning)
            return process.exitCode();
        process.terminate();
        if (!process.waitForFinished(10000)) {
            process.kill();
            process.waitForFinished(5000);
            return -1;
        }
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }

private:
    void start()
    {
        listenPort = 0;
        QFile::remove(dir.filePath("port"));
        process.start();
        process.waitForStarted(10000);
        QDeadlineTimer deadline(10000);
        while (!deadline.hasExpired() && process.state() != QProcess::NotRunning) {
            QFile portFile(dir.filePath("port"));
            if (portFile.open(QIODevice::ReadOnly)) {
                listenPort = static_cast<quint16>(portFile.readAll().trimmed().toUInt());
                break;
            }
            QThread::msleep(10);
        }
    }

    QString host; ///< the configuration's "bind"
    const bool https_;
    QTemporaryDir dir;
    QProcess process;
    quint16 listenPort = 0;
};

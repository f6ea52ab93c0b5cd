#pragma once

// Debian's nginx for the end-to-end tests: its own prefix, main configuration, pid file,
// logs and temporary paths in a directory of the test's, one worker, on a loopback port;
// stopped by the destructor.

#include "support/LocalFiles.h"

#include <QtCore/QByteArray>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QProcess>
#include <QtCore/QString>
#include <QtCore/QThread>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpSocket>

#include <unistd.h>

namespace SrvTest {

class NginxProcess
{
public:
    /// \a program is the nginx binary; nothing runs before start().
    NginxProcess(const QString& program, const QString& directory) : program(program), dir(directory) {}

    ~NginxProcess() { stop(); }

    NginxProcess(const NginxProcess&) = delete;
    NginxProcess& operator=(const NginxProcess&) = delete;

    /// Writes the main configuration with \a http inside its http block (after the logs
    /// and temporary paths; \a accessLogFormat, when given, names a log_format defined
    /// there), runs nginx and waits until \a port takes connections. False when nginx
    /// ended or the port did not open (taken meanwhile, or the configuration refused).
    bool start(quint16 port, const QByteArray& http, const QByteArray& accessLogFormat = QByteArray())
    {
        stop();
        listenPort = port;
        ready = false;
        const QByteArray d = dir.toUtf8();
        // Run as root (as in CI), nginx would hand its workers to an unprivileged user that
        // cannot enter the temporary directory.
        const QByteArray user = ::geteuid() == 0 ? "user root;\n" : "";
        const QByteArray format = accessLogFormat.isEmpty() ? QByteArray() : " " + accessLogFormat;
        writeFile(path("nginx.conf"), user + "daemon off;\n"
                                             "worker_processes 1;\n"
                                             "pid " + d + "/nginx.pid;\n"
                                             "error_log " + d + "/error.log warn;\n"
                                             "events { worker_connections 256; }\n"
                                             "http {\n"
                                             + http
                                             + "    access_log " + d + "/access.log" + format + ";\n"
                                             "    client_body_temp_path " + d + "/body;\n"
                                             "    proxy_temp_path " + d + "/proxy;\n"
                                             "    fastcgi_temp_path " + d + "/fastcgi;\n"
                                             "    uwsgi_temp_path " + d + "/uwsgi;\n"
                                             "    scgi_temp_path " + d + "/scgi;\n"
                                             "}\n");
        process.setProgram(program);
        process.setArguments({"-p", dir, "-c", path("nginx.conf"), "-e", path("error.log")});
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        process.start();
        process.waitForStarted(5000);
        QDeadlineTimer deadline(5000);
        while (!deadline.hasExpired() && process.state() == QProcess::Running) {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, listenPort);
            if (probe.waitForConnected(200)) {
                ready = true;
                return true;
            }
            QThread::msleep(20);
        }
        stop();
        return false;
    }

    void stop()
    {
        if (process.state() == QProcess::NotRunning)
            return;
        process.terminate();
        if (!process.waitForFinished(10000)) {
            process.kill();
            process.waitForFinished(5000);
        }
    }

    bool started() const { return ready && process.state() == QProcess::Running; }
    quint16 port() const { return listenPort; }
    /// A file of its directory.
    QString path(const QString& name) const { return dir + QLatin1Char('/') + name; }
    QByteArray errorLog() const { return readFile(path("error.log")); }

private:
    QString program;
    QString dir;
    QProcess process;
    quint16 listenPort = 0;
    bool ready = false;
};

} // namespace SrvTest

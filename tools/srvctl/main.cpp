// srvctl: drives a remote computation service from a shell.
//
//   srvctl --url http://127.0.0.1:8080/api [--user NAME --password-file FILE] [--single] COMMAND ...
//
// "srvctl --help" lists the commands; "srvctl COMMAND --help" describes one.

#include "Commands.h"
#include "Interruption.h"

#include <QtCore/QCoreApplication>

#include <cstdio>

namespace {

// A failure is reported as one "error:" line; Qt's own diagnostics (such as the
// network module's warnings on some 401 replies) would add lines of their own. They
// are shown only when SRVCTL_QT_MESSAGES is set.
void dropQtMessages(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (type == QtCriticalMsg || type == QtFatalMsg)
        std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
}

} // namespace

int main(int argc, char** argv)
{
    if (!qEnvironmentVariableIsSet("SRVCTL_QT_MESSAGES"))
        qInstallMessageHandler(dropQtMessages);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("srvctl"));
    Srvctl::Interruption::install();
    return Srvctl::runCommandLine(QCoreApplication::arguments());
}

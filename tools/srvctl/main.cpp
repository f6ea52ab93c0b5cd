// srvctl: drives a remote computation service from a shell.
//
//   srvctl --url http://127.0.0.1:8080/api [--user NAME --password-file FILE] [--single] COMMAND ...
//
// "srvctl --help" lists the commands; "srvctl COMMAND --help" describes one.

#include "Commands.h"

#include <QtCore/QCoreApplication>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("srvctl"));
    return Srvctl::runCommandLine(QCoreApplication::arguments());
}

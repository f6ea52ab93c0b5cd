// srvdesk: a desktop window on a remote computation service, written on the library's
// public API only.

#include "DeskWindow.h"

#include <QtCore/QCommandLineParser>
#include <QtCore/QProcessEnvironment>
#include <QtWidgets/QApplication>

int main(int argc, char** argv)
{
    // Built first: it takes Qt's own arguments out before the parser reads the rest, and widgets
    // need it.
    QApplication app(argc, argv);
    // Set before the window is built, since a default-constructed QSettings finds its storage by
    // these names.
    QApplication::setOrganizationName(QStringLiteral("srvclient"));
    QApplication::setApplicationName(QStringLiteral("srvdesk"));
    QApplication::setApplicationVersion(QStringLiteral("1.0"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("A desktop window on a remote computation service."));
    parser.addHelpOption();
    const QCommandLineOption url(QStringLiteral("url"), QStringLiteral("The service URL, http(s)://host:port/base."),
                                 QStringLiteral("URL"));
    const QCommandLineOption user(QStringLiteral("user"), QStringLiteral("The user name."), QStringLiteral("NAME"));
    const QCommandLineOption passwordEnv(QStringLiteral("password-env"),
                                         QStringLiteral("Read the password from the environment variable VAR."),
                                         QStringLiteral("VAR"));
    const QCommandLineOption single(QStringLiteral("single"), QStringLiteral("Use the single-process layout."));
    const QCommandLineOption connectNow(QStringLiteral("connect"), QStringLiteral("Connect at once."));
    const QCommandLineOption open(QStringLiteral("open"),
                                  QStringLiteral("Open the process ID (with --process-name) once connected; implies --connect."),
                                  QStringLiteral("ID"));
    // Not "--name": QApplication takes that one for itself.
    const QCommandLineOption name(QStringLiteral("process-name"),
                                  QStringLiteral("The name of the process given by --open."), QStringLiteral("NAME"));
    const QCommandLineOption upload(QStringLiteral("upload"),
                                    QStringLiteral("Upload FILE into the opened process (repeatable)."),
                                    QStringLiteral("FILE"));
    // The parser keeps copies, and the constants serve below as keys to look the values up.
    for (const QCommandLineOption& option : {url, user, passwordEnv, single, connectNow, open, name, upload})
        parser.addOption(option);
    // Ends the program itself on --help or an unknown option, so the window is built after it.
    parser.process(app);

    // Declared after app, so it is destroyed first; widgets must not outlive the QApplication.
    Srvdesk::DeskWindow window;
    // The command line carries only the variable's name, not the password; an unset variable gives
    // an empty string.
    const QString password = parser.isSet(passwordEnv)
        ? QProcessEnvironment::systemEnvironment().value(parser.value(passwordEnv))
        : QString();
    // With none of these given, the window keeps the fields it was built with; an option left out
    // is passed as an empty string.
    if (parser.isSet(url) || parser.isSet(user) || parser.isSet(single))
        window.setConnectionFields(parser.value(url), parser.value(user), password,
                                   parser.isSet(single) ? Srvdesk::Layout::SingleProcess
                                                        : Srvdesk::Layout::ProcessOriented);
    window.show();

    Srvdesk::DeskWindow::Startup startup;
    startup.connect = parser.isSet(connectNow) || parser.isSet(open);
    startup.open = {parser.value(open), parser.value(name)};
    // Repeats are kept in order: "--upload a --upload b" gives a, then b.
    startup.uploads = parser.values(upload);
    // Called after show() and before exec(), so whatever it queues for the main event loop waits
    // until exec() runs.
    window.runStartup(startup);
    return app.exec();
}

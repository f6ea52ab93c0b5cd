// A small desk in QML on the module SrvClient: connect, list the processes, open one,
// upload input files, start the job, watch its stdout.txt grow, download its results.
// The service comes from SRV_URL, SRV_USER and SRV_PASSWORD; the results go to
// SRV_DOWNLOAD_DIR (default: the current directory). The module is found through the
// import path of the installed package (QML2_IMPORT_PATH or QML_IMPORT_PATH add others).
// At start it can connect (--connect), open a process (--open ID), upload files into it
// (--upload FILE, repeated) and start its job (--start).
#include <QtCore/QCommandLineParser>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QUrl>
#include <QtGui/QGuiApplication>
#include <QtQml/QQmlApplicationEngine>
#include <QtQml/QQmlContext>

int main(int argc, char* argv[])
{
    QGuiApplication app(argc, argv);
    app.setOrganizationName(QStringLiteral("srvclient-examples"));
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption connectOption(QStringLiteral("connect"), QStringLiteral("Connect at start."));
    const QCommandLineOption openOption(QStringLiteral("open"), QStringLiteral("Open the process <id>."), QStringLiteral("id"));
    const QCommandLineOption uploadOption(QStringLiteral("upload"), QStringLiteral("Upload <file> into it."),
                                          QStringLiteral("file"));
    const QCommandLineOption startOption(QStringLiteral("start"), QStringLiteral("Start its job."));
    parser.addOptions({connectOption, openOption, uploadOption, startOption});
    parser.process(app);
    QVariantList uploads;
    for (const QString& file : parser.values(uploadOption))
        uploads << QUrl::fromLocalFile(QFileInfo(file).absoluteFilePath());

    QQmlApplicationEngine engine;
    engine.addImportPath(QStringLiteral(SRV_QML_IMPORT_DIR));
    const QString downloads = qEnvironmentVariable("SRV_DOWNLOAD_DIR", QDir::currentPath());
    engine.rootContext()->setContextProperty(QStringLiteral("initialUrl"), qEnvironmentVariable("SRV_URL"));
    engine.rootContext()->setContextProperty(QStringLiteral("initialUser"), qEnvironmentVariable("SRV_USER"));
    engine.rootContext()->setContextProperty(QStringLiteral("initialPassword"), qEnvironmentVariable("SRV_PASSWORD"));
    engine.rootContext()->setContextProperty(QStringLiteral("downloadDirectory"), downloads);
    engine.rootContext()->setContextProperty(QStringLiteral("qtMajorVersion"), QT_VERSION_MAJOR);
    engine.rootContext()->setContextProperty(QStringLiteral("startupConnect"), parser.isSet(connectOption));
    engine.rootContext()->setContextProperty(QStringLiteral("startupOpen"), parser.value(openOption));
    engine.rootContext()->setContextProperty(QStringLiteral("startupUploads"), uploads);
    engine.rootContext()->setContextProperty(QStringLiteral("startupStart"), parser.isSet(startOption));
    engine.load(QUrl(QStringLiteral("qrc:/qml_desk/main.qml")));
    if (engine.rootObjects().isEmpty())
        return 1;
    return app.exec();
}

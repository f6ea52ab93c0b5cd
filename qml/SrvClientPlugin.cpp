// The QML module SrvClient 1.0: the service connection, the item models, the job state
// and the output follower.
#include "OutputFollower.h"
#include "ServiceConnection.h"

#include <client/FileAreaModel.h>
#include <client/JobState.h>
#include <client/Operation.h>
#include <client/ProcessListModel.h>
#include <client/Service.h>
#include <client/TransfersModel.h>

#include <QtQml/QQmlExtensionPlugin>
#include <QtQml/qqml.h>

namespace Srv {
namespace Qml {

// Q_OBJECT in a .cpp file needs the .moc include at the end; without it the meta-object code does
// not link.
class SrvClientPlugin : public QQmlExtensionPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QQmlExtensionInterface_iid)

public:
    // Everything goes in as version 1.0; a type added under a later version stays hidden from an
    // import of 1.0.
    void registerTypes(const char* uri) override
    {
        qmlRegisterType<ServiceConnection>(uri, 1, 0, "ServiceConnection");
        qmlRegisterType<Srv::Cli::ProcessListModel>(uri, 1, 0, "ProcessListModel");
        qmlRegisterType<Srv::Cli::FileAreaModel>(uri, 1, 0, "FileAreaModel");
        qmlRegisterType<Srv::Cli::TransfersModel>(uri, 1, 0, "TransfersModel");
        qmlRegisterType<Srv::Cli::JobState>(uri, 1, 0, "JobState");
        qmlRegisterType<OutputFollower>(uri, 1, 0, "OutputFollower");
        const QString made = QStringLiteral("made by ServiceConnection and the models");
        // QML may hold a Service or Operation and use its properties and enumerators, but writing
        // one as an element fails with the text in made.
        qmlRegisterUncreatableType<Srv::Cli::Service>(uri, 1, 0, "Service", made);
        qmlRegisterUncreatableType<Srv::Cli::Operation>(uri, 1, 0, "Operation", made);
    }
};

} // namespace Qml
} // namespace Srv

#include "SrvClientPlugin.moc"

#pragma once
// The QML face of the library's FileFollower: the text of a growing file of a process's
// file area (a solver's stdout.txt), kept up to date while the job runs.
#include "ServiceConnection.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>

#include <memory>

namespace Srv {
namespace Cli {
class FileFollower;
}
namespace Qml {

class OutputFollower : public QObject
{
    Q_OBJECT
    Q_PROPERTY(Srv::Qml::ServiceConnection* connection READ connection WRITE setConnection NOTIFY settingsChanged)
    Q_PROPERTY(QString processId READ processId WRITE setProcessId NOTIFY settingsChanged)
    Q_PROPERTY(QString processName READ processName WRITE setProcessName NOTIFY settingsChanged)
    Q_PROPERTY(QString fileName READ fileName WRITE setFileName NOTIFY settingsChanged)
    Q_PROPERTY(int interval READ interval WRITE setInterval NOTIFY settingsChanged)
    Q_PROPERTY(QString text READ text NOTIFY textChanged)
    Q_PROPERTY(bool active READ isActive NOTIFY activeChanged)
    Q_PROPERTY(QString errorString READ errorString NOTIFY errorStringChanged)

public:
    explicit OutputFollower(QObject* parent = nullptr);
    ~OutputFollower() override;

    ServiceConnection* connection() const { return serviceConnection; }
    void setConnection(ServiceConnection* connection);
    QString processId() const { return id; }
    void setProcessId(const QString& processId);
    QString processName() const { return name; }
    void setProcessName(const QString& processName);
    QString fileName() const { return file; }
    void setFileName(const QString& fileName);
    int interval() const { return intervalMs; }
    void setInterval(int milliseconds);
    QString text() const { return content; }
    bool isActive() const;
    QString errorString() const { return error; }

public Q_SLOTS:
    /// Follows the file from its first byte; text() starts empty.
    void start();
    /// Stops following; text() stays.
    void stop();
    /// Fetches what the file holds by now once more, then stops.
    void finishAfterLastFetch();

Q_SIGNALS:
    void settingsChanged();
    void textChanged();
    void activeChanged();
    void errorStringChanged();

private:
    QPointer<ServiceConnection> serviceConnection;
    QString id;
    QString name;
    QString file = QStringLiteral("stdout.txt");
    int intervalMs = 1000;
    QString content;
    QString error;
    std::unique_ptr<Srv::Cli::FileFollower> follower;
};

} // namespace Qml
} // namespace Srv

#pragma once
// The QML face of a Service: a default-constructible object whose properties (url,
// layout, user, password, timeout) make the Service that the models, the job state and
// the output follower use.
#include <client/Service.h>

#include <QtCore/QObject>
#include <QtCore/QUrl>

#include <memory>

namespace Srv {
namespace Qml {

class ServiceConnection : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QUrl url READ url WRITE setUrl NOTIFY settingsChanged)
    Q_PROPERTY(Srv::Cli::Service::Layout layout READ layout WRITE setLayout NOTIFY settingsChanged)
    Q_PROPERTY(QString user READ user WRITE setUser NOTIFY settingsChanged)
    Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY settingsChanged)
    Q_PROPERTY(int timeout READ timeout WRITE setTimeout NOTIFY settingsChanged)
    Q_PROPERTY(Srv::Cli::Service* service READ service NOTIFY serviceChanged)
    Q_PROPERTY(bool connected READ isConnected NOTIFY connectedChanged)
    Q_PROPERTY(QString serviceVersion READ serviceVersion NOTIFY connectedChanged)
    Q_PROPERTY(QString errorString READ errorString NOTIFY errorStringChanged)

public:
    explicit ServiceConnection(QObject* parent = nullptr);
    ~ServiceConnection() override;

    QUrl url() const { return serviceUrl; }
    void setUrl(const QUrl& url);
    Srv::Cli::Service::Layout layout() const { return serviceLayout; }
    void setLayout(Srv::Cli::Service::Layout layout);
    QString user() const { return userName; }
    void setUser(const QString& user);
    QString password() const { return userPassword; }
    void setPassword(const QString& password);
    int timeout() const { return timeoutMs; }
    void setTimeout(int milliseconds);

    /// The Service of the current settings; replaced when they change.
    Srv::Cli::Service* service() const { return current.get(); }
    bool isConnected() const { return connectedNow; }
    QString serviceVersion() const { return version; }
    QString errorString() const { return error; }

    /// The address of url() as the library takes it.
    Srv::Cli::BaseAddress address() const;

    /// Asks the service for its version: connected and serviceVersion, or errorString.
    Q_INVOKABLE void connectToService();
    /// Makes a process; processCreated() or errorString follow.
    Q_INVOKABLE void createProcess(const QString& name, const QString& solver, const QString& baseProgram,
                                   const QString& version, const QString& params);

Q_SIGNALS:
    void settingsChanged();
    void serviceChanged();
    void connectedChanged();
    void errorStringChanged();
    void processCreated(const QString& processId, const QString& processName);

private:
    void rebuild();
    void setError(const QString& text);

    QUrl serviceUrl;
    Srv::Cli::Service::Layout serviceLayout = Srv::Cli::Service::Layout::ProcessOriented;
    QString userName;
    QString userPassword;
    int timeoutMs = 30000;
    std::unique_ptr<Srv::Cli::Service> current;
    bool connectedNow = false;
    QString version;
    QString error;
};

} // namespace Qml
} // namespace Srv

/*
 * Relays the signals of a FileFollower into text, error and active state that QML can bind to.
 * Apart from the interval, the setters only record what to follow: start() builds a new follower
 * from the recorded values and the connection's current Service, so a changed id, name or file
 * takes effect at the next start(). Arriving bytes are appended to the text, and a restart empties
 * it.
 */
#include "OutputFollower.h"

#include "ServiceConnection.h"

#include <client/FileArea.h>
#include <client/FileFollower.h>
#include <client/Process.h>

namespace Srv {
namespace Qml {

OutputFollower::OutputFollower(QObject* parent) : QObject(parent) {}

OutputFollower::~OutputFollower() = default;

void OutputFollower::setConnection(ServiceConnection* connection)
{
    if (connection == serviceConnection)
        return;
    serviceConnection = connection;
    Q_EMIT settingsChanged();
}

void OutputFollower::setProcessId(const QString& processId)
{
    if (processId == id)
        return;
    id = processId;
    Q_EMIT settingsChanged();
}

void OutputFollower::setProcessName(const QString& processName)
{
    if (processName == name)
        return;
    name = processName;
    Q_EMIT settingsChanged();
}

void OutputFollower::setFileName(const QString& fileName)
{
    if (fileName == file)
        return;
    file = fileName;
    Q_EMIT settingsChanged();
}

void OutputFollower::setInterval(int milliseconds)
{
    if (milliseconds == intervalMs)
        return;
    intervalMs = milliseconds;
    // An existing follower takes the new interval at once; otherwise start() hands over the stored
    // value.
    if (follower)
        follower->setInterval(milliseconds);
    Q_EMIT settingsChanged();
}

bool OutputFollower::isActive() const { return follower && follower->isActive(); }

// The follower runs on the connection's Service, as it stands when following starts.
void OutputFollower::start()
{
    stop();
    if (!serviceConnection || !serviceConnection->service())
        return;
    // Replacing the follower destroys the previous one and its connections with it, so an earlier
    // run can no longer add to the text.
    follower = std::make_unique<Srv::Cli::FileFollower>(serviceConnection->service()->process(id, name).fileArea(), file);
    follower->setInterval(intervalMs);
    connect(follower.get(), &Srv::Cli::FileFollower::dataArrived, this, [this](const QByteArray& bytes) {
        content += QString::fromUtf8(bytes);
        Q_EMIT textChanged();
    });
    connect(follower.get(), &Srv::Cli::FileFollower::restarted, this, [this] {
        content.clear();
        Q_EMIT textChanged();
    });
    connect(follower.get(), &Srv::Cli::FileFollower::failed, this, [this](const Srv::Cli::ClientError& failure) {
        error = failure.errorString();
        Q_EMIT errorStringChanged();
        Q_EMIT activeChanged();
    });
    connect(follower.get(), &Srv::Cli::FileFollower::finished, this, &OutputFollower::activeChanged);
    // Old text and error go before the follower starts, so nothing the new run delivers is wiped.
    if (!content.isEmpty()) {
        content.clear();
        Q_EMIT textChanged();
    }
    if (!error.isEmpty()) {
        error.clear();
        Q_EMIT errorStringChanged();
    }
    follower->start();
    Q_EMIT activeChanged();
}

void OutputFollower::stop()
{
    if (!follower || !follower->isActive())
        return;
    follower->stop();
    Q_EMIT activeChanged();
}

// The active state is not announced here: the follower's finished signal, forwarded in start(),
// does that.
void OutputFollower::finishAfterLastFetch()
{
    if (follower)
        follower->finishAfterLastFetch();
}

} // namespace Qml
} // namespace Srv

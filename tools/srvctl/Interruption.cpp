#include "Interruption.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QSocketNotifier>

#include <algorithm>
#include <csignal>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Srvctl {
namespace Interruption {

namespace {

struct Active
{
    QString activity;
    std::function<void()> cancel;
};

int pipeEnds[2] = {-1, -1};
volatile std::sig_atomic_t arrived = 0;
std::vector<Active*> scopes;
QString undone;

// Only what is safe in a signal handler: the number goes through the pipe to the main
// thread's event loop. The handler is reset by the first signal, so a second one ends
// srvctl at once.
void onSignal(int number)
{
    arrived = number;
    const char byte = char(number);
    const ssize_t written = ::write(pipeEnds[1], &byte, 1);
    (void)written;
}

void signalArrived()
{
    char byte = 0;
    if (::read(pipeEnds[0], &byte, 1) != 1)
        return;
    const int number = int(byte);
    if (scopes.empty()) {
        // Nothing to cancel: the signal does what it would have done.
        std::signal(number, SIG_DFL);
        std::raise(number);
        return;
    }
    undone = scopes.back()->activity;
    // A cancel may end scopes; each runs once.
    const std::vector<Active*> running = scopes;
    for (auto it = running.rbegin(); it != running.rend(); ++it) {
        if (std::find(scopes.begin(), scopes.end(), *it) != scopes.end() && (*it)->cancel)
            (*it)->cancel();
    }
}

QString signalName(int number)
{
    switch (number) {
    case SIGINT:
        return QStringLiteral("SIGINT");
    case SIGTERM:
        return QStringLiteral("SIGTERM");
    default:
        return QStringLiteral("signal %1").arg(number);
    }
}

} // namespace

void install()
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pipeEnds) != 0)
        return;
    ::fcntl(pipeEnds[1], F_SETFL, O_NONBLOCK);
    auto* notifier = new QSocketNotifier(pipeEnds[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] { signalArrived(); });
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

int signalNumber()
{
    return int(arrived);
}

QString line()
{
    const QString what = undone.isEmpty() ? QStringLiteral("the command was not finished") : undone;
    return QStringLiteral("interrupted by %1: %2").arg(signalName(signalNumber()), what);
}

void throwIfInterrupted()
{
    if (signalNumber() != 0)
        throw Interrupted{};
}

Scope::Scope(const QString& activity, std::function<void()> cancel)
{
    scopes.push_back(new Active{activity, std::move(cancel)});
}

Scope::~Scope()
{
    delete scopes.back();
    scopes.pop_back();
}

} // namespace Interruption
} // namespace Srvctl

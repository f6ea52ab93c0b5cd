/*
 * Repeats a probe until it reports success, a deadline passes, the client's requests are cancelled
 * or the client is destroyed. start() runs the first probe at once and the ticker the later ones;
 * a probe reports back through answer(), at once or later, and no tick starts a second one while
 * it is out. end() records the outcome, stops the timers and calls onEnd. run() wraps this in an
 * event loop, and pollUntil() does so for a plain yes-or-no function.
 */
#include "frame/Poller_p.h"

#include <algorithm>
#include <utility>

namespace Srv {
namespace Cli {
namespace Detail {

Poller::CancelHook cancelHookOf(ClientBase& client)
{
    const QPointer<ClientBase> watched(&client);
    return [watched](QObject* context, std::function<void()> onCancel) {
        if (watched)
            QObject::connect(watched.data(), &ClientBase::signal_cancelAllRequests, context, std::move(onCancel));
    };
}

Poller::Poller(ClientBase& watchedClient, Probe probe)
    : Poller(watchedClient, cancelHookOf(watchedClient), std::move(probe))
{
}

Poller::Poller(QObject& watchedClient, const CancelHook& cancelHook, Probe probe)
    : client(&watchedClient), probe(std::move(probe))
{
    deadline.setSingleShot(true);
    deadline.setTimerType(Qt::PreciseTimer);
    // Ticks during a probe are dropped, not queued: at 50 ms with a 120 ms probe, the next one
    // starts at about 150 ms.
    QObject::connect(&ticker, &QTimer::timeout, &ticker, [this] {
        if (isPolling() && !probeInFlight)
            startProbe();
    });
    QObject::connect(&deadline, &QTimer::timeout, &deadline, [this] {
        // A probe in flight may still finish: answer(true) after the deadline counts as Done,
        // answer(false) as DeadlinePassed.
        deadlinePassed = true;
        if (isPolling() && !probeInFlight)
            end(Outcome::DeadlinePassed);
    });
    cancelHook(&ticker, [this] {
        if (!isPolling() || onCancel == OnCancel::Ignored)
            return;
        if (onCancel == OnCancel::Stops) {
            end(Outcome::Cancelled);
            return;
        }
        // The client may be in its destructor: the next probe starts from the event loop,
        // which finds the client gone if it was.
        if (!probeInFlight)
            QTimer::singleShot(0, &ticker, [this] {
                if (isPolling() && !probeInFlight)
                    startProbe();
            });
    });
    QObject::connect(&watchedClient, &QObject::destroyed, &ticker, [this] {
        if (isPolling())
            end(Outcome::ClientGone);
    });
}

Poller::~Poller() = default;

void Poller::setInterval(int milliseconds)
{
    interval = std::max(0, milliseconds);
}

void Poller::setDeadline(int milliseconds)
{
    // Read by start(), so a change takes effect at the next start; a negative value means no
    // deadline.
    deadlineMs = milliseconds;
}

void Poller::setOnCancel(OnCancel policy)
{
    onCancel = policy;
}

void Poller::setOnEnd(std::function<void(Outcome)> callable)
{
    onEnd = std::move(callable);
}

void Poller::start()
{
    state = Outcome::Polling;
    started = true;
    deadlinePassed = false;
    probeInFlight = false;
    if (!client) {
        end(Outcome::ClientGone);
        return;
    }
    if (deadlineMs >= 0)
        deadline.start(deadlineMs);
    ticker.start(interval);
    startProbe();
}

// Unlike end() it does not call onEnd; an answer that arrives later is ignored.
void Poller::stop()
{
    if (!isPolling())
        return;
    state = Outcome::Cancelled;
    ticker.stop();
    deadline.stop();
}

void Poller::answer(bool done)
{
    probeInFlight = false;
    if (!isPolling())
        return;
    if (done)
        end(Outcome::Done);
    else if (!client)
        end(Outcome::ClientGone);
    else if (deadlinePassed)
        end(Outcome::DeadlinePassed);
}

void Poller::startProbe()
{
    if (!client) {
        end(Outcome::ClientGone);
        return;
    }
    // Set before the call, since the probe may answer within it; set afterwards, the flag would
    // stay up and block every later tick.
    probeInFlight = true;
    probe();
}

void Poller::end(Outcome outcome)
{
    // State comes first, so that onEnd finds the polling over, and the callable last, as nothing
    // may touch the members after it.
    state = outcome;
    ticker.stop();
    deadline.stop();
    if (waitingLoop)
        waitingLoop->quit();
    // The callable may destroy this Poller.
    if (const std::function<void(Outcome)> callable = onEnd)
        callable(outcome);
}

Poller::Outcome Poller::run(QEventLoop::ProcessEventsFlags pauseFlags)
{
    QEventLoop loop;
    // Set before start(), whose probe may already call end(); quit() has no effect on a loop not
    // yet running, hence the test before exec().
    waitingLoop = &loop;
    start();
    // A probe may have answered before start() returned.
    if (isPolling())
        loop.exec(pauseFlags);
    waitingLoop = nullptr;
    // The loop may also end for another reason (the application quits): the wait ends
    // with it.
    stop();
    return state;
}

bool pollUntil(ClientBase& client, int milliseconds, QEventLoop::ProcessEventsFlags pauseFlags,
               const std::function<bool()>& probe)
{
    // Qt refuses negative intervals, which would leave the pause without an end.
    milliseconds = std::max(0, milliseconds);
    bool lastAnswer = false;
    Poller* self = nullptr;
    Poller poller(client, [&] {
        lastAnswer = probe();
        self->answer(lastAnswer);
    });
    self = &poller;
    // For 20 ms the interval is 20, for 1000 it is 50. Even at 0 the function is probed at least
    // once, as start() does not wait for a tick.
    poller.setInterval(std::min(50, milliseconds));
    poller.setDeadline(milliseconds);
    return poller.run(pauseFlags) == Poller::Outcome::Done && lastAnswer;
}

} // namespace Detail
} // namespace Cli
} // namespace Srv

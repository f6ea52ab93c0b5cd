#pragma once

// SIGINT and SIGTERM during a transfer end it the way a failure would: the transfer is
// cancelled, the library removes its temporaries, and srvctl exits with 128 + the signal
// after one line saying what was left undone. A signal that arrives when nothing can be
// cancelled ends srvctl as the signal would.

#include <QtCore/QString>

#include <functional>

namespace Srvctl {

/// Thrown where an operation ended because of a signal.
struct Interrupted
{
};

namespace Interruption {

/// Installs the handlers; called once the application object exists.
void install();
/// The signal that arrived; 0 before any.
int signalNumber();
/// The one line for the interruption: the signal and what was left undone.
QString line();
/// Throws Interrupted when a signal has arrived.
void throwIfInterrupted();

/// While it lives, a signal calls \a cancel (on the main thread), and line() tells
/// \a undone ("get out.txt was not finished; nothing of it was kept"). Scopes nest; the
/// innermost one tells.
class Scope
{
public:
    Scope(const QString& undone, std::function<void()> cancel);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
};

} // namespace Interruption
} // namespace Srvctl

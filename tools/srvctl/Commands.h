#pragma once

#include <QtCore/QStringList>

namespace Srvctl {

/// Runs the srvctl command line \a arguments (the program name first); returns the exit
/// code. Output goes to stdout, progress and error lines to stderr.
int runCommandLine(const QStringList& arguments);

} // namespace Srvctl

#pragma once

// Internal: where each resource of the process-oriented layout lives, as a path below the
// client's base path. The layout's clients ask here for every path, so the whole layout
// reads in one place:
//
//   info                            service information
//   processes                       the process list; POST makes a process
//   processes/<id>                  one process, as the general client names it
//   processes/<id>-<name>/job       the job of a bound process
//   processes/<id>-<name>/files     its file area; a file below it: files/<name>

#include <QtCore/QString>

namespace Srv {
namespace Cli {
namespace Detail {
namespace ProcessRoutes {

QString info();
QString processes();
/// \a processId percent-encoded into one segment: "/", "?", "#" and "%" in it cannot reach
/// another resource or start a query.
QString process(const QString& processId);
/// The process a process-bound client works on; id and name each stay in the one segment.
QString boundProcess(const QString& processId, const QString& processName);
/// Below a bound process: its job.
QString job();
/// Below a bound process: its file area, each file one level further down.
QString fileArea();

} // namespace ProcessRoutes
} // namespace Detail
} // namespace Cli
} // namespace Srv

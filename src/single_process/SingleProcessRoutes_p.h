#pragma once

// Internal: where each resource of the single-process layout lives, as a path below the
// client's base path. ClientV2 asks here for every path:
//
//   info               service information
//   param              the process's configuration (POST sets it up, DELETE removes it)
//   (the base itself)  the job
//   files              the file area; a file below it: files/<name>

#include <QtCore/QString>

namespace Srv {
namespace Cli {
namespace Detail {
namespace SingleProcessRoutes {

QString info();
QString param();
/// Empty: the job lives at the base path.
QString job();
QString fileArea();
/// \a pathText (a file name already made into URL path text) below the file area; the
/// area itself when it is empty.
QString file(const QString& pathText);

} // namespace SingleProcessRoutes
} // namespace Detail
} // namespace Cli
} // namespace Srv

#pragma once

// Internal: the service information queries on a given path ("info" under the client's
// prefix), shared by the clients of both service layouts, and the pure readers of the
// service information reply.
//
// The readers take any bytes: a body that is not a JSON object, a missing key or a value
// of another JSON type reads as empty text, object or array.

#include <client/Callbacks.h>
#include <client/ClientBase.h>
#include <client/RequestHandle.h>

#include <QtCore/QByteArray>
#include <QtCore/QMap>
#include <QtCore/QString>

namespace Srv {
namespace Cli {
namespace Detail {

// Readers.

/// "hostInfo" -> "serviceVersion".
QString readServiceVersion(const QByteArray& body);
/// "hostInfo" -> "operatingSystem".
QString readOperatingSystem(const QByteArray& body);
/// One entry per element of every "versions" array under "hostInfo" -> "softwares" ->
/// "programs": key software + name + version (no separator), value its "status". An
/// equal key later in the reply overwrites the earlier entry.
QMap<QString, QString> readProgramsStatus(const QByteArray& body);
/// The same elements in the reply's order, each in its parts; equal ones are all kept.
QList<ProgramStatus> readProgramStatusList(const QByteArray& body);

// Queries: one GET of \a path each.

/// True when the request succeeds; false on any ClientError.
bool probeService(ClientBase& client, const QString& path);
/// Probes until one probe succeeds (true) or \a milliseconds have passed (false); see the
/// definition for the timing. A negative time counts as 0. Returns false, without
/// touching it again, when \a client is destroyed during the wait.
bool pollService(ClientBase& client, const QString& path, int milliseconds);
/// The service version; throws ClientError when the request fails.
QString getServiceVersion(ClientBase& client, const QString& path);
/// The operating system; a null text when the request fails.
QString getOperatingSystem(ClientBase& client, const QString& path);
/// The programs-status map; an empty map when the request fails.
QMap<QString, QString> getProgramsStatus(ClientBase& client, const QString& path);
/// The programs in their parts; throws ClientError when the request fails.
QList<ProgramStatus> getProgramStatusList(ClientBase& client, const QString& path);

// Asynchronous queries: one GET of \a path each (the same request as the synchronous ones);
// the value of a successful reply goes to the typed callable, every failure to \a onError.

RequestHandle getServiceVersionAsync(ClientBase& client, const QString& path, const TextCallback& onVersion,
                                     const ErrorCallback& onError);
RequestHandle getOperatingSystemAsync(ClientBase& client, const QString& path, const TextCallback& onSystem,
                                      const ErrorCallback& onError);
RequestHandle getProgramsStatusAsync(ClientBase& client, const QString& path, const ProgramsStatusCallback& onStatuses,
                                     const ErrorCallback& onError);
RequestHandle getProgramStatusListAsync(ClientBase& client, const QString& path,
                                        const ProgramStatusListCallback& onPrograms, const ErrorCallback& onError);

} // namespace Detail
} // namespace Cli
} // namespace Srv

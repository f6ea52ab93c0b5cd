#pragma once

// Internal: the process description requests on a given path ("processes" or
// "processes/<id>" in the process-oriented layout, "param" in the single-process one),
// and the pure readers of their replies.
//
// The readers take any bytes: a body that is not a JSON object, a missing key or a value
// of another JSON type reads as empty text (or the default solver).

#include <client/Callbacks.h>
#include <client/ClientBase.h>
#include <client/RequestHandle.h>
#include <client/RemoteProcessConfiguration.h>

#include <QtCore/QByteArray>
#include <QtCore/QJsonObject>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>

namespace Srv {
namespace Cli {
namespace Detail {

/// The process-creation body: "name", "type" (the solver's text), "params",
/// "baseProgram" and "version", all strings, always all present.
QJsonObject createProcessCreationJson(const QString& name, const RemoteProcessConfiguration& config);

// Readers.

/// The configuration of a process-info reply: "type" (Vorn unless exactly "Quilex"),
/// "baseProgram", "version", "params"; other members, "name" included, are ignored.
RemoteProcessConfiguration readProcessConfiguration(const QByteArray& body);
/// The "id" of every element of "processNames", in order; an element that is not an
/// object or has no string "id" gives an empty entry.
QStringList readProcessIdList(const QByteArray& body);
/// One element of "processNames": its "id" and "name".
struct ProcessEntry
{
    QString id;
    QString name;
};

/// The "id" and "name" of every element of "processNames", in order; a member that is
/// missing or no string reads as empty text.
QList<ProcessEntry> readProcessList(const QByteArray& body);

/// The "id" of a process-creation reply.
QString readCreatedProcessId(const QByteArray& body);

// Requests: one each, throwing ClientError when it fails.

/// POST the process-creation body for \a name and \a config to \a path; returns the
/// reply body.
QByteArray postProcessCreation(ClientBase& client, const QString& path, const QString& name,
                               const RemoteProcessConfiguration& config);
/// GET \a path and read it as a process-info reply.
RemoteProcessConfiguration getProcessConfiguration(ClientBase& client, const QString& path);
/// DELETE \a path; the reply body is not read.
void deleteProcessResource(ClientBase& client, const QString& path);

// Asynchronous requests on \a path, each the same request as its synchronous twin.

/// GET \a path; the ids of a process list reply.
RequestHandle getProcessIdListAsync(ClientBase& client, const QString& path, const ProcessIdListCallback& onIds,
                                    const ErrorCallback& onError);
/// GET \a path; the ids and names of a process list reply.
RequestHandle getProcessListAsync(ClientBase& client, const QString& path,
                                  const std::function<void(const QList<ProcessEntry>& processes)>& onProcesses,
                                  const ErrorCallback& onError);
/// POST the process-creation body; the "id" of the reply.
RequestHandle createProcessAsync(ClientBase& client, const QString& path, const QString& name,
                                 const RemoteProcessConfiguration& config, const TextCallback& onCreated,
                                 const ErrorCallback& onError);
/// POST the process-creation body; the reply body is not read.
RequestHandle postProcessCreationAsync(ClientBase& client, const QString& path, const QString& name,
                                       const RemoteProcessConfiguration& config, const DoneCallback& onDone,
                                       const ErrorCallback& onError);
/// GET \a path read as a process-info reply.
RequestHandle getProcessConfigurationAsync(ClientBase& client, const QString& path, const ConfigurationCallback& onConfig,
                                           const ErrorCallback& onError);
/// DELETE \a path.
RequestHandle deleteProcessResourceAsync(ClientBase& client, const QString& path, const DoneCallback& onDone,
                                         const ErrorCallback& onError);

} // namespace Detail
} // namespace Cli
} // namespace Srv

/*
 * Turns process descriptions into JSON and process replies back into values, and joins each such
 * conversion to one HTTP request. The synchronous functions go through postJsonSync, getSync and
 * deleteSync. The asynchronous ones send a request made by controlRequest and hand it to
 * submitRead together with a reader, or to submitCommand when the reply's content is of no
 * interest. Both kinds share the same body builder and readers, so a changed key affects them
 * together. Nothing is kept between calls.
 */
#include "operations/ProcessRequests_p.h"

#include "frame/ControlRequests_p.h"
#include "operations/SyncRequests_p.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonValue>

namespace Srv {
namespace Cli {
namespace Detail {

namespace {

// A parse error gives a null document, and object() of a null or array document is an empty
// object. The readers therefore need no error branch: each lookup simply falls back to its
// default.
QJsonObject topLevel(const QByteArray& body)
{
    return QJsonDocument::fromJson(body).object();
}

} // namespace

QJsonObject createProcessCreationJson(const QString& name, const RemoteProcessConfiguration& config)
{
    QJsonObject body;
    body.insert(QStringLiteral("name"), name);
    // The solver travels as text, never as its enum number; readProcessConfiguration feeds the
    // same text back through the constructor that parses it.
    body.insert(QStringLiteral("type"), config.procTypeStr());
    body.insert(QStringLiteral("params"), config.params);
    body.insert(QStringLiteral("baseProgram"), config.baseProgram);
    body.insert(QStringLiteral("version"), config.version);
    return body;
}

RemoteProcessConfiguration readProcessConfiguration(const QByteArray& body)
{
    const QJsonObject object = topLevel(body);
    const QString version = object.value(QLatin1String("version")).toString();
    const QString baseProgram = object.value(QLatin1String("baseProgram")).toString();
    // The default covers only a missing or non-string "type". Any other text passes through and is
    // judged by the constructor, so "abc" also ends as Vorn.
    const QString type = object.value(QLatin1String("type")).toString(QStringLiteral("Vorn"));
    // The text argument selects the constructor that parses the solver; params starts empty here
    // and is filled from its own key afterwards.
    RemoteProcessConfiguration config(type, baseProgram, version, QString());
    config.params = object.value(QLatin1String("params")).toString();
    return config;
}

// Bad elements are not skipped, so entry i belongs to element i of the array: [{"id":"7"}, 5]
// gives "7" and an empty text.
QStringList readProcessIdList(const QByteArray& body)
{
    QStringList ids;
    const QJsonArray processes = topLevel(body).value(QLatin1String("processNames")).toArray();
    for (const QJsonValue& process : processes)
        ids.append(process.toObject().value(QLatin1String("id")).toString());
    return ids;
}

QList<ProcessEntry> readProcessList(const QByteArray& body)
{
    QList<ProcessEntry> entries;
    const QJsonArray processes = topLevel(body).value(QLatin1String("processNames")).toArray();
    for (const QJsonValue& process : processes) {
        const QJsonObject entry = process.toObject();
        // Filled by position, id first. Both members are QString, so reordering them in
        // ProcessEntry would swap the values without a compile error.
        entries.append({entry.value(QLatin1String("id")).toString(), entry.value(QLatin1String("name")).toString()});
    }
    return entries;
}

QString readCreatedProcessId(const QByteArray& body)
{
    return topLevel(body).value(QLatin1String("id")).toString();
}

QByteArray postProcessCreation(ClientBase& client, const QString& path, const QString& name,
                               const RemoteProcessConfiguration& config)
{
    return postJsonSync(client, path, createProcessCreationJson(name, config));
}

RemoteProcessConfiguration getProcessConfiguration(ClientBase& client, const QString& path)
{
    return readProcessConfiguration(getSync(client, path));
}

void deleteProcessResource(ClientBase& client, const QString& path)
{
    deleteSync(client, path);
}

namespace {

// Shared by createProcessAsync and postProcessCreationAsync, so that both send the same body.
// toJson() without an argument writes the indented form, as postJsonSync does.
Outgoing sendProcessCreation(const ClientBase& client, const QString& path, const QString& name,
                           const RemoteProcessConfiguration& config)
{
    return sendPostJson(controlRequest(client, path), QJsonDocument(createProcessCreationJson(name, config)).toJson());
}

} // namespace

RequestHandle getProcessIdListAsync(ClientBase& client, const QString& path, const ProcessIdListCallback& onIds,
                                    const ErrorCallback& onError)
{
    return submitRead<QStringList>(client, sendGet(controlRequest(client, path)), readProcessIdList, onIds, onError);
}

RequestHandle getProcessListAsync(ClientBase& client, const QString& path,
                                  const std::function<void(const QList<ProcessEntry>& processes)>& onProcesses,
                                  const ErrorCallback& onError)
{
    return submitRead<QList<ProcessEntry>>(client, sendGet(controlRequest(client, path)), readProcessList, onProcesses,
                                           onError);
}

// The reader has no way to report a bad reply: one without a string "id" is read as an empty id,
// not as an error.
RequestHandle createProcessAsync(ClientBase& client, const QString& path, const QString& name,
                                 const RemoteProcessConfiguration& config, const TextCallback& onCreated,
                                 const ErrorCallback& onError)
{
    return submitRead<QString>(client, sendProcessCreation(client, path, name, config), readCreatedProcessId,
                               onCreated, onError);
}

// Sends exactly what createProcessAsync sends, but passes no reader, so the new process's id does
// not reach the caller.
RequestHandle postProcessCreationAsync(ClientBase& client, const QString& path, const QString& name,
                                       const RemoteProcessConfiguration& config, const DoneCallback& onDone,
                                       const ErrorCallback& onError)
{
    return submitCommand(client, sendProcessCreation(client, path, name, config), onDone, onError);
}

RequestHandle getProcessConfigurationAsync(ClientBase& client, const QString& path, const ConfigurationCallback& onConfig,
                                           const ErrorCallback& onError)
{
    return submitRead<RemoteProcessConfiguration>(client, sendGet(controlRequest(client, path)),
                                                  readProcessConfiguration, onConfig, onError);
}

RequestHandle deleteProcessResourceAsync(ClientBase& client, const QString& path, const DoneCallback& onDone,
                                         const ErrorCallback& onError)
{
    return submitCommand(client, sendDelete(controlRequest(client, path)), onDone, onError);
}

} // namespace Detail
} // namespace Cli
} // namespace Srv

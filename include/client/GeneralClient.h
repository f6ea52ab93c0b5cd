#pragma once

#include <client/Callbacks.h>
#include <client/ClientBase.h>
#include <client/RemoteProcessConfiguration.h>
#include <client/RequestHandle.h>

#include <QtCore/QJsonObject>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QStringList>

namespace Srv {
namespace Cli {

/// The client for the service as a whole: its information queries and its processes
/// (list, create, inspect, remove).
///
/// Every operation exists twice. The synchronous one waits in a nested event loop and
/// returns the answer or throws ClientError. Its asynchronous twin (suffix "Async") sends
/// the same request, returns at once with a RequestHandle, and later runs exactly one of
/// its two callables from the event loop: the typed success callable with the answer, or
/// the ErrorCallback with every failure, also those that the synchronous one turns into
/// an empty answer. cancelAllRequests(), the handle's abort() and the client's destruction
/// end them in the error callable with OperationCanceledError. Either callable may be
/// empty.
///
/// Requests go to the address part followed by "/" and "info", "processes" or
/// "processes/<id>"; the id is percent-encoded into one path segment.
/// \code
/// Srv::Cli::GeneralClient client(address, "alice", "secret");
/// if (client.serviceIsUp(5000)) {
///     const QString id = client.createProcess("job1", config);
///     ...
///     client.removeProcess(id);
/// }
/// \endcode
class SRV_CLIENT_EXPORT GeneralClient : public ClientBase
{
    Q_OBJECT

public:
    /// Default address, no credentials, no transfer timeout.
    GeneralClient();
    /// Stores the MD5 hex digest of \a password; transfer timeout 30000 ms.
    GeneralClient(const BaseAddress& address, const QString& user, const QString& password);
    /// Stores \a passwordHash as given; transfer timeout 30000 ms.
    GeneralClient(const BaseAddress& address, const QString& user, const QByteArray& passwordHash);
    /// Aborts every request in flight.
    ~GeneralClient() override;

    /// Copies address and credentials and sets the transfer timeout to 30000 ms
    /// (ClientBase::operator=).
    GeneralClient& operator=(const GeneralClient& other);

    // ---- service information: GET "info" ----

    /// One GET "info"; true when it succeeds (any status below 400), false on any failure.
    /// Never throws ClientError.
    bool serviceIsUp();
    /// Probes GET "info" until one probe succeeds (true) or \a milliseconds have passed
    /// (false). A probe follows every failed one after at most min(50, \a milliseconds) ms;
    /// at least two probes are made when the first fails, even for 0. The deadline is
    /// looked at between probes, so the call may overrun it by one probe and one interval.
    /// cancelAllRequests() aborts the probe in flight but does not end the polling. A
    /// negative time counts as 0. Never throws ClientError.
    bool serviceIsUp(int milliseconds);
    /// GET "info"; returns "hostInfo" -> "serviceVersion" (empty when missing).
    /// Throws ClientError when the request fails.
    QString getServiceVersion();
    /// GET "info"; returns "hostInfo" -> "operatingSystem" (empty when missing). Returns a
    /// null text when the request fails; never throws ClientError.
    QString getOperatingSystem();
    /// GET "info"; returns one entry per version of every program of every software under
    /// "hostInfo" -> "softwares": key software + program name + version text, without
    /// separator, value the version's "status". Of equal keys the later one wins. Returns
    /// an empty map when the request fails; never throws ClientError.
    QMap<QString, QString> getProgramsStatus();

    /// GET "info", as getServiceVersion(); \a onVersion gets "hostInfo" -> "serviceVersion".
    RequestHandle getServiceVersionAsync(const TextCallback& onVersion, const ErrorCallback& onError);
    /// GET "info", as getOperatingSystem(); \a onSystem gets "hostInfo" ->
    /// "operatingSystem", \a onError a failed request.
    RequestHandle getOperatingSystemAsync(const TextCallback& onSystem, const ErrorCallback& onError);
    /// GET "info", as getProgramsStatus(); \a onStatuses gets the programs-status map,
    /// \a onError a failed request.
    RequestHandle getProgramsStatusAsync(const ProgramsStatusCallback& onStatuses, const ErrorCallback& onError);

    // ---- processes ----

    /// GET "processes"; returns the "id" of every element of "processNames", in order (an
    /// element without a string "id" gives an empty entry). Throws ClientError when the
    /// request fails.
    QStringList getProcessIdList();
    /// POST "processes" with the process-creation body (Content-Type: application/json);
    /// returns the "id" of the reply, empty when it has none. Throws ClientError when the
    /// request fails.
    QString createProcess(const QString& name, const RemoteProcessConfiguration& config);
    /// GET "processes/<id>"; returns the process's configuration (Vorn and empty texts for
    /// a reply that is not the expected JSON). Throws ClientError when the request fails.
    RemoteProcessConfiguration getProcessInfo(const QString& processId);
    /// DELETE "processes/<id>"; the reply body is not read. Throws ClientError when the
    /// request fails.
    void removeProcess(const QString& processId);

    /// GET "processes", as getProcessIdList(); \a onIds gets the ids in order.
    RequestHandle getProcessIdListAsync(const ProcessIdListCallback& onIds, const ErrorCallback& onError);
    /// POST "processes" with the process-creation body, as createProcess(); \a onCreated
    /// gets the "id" of the reply (empty when it has none).
    RequestHandle createProcessAsync(const QString& name, const RemoteProcessConfiguration& config,
                                     const TextCallback& onCreated, const ErrorCallback& onError);
    /// GET "processes/<id>", as getProcessInfo(); \a onConfig gets the configuration.
    RequestHandle getProcessInfoAsync(const QString& processId, const ConfigurationCallback& onConfig,
                                      const ErrorCallback& onError);
    /// DELETE "processes/<id>", as removeProcess(); \a onRemoved runs on success.
    RequestHandle removeProcessAsync(const QString& processId, const DoneCallback& onRemoved,
                                     const ErrorCallback& onError);

protected:
    /// "processes".
    static QString getProcessesPart();
    /// "processes/" followed by \a processId percent-encoded as one path segment: every
    /// character but letters, digits, "-", ".", "_" and "~" is escaped, so "p17" gives
    /// "processes/p17" and "a/b" gives "processes/a%2Fb".
    static QString getProcessPart(const QString& processId);
    /// "info".
    static QString getGeneralInfoPart();
    /// The process-creation body: "name", "type" ("Vorn" or "Quilex"), "params",
    /// "baseProgram" and "version", all strings.
    static QJsonObject createProcessCreationJson(const QString& name, const RemoteProcessConfiguration& config);
};

} // namespace Cli
} // namespace Srv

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
/// empty. Threads, ownership and the exactly-once rule of the callables:
/// \ref client_rules.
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
    /// \param address where the service lives
    /// \param user user name sent with every request; empty: no credentials
    /// \param password the password, stored only as its digest
    GeneralClient(const BaseAddress& address, const QString& user, const QString& password);
    /// Stores \a passwordHash as given; transfer timeout 30000 ms.
    /// \param address where the service lives
    /// \param user user name sent with every request; empty: no credentials
    /// \param passwordHash the lowercase hex MD5 digest of the password
    GeneralClient(const BaseAddress& address, const QString& user, const QByteArray& passwordHash);
    /// The same as the QString overload: \a password is the password's text in UTF-8, so that
    /// GeneralClient(address, "alice", "secret") means the plain-text password.
    /// \param address where the service lives
    /// \param user user name sent with every request; empty: no credentials
    /// \param password the password in UTF-8, stored only as its digest
    GeneralClient(const BaseAddress& address, const QString& user, const char* password);
    /// Aborts every request in flight.
    ~GeneralClient() override;

    /// Copies address, credentials and TLS settings and sets the transfer timeout to 30000 ms
    /// (ClientBase::operator=).
    /// \param other the client to take them from
    /// \return this client
    GeneralClient& operator=(const GeneralClient& other);

    // ---- service information: GET "info" ----

    /// One GET "info". Never throws ClientError.
    /// \return true when it succeeds (any status below 400), false on any failure
    bool serviceIsUp();
    /// Probes GET "info" until one probe succeeds or \a milliseconds have passed. A probe
    /// follows every failed one after at most min(50, \a milliseconds) ms; at least two
    /// probes are made when the first fails, even for 0. The deadline is looked at between
    /// probes, so the call may overrun it by one probe and one interval.
    /// cancelAllRequests() aborts the probe in flight but does not end the polling. Never
    /// throws ClientError.
    /// \param milliseconds how long to try; a negative time counts as 0
    /// \return true once a probe succeeded, false when the time has passed
    bool serviceIsUp(int milliseconds);
    /// GET "info". Throws ClientError when the request fails.
    /// \return "hostInfo" -> "serviceVersion" (empty when missing)
    QString getServiceVersion();
    /// GET "info". Never throws ClientError.
    /// \return "hostInfo" -> "operatingSystem" (empty when missing); a null text when the
    ///         request fails
    QString getOperatingSystem();
    /// GET "info". Never throws ClientError.
    /// \return one entry per version of every program of every software under "hostInfo"
    ///         -> "softwares": key software + program name + version text, without
    ///         separator, value the version's "status"; of equal keys the later one wins;
    ///         an empty map when the request fails
    QMap<QString, QString> getProgramsStatus();
    /// GET "info". Throws ClientError when the request fails.
    /// \return every version of every program under "hostInfo" -> "softwares", in the
    ///         reply's order, each with its software, program, version and status apart
    QList<ProgramStatus> programStatusList();

    /// GET "info", as getServiceVersion().
    /// \param onVersion gets "hostInfo" -> "serviceVersion"
    /// \param onError gets every failure
    /// \return the handle that aborts the request
    RequestHandle getServiceVersionAsync(const TextCallback& onVersion, const ErrorCallback& onError);
    /// GET "info", as getOperatingSystem().
    /// \param onSystem gets "hostInfo" -> "operatingSystem"
    /// \param onError gets every failure
    /// \return the handle that aborts the request
    RequestHandle getOperatingSystemAsync(const TextCallback& onSystem, const ErrorCallback& onError);
    /// GET "info", as getProgramsStatus().
    /// \param onStatuses gets the programs-status map
    /// \param onError gets every failure
    /// \return the handle that aborts the request
    RequestHandle getProgramsStatusAsync(const ProgramsStatusCallback& onStatuses, const ErrorCallback& onError);
    /// GET "info", as programStatusList().
    /// \param onPrograms gets the programs in their parts, in the reply's order
    /// \param onError gets every failure
    /// \return the handle that aborts the request
    RequestHandle programStatusListAsync(const ProgramStatusListCallback& onPrograms, const ErrorCallback& onError);

    // ---- processes ----

    /// GET "processes". Throws ClientError when the request fails.
    /// \return the "id" of every element of "processNames", in order (an element without
    ///         a string "id" gives an empty entry)
    QStringList getProcessIdList();
    /// POST "processes" with the process-creation body (Content-Type: application/json).
    /// Throws ClientError when the request fails.
    /// \param name the process's name
    /// \param config what the process runs
    /// \return the "id" of the reply, empty when it has none
    QString createProcess(const QString& name, const RemoteProcessConfiguration& config);
    /// GET "processes/<id>". Throws ClientError when the request fails.
    /// \param processId the process's id
    /// \return the process's configuration (Vorn and empty texts for a reply that is not
    ///         the expected JSON)
    RemoteProcessConfiguration getProcessInfo(const QString& processId);
    /// DELETE "processes/<id>"; the reply body is not read. Throws ClientError when the
    /// request fails.
    /// \param processId the process's id
    void removeProcess(const QString& processId);

    /// GET "processes", as getProcessIdList().
    /// \param onIds gets the ids in order
    /// \param onError gets every failure
    /// \return the handle that aborts the request
    RequestHandle getProcessIdListAsync(const ProcessIdListCallback& onIds, const ErrorCallback& onError);
    /// POST "processes" with the process-creation body, as createProcess().
    /// \param name the process's name
    /// \param config what the process runs
    /// \param onCreated gets the "id" of the reply (empty when it has none)
    /// \param onError gets every failure
    /// \return the handle that aborts the request
    RequestHandle createProcessAsync(const QString& name, const RemoteProcessConfiguration& config,
                                     const TextCallback& onCreated, const ErrorCallback& onError);
    /// GET "processes/<id>", as getProcessInfo().
    /// \param processId the process's id
    /// \param onConfig gets the configuration
    /// \param onError gets every failure
    /// \return the handle that aborts the request
    RequestHandle getProcessInfoAsync(const QString& processId, const ConfigurationCallback& onConfig,
                                      const ErrorCallback& onError);
    /// DELETE "processes/<id>", as removeProcess().
    /// \param processId the process's id
    /// \param onRemoved runs on success
    /// \param onError gets every failure
    /// \return the handle that aborts the request
    RequestHandle removeProcessAsync(const QString& processId, const DoneCallback& onRemoved,
                                     const ErrorCallback& onError);

protected:
    /// \return "processes"
    static QString getProcessesPart();
    /// The path of one process: every character of the id but letters, digits, "-", ".",
    /// "_" and "~" is escaped, so "p17" gives "processes/p17" and "a/b" gives
    /// "processes/a%2Fb".
    /// \param processId the process's id
    /// \return "processes/" followed by \a processId percent-encoded as one path segment
    static QString getProcessPart(const QString& processId);
    /// \return "info"
    static QString getGeneralInfoPart();
    /// The process-creation body, all values strings.
    /// \param name the process's name
    /// \param config what the process runs
    /// \return "name", "type" ("Vorn" or "Quilex"), "params", "baseProgram" and "version"
    static QJsonObject createProcessCreationJson(const QString& name, const RemoteProcessConfiguration& config);
};

} // namespace Cli
} // namespace Srv

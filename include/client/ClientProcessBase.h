#pragma once

#include <client/ClientBase.h>

namespace Srv {
namespace Cli {

/// Base of the clients bound to one hosted process, addressed by its process id and
/// process name. Every request goes under the prefix
/// "/processes/" + process id + "-" + process name + "/". Both texts are percent-encoded
/// in the path (every character outside A-Z a-z 0-9 - . _ ~), so they cannot add path
/// segments or start a query; the "-" between them is literal.
///
/// Threads, ownership and the exactly-once rule of the callables: \ref client_rules.
class SRV_CLIENT_EXPORT ClientProcessBase : public ClientBase
{
    Q_OBJECT

public:
    /// Default address, no credentials, no transfer timeout, empty process id and name.
    ClientProcessBase();
    /// Bound to one process; password stored as its MD5 hex digest; transfer timeout
    /// 30000 ms.
    /// \param address where the service lives
    /// \param processId the process's id, as the service gave it
    /// \param processName the name the process was created with
    /// \param user user name sent with every request; empty: no credentials
    /// \param password the password, stored only as its digest
    ClientProcessBase(const BaseAddress& address, const QString& processId, const QString& processName,
                      const QString& user, const QString& password);
    /// The same with the password digest stored as given.
    /// \param address where the service lives
    /// \param processId the process's id, as the service gave it
    /// \param processName the name the process was created with
    /// \param user user name sent with every request; empty: no credentials
    /// \param passwordHash the lowercase hex MD5 digest of the password
    ClientProcessBase(const BaseAddress& address, const QString& processId, const QString& processName,
                      const QString& user, const QByteArray& passwordHash);
    /// The same as the QString overload: \a password is the password's text in UTF-8, so that
    /// a string literal means the plain-text password.
    /// \param address where the service lives
    /// \param processId the process's id, as the service gave it
    /// \param processName the name the process was created with
    /// \param user user name sent with every request; empty: no credentials
    /// \param password the password in UTF-8, stored only as its digest
    ClientProcessBase(const BaseAddress& address, const QString& processId, const QString& processName,
                      const QString& user, const char* password);
    /// Aborts every request in flight (see ClientBase).
    ~ClientProcessBase() override;

    /// Copies address, credentials, TLS settings, process id and name; the transfer timeout becomes 30000 ms.
    /// \param other the client to take them from
    /// \return this client
    ClientProcessBase& operator=(const ClientProcessBase& other);

    /// Replaces the process id for requests built afterwards.
    /// \param processId the process's id, as the service gave it
    void setProcessId(const QString& processId);
    /// Replaces the process name for requests built afterwards.
    /// \param processName the name the process was created with
    void setProcessName(const QString& processName);

protected:
    /// \return the process id as given
    QString processId() const;
    /// The process prefix, both texts percent-encoded.
    /// \param withTrailingSlash whether a final "/" follows
    /// \return "/processes/<id>-<name>", with a final "/" when \a withTrailingSlash is set
    QString getRemoteBase(bool withTrailingSlash) const override;

private:
    /// "processes".
    static QString getProcessesPart();

    QString procId;
    QString procName;
};

} // namespace Cli
} // namespace Srv

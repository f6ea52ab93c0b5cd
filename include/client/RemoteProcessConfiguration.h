#pragma once

#include <client/SrvClientExport.h>

#include <QtCore/QString>

class QDebug;

namespace Srv {
namespace Cli {

/// What a remote process runs: the kind of solver, the base program, its version and a
/// parameter text.
///
/// The three texts are stored and sent as they are; nothing validates or trims them.
/// \code
/// Srv::Cli::RemoteProcessConfiguration config(Srv::Cli::RemoteProcessConfiguration::Quilex,
///                                             "qx-core", "4.2", "-threads 8");
/// const QString id = generalClient.createProcess("job1", config);
/// \endcode
struct SRV_CLIENT_EXPORT RemoteProcessConfiguration
{
    /// Kind of solver. Its text form is "Vorn" or "Quilex".
    enum e_Solver : qint32 {
        Vorn = 0,
        Quilex = 1,
    };

    e_Solver solver;
    QString baseProgram;
    QString version;
    QString params;

    /// Stores the four values unchanged.
    RemoteProcessConfiguration(e_Solver solver, const QString& baseProgram, const QString& version,
                               const QString& params);
    /// Stores the three texts; the solver is Quilex when \a solverText is exactly "Quilex",
    /// Vorn for any other text.
    RemoteProcessConfiguration(const QString& solverText, const QString& baseProgram,
                               const QString& version, const QString& params);
    RemoteProcessConfiguration(const RemoteProcessConfiguration& other);
    RemoteProcessConfiguration(RemoteProcessConfiguration&& other) noexcept;
    RemoteProcessConfiguration& operator=(const RemoteProcessConfiguration& other);
    RemoteProcessConfiguration& operator=(RemoteProcessConfiguration&& other) noexcept;
    ~RemoteProcessConfiguration();

    /// "Quilex" for Quilex; "Vorn" for Vorn and for any value outside the enumeration.
    QString procTypeStr() const;
    /// Sets the solver from its text: Quilex for exactly "Quilex" (case-sensitive, whole
    /// text), Vorn for anything else. The other fields stay.
    void setSolverFromString(const QString& solverText);

    bool operator==(const RemoteProcessConfiguration& other) const;
    bool operator!=(const RemoteProcessConfiguration& other) const { return !(*this == other); }
};

SRV_CLIENT_EXPORT QDebug operator<<(QDebug debug, const RemoteProcessConfiguration& config);

} // namespace Cli
} // namespace Srv

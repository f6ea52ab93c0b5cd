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
        Vorn = 0,   ///< text form "Vorn"
        Quilex = 1, ///< text form "Quilex"
    };

    e_Solver solver;     ///< the kind of solver
    QString baseProgram; ///< the program the solver runs
    QString version;     ///< the program's version
    QString params;      ///< the parameter text handed to the solver

    /// Stores the four values unchanged.
    /// \param solver the kind of solver
    /// \param baseProgram the program the solver runs
    /// \param version the program's version
    /// \param params the parameter text
    RemoteProcessConfiguration(e_Solver solver, const QString& baseProgram, const QString& version,
                               const QString& params);
    /// Stores the three texts; the solver as setSolverFromString() reads \a solverText.
    /// \param solverText "Quilex" for Quilex, any other text for Vorn
    /// \param baseProgram the program the solver runs
    /// \param version the program's version
    /// \param params the parameter text
    RemoteProcessConfiguration(const QString& solverText, const QString& baseProgram,
                               const QString& version, const QString& params);
    /// Copies \a other.
    /// \param other the configuration to copy
    RemoteProcessConfiguration(const RemoteProcessConfiguration& other);
    /// Takes the texts of \a other.
    /// \param other the configuration to move from
    RemoteProcessConfiguration(RemoteProcessConfiguration&& other) noexcept;
    /// Copies \a other.
    /// \param other the configuration to copy
    /// \return this configuration
    RemoteProcessConfiguration& operator=(const RemoteProcessConfiguration& other);
    /// Takes the texts of \a other.
    /// \param other the configuration to move from
    /// \return this configuration
    RemoteProcessConfiguration& operator=(RemoteProcessConfiguration&& other) noexcept;
    ~RemoteProcessConfiguration();

    /// \return "Quilex" for Quilex; "Vorn" for Vorn and for any value outside the
    ///         enumeration
    QString procTypeStr() const;
    /// Sets the solver from its text; the other fields stay.
    /// \param solverText Quilex for exactly "Quilex" (case-sensitive, whole text), Vorn for
    ///        anything else
    void setSolverFromString(const QString& solverText);

    /// \param other the configuration to compare with
    /// \return true when the solver and the three texts are equal
    bool operator==(const RemoteProcessConfiguration& other) const;
    /// \param other the configuration to compare with
    /// \return true when anything differs
    bool operator!=(const RemoteProcessConfiguration& other) const { return !(*this == other); }
};

/// Writes \a config to \a debug: solver text and number, base program, version, params.
/// \param debug the stream
/// \param config the configuration to write
/// \return \a debug
SRV_CLIENT_EXPORT QDebug operator<<(QDebug debug, const RemoteProcessConfiguration& config);

} // namespace Cli
} // namespace Srv

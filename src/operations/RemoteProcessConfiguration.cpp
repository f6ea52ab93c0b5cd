/*
 * Implements a plain value holding a solver and three texts, and the mapping between the solver
 * and its text. solverFromString and procTypeStr are inverses for the two known solvers and must
 * be changed together.
 */
#include <client/RemoteProcessConfiguration.h>

#include <QtCore/QDebug>

namespace Srv {
namespace Cli {

namespace {

// The match is exact and case-sensitive: "Quilex" gives Quilex, while "quilex", an empty text or
// anything else gives Vorn.
RemoteProcessConfiguration::e_Solver solverFromString(const QString& solverText)
{
    return solverText == QLatin1String("Quilex") ? RemoteProcessConfiguration::Quilex
                                                 : RemoteProcessConfiguration::Vorn;
}

} // namespace

RemoteProcessConfiguration::RemoteProcessConfiguration(e_Solver solver, const QString& baseProgram,
                                                       const QString& version, const QString& params)
    : solver(solver), baseProgram(baseProgram), version(version), params(params)
{
}

// Vorn in the initialiser list is only a starting value; the body replaces it with the parsed
// solver.
RemoteProcessConfiguration::RemoteProcessConfiguration(const QString& solverText, const QString& baseProgram,
                                                       const QString& version, const QString& params)
    : solver(Vorn), baseProgram(baseProgram), version(version), params(params)
{
    setSolverFromString(solverText);
}

RemoteProcessConfiguration::RemoteProcessConfiguration(const RemoteProcessConfiguration& other) = default;
// Declaring a destructor or copy operations suppresses the implicit moves, so they are defaulted
// explicitly.
RemoteProcessConfiguration::RemoteProcessConfiguration(RemoteProcessConfiguration&& other) noexcept = default;
RemoteProcessConfiguration&
RemoteProcessConfiguration::operator=(const RemoteProcessConfiguration& other) = default;
RemoteProcessConfiguration&
RemoteProcessConfiguration::operator=(RemoteProcessConfiguration&& other) noexcept = default;
RemoteProcessConfiguration::~RemoteProcessConfiguration() = default;

QString RemoteProcessConfiguration::procTypeStr() const
{
    return solver == Quilex ? QStringLiteral("Quilex") : QStringLiteral("Vorn");
}

// Unknown text does not leave the solver as it was: it resets it to Vorn.
void RemoteProcessConfiguration::setSolverFromString(const QString& solverText)
{
    solver = solverFromString(solverText);
}

bool RemoteProcessConfiguration::operator==(const RemoteProcessConfiguration& other) const
{
    return solver == other.solver && baseProgram == other.baseProgram && version == other.version
        && params == other.params;
}

QDebug operator<<(QDebug debug, const RemoteProcessConfiguration& config)
{
    QDebugStateSaver saver(debug);
    // Prints the number beside the text, because procTypeStr shows Vorn for every value other than
    // Quilex.
    debug.nospace() << "RemoteProcessConfiguration(" << config.procTypeStr() << '/' << int(config.solver)
                    << ", " << config.baseProgram << ", " << config.version << ", " << config.params << ')';
    return debug;
}

} // namespace Cli
} // namespace Srv

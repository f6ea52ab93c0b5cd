#pragma once

#include <client/SrvClientExport.h>

#include <QtCore/QMetaType>
#include <QtCore/QSharedDataPointer>
#include <QtCore/QString>

class QDebug;

namespace Srv {
namespace Cli {

class ProgramStatusData;

/// One version of one program as the service's "info" reply lists it, in its parts: the
/// software (the solver kind, "Quilex"), its base program ("solver.sh"), the version
/// ("1.0-demo") and the service's status text for it ("available").
///
/// getProgramsStatus() joins the first three into one key without separator; this type
/// keeps them apart for display.
/// \code
/// for (const Srv::Cli::ProgramStatus& entry : client.programStatusList())
///     qInfo().noquote() << entry.software() << entry.baseProgram() << entry.version() << entry.status();
/// \endcode
class SRV_CLIENT_EXPORT ProgramStatus
{
public:
    /// Four empty texts.
    ProgramStatus();
    /// Stores the four texts unchanged.
    /// \param software "software" of the software element
    /// \param baseProgram "name" of the program element
    /// \param version "version" of the version element
    /// \param status "status" of the version element
    ProgramStatus(const QString& software, const QString& baseProgram, const QString& version, const QString& status);
    /// Copies \a other.
    /// \param other the entry to copy
    ProgramStatus(const ProgramStatus& other);
    /// Copies \a other.
    /// \param other the entry to copy
    /// \return this entry
    ProgramStatus& operator=(const ProgramStatus& other);
    ~ProgramStatus();

    /// \return the software, the solver kind ("Quilex")
    QString software() const;
    /// \return the base program: the "name" of the software's program element ("solver.sh")
    QString baseProgram() const;
    /// \return the version text ("1.0-demo")
    QString version() const;
    /// \return the service's status text of this version ("available"), not interpreted
    QString status() const;

    /// \param other the entry to compare with
    /// \return true when all four texts are equal
    bool operator==(const ProgramStatus& other) const;
    /// \param other the entry to compare with
    /// \return true when any text differs
    bool operator!=(const ProgramStatus& other) const { return !(*this == other); }

private:
    QSharedDataPointer<ProgramStatusData> d;
};

/// Writes \a entry to \a debug as ProgramStatus(software, baseProgram, version, status).
/// \param debug the stream
/// \param entry the entry to write
/// \return \a debug
SRV_CLIENT_EXPORT QDebug operator<<(QDebug debug, const ProgramStatus& entry);

} // namespace Cli
} // namespace Srv

Q_DECLARE_METATYPE(Srv::Cli::ProgramStatus)

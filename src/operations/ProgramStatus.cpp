/*
 * Implements a value type of four texts kept in one QSharedData block behind d. The accessors hand
 * out copies, and equality and debug output work on the texts.
 */
#include <client/ProgramStatus.h>

#include <QtCore/QDebug>
#include <QtCore/QSharedData>

namespace Srv {
namespace Cli {

class ProgramStatusData : public QSharedData
{
public:
    QString software;
    QString baseProgram;
    QString version;
    QString status;
};

ProgramStatus::ProgramStatus()
    : d(new ProgramStatusData)
{
}

ProgramStatus::ProgramStatus(const QString& software, const QString& baseProgram, const QString& version,
                             const QString& status)
    : d(new ProgramStatusData)
{
    d->software = software;
    d->baseProgram = baseProgram;
    d->version = version;
    d->status = status;
}

// ProgramStatusData is defined only here, so the members that copy or free it are generated here,
// where the type is complete.
ProgramStatus::ProgramStatus(const ProgramStatus& other) = default;
ProgramStatus& ProgramStatus::operator=(const ProgramStatus& other) = default;
ProgramStatus::~ProgramStatus() = default;

QString ProgramStatus::software() const { return d->software; }
QString ProgramStatus::baseProgram() const { return d->baseProgram; }
QString ProgramStatus::version() const { return d->version; }
QString ProgramStatus::status() const { return d->status; }

// Compares contents, case-sensitively. QString treats null and empty as equal, so a
// default-constructed entry equals one built from four empty texts.
bool ProgramStatus::operator==(const ProgramStatus& other) const
{
    return d->software == other.d->software && d->baseProgram == other.d->baseProgram && d->version == other.d->version
        && d->status == other.d->status;
}

QDebug operator<<(QDebug debug, const ProgramStatus& entry)
{
    // Restores the caller's spacing settings on return, undoing nospace().
    QDebugStateSaver saver(debug);
    debug.nospace() << "ProgramStatus(" << entry.software() << ", " << entry.baseProgram() << ", " << entry.version()
                    << ", " << entry.status() << ')';
    return debug;
}

} // namespace Cli
} // namespace Srv

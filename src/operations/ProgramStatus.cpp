#include <client/ProgramStatus.h>

#include <QtCore/QDebug>
#include <QtCore/QSharedData>

namespace Srv {
namespace Cli {

class ProgramStatusData : public QSharedData
{
public:
    QString software;
    QString program;
    QString version;
    QString status;
};

ProgramStatus::ProgramStatus()
    : d(new ProgramStatusData)
{
}

ProgramStatus::ProgramStatus(const QString& software, const QString& program, const QString& version,
                             const QString& status)
    : d(new ProgramStatusData)
{
    d->software = software;
    d->program = program;
    d->version = version;
    d->status = status;
}

ProgramStatus::ProgramStatus(const ProgramStatus& other) = default;
ProgramStatus& ProgramStatus::operator=(const ProgramStatus& other) = default;
ProgramStatus::~ProgramStatus() = default;

QString ProgramStatus::software() const { return d->software; }
QString ProgramStatus::program() const { return d->program; }
QString ProgramStatus::version() const { return d->version; }
QString ProgramStatus::status() const { return d->status; }

bool ProgramStatus::operator==(const ProgramStatus& other) const
{
    return d->software == other.d->software && d->program == other.d->program && d->version == other.d->version
        && d->status == other.d->status;
}

QDebug operator<<(QDebug debug, const ProgramStatus& entry)
{
    QDebugStateSaver saver(debug);
    debug.nospace() << "ProgramStatus(" << entry.software() << ", " << entry.program() << ", " << entry.version()
                    << ", " << entry.status() << ')';
    return debug;
}

} // namespace Cli
} // namespace Srv

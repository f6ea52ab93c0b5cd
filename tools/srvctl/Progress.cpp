#include "Progress.h"

#include "Failure.h"

#include <unistd.h>

#include <cstdio>

namespace Srvctl {

namespace {

QString humanSize(qint64 bytes)
{
    if (bytes < 1024)
        return QString::number(bytes) + QStringLiteral(" B");
    if (bytes < 1024 * 1024)
        return QString::number(bytes / 1024.0, 'f', 1) + QStringLiteral(" KiB");
    if (bytes < 1024LL * 1024 * 1024)
        return QString::number(bytes / (1024.0 * 1024), 'f', 1) + QStringLiteral(" MiB");
    return QString::number(bytes / (1024.0 * 1024 * 1024), 'f', 2) + QStringLiteral(" GiB");
}

} // namespace

bool stderrIsTerminal()
{
    return ::isatty(STDERR_FILENO) == 1;
}

ProgressBar::ProgressBar(const QString& label)
    : label(terminalText(label))
    , enabled(stderrIsTerminal())
{
}

ProgressBar::~ProgressBar()
{
    close();
}

void ProgressBar::close()
{
    if (drawn)
        std::fputs("\n", stderr);
    drawn = false;
    enabled = false;
}

void ProgressBar::update(qint64 bytesDone, qint64 bytesTotal)
{
    if (!enabled)
        return;
    const bool complete = bytesTotal >= 0 && bytesDone >= bytesTotal;
    if (drawn && !complete && sinceDraw.elapsed() < 100)
        return;
    draw(bytesDone, bytesTotal);
    sinceDraw.start();
    drawn = true;
}

void ProgressBar::draw(qint64 bytesDone, qint64 bytesTotal)
{
    constexpr int width = 30;
    QString line = QStringLiteral("\r") + label + QLatin1Char(' ');
    if (bytesTotal > 0) {
        const int filled = static_cast<int>(width * qMin<qint64>(bytesDone, bytesTotal) / bytesTotal);
        line += QLatin1Char('[') + QString(filled, QLatin1Char('#')) + QString(width - filled, QLatin1Char(' '))
            + QStringLiteral("] ") + QString::number(100 * qMin<qint64>(bytesDone, bytesTotal) / bytesTotal)
            + QStringLiteral("% ") + humanSize(bytesDone) + QStringLiteral(" / ") + humanSize(bytesTotal);
    } else {
        line += humanSize(bytesDone);
    }
    // Clears what a longer earlier line left behind.
    line += QStringLiteral("\033[K");
    std::fputs(line.toLocal8Bit().constData(), stderr);
    std::fflush(stderr);
}

} // namespace Srvctl

/*
 * Keeps one line on stderr up to date during a transfer, which leaves stdout free for data.
 * update() is the gate: it drops calls on a disabled bar or too soon after the last drawing and
 * hands the others to draw(), which builds the text from the byte counts and the time since
 * construction. After a drawing the cursor stays on that line until close() ends it, so close()
 * has to come before text that should start on a line of its own.
 */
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

// "0:07", "12:34", "1:02:03".
QString durationText(qint64 seconds)
{
    const qint64 hours = seconds / 3600;
    // Minutes are padded only behind hours: 3723 s gives 1, 02 and 03, while 7 s gives "0:07".
    const QString minutesAndSeconds = QStringLiteral("%1:%2")
                                          .arg((seconds / 60) % 60, hours > 0 ? 2 : 1, 10, QLatin1Char('0'))
                                          .arg(seconds % 60, 2, 10, QLatin1Char('0'));
    return hours > 0 ? QString::number(hours) + QLatin1Char(':') + minutesAndSeconds : minutesAndSeconds;
}

} // namespace

bool stderrIsTerminal()
{
    return ::isatty(STDERR_FILENO) == 1;
}

ProgressBar::ProgressBar(const QString& label, bool shown)
    : label(terminalText(label))
    , enabled(shown)
{
    sinceStart.start();
}

ProgressBar::~ProgressBar()
{
    close();
}

void ProgressBar::close()
{
    // Clearing drawn below makes a second call harmless, as when the destructor follows an
    // explicit close().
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
    // drawn is tested first because sinceDraw has not been started before the first drawing.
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
        // Rounds down: 50 of 200 bytes fill 7 of 30 cells. The qMin keeps the count of blanks from
        // going negative when more bytes arrive than announced.
        const int filled = static_cast<int>(width * qMin<qint64>(bytesDone, bytesTotal) / bytesTotal);
        line += QLatin1Char('[') + QString(filled, QLatin1Char('#')) + QString(width - filled, QLatin1Char(' '))
            + QStringLiteral("] ") + QString::number(100 * qMin<qint64>(bytesDone, bytesTotal) / bytesTotal)
            + QStringLiteral("% ") + humanSize(bytesDone) + QStringLiteral(" / ") + humanSize(bytesTotal);
    } else {
        line += humanSize(bytesDone);
    }
    // The rate over the whole transfer so far: steady enough to read, and the time left
    // follows from it.
    const qint64 elapsedMs = sinceStart.elapsed();
    if (elapsedMs >= 200 && bytesDone > 0) {
        // For example, 1,000,000 bytes in 2000 ms are 500,000 a second; with 3,000,000 in total, 4
        // s are left.
        const double bytesPerSecond = bytesDone * 1000.0 / elapsedMs;
        line += QStringLiteral("  ") + humanSize(qint64(bytesPerSecond)) + QStringLiteral("/s");
        if (bytesTotal > bytesDone)
            line += QStringLiteral("  ETA ") + durationText(qint64((bytesTotal - bytesDone) / bytesPerSecond));
    }
    // Clears what a longer earlier line left behind.
    line += QStringLiteral("\033[K");
    std::fputs(line.toLocal8Bit().constData(), stderr);
    std::fflush(stderr);
}

} // namespace Srvctl

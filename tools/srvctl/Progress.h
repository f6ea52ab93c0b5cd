#pragma once

// A one-line progress bar on stderr with the rate and, when the size is known, the time
// left; drawn when the caller says so (by default when stderr is a terminal).

#include <QtCore/QElapsedTimer>
#include <QtCore/QString>

namespace Srvctl {

class ProgressBar
{
public:
    /// \a label names the transfer ("put input.txt"); nothing is drawn unless \a shown.
    ProgressBar(const QString& label, bool shown);
    /// Ends the line if anything was drawn.
    ~ProgressBar();

    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    /// Redraws at most ten times a second, and always when the transfer is complete.
    void update(qint64 bytesDone, qint64 bytesTotal);
    /// Ends the line if anything was drawn; later updates draw nothing.
    void close();

private:
    void draw(qint64 bytesDone, qint64 bytesTotal);

    QString label;
    bool enabled;
    bool drawn = false;
    QElapsedTimer sinceDraw;
    QElapsedTimer sinceStart;
};

/// True when stderr is a terminal.
bool stderrIsTerminal();

} // namespace Srvctl

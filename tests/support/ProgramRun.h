#pragma once

// Runs a program of the build (srvctl, srvd, an example) to its end and keeps what it
// printed, for the tests that check a program's exit code and output.

#include <QtCore/QByteArray>
#include <QtCore/QFileInfo>
#include <QtCore/QMap>
#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QStringList>

namespace SrvTest {

struct ProgramRun
{
    int exitCode = -1; ///< -1 when the program crashed or did not end in time
    QByteArray out;
    QByteArray err;
};

/// Runs \a program with \a arguments in this process's environment plus \a variables, and
/// waits up to \a timeoutMs for its end; a program that does not end by then is killed.
inline ProgramRun runProgram(const QString& program, const QStringList& arguments,
                             const QMap<QString, QString>& variables = {}, int timeoutMs = 30000)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (auto it = variables.begin(); it != variables.end(); ++it)
        environment.insert(it.key(), it.value());
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    ProgramRun run;
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        run.err = QFileInfo(program).fileName().toLocal8Bit()
            + (process.error() == QProcess::FailedToStart ? " did not start" : " did not finish");
        return run;
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

/// The exit code and both outputs, for a failure message.
inline QByteArray describe(const ProgramRun& run)
{
    return "exit " + QByteArray::number(run.exitCode) + "\nstdout:\n" + run.out + "\nstderr:\n" + run.err;
}

} // namespace SrvTest

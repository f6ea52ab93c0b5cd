#pragma once

// What the commands share: printing, connecting, local files and waiting for the job.

#include "CommandLine.h"
#include "Session.h"

#include <common/RemoteJobStatus.h>

#include <QtCore/QByteArray>
#include <QtCore/QJsonObject>
#include <QtCore/QString>

#include <memory>

namespace Srvctl {

/// How often a waiting or following command asks for the job's status.
constexpr int kPollIntervalMs = 100;

/// \a text and a line break on stdout, control characters escaped.
void printOut(const QString& text);
void printJson(const QJsonObject& object);
/// \a rows as columns on stdout, each line indented by \a indent spaces; the columns are
/// as wide as their widest cell, two spaces apart.
void printTable(const QList<QStringList>& rows, int indent);
/// "error: " \a line on stderr.
void printError(const QString& line);
/// The failure's line on stderr and, when \a verbose, its detail after it.
void printFailure(const Failure& failure, bool verbose);
/// \a bytes on stdout as they are, at once.
void writeOut(const QByteArray& bytes);

/// A session with the service; reads the password and the certificates the options name.
std::unique_ptr<Session> openSession(const ConnectionOptions& options);
/// A session bound to \a process.
std::unique_ptr<Session> openSession(const ConnectionOptions& options, const ProcessTarget& process);

/// \a directory as an absolute path ending with "/".
QString localDirOf(const QString& directory);
void makeDirectory(const QString& directory);
void requireReadableFile(const QString& fileName);

/// Fails when the status request failed, with the best reason the service gives.
void checkStatusRequest(Session& session, const Srv::Cmn::RemoteJobStatus& status);
/// Waits until the job no longer runs; returns its last status. Throws a failure when
/// \a timeoutMs (>= 0) passes first, or when the status queries keep failing.
Srv::Cmn::RemoteJobStatus waitForJobEnd(Session& session, qint64 timeoutMs);
/// The job's error status as srvctl shows it.
QString jobErrorText(const Srv::Cmn::RemoteJobStatus& status);

} // namespace Srvctl

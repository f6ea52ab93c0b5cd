#pragma once

// The typed success callables of the asynchronous queries and commands. Each
// asynchronous operation takes one of them and the ErrorCallback of ClientBase.h, and
// later runs exactly one of the two from the client's event loop (none when the chosen
// one is empty).

#include <client/ProgramStatus.h>
#include <client/RemoteProcessConfiguration.h>
#include <common/FileInfo.h>
#include <common/RemoteJobStatus.h>

#include <QtCore/QList>

#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>

namespace Srv {
namespace Cli {

/// A command succeeded (start, stop, remove, ...).
using DoneCallback = std::function<void()>;
/// A text answer: the service version, the operating system, the id of a new process.
using TextCallback = std::function<void(const QString& text)>;
/// The programs-status map: software + program name + version -> status.
using ProgramsStatusCallback = std::function<void(const QMap<QString, QString>& statuses)>;
/// Every version of every program the service lists, in the reply's order.
using ProgramStatusListCallback = std::function<void(const QList<ProgramStatus>& programs)>;
/// The ids of the service's processes, in the reply's order.
using ProcessIdListCallback = std::function<void(const QStringList& processIds)>;
/// A process's configuration.
using ConfigurationCallback = std::function<void(const RemoteProcessConfiguration& config)>;
/// The entries of a file-area listing, in the reply's order.
using FileListCallback = std::function<void(const QList<Srv::Cmn::FileInfo>& files)>;
/// A job status as the service reported it.
using JobStatusCallback = std::function<void(const Srv::Cmn::RemoteJobStatus& status)>;

} // namespace Cli
} // namespace Srv

#pragma once

namespace Srv {
namespace Cli {

/// How a job is watched, by JobWatcher and by waitForJobEnd(). All times in milliseconds.
struct JobWatchOptions
{
    /// The pause from one status query to the next; a query in flight is never doubled.
    int interval = 1000;
    /// How long a "NotRunning" answer is not taken as the end while the job has not been
    /// seen running: a job that was just started may read so for a moment. Counted from
    /// the start of the watch.
    int startGrace = 2000;
    /// The service counts as unreachable after this many failed status queries in a row
    /// (at least 1). A single failure is retried at the next query. A query aborted by the
    /// client's transfer timeout counts as failed; one cut by cancelAllRequests() does not.
    int failureLimit = 3;
    /// Ask with useTempAnaState=yes, as getJobStatus(true) does.
    bool useTempAnaState = false;
};

} // namespace Cli
} // namespace Srv

#pragma once

#include <client/SrvClientExport.h>

namespace Srv {
namespace Cli {

/// When and how often a client repeats a request that failed on the way.
///
/// Off by default: one attempt, nothing repeated. When switched on (attempts() > 1), a
/// client repeats only requests that may be repeated safely: every GET (service queries,
/// job status, listings, downloads), the DELETE of a file or of the file area, and the
/// whole-file upload; never the POST that creates a process or starts a job, nor
/// initProcess(), nor the removal of a process or the stopping of a job. It repeats them
/// after connection failures (refused, reset, closed early, timed out, a body shorter than
/// announced) and after the answers 408, 429, 502, 503 and 504; any other answer ends the
/// request at once.
///
/// The pause before attempt n+1 is firstPause() * growth()^(n-1), varied at random by up
/// to jitter() of itself, and at most maxPause(); a "Retry-After" header (seconds or an
/// HTTP date) sets the pause instead, also at most maxPause() (any larger delay, however
/// many digits it has, gives maxPause()). No attempt starts once
/// maxTotal() has passed since the first. The callables run once, after the last attempt,
/// with its error; cancellation, a request's handle and the client's destruction also end
/// a pause.
///
/// An attempt that received part of a body before it broke was not a failing service: the
/// count of attempts, the growth of the pauses and the total time start again from it, so
/// that a long download over a link that drops now and then goes on as long as it moves.
///
/// Downloads to a file resume: an attempt asks ("fromByte") from 64 KiB before the first
/// byte not yet written (from the first byte when less has arrived), with If-Range naming
/// the version the first answer gave (its ETag, else its Last-Modified), and appends what
/// follows those 64 KiB to the same temporary only once they came back unchanged, so that
/// the file put in place is the one an unbroken download would give, never two versions
/// spliced; progress goes on from where it was. An answer that cannot be the rest (an
/// error, a length that does not fit the total announced first, another version, or other
/// bytes where the old ones were) makes the download start again from its first byte once;
/// the next such answer ends it.
/// \code
/// Srv::Cli::RetryPolicy retry;
/// retry.setAttempts(4);
/// retry.setFirstPause(500);
/// client.setRetryPolicy(retry);
/// \endcode
class SRV_CLIENT_EXPORT RetryPolicy
{
public:
    /// Off: one attempt; pauses 1000 ms growing by 2.0 with 0.2 jitter, at most 30000 ms
    /// each and 120000 ms in all once attempts are allowed.
    RetryPolicy();

    /// \return the attempts in all, the first included; 1: repeating is off
    int attempts() const;
    /// \param attempts the attempts in all, the first included; 1 (or less) switches
    ///        repeating off
    void setAttempts(int attempts);
    /// \return the pause before the second attempt, in milliseconds
    int firstPause() const;
    /// \param milliseconds the pause before the second attempt
    void setFirstPause(int milliseconds);
    /// \return the factor by which each further pause grows
    double growth() const;
    /// \param factor by which each further pause grows (at least 1.0)
    void setGrowth(double factor);
    /// \return the share of each pause varied at random
    double jitter() const;
    /// \param share of each pause varied at random, from 0.0 (none) to 1.0
    void setJitter(double share);
    /// \return the longest single pause in milliseconds, "Retry-After" included
    int maxPause() const;
    /// \param milliseconds the longest single pause, "Retry-After" included
    void setMaxPause(int milliseconds);
    /// \return the time after the first attempt from which no attempt starts, in
    ///         milliseconds
    int maxTotal() const;
    /// \param milliseconds no attempt starts once they have passed since the first
    void setMaxTotal(int milliseconds);

    /// \return true when attempts() > 1
    bool isEnabled() const;

    /// \param other the policy to compare with
    /// \return true when all six settings are equal
    bool operator==(const RetryPolicy& other) const;
    /// \param other the policy to compare with
    /// \return true when any setting differs
    bool operator!=(const RetryPolicy& other) const { return !(*this == other); }

private:
    int attemptCount = 1;
    int firstPauseMs = 1000;
    double growthFactor = 2.0;
    double jitterShare = 0.2;
    int maxPauseMs = 30000;
    int maxTotalMs = 120000;
};

} // namespace Cli
} // namespace Srv

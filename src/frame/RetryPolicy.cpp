/*
 * Holds the numbers that shape repeated attempts: how many, how long the pauses are and how they
 * grow. Setters pull out-of-range input to the nearest allowed value without reporting it, so a
 * getter may return something other than what was set. Each limit is applied alone: a first pause
 * above the longest pause is stored as given.
 */
#include <client/RetryPolicy.h>

#include <algorithm>

namespace Srv {
namespace Cli {

RetryPolicy::RetryPolicy() = default;

int RetryPolicy::attempts() const { return attemptCount; }
// The count includes the first try, so 1 means no repetition and 0 or -3 becomes 1.
void RetryPolicy::setAttempts(int attempts) { attemptCount = std::max(1, attempts); }
int RetryPolicy::firstPause() const { return firstPauseMs; }
void RetryPolicy::setFirstPause(int milliseconds) { firstPauseMs = std::max(0, milliseconds); }
double RetryPolicy::growth() const { return growthFactor; }
void RetryPolicy::setGrowth(double factor) { growthFactor = std::max(1.0, factor); }
double RetryPolicy::jitter() const { return jitterShare; }
void RetryPolicy::setJitter(double share) { jitterShare = std::clamp(share, 0.0, 1.0); }
int RetryPolicy::maxPause() const { return maxPauseMs; }
void RetryPolicy::setMaxPause(int milliseconds) { maxPauseMs = std::max(0, milliseconds); }
int RetryPolicy::maxTotal() const { return maxTotalMs; }
void RetryPolicy::setMaxTotal(int milliseconds) { maxTotalMs = std::max(0, milliseconds); }
bool RetryPolicy::isEnabled() const { return attemptCount > 1; }

bool RetryPolicy::operator==(const RetryPolicy& other) const
{
    return attemptCount == other.attemptCount && firstPauseMs == other.firstPauseMs
        && growthFactor == other.growthFactor && jitterShare == other.jitterShare
        && maxPauseMs == other.maxPauseMs && maxTotalMs == other.maxTotalMs;
}

} // namespace Cli
} // namespace Srv

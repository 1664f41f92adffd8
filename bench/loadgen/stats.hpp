#pragma once
// Tallies of one load run. Each worker owns a Tally (no locking: a worker runs on one
// strand); the tallies are merged once the workers have finished. Outcomes count when they
// complete inside the measured window, so warm-up and the requests that succeed after it
// closed are left out and requests / window length is an unbiased rate. A failure that
// completes after the window closed still counts when its request was in flight at the
// close: a target that hangs until the deadline must show as errors, not as silence.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tarnvale::loadgen {

using Clock = std::chrono::steady_clock;

// Outcome: a completed request, or the text of why it failed.
using Outcome = std::expected<void, std::string>;

// Window: the measured period [from, until).
struct Window {
  Clock::time_point from;
  Clock::time_point until;

  // starting_at: warm-up from `start`, then `duration` measured.
  static Window starting_at(Clock::time_point start, Clock::duration warmup,
                            Clock::duration duration);
  bool contains(Clock::time_point t) const noexcept { return t >= from && t < until; }
  double seconds() const noexcept;
};

// TimedError: a failure and when it happened, so that merged tallies report the earliest.
struct TimedError {
  Clock::time_point at;
  std::string text;
};

class Tally {
 public:
  explicit Tally(Window window) : window_(window) {}

  // record: counts `outcome` as described above; a success adds its latency done - start,
  // a failure counts as an error (the first one's text is kept).
  void record(Clock::time_point start, Clock::time_point done, const Outcome& outcome);

  const std::vector<Clock::duration>& latencies() const noexcept { return latencies_; }
  std::uint64_t errors() const noexcept { return errors_; }
  const std::optional<TimedError>& first_error() const noexcept { return first_error_; }

 private:
  Window window_;
  std::vector<Clock::duration> latencies_;
  std::uint64_t errors_ = 0;
  std::optional<TimedError> first_error_;
};

struct LatencySummary {
  double p50_ms = 0;
  double p90_ms = 0;
  double p99_ms = 0;
  double max_ms = 0;
};

// percentile: the nearest-rank percentile `p` (0 < p <= 100) of `sorted` (ascending): the
// smallest sample that at least p % of the samples do not exceed. Zero for no samples.
Clock::duration percentile(std::span<const Clock::duration> sorted, double p);

// Totals: the merged tallies of every worker.
struct Totals {
  std::uint64_t requests = 0;  // successful requests
  std::uint64_t errors = 0;
  LatencySummary latency;   // of the successful requests
  std::string first_error;  // the earliest error's text; empty when there was none
};

// merge_tallies: sums the counts, takes exact percentiles over all samples and the
// earliest first error.
Totals merge_tallies(std::span<const Tally> tallies);

}  // namespace tarnvale::loadgen

#include "bench/loadgen/stats.hpp"

#include <algorithm>
#include <cmath>

namespace tarnvale::loadgen {
namespace {

double to_ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

Window Window::starting_at(Clock::time_point start, Clock::duration warmup,
                           Clock::duration duration) {
  return Window{start + warmup, start + warmup + duration};
}

double Window::seconds() const noexcept {
  return std::chrono::duration<double>(until - from).count();
}

void Tally::record(Clock::time_point start, Clock::time_point done, const Outcome& outcome) {
  if (outcome) {
    if (window_.contains(done)) latencies_.push_back(done - start);
    return;
  }
  bool in_flight_at_close = start < window_.until && done >= window_.until;
  if (!window_.contains(done) && !in_flight_at_close) return;
  ++errors_;
  if (!first_error_) first_error_ = TimedError{done, outcome.error()};
}

Clock::duration percentile(std::span<const Clock::duration> sorted, double p) {
  if (sorted.empty()) return Clock::duration::zero();
  // Nearest rank: the ceil(p * n / 100)-th sample, counted from one. Multiplying first keeps
  // an exact product for whole percentiles, so p99 of 100 samples is the 99th, not the 100th.
  auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(sorted.size()) / 100.0));
  rank = std::clamp<std::size_t>(rank, 1, sorted.size());
  return sorted[rank - 1];
}

Totals merge_tallies(std::span<const Tally> tallies) {
  Totals totals;
  std::vector<Clock::duration> all;
  const TimedError* first = nullptr;
  for (const auto& tally : tallies) {
    all.insert(all.end(), tally.latencies().begin(), tally.latencies().end());
    totals.errors += tally.errors();
    const auto& error = tally.first_error();
    if (error && (first == nullptr || error->at < first->at)) first = &*error;
  }
  std::sort(all.begin(), all.end());
  totals.requests = all.size();
  totals.latency = LatencySummary{to_ms(percentile(all, 50)), to_ms(percentile(all, 90)),
                                  to_ms(percentile(all, 99)), all.empty() ? 0 : to_ms(all.back())};
  if (first != nullptr) totals.first_error = first->text;
  return totals;
}

}  // namespace tarnvale::loadgen

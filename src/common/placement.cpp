#include "src/common/placement.hpp"

#include <algorithm>

#include <pthread.h>

namespace tarnvale::common {

WorkerPlacement::WorkerPlacement(std::size_t workers) : workers_(workers == 0 ? 1 : workers) {}

void WorkerPlacement::observe(Clock::time_point now,
                              std::span<const std::optional<std::chrono::nanoseconds>> cpu) {
  const auto wall = read_at_ ? now - *read_at_ : Clock::duration::zero();
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    auto& worker = workers_[i];
    const auto used = i < cpu.size() ? cpu[i] : std::nullopt;
    worker.load = 0;
    if (used && worker.cpu && wall > Clock::duration::zero() && *used >= *worker.cpu) {
      const double busy =
          std::chrono::duration<double>(*used - *worker.cpu) / std::chrono::duration<double>(wall);
      worker.load = std::min(busy, 1.0);
    }
    worker.cpu = used;
  }
  read_at_ = now;
}

std::size_t WorkerPlacement::pick() {
  std::size_t chosen = 0;
  const auto packed = std::find_if(workers_.begin(), workers_.end(), [](const Worker& w) {
    return w.load + kConnectionShare < kPackedLoad;
  });
  if (packed != workers_.end()) {
    chosen = static_cast<std::size_t>(packed - workers_.begin());
  } else {
    const auto least =
        std::min_element(workers_.begin(), workers_.end(),
                         [](const Worker& a, const Worker& b) { return a.load < b.load; });
    chosen = static_cast<std::size_t>(least - workers_.begin());
  }
  workers_[chosen].load += kConnectionShare;
  return chosen;
}

std::size_t WorkerPlacement::begin_bulk_relay(std::size_t home) {
  if (home >= workers_.size()) return home;
  std::size_t chosen = home;
  if (workers_[home].bulk_relays > 0) {
    for (std::size_t i = 0; i < workers_.size(); ++i) {
      const auto& w = workers_[i];
      const bool spare = w.bulk_relays == 0 && w.load < kPackedLoad;
      if (spare && (chosen == home || w.load < workers_[chosen].load)) chosen = i;
    }
  }
  ++workers_[chosen].bulk_relays;
  return chosen;
}

void WorkerPlacement::end_bulk_relay(std::size_t worker) {
  if (worker < workers_.size() && workers_[worker].bulk_relays > 0) --workers_[worker].bulk_relays;
}

WorkerLoads::WorkerLoads(std::size_t workers)
    : clocks_(workers == 0 ? 1 : workers), placement_(workers) {}

void WorkerLoads::attach_current_thread(std::size_t i) noexcept {
  clockid_t clock{};
  const bool readable = pthread_getcpuclockid(pthread_self(), &clock) == 0;
  std::lock_guard lock(mutex_);
  if (i < clocks_.size()) clocks_[i] = readable ? std::optional(clock) : std::nullopt;
}

std::size_t WorkerLoads::pick() {
  std::lock_guard lock(mutex_);
  const auto now = WorkerPlacement::Clock::now();
  if (!sampled_at_ || now - *sampled_at_ >= kSamplePeriod) sample(now);
  return placement_.pick();
}

bool WorkerLoads::claim_sampling() {
  std::lock_guard lock(mutex_);
  if (sampling_) return false;
  sampling_ = true;
  idle_samples_ = 0;
  return true;
}

bool WorkerLoads::sample_while_busy() {
  std::lock_guard lock(mutex_);
  sample(WorkerPlacement::Clock::now());
  bool idle = true;
  for (std::size_t i = 0; i < clocks_.size(); ++i) idle = idle && placement_.load(i) < kIdleLoad;
  idle_samples_ = idle ? idle_samples_ + 1 : 0;
  if (idle_samples_ < kIdleSamples) return true;
  sampling_ = false;
  return false;
}

std::size_t WorkerLoads::begin_bulk_relay(std::size_t home) {
  std::lock_guard lock(mutex_);
  return placement_.begin_bulk_relay(home);
}

void WorkerLoads::end_bulk_relay(std::size_t worker) {
  std::lock_guard lock(mutex_);
  placement_.end_bulk_relay(worker);
}

int WorkerLoads::bulk_relays(std::size_t i) {
  std::lock_guard lock(mutex_);
  return i < clocks_.size() ? placement_.bulk_relays(i) : 0;
}

void WorkerLoads::sample(WorkerPlacement::Clock::time_point now) {
  // A clock that cannot be read (its thread ended with an earlier run) counts as a
  // worker without a thread until one attaches again.
  std::vector<std::optional<std::chrono::nanoseconds>> cpu(clocks_.size());
  for (std::size_t i = 0; i < clocks_.size(); ++i) {
    timespec used{};
    if (clocks_[i] && clock_gettime(*clocks_[i], &used) == 0) {
      cpu[i] = std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
    }
  }
  placement_.observe(now, cpu);
  sampled_at_ = now;
}

}  // namespace tarnvale::common

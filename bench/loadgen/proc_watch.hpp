#pragma once
// Watching other processes through /proc: CPU time (utime + stime of /proc/PID/stat),
// resident memory (VmRSS) and its high-water mark (VmHWM of /proc/PID/status).
// ProcessWatch samples VmRSS of every watched process every 50 ms on a thread of its own
// from construction to destruction and keeps the largest value seen.

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/loadgen/options.hpp"

namespace tarnvale::loadgen {

// ProcessSample: one reading of a process.
struct ProcessSample {
  std::uint64_t cpu_ticks = 0;  // user + system CPU time since the process started
  std::uint64_t rss_kib = 0;
  std::uint64_t hwm_kib = 0;
};

// stat_cpu_ticks: utime + stime (clock ticks) from the text of /proc/PID/stat. The command
// name may hold spaces and parentheses, so fields are counted after its last ')'.
std::optional<std::uint64_t> stat_cpu_ticks(std::string_view stat);

// status_kib: the value of the line "<key>: <n> kB" of /proc/PID/status.
std::optional<std::uint64_t> status_kib(std::string_view status, std::string_view key);

// read_process: the current reading of `pid`; fails with the reason (gone, unreadable).
std::expected<ProcessSample, std::string> read_process(int pid);

// ProcessFigures: what the report shows for one watched process; a figure is missing when
// a reading it needs failed.
struct ProcessFigures {
  std::string name;
  std::optional<double> cpu_s;  // CPU seconds between the `begin` and `end` readings
  std::optional<std::uint64_t> rss_peak_kib;
  std::optional<std::uint64_t> hwm_kib;
  std::optional<std::uint64_t> rss_before_kib;
  std::optional<std::uint64_t> rss_after_kib;
};

class ProcessWatch {
 public:
  using Readings = std::vector<std::optional<ProcessSample>>;

  explicit ProcessWatch(std::vector<Watched> processes);
  ~ProcessWatch();
  ProcessWatch(const ProcessWatch&) = delete;
  ProcessWatch& operator=(const ProcessWatch&) = delete;

  // check_readable: fails naming the first watched process that cannot be read now.
  std::expected<void, std::string> check_readable() const;

  // snapshot: a reading of every watched process, in the order given.
  Readings snapshot() const;

  // figures: the report of each process from readings taken before the load (`before`),
  // at the start and at the end of the measured period, and the sampled peaks so far.
  std::vector<ProcessFigures> figures(const Readings& before, const Readings& begin,
                                      const Readings& end) const;

 private:
  void sample_until_stopped(std::stop_token stop);

  std::vector<Watched> processes_;
  mutable std::mutex mutex_;
  std::vector<std::optional<std::uint64_t>> peak_rss_kib_;
  std::condition_variable_any wake_;
  std::jthread sampler_;
};

}  // namespace tarnvale::loadgen

#pragma once
// Where a new connection lives: which I/O worker's context runs it for its whole life.
//
// Connections are packed onto the first workers while those are cool, and go to the next
// worker only once the earlier ones are busy. A worker that serves many connections finds
// several events per wake-up and stays warm, and the workers left without connections
// sleep instead of waking for every few requests: with connections handed out in turn,
// 16 keep-alive connections on 7 workers cost the workers 0.128 ms of CPU per request,
// on one worker 0.078 ms, at the same rate. A worker that is busy (a bulk relay, a burst
// of handshakes) takes no new connection while another is cool, so a long transfer does
// not slow the connections that come after it.
//
// Packing has one cost: large downloads started together on connections packed onto one
// worker would share its one thread. A large body's relay therefore moves, with both its
// connections, to a worker that relays no other when its own already relays one
// (begin_bulk_relay), and the connections come back after it.
//
// A worker's load is the share of a processor its thread used over the last sampling
// period (its CPU clock against the wall clock), plus a provisional share for every
// connection placed on it since that sample: a burst of new connections spreads over
// the workers before the next sample can show what they cost.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <time.h>

namespace tarnvale::common {

// WorkerPlacement: the choice itself, from the readings it is given. Not thread-safe.
class WorkerPlacement {
 public:
  using Clock = std::chrono::steady_clock;
  // A worker at or above this share of a processor takes no new connection while a
  // worker below it remains.
  static constexpr double kPackedLoad = 0.5;
  // The load counted for each connection placed on a worker since its last sample.
  static constexpr double kConnectionShare = 1.0 / 32;

  explicit WorkerPlacement(std::size_t workers);

  // observe: the CPU time each worker's thread has used so far, read at `now` (nullopt
  // for a worker whose thread is not running). A worker's load becomes its busy share
  // since the previous reading (0 without one); provisional shares end here.
  void observe(Clock::time_point now, std::span<const std::optional<std::chrono::nanoseconds>> cpu);
  // pick: the first worker whose load stays below kPackedLoad with one connection more,
  // or else the least loaded (the first of equals); counts the connection on it.
  std::size_t pick();
  // load: worker `i`'s current load (busy share plus provisional shares).
  double load(std::size_t i) const noexcept { return workers_[i].load; }

  // begin_bulk_relay: the worker to relay a large body on that is about to start on
  // `home`: `home` while it relays no other; else the least loaded worker below
  // kPackedLoad that relays none; else `home`. The relay counts on the worker chosen until
  // end_bulk_relay.
  std::size_t begin_bulk_relay(std::size_t home);
  void end_bulk_relay(std::size_t worker);
  // bulk_relays: how many large bodies worker `i` relays now.
  int bulk_relays(std::size_t i) const noexcept { return workers_[i].bulk_relays; }

 private:
  struct Worker {
    double load = 0;
    int bulk_relays = 0;
    std::optional<std::chrono::nanoseconds> cpu;  // at the previous reading
  };
  std::vector<Worker> workers_;
  std::optional<Clock::time_point> read_at_;
};

// WorkerLoads: WorkerPlacement fed with the workers' thread CPU clocks. While the workers
// have work, the clocks are read once per kSamplePeriod (sample_while_busy, from a timer
// of the owner's), so a new connection is placed by what the workers did in the last
// period, not by load that has since ended; once every worker has been idle for
// kIdleSamples periods the timer may stop, and a placement reads the clocks itself when
// the last reading is a period old. Safe from any thread.
class WorkerLoads {
 public:
  static constexpr std::chrono::milliseconds kSamplePeriod{100};
  static constexpr double kIdleLoad = 0.01;
  static constexpr int kIdleSamples = 20;

  explicit WorkerLoads(std::size_t workers);

  // attach_current_thread: the calling thread runs worker `i` from now on; its CPU clock
  // is the one read for it.
  void attach_current_thread(std::size_t i) noexcept;
  // pick: the worker for a new connection (WorkerPlacement::pick).
  std::size_t pick();
  // claim_sampling: true for the one caller that is to start the periodic sampling, when
  // none is running.
  bool claim_sampling();
  // sample_while_busy: reads the clocks now; false (and the sampling given up) once every
  // worker has been below kIdleLoad for kIdleSamples readings in a row.
  bool sample_while_busy();
  // begin_bulk_relay, end_bulk_relay, bulk_relays: as WorkerPlacement's.
  std::size_t begin_bulk_relay(std::size_t home);
  void end_bulk_relay(std::size_t worker);
  int bulk_relays(std::size_t i);

 private:
  void sample(WorkerPlacement::Clock::time_point now);

  std::mutex mutex_;
  std::vector<std::optional<clockid_t>> clocks_;
  WorkerPlacement placement_;
  std::optional<WorkerPlacement::Clock::time_point> sampled_at_;
  bool sampling_ = false;
  int idle_samples_ = 0;
};

}  // namespace tarnvale::common

// Where new connections go: packed onto the first workers while they are cool, spread by
// load once they are busy, with each worker's load read off its thread's CPU clock.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "src/common/placement.hpp"

namespace tarnvale::common {
namespace {

using namespace std::chrono_literals;
using Clock = WorkerPlacement::Clock;
using Cpu = std::optional<std::chrono::nanoseconds>;

// observed: a placement over `busy.size()` workers that has seen each worker use
// busy[i] of a processor over one second (a negative share: no thread for it).
WorkerPlacement observed(const std::vector<double>& busy) {
  WorkerPlacement placement(busy.size());
  const auto start = Clock::now();
  std::vector<Cpu> before(busy.size(), Cpu(1s)), after;
  for (double share : busy) {
    after.push_back(share < 0 ? Cpu()
                              : Cpu(1s + std::chrono::nanoseconds(static_cast<long>(share * 1e9))));
  }
  placement.observe(start, before);
  placement.observe(start + 1s, after);
  return placement;
}

std::vector<std::size_t> picks(WorkerPlacement& placement, int count) {
  std::vector<std::size_t> chosen;
  for (int i = 0; i < count; ++i) chosen.push_back(placement.pick());
  return chosen;
}

TEST(WorkerPlacement, PacksOntoCoolWorkersAndSpreadsOverBusyOnes) {
  struct Case {
    const char* what;
    std::vector<double> busy;
    int connections;
    std::vector<std::size_t> expected;
  };
  const std::vector<Case> cases = {
      {"all cool: every connection on the first", {0, 0, 0}, 4, {0, 0, 0, 0}},
      {"the first busy: the next cool one", {0.7, 0.1, 0}, 3, {1, 1, 1}},
      {"at the limit counts as busy", {0.5, 0, 0}, 2, {1, 1}},
      {"a worker without a thread is cool", {0.9, -1, 0}, 2, {1, 1}},
      {"all busy: the least loaded, then the next least", {0.9, 0.6, 0.8}, 3, {1, 1, 1}},
      {"all busy and equal: the first", {1.0, 1.0}, 1, {0}},
  };
  for (const auto& c : cases) {
    auto placement = observed(c.busy);
    EXPECT_EQ(picks(placement, c.connections), c.expected) << c.what;
  }
}

// Connections placed since the last sample count before the sample shows their cost: a
// burst spills over to the next worker instead of piling onto the first, and once every
// worker is past the limit it goes round them.
TEST(WorkerPlacement, ABurstSpillsOverBeforeTheNextSample) {
  auto placement = observed({0.4, 0.4, 0.4});
  const int fit =
      static_cast<int>((WorkerPlacement::kPackedLoad - 0.4) / WorkerPlacement::kConnectionShare);
  auto chosen = picks(placement, 3 * fit + 3);
  std::vector<int> per_worker(3);
  for (auto w : chosen) ++per_worker[w];
  EXPECT_EQ(chosen.front(), 0u);
  EXPECT_EQ(chosen[static_cast<std::size_t>(fit)], 1u);
  EXPECT_EQ(per_worker, (std::vector<int>{fit + 1, fit + 1, fit + 1}));

  // The next sample replaces the provisional shares with what was measured.
  const auto now = Clock::now();
  placement.observe(now, std::vector<Cpu>{Cpu(2s), Cpu(2s), Cpu(2s)});
  placement.observe(now + 1s, std::vector<Cpu>{Cpu(2s), Cpu(2s + 900ms), Cpu(2s + 900ms)});
  EXPECT_EQ(placement.pick(), 0u);
  EXPECT_NEAR(placement.load(1), 0.9, 1e-9);
}

// Readings that cannot give a share (the first, a clock that went back, a thread that
// ended, no time passed) leave the worker cool rather than guessing.
TEST(WorkerPlacement, ReadingsWithoutAShareLeaveTheWorkerCool) {
  WorkerPlacement placement(4);
  const auto start = Clock::now();
  placement.observe(start, std::vector<Cpu>{Cpu(5s), Cpu(5s), Cpu(5s), Cpu()});
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(placement.load(i), 0.0) << i;
  placement.observe(start + 1s, std::vector<Cpu>{Cpu(4s), Cpu(), Cpu(7s), Cpu(6s)});
  EXPECT_EQ(placement.load(0), 0.0);  // went back
  EXPECT_EQ(placement.load(1), 0.0);  // thread gone
  EXPECT_EQ(placement.load(2), 1.0);  // more than the wall clock: capped at one processor
  EXPECT_EQ(placement.load(3), 0.0);  // no earlier reading
  placement.observe(start + 1s, std::vector<Cpu>{Cpu(5s), Cpu(), Cpu(8s), Cpu(7s)});
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(placement.load(i), 0.0) << i;
}

// A large body's relay stays on its worker while that relays no other; a second one goes
// to the coolest worker that relays none, unless every such worker is busy.
TEST(WorkerPlacement, ALargeRelayGoesWhereNoOtherRuns) {
  struct Case {
    const char* what;
    std::vector<double> busy;
    std::vector<std::size_t> homes;  // relays begun in turn, none ended
    std::vector<std::size_t> expected;
  };
  const std::vector<Case> cases = {
      {"one relay stays home", {0, 0, 0}, {0}, {0}},
      {"a second one on the same worker moves", {0.2, 0, 0}, {0, 0}, {0, 1}},
      {"to the coolest spare worker", {0.2, 0.3, 0.1}, {0, 0, 0}, {0, 2, 1}},
      {"a busy worker is no spare", {0.2, 0.6, 0}, {0, 0, 0}, {0, 2, 0}},
      {"relays on different workers stay", {0, 0}, {0, 1}, {0, 1}},
      {"none spare: home", {0, 0}, {0, 1, 1}, {0, 1, 1}},
  };
  for (const auto& c : cases) {
    auto placement = observed(c.busy);
    std::vector<std::size_t> chosen;
    for (auto home : c.homes) chosen.push_back(placement.begin_bulk_relay(home));
    EXPECT_EQ(chosen, c.expected) << c.what;
  }
  auto placement = observed({0, 0});
  EXPECT_EQ(placement.begin_bulk_relay(0), 0u);
  EXPECT_EQ(placement.begin_bulk_relay(0), 1u);
  placement.end_bulk_relay(0);
  EXPECT_EQ(placement.bulk_relays(0), 0);
  EXPECT_EQ(placement.bulk_relays(1), 1);
  EXPECT_EQ(placement.begin_bulk_relay(0), 0u);  // its own worker is free again
}

// The loads come from the threads' own CPU clocks: a worker whose thread keeps a
// processor busy gets no new connection while another is idle.
TEST(WorkerLoads, AWorkerWhoseThreadIsBusyIsPassedOver) {
  WorkerLoads loads(2);
  std::atomic<bool> attached{false}, stop{false};
  std::thread spinner([&] {
    loads.attach_current_thread(0);
    attached = true;
    while (!stop) {
    }
  });
  std::thread idle([&] { loads.attach_current_thread(1); });
  idle.join();
  while (!attached) std::this_thread::yield();
  EXPECT_EQ(loads.pick(), 0u);  // the first sample: nothing measured yet
  // Wait for a sample period in which the spinner had half a processor or more; a machine
  // too loaded to give it that in one period gets more periods (up to two seconds).
  std::size_t chosen = 0;
  for (int period = 0; period < 20 && chosen == 0; ++period) {
    std::this_thread::sleep_for(WorkerLoads::kSamplePeriod + 10ms);
    chosen = loads.pick();
  }
  stop = true;
  spinner.join();
  EXPECT_EQ(chosen, 1u);
}

}  // namespace
}  // namespace tarnvale::common

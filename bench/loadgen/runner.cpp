#include "bench/loadgen/runner.hpp"

#include <sched.h>

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

namespace tarnvale::loadgen {

namespace asio = boost::asio;

namespace {

// usable_processors: the processors this process may run on (a run pinned with taskset
// gets as many I/O threads as it has processors, not as the machine has).
unsigned usable_processors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

Clock::duration to_clock(std::chrono::duration<double> seconds) {
  return std::chrono::duration_cast<Clock::duration>(seconds);
}

std::vector<std::jthread> start_io_threads(asio::io_context& io, unsigned count) {
  if (count == 0) count = usable_processors();
  std::vector<std::jthread> threads;
  for (unsigned i = 0; i < count; ++i) threads.emplace_back([&io] { io.run(); });
  return threads;
}

void spawn_on_strand(asio::io_context& io, asio::awaitable<void> task) {
  asio::co_spawn(asio::make_strand(io), std::move(task), [](std::exception_ptr failure) {
    if (failure) std::rethrow_exception(failure);
  });
}

RunResult run_timed(const Options& options, ProcessWatch& watch, const Worker& worker) {
  asio::io_context io;
  auto before = watch.snapshot();
  auto window =
      Window::starting_at(Clock::now(), to_clock(options.warmup), to_clock(options.duration));
  std::vector<Tally> tallies(options.connections, Tally(window));
  for (auto& tally : tallies) spawn_on_strand(io, worker(tally, window));
  auto threads = start_io_threads(io, options.threads);

  std::this_thread::sleep_until(window.from);
  auto begin = watch.snapshot();
  std::this_thread::sleep_until(window.until);
  auto end = watch.snapshot();
  threads.clear();  // joins: each worker ends with the request it had in flight

  RunResult result;
  result.totals = merge_tallies(tallies);
  result.duration_s = window.seconds();
  result.rps = static_cast<double>(result.totals.requests) / result.duration_s;
  result.processes = watch.figures(before, begin, end);
  return result;
}

}  // namespace tarnvale::loadgen

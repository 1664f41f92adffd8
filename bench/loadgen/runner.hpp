#pragma once
// The timed run shared by the modes that measure a rate: `connections` workers, each a
// coroutine on a strand of its own, on one io_context run by the I/O threads, for the
// warm-up and then the measured window. The calling thread keeps the time: it reads the
// watched processes before the load, when the window opens and when it closes, then waits
// for the workers, which stop starting requests once the window has closed.

#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "bench/loadgen/options.hpp"
#include "bench/loadgen/proc_watch.hpp"
#include "bench/loadgen/stats.hpp"

namespace tarnvale::loadgen {

// RunResult: the figures of one run, as the report shows them.
struct RunResult {
  Totals totals;
  double duration_s = 0;  // the measured window (the holding time in idle mode)
  double rps = 0;
  std::vector<ProcessFigures> processes;
  std::optional<double> bytes_per_tunnel;  // idle mode only
};

// Worker: makes the coroutine of one worker, which records into `tally` and returns once
// `window` has closed. Whatever it refers to must outlive the run.
using Worker = std::function<boost::asio::awaitable<void>(Tally& tally, const Window& window)>;

// to_clock: seconds as the steady clock's duration.
Clock::duration to_clock(std::chrono::duration<double> seconds);

// start_io_threads: runs `io` on `count` threads (0: one per processor this process may
// run on) until it runs out of work; destroying the result joins them.
std::vector<std::jthread> start_io_threads(boost::asio::io_context& io, unsigned count);

// spawn_on_strand: starts `task` on a new strand of `io`. An exception escaping it is a
// bug of this program and ends the process.
void spawn_on_strand(boost::asio::io_context& io, boost::asio::awaitable<void> task);

// run_timed: the timed run described above, with the options' connections, warm-up,
// duration and threads.
RunResult run_timed(const Options& options, ProcessWatch& watch, const Worker& worker);

}  // namespace tarnvale::loadgen

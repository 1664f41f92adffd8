#pragma once
// The process runtime: one io_context run by one thread per logical processor for all
// network I/O and timers, and a separate thread pool for blocking or CPU-heavy work
// (name resolution, leaf minting, gate exchanges, field decryption). Coroutines move
// such work to the pool with run_blocking and resume on their own executor afterwards.

#include <cstddef>
#include <exception>
#include <expected>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "src/common/log.hpp"
#include "src/common/sanitize.hpp"

namespace tarnvale::common {

namespace asio = boost::asio;

// The number of blocking-pool threads. Gate exchanges hold a thread for up to their
// whole 15-second deadline, so the pool is sized for many concurrent exchanges rather
// than for the number of processors.
inline constexpr std::size_t kBlockingThreads = 64;

// io_threads: one per logical processor (at least one).
inline std::size_t io_threads() {
  auto n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

// Runtime: owns the I/O context and the blocking pool. run() blocks the calling thread
// until `main` completes and returns its result; the worker threads stop afterwards.
class Runtime {
 public:
  Runtime() : io_(static_cast<int>(io_threads())), blocking_(kBlockingThreads) {}
  ~Runtime() {
    io_.stop();
    blocking_.stop();
    blocking_.join();
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() noexcept { return io_; }
  asio::thread_pool& blocking() noexcept { return blocking_; }

  // run: runs `main` (a coroutine function returning asio::awaitable<T>) on the I/O
  // threads and returns its value. An exception escaping `main` is rethrown here. It may
  // be called again after it returned (tests run several coroutines in turn).
  template <class Main>
  auto run(Main main) {
    using T = typename std::invoke_result_t<Main>::value_type;
    std::optional<T> result;
    std::exception_ptr failure;
    // The context stops itself when its count of outstanding work reaches zero. A blocking
    // job of the previous run may still hold a claim on it (the job's frame is destroyed on
    // the pool after it handed its result back), and letting go of that claim between
    // restart() and co_spawn() would stop this run before `main` started: run() returned
    // an empty result and the orphaned `main` completed into the next run. The guard,
    // taken before restart(), keeps the count above zero until `main` has completed.
    auto work = asio::make_work_guard(io_);
    io_.restart();
    asio::co_spawn(io_, std::move(main), [&](std::exception_ptr e, T value) {
      failure = e;
      if (!e) result.emplace(std::move(value));
      io_.stop();
    });
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < io_threads(); ++i) threads.emplace_back([this] { run_io(); });
    run_io();
    for (auto& t : threads) t.join();
    work.reset();
    if (failure) std::rethrow_exception(failure);
    // Only the completion handler stops the context while the guard is held; anything else
    // is a broken invariant, reported loudly rather than read from an empty optional.
    if (!result) throw std::logic_error("runtime stopped before the main coroutine completed");
    return std::move(*result);
  }

 private:
  // run_io: runs the I/O context until it stops. A handler that throws (a library callback
  // inside a composed operation, outside any coroutine's own try) costs the operation it
  // belonged to and one log line, never the process: every other connection goes on.
  void run_io() {
    for (;;) {
      try {
        io_.run();
        return;
      } catch (const std::exception& e) {
        log_line(std::string("TR-5071: connection handler failed: ") + sanitize_for_log(e.what()));
      } catch (...) {
        log_line("TR-5071: connection handler failed: unknown exception");
      }
    }
  }

  asio::io_context io_;
  asio::thread_pool blocking_;
};

// BlockingFailure: a blocking job that threw instead of returning; `what` is its message.
struct BlockingFailure {
  std::string what;
};

// run_blocking: runs `job()` on `pool` and resumes the calling coroutine on its own
// executor with the job's result, or with BlockingFailure if the job threw.
// Callers pass a named job (`auto job = [...]{...}; co_await run_blocking(pool,
// std::move(job));`): g++ 12 destroys a lambda temporary written inside a co_await
// expression twice, which corrupts any capture that owns memory.
template <class Job>
asio::awaitable<std::expected<std::invoke_result_t<Job>, BlockingFailure>> run_blocking(
    asio::thread_pool& pool, Job job) {
  using R = std::invoke_result_t<Job>;
  // The task is a named local on purpose: g++ 12 mishandles a lambda temporary inside a
  // co_await expression (its captures are destroyed twice, or destroyed from a bitwise
  // copy), which corrupts any job that owns memory.
  auto task = [job = std::move(job)]() mutable -> asio::awaitable<std::optional<R>> {
    co_return std::optional<R>(job());
  };
  try {
    std::optional<R> value = co_await asio::co_spawn(pool, std::move(task), asio::use_awaitable);
    co_return std::move(*value);
  } catch (const std::exception& e) {
    co_return std::unexpected(BlockingFailure{e.what()});
  } catch (...) {
    co_return std::unexpected(BlockingFailure{"unknown exception"});
  }
}

}  // namespace tarnvale::common

#pragma once
// The process runtime: one I/O worker per logical processor, each an io_context run by a
// thread of its own, for all network I/O and timers, and a separate thread pool for
// blocking or CPU-heavy work (name resolution, leaf minting, gate exchanges, field
// decryption). Coroutines move such work to the pool with run_blocking and resume on their
// own executor afterwards.
//
// A connection lives on one worker: its sockets, timers and completions belong to that
// worker's context, so a completion runs on the thread that polled it. One context shared
// by every thread woke another thread for nearly every completion, and a relay spent most
// of its CPU in those wake-ups. New connections are packed onto the first workers while
// those are cool (placement.hpp): the others sleep until load reaches them.

#include <cstddef>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <sched.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "src/common/log.hpp"
#include "src/common/placement.hpp"
#include "src/common/sanitize.hpp"

namespace tarnvale::common {

namespace asio = boost::asio;

// The number of blocking-pool threads. Gate exchanges hold a thread for up to their
// whole 15-second deadline, so the pool is sized for many concurrent exchanges rather
// than for the number of processors.
inline constexpr std::size_t kBlockingThreads = 64;

// io_threads: one per logical processor this process may run on (its CPU affinity, which
// a container's or taskset's CPU set narrows), at least one.
inline std::size_t io_threads() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
    const int n = CPU_COUNT(&allowed);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  auto n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

// IoWorkers: the I/O contexts, one per worker thread. The first is the runtime's main
// context (the main coroutine, the accept loop, signals).
class IoWorkers {
 public:
  explicit IoWorkers(std::size_t count) : loads_(count) {
    for (std::size_t i = 0; i < (count == 0 ? 1 : count); ++i) {
      contexts_.push_back(std::make_unique<Context>());
    }
  }
  // Every context's services shut down (destroying what is still queued on any of them)
  // before any context is destroyed: a connection's frame on one worker may own a timer
  // or socket of another, and must find that one's services still there.
  ~IoWorkers() {
    for (auto& context : contexts_) context->shut_down();
  }
  IoWorkers(const IoWorkers&) = delete;
  IoWorkers& operator=(const IoWorkers&) = delete;

  std::size_t size() const noexcept { return contexts_.size(); }
  asio::io_context& at(std::size_t i) noexcept { return *contexts_[i]; }
  // place: the executor of the worker a new connection is to live on: the first workers
  // while they are cool, the others as those grow busy (WorkerLoads). Safe from any
  // thread. The concrete executor type is small enough to be held inside an
  // any_io_executor, so no copy of it shares a reference count across threads.
  asio::io_context::executor_type place() {
    const auto worker = loads_.pick();
    if (loads_.claim_sampling()) asio::co_spawn(*contexts_[0], sample_loads(), asio::detached);
    return contexts_[worker]->get_executor();
  }
  // BulkRelay: where a large body is relayed (begin_bulk_relay); it counts on that worker
  // while it lives.
  class BulkRelay {
   public:
    BulkRelay(BulkRelay&& other) noexcept
        : loads_(std::exchange(other.loads_, nullptr)),
          worker_(other.worker_),
          executor_(other.executor_),
          moves_(other.moves_) {}
    BulkRelay& operator=(BulkRelay&&) = delete;
    ~BulkRelay() {
      if (loads_) loads_->end_bulk_relay(worker_);
    }
    // moves: the body is to be relayed on another worker than the one it started on.
    bool moves() const noexcept { return moves_; }
    // executor: the worker's to relay on.
    asio::io_context::executor_type executor() const noexcept { return executor_; }

   private:
    friend class IoWorkers;
    BulkRelay(WorkerLoads* loads, std::size_t worker, asio::io_context::executor_type executor,
              bool moves) noexcept
        : loads_(loads), worker_(worker), executor_(executor), moves_(moves) {}
    WorkerLoads* loads_;
    std::size_t worker_;
    asio::io_context::executor_type executor_;
    bool moves_;
  };
  // begin_bulk_relay: where a large body about to be relayed by a connection of the worker
  // that runs `home` is relayed (WorkerLoads::begin_bulk_relay), or nullopt when `home` is
  // no worker's.
  std::optional<BulkRelay> begin_bulk_relay(const asio::any_io_executor& home) {
    const auto* context = &asio::query(home, asio::execution::context);
    for (std::size_t i = 0; i < contexts_.size(); ++i) {
      if (context != contexts_[i].get()) continue;
      const auto worker = loads_.begin_bulk_relay(i);
      return BulkRelay(&loads_, worker, contexts_[worker]->get_executor(), worker != i);
    }
    return std::nullopt;
  }
  // bulk_relays: how many large bodies worker `i` relays now.
  int bulk_relays(std::size_t i) { return loads_.bulk_relays(i); }
  // attach_current_thread: the calling thread runs worker `i` (its CPU clock tells that
  // worker's load).
  void attach_current_thread(std::size_t i) noexcept { loads_.attach_current_thread(i); }
  void stop() {
    for (auto& context : contexts_) context->stop();
  }

 private:
  struct Context : asio::io_context {
    Context() : asio::io_context(1) {}
    void shut_down() { shutdown(); }
  };

  // sample_loads: reads the workers' loads every sample period while they have work
  // (WorkerLoads::sample_while_busy); place() starts it again after it stopped.
  asio::awaitable<void> sample_loads() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    do {
      timer.expires_after(WorkerLoads::kSamplePeriod);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    } while (loads_.sample_while_busy());
  }

  std::vector<std::unique_ptr<Context>> contexts_;
  WorkerLoads loads_;
};

// Runtime: owns the I/O workers and the blocking pool. run() blocks the calling thread
// until `main` completes and returns its result; the worker threads stop afterwards.
class Runtime {
 public:
  explicit Runtime(std::size_t workers = io_threads())
      : workers_(workers), blocking_(kBlockingThreads) {}
  ~Runtime() {
    workers_.stop();
    blocking_.stop();
    blocking_.join();
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // io: the main context, which runs `main`.
  asio::io_context& io() noexcept { return workers_.at(0); }
  IoWorkers& workers() noexcept { return workers_; }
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
    // Every worker's guard also keeps a worker without connections running until then.
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
    for (std::size_t i = 0; i < workers_.size(); ++i) {
      work.push_back(asio::make_work_guard(workers_.at(i)));
      workers_.at(i).restart();
    }
    asio::co_spawn(io(), std::move(main), [&](std::exception_ptr e, T value) {
      failure = e;
      if (!e) result.emplace(std::move(value));
      workers_.stop();
    });
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < workers_.size(); ++i) {
      threads.emplace_back([this, i] {
        workers_.attach_current_thread(i);
        run_io(workers_.at(i));
      });
    }
    workers_.attach_current_thread(0);
    run_io(io());
    for (auto& t : threads) t.join();
    work.clear();
    if (failure) std::rethrow_exception(failure);
    // Only the completion handler stops the context while the guard is held; anything else
    // is a broken invariant, reported loudly rather than read from an empty optional.
    if (!result) throw std::logic_error("runtime stopped before the main coroutine completed");
    return std::move(*result);
  }

 private:
  // run_io: runs one worker's context until it stops. A handler that throws (a library
  // callback inside a composed operation, outside any coroutine's own try) costs the
  // operation it belonged to and one log line, never the process: every other connection
  // goes on.
  static void run_io(asio::io_context& io) {
    for (;;) {
      try {
        io.run();
        return;
      } catch (const std::exception& e) {
        log_line(std::string("TR-5071: connection handler failed: ") + sanitize_for_log(e.what()));
      } catch (...) {
        log_line("TR-5071: connection handler failed: unknown exception");
      }
    }
  }

  IoWorkers workers_;
  asio::thread_pool blocking_;
};

// BlockingFailure: a blocking job that threw instead of returning; `what` is its message.
struct BlockingFailure {
  std::string what;
};

namespace detail {

// call_job: `job()` as a value, or the message of what it threw.
template <class Job>
std::expected<std::invoke_result_t<Job&>, BlockingFailure> call_job(Job& job) noexcept {
  try {
    return job();
  } catch (const std::exception& e) {
    return std::unexpected(BlockingFailure{e.what()});
  } catch (...) {
    return std::unexpected(BlockingFailure{"unknown exception"});
  }
}

}  // namespace detail

// run_blocking: runs `job()` on `pool` and resumes the calling coroutine on its own
// executor with the job's result, or with BlockingFailure if the job threw.
// The job is posted to the pool as one plain task that hands its result straight to the
// caller's executor: one wake-up each way. (A coroutine spawned on the pool would post
// itself once more on finishing, waking a second pool thread for nothing.)
// Callers pass a named job (`auto job = [...]{...}; co_await run_blocking(pool,
// std::move(job));`): g++ 12 destroys a lambda temporary written inside a co_await
// expression twice, which corrupts any capture that owns memory.
template <class Job>
asio::awaitable<std::expected<std::invoke_result_t<Job&>, BlockingFailure>> run_blocking(
    asio::thread_pool& pool, Job job) {
  using Result = std::expected<std::invoke_result_t<Job&>, BlockingFailure>;
  // Named locals on purpose: g++ 12 mishandles a lambda temporary inside a co_await
  // expression (its captures are destroyed twice, or destroyed from a bitwise copy).
  auto initiation = [&pool](auto handler, Job job) {
    // The caller's executor keeps outstanding work until the result is handed back, so
    // its context does not run dry while the job runs.
    auto caller = asio::prefer(asio::get_associated_executor(handler),
                               asio::execution::outstanding_work.tracked);
    auto task = [handler = std::move(handler), caller = std::move(caller),
                 job = std::move(job)]() mutable {
      auto resume = [handler = std::move(handler), result = detail::call_job(job)]() mutable {
        std::move(handler)(std::move(result));
      };
      asio::dispatch(caller, std::move(resume));
    };
    // Deferred: from a coroutine already on the pool (run_on_pool) the task runs next on
    // the same thread, without waking another; from any other thread it is a plain post.
    asio::defer(pool, std::move(task));
  };
  auto ran = asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(
      std::move(initiation), asio::use_awaitable, std::move(job));
  co_return co_await std::move(ran);
}

// run_on_pool: runs the coroutine `work` on `pool` and resumes the caller on its own
// executor with its value (what it throws reaches the caller). The run_blocking steps of
// `work` then follow one another on the pool thread that runs it: a step that needs
// several blocking jobs costs one wake-up there and one back, not one pair per job.
// `work` must touch nothing that belongs to the caller's executor (sockets, timers).
template <class T>
asio::awaitable<T> run_on_pool(asio::thread_pool& pool, asio::awaitable<T> work) {
  auto spawned = asio::co_spawn(pool, std::move(work), asio::use_awaitable);
  co_return co_await std::move(spawned);
}

}  // namespace tarnvale::common

#pragma once
// AsyncSemaphore: a fair (first come, first served) counting semaphore for coroutines,
// with owned permits. A Permit is a move-only value that gives its unit back when it is
// destroyed, so a permit travels with the task that holds it and returns on every path:
// success, error, or the task being dropped.
//
// Waiters queue in arrival order; a released unit goes to the oldest waiter, never to a
// newcomer that happens to ask at the same moment. Waiting may be bounded by a timeout.

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tarnvale::common {

class AsyncSemaphore;

class Permit {
 public:
  Permit() noexcept = default;
  Permit(Permit&& other) noexcept = default;
  Permit& operator=(Permit&& other) noexcept;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit();

  // release: gives the unit back now (a no-op for an empty permit).
  void release() noexcept;
  explicit operator bool() const noexcept { return owner_ != nullptr; }

 private:
  friend class AsyncSemaphore;
  explicit Permit(std::shared_ptr<AsyncSemaphore> owner) noexcept : owner_(std::move(owner)) {}
  std::shared_ptr<AsyncSemaphore> owner_;
};

class AsyncSemaphore : public std::enable_shared_from_this<AsyncSemaphore> {
 public:
  // create: a semaphore with `units` permits.
  static std::shared_ptr<AsyncSemaphore> create(std::size_t units);

  // acquire: waits for a permit, at most `timeout` when given. Returns an empty optional
  // when the timeout passed first.
  boost::asio::awaitable<std::optional<Permit>> acquire(
      std::optional<std::chrono::steady_clock::duration> timeout = std::nullopt);

  // try_acquire: a permit if one is free right now and nobody is queued before us.
  std::optional<Permit> try_acquire();

  // available: units free right now (for tests and diagnostics).
  std::size_t available() const;
  std::size_t capacity() const noexcept { return capacity_; }

 private:
  struct Waiter {
    explicit Waiter(const boost::asio::any_io_executor& ex) : timer(ex) {}
    boost::asio::steady_timer timer;
    bool granted = false;
  };

  explicit AsyncSemaphore(std::size_t units) : capacity_(units), available_(units) {}
  void give_back() noexcept;
  friend class Permit;

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::size_t available_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace tarnvale::common

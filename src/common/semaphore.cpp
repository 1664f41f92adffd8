#include "src/common/semaphore.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnvale::common {

namespace asio = boost::asio;

Permit& Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::move(other.owner_);
  }
  return *this;
}

Permit::~Permit() { release(); }

void Permit::release() noexcept {
  if (owner_) {
    owner_->give_back();
    owner_.reset();
  }
}

std::shared_ptr<AsyncSemaphore> AsyncSemaphore::create(std::size_t units) {
  return std::shared_ptr<AsyncSemaphore>(new AsyncSemaphore(units));
}

std::size_t AsyncSemaphore::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

std::optional<Permit> AsyncSemaphore::try_acquire() {
  std::lock_guard lock(mutex_);
  if (available_ == 0 || !waiters_.empty()) return std::nullopt;
  --available_;
  return Permit(shared_from_this());
}

// A unit handed back goes straight to the oldest waiter (it never passes through
// `available_`, so a newcomer cannot overtake the queue).
void AsyncSemaphore::give_back() noexcept {
  std::lock_guard lock(mutex_);
  if (waiters_.empty()) {
    ++available_;
    return;
  }
  auto waiter = std::move(waiters_.front());
  waiters_.pop_front();
  waiter->granted = true;
  // The waiter's timer is only ever touched under this mutex, so cancelling it here
  // cannot race with the waiter arming it.
  waiter->timer.cancel();
}

asio::awaitable<std::optional<Permit>> AsyncSemaphore::acquire(
    std::optional<std::chrono::steady_clock::duration> timeout) {
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(mutex_);
    if (available_ > 0 && waiters_.empty()) {
      --available_;
      co_return Permit(shared_from_this());
    }
    if (timeout) {
      waiter->timer.expires_after(*timeout);
    } else {
      waiter->timer.expires_at(asio::steady_timer::time_point::max());
    }
    waiters_.push_back(waiter);
  }
  // The wait is armed under the lock, so give_back either sees it armed and cancels it,
  // or has already granted and the wait completes at once. Waking up means: granted,
  // timed out, or the executor shutting down; only the flag, read under the lock, decides.
  // The initiation is a named local: g++ 12 destroys the captures of a lambda temporary
  // inside a co_await expression twice.
  auto wait_for_grant = [this, waiter](auto handler) {
    std::lock_guard lock(mutex_);
    if (waiter->granted) {
      auto ex = asio::get_associated_executor(handler, waiter->timer.get_executor());
      asio::post(ex,
                 [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
      return;
    }
    waiter->timer.async_wait(std::move(handler));
  };
  auto token = asio::as_tuple(asio::use_awaitable);
  co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      std::move(wait_for_grant), token);
  std::lock_guard lock(mutex_);
  if (waiter->granted) co_return Permit(shared_from_this());
  std::erase(waiters_, waiter);
  co_return std::nullopt;
}

}  // namespace tarnvale::common

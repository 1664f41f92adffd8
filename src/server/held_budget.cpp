/*
 * Counts held bytes against a fixed capacity and queues, in order, the callers that cannot be
 * served yet. A granted room reports each change of its size through resized; a shrink, a grant or
 * the first waiter's leaving then checks the front of the queue. Waking grants nothing: the waiter
 * keeps its place until its own try_take succeeds or it leaves.
 */
#include "src/server/held_budget.hpp"

#include <algorithm>
#include <utility>

namespace tarnvale::server {

// The source is left without a budget, so its destructor gives nothing back.
HeldRoom::HeldRoom(HeldRoom&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

HeldRoom& HeldRoom::operator=(HeldRoom&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void HeldRoom::resize(std::size_t bytes) noexcept {
  if (budget_ != nullptr) budget_->resized(bytes_, bytes);
  bytes_ = bytes;
}

void HeldRoom::release() noexcept {
  if (budget_ != nullptr) budget_->resized(bytes_, 0);
  budget_ = nullptr;
  bytes_ = 0;
}

std::optional<HeldRoom> HeldBudget::try_take(const void* waiter, std::size_t bytes,
                                             std::function<void()> wake) {
  // A room larger than the budget could never be granted.
  bytes = std::min(bytes, capacity_);
  auto queued = std::find_if(waiters_.begin(), waiters_.end(),
                             [&](const Waiter& one) { return one.id == waiter; });
  const bool first = waiters_.empty() || queued == waiters_.begin();
  if (first && held_ + bytes <= capacity_) {
    if (queued != waiters_.end()) waiters_.erase(queued);
    held_ += bytes;
    // What is left may serve the next one.
    wake_first();
    return HeldRoom(*this, bytes);
  }
  // A repeated call keeps the place, size and wake of the first one.
  if (queued == waiters_.end()) waiters_.push_back(Waiter{waiter, bytes, std::move(wake)});
  return std::nullopt;
}

void HeldBudget::leave(const void* waiter) noexcept {
  auto queued = std::find_if(waiters_.begin(), waiters_.end(),
                             [&](const Waiter& one) { return one.id == waiter; });
  if (queued == waiters_.end()) return;
  // Those behind may fit once the first has gone: with 60 of 100 held, a waiter for 50 blocks one
  // for 30.
  const bool was_first = queued == waiters_.begin();
  waiters_.erase(queued);
  if (was_first) wake_first();
}

void HeldBudget::resized(std::size_t from, std::size_t to) noexcept {
  held_ = held_ - from + to;
  if (to < from) wake_first();
}

void HeldBudget::wake_first() noexcept {
  if (waiters_.empty()) return;
  const auto& first = waiters_.front();
  if (held_ + first.bytes <= capacity_ && first.wake) first.wake();
}

}  // namespace tarnvale::server

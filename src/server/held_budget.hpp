#pragma once
// HeldBudget: how many bytes of request bodies the exchanges of one connection may hold
// whole at once (read before the vault is asked, so that injection can rewrite them),
// handed out as HeldRoom, first come, first served. A session that serves one request at a
// time needs none: it holds one body, of at most inject::kMaxHeldBodySize bytes. An HTTP/2
// session serves up to a hundred at once and bounds what they hold together with one
// (h2_session.hpp).
//
// Nothing here waits: try_take either grants the room or queues the waiter and says no; the
// waiter's `wake` is called once room may have come, and the waiter tries again (its own
// wait, bounded by its own deadline, is the session's; h2_agent.cpp). Used on the
// connection's strand only.

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>

namespace tarnvale::server {

class HeldBudget;

// HeldRoom: room for the bytes of one held body, given back when it is released or
// destroyed. An empty room (one no budget granted) bounds nothing.
class HeldRoom {
 public:
  HeldRoom() noexcept = default;
  HeldRoom(HeldRoom&& other) noexcept;
  HeldRoom& operator=(HeldRoom&& other) noexcept;
  HeldRoom(const HeldRoom&) = delete;
  HeldRoom& operator=(const HeldRoom&) = delete;
  ~HeldRoom() { release(); }

  // resize: the room counts `bytes` from now on: less once a body turned out shorter than
  // the room taken for it, more once injection has written its values in (growing never
  // waits; the budget may be exceeded by those values until the body has gone).
  void resize(std::size_t bytes) noexcept;
  // release: gives the room back now.
  void release() noexcept;
  std::size_t bytes() const noexcept { return bytes_; }

 private:
  friend class HeldBudget;
  HeldRoom(HeldBudget& budget, std::size_t bytes) noexcept : budget_(&budget), bytes_(bytes) {}

  HeldBudget* budget_ = nullptr;
  std::size_t bytes_ = 0;
};

class HeldBudget {
 public:
  explicit HeldBudget(std::size_t capacity) noexcept : capacity_(capacity) {}
  HeldBudget(const HeldBudget&) = delete;
  HeldBudget& operator=(const HeldBudget&) = delete;

  // try_take: room for `bytes` (at most the whole budget) when that much is free and no
  // other waiter came first; otherwise `waiter` joins the queue (once; `wake` is called when
  // it should try again) and nothing is granted.
  std::optional<HeldRoom> try_take(const void* waiter, std::size_t bytes,
                                   std::function<void()> wake);
  // leave: `waiter` gives up its place in the queue (nothing when it has none).
  void leave(const void* waiter) noexcept;

  std::size_t held() const noexcept { return held_; }
  std::size_t capacity() const noexcept { return capacity_; }

 private:
  friend class HeldRoom;
  void resized(std::size_t from, std::size_t to) noexcept;
  // wake_first: wakes the first waiter when its room is free.
  void wake_first() noexcept;

  struct Waiter {
    const void* id;
    std::size_t bytes;
    std::function<void()> wake;
  };
  const std::size_t capacity_;
  std::size_t held_ = 0;
  std::deque<Waiter> waiters_;
};

}  // namespace tarnvale::server

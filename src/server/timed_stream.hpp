#pragma once
// TimedStream: a TCP stream whose operations are bounded by expiries kept by one timer that
// is moved lazily. Setting an expiry only records it; the timer is armed when an operation
// starts and no earlier wait is armed, and when it fires before the expiry of every pending
// operation it waits again for the earliest. So a relay that moves its deadline with every
// piece touches the timer about once per deadline period, not twice per read and per write.
//
// It behaves as beast::tcp_stream does: an expiry applies to the operations started after it
// was set, each direction (reads; writes and connects) keeping the one it started with, so a
// write's deadline never cuts off a read that was started without one. Once a pending
// operation's expiry passes, the socket is closed and every pending operation completes with
// beast::error::timeout; an operation started after its expiry has passed completes with it
// at once. cancel() ends the pending operations with operation_aborted.

#include <chrono>
#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/system/error_code.hpp>

namespace tarnvale::server {

namespace asio = boost::asio;
namespace beast = boost::beast;

class TimedStream {
 public:
  using Clock = std::chrono::steady_clock;
  using executor_type = asio::any_io_executor;
  using socket_type = asio::ip::tcp::socket;

  explicit TimedStream(const executor_type& executor)
      : impl_(std::make_shared<Impl>(socket_type(executor))) {}
  explicit TimedStream(socket_type socket) : impl_(std::make_shared<Impl>(std::move(socket))) {}
  TimedStream(TimedStream&&) noexcept = default;
  TimedStream& operator=(TimedStream&&) noexcept = default;
  ~TimedStream();

  executor_type get_executor() noexcept { return impl_->socket.get_executor(); }
  socket_type& socket() noexcept { return impl_->socket; }
  const socket_type& socket() const noexcept { return impl_->socket; }

  // expires_at: bounds the operations started from now on by `when` (in a direction with an
  // operation pending, that operation keeps its own).
  void expires_at(Clock::time_point when) noexcept;
  void expires_after(Clock::duration after) { expires_at(Clock::now() + after); }
  void expires_never() noexcept { expires_at(Clock::time_point::max()); }
  // cancel: ends the pending operations with operation_aborted.
  void cancel();
  // close: closes the socket; pending operations end with operation_aborted.
  void close();
  // move_to: from now on the socket and the timer belong to the execution context of
  // `executor` (nothing changes when they do already), so that the thread running that
  // context polls their completions. The expiries are kept. No operation may be pending.
  // False when the socket could not be moved; the stream is then closed.
  bool move_to(const executor_type& executor);

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        TimedOp<ReadStep<MutableBufferSequence>>{impl_, ReadStep<MutableBufferSequence>{buffers},
                                                 kRead},
        token, impl_->socket);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        TimedOp<WriteStep<ConstBufferSequence>>{impl_, WriteStep<ConstBufferSequence>{buffers},
                                                kWrite},
        token, impl_->socket);
  }

  // async_connect: connects to `endpoint` within the expiry; void(error_code).
  template <class Token>
  auto async_connect(const asio::ip::tcp::endpoint& endpoint, Token&& token) {
    return asio::async_compose<Token, void(boost::system::error_code)>(
        TimedConnect{impl_, endpoint}, token, impl_->socket);
  }

 private:
  // The two directions: reads, and writes with connects.
  enum Direction { kRead = 0, kWrite = 1 };

  struct Impl {
    explicit Impl(socket_type s) : socket(std::move(s)), timer(socket.get_executor()) {}
    socket_type socket;
    asio::steady_timer timer;
    // Per direction: the expiry the next operation starts with, and whether one is pending
    // (it then keeps the expiry it started with).
    Clock::time_point expiry[2] = {Clock::time_point::max(), Clock::time_point::max()};
    bool pending[2] = {false, false};
    Clock::time_point armed = Clock::time_point::max();  // the timer's wait, max: none
    bool timed_out = false;
    // earliest: the earliest expiry of a pending operation (max: none).
    Clock::time_point earliest() const noexcept;
  };

  // begin: an operation in `direction` starts; false when its expiry has passed already
  // (the socket is then closed, as when the timer fires).
  static bool begin(const std::shared_ptr<Impl>& impl, Direction direction);
  // end: the operation in `direction` ended with `ec`; the error it reports.
  static boost::system::error_code end(Impl& impl, Direction direction,
                                       boost::system::error_code ec);
  static void arm(const std::shared_ptr<Impl>& impl, Clock::time_point when);
  static void on_timer(const std::shared_ptr<Impl>& impl, Clock::time_point armed_for);

  template <class Buffers>
  struct ReadStep {
    Buffers buffers;
    template <class Handler>
    void start(socket_type& socket, Handler&& handler) {
      socket.async_read_some(buffers, std::forward<Handler>(handler));
    }
  };
  template <class Buffers>
  struct WriteStep {
    Buffers buffers;
    template <class Handler>
    void start(socket_type& socket, Handler&& handler) {
      socket.async_write_some(buffers, std::forward<Handler>(handler));
    }
  };

  template <class Step>
  struct TimedOp {
    std::shared_ptr<Impl> impl;
    Step step;
    Direction direction;
    enum { kStart, kRunning, kDone } state = kStart;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      if (state == kDone) return self.complete(ec, n);
      if (state == kRunning) return self.complete(end(*impl, direction, ec), n);
      if (!begin(impl, direction)) {
        state = kDone;
        return asio::post(asio::append(std::move(self), beast::error::timeout, std::size_t{0}));
      }
      state = kRunning;
      step.start(impl->socket, std::move(self));
    }
  };

  struct TimedConnect {
    std::shared_ptr<Impl> impl;
    asio::ip::tcp::endpoint endpoint;
    enum { kStart, kRunning, kDone } state = kStart;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}) {
      if (state == kDone) return self.complete(ec);
      if (state == kRunning) return self.complete(end(*impl, kWrite, ec));
      if (!begin(impl, kWrite)) {
        state = kDone;
        return asio::post(asio::append(std::move(self), beast::error::timeout));
      }
      state = kRunning;
      impl->socket.async_connect(endpoint, std::move(self));
    }
  };

  std::shared_ptr<Impl> impl_;
};

}  // namespace tarnvale::server

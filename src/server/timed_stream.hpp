#pragma once
// TimedStream: a TCP stream whose operations are bounded by one expiry, kept by one timer
// that is moved lazily. Setting the expiry only records it; the timer is armed when an
// operation starts and no earlier wait is armed, and when it fires at a moment the expiry
// has since moved past, it waits again for the new one. So a relay that moves its deadline
// with every piece touches the timer about once per deadline period, not twice per read
// and per write.
//
// It behaves as TimedStream does for the proxy: once the expiry passes while an
// operation is pending, the socket is closed and every pending operation completes with
// beast::error::timeout; an operation started after the expiry has passed completes with
// it at once. cancel() ends the pending operations with operation_aborted.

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

  // expires_at: bounds the operations pending and to come by `when`.
  void expires_at(Clock::time_point when);
  void expires_after(Clock::duration after) { expires_at(Clock::now() + after); }
  void expires_never() noexcept { impl_->expiry = Clock::time_point::max(); }
  // cancel: ends the pending operations with operation_aborted.
  void cancel();
  // close: closes the socket; pending operations end with operation_aborted.
  void close();

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        TimedOp<ReadStep<MutableBufferSequence>>{impl_, ReadStep<MutableBufferSequence>{buffers}},
        token, impl_->socket);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        TimedOp<WriteStep<ConstBufferSequence>>{impl_, WriteStep<ConstBufferSequence>{buffers}},
        token, impl_->socket);
  }

  // async_connect: connects to `endpoint` within the expiry; void(error_code).
  template <class Token>
  auto async_connect(const asio::ip::tcp::endpoint& endpoint, Token&& token) {
    return asio::async_compose<Token, void(boost::system::error_code)>(
        TimedConnect{impl_, endpoint}, token, impl_->socket);
  }

 private:
  struct Impl {
    explicit Impl(socket_type s) : socket(std::move(s)), timer(socket.get_executor()) {}
    socket_type socket;
    asio::steady_timer timer;
    Clock::time_point expiry = Clock::time_point::max();
    Clock::time_point armed = Clock::time_point::max();  // the timer's wait, max: none
    int pending = 0;
    bool timed_out = false;
  };

  // begin: an operation starts; false when the expiry has passed already (the socket is
  // then closed, as when the timer fires).
  static bool begin(const std::shared_ptr<Impl>& impl);
  // end: an operation ended with `ec`; the error it reports.
  static boost::system::error_code end(Impl& impl, boost::system::error_code ec);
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
    enum { kStart, kRunning, kDone } state = kStart;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      if (state == kDone) return self.complete(ec, n);
      if (state == kRunning) return self.complete(end(*impl, ec), n);
      if (!begin(impl)) {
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
      if (state == kRunning) return self.complete(end(*impl, ec));
      if (!begin(impl)) {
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

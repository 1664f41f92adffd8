/*
 * Bounds socket reads, writes and connects by expiries that share one timer. An operation goes
 * through begin, which checks its expiry and arms the timer if needed, and later through end,
 * which reports a timeout in place of the error caused by closing the socket. When the timer
 * fires, on_timer either closes the socket or waits again for the earliest pending expiry. The
 * state sits in a shared Impl that the timer's handler also holds.
 */
#include "src/server/timed_stream.hpp"

#include <algorithm>

#include <unistd.h>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace tarnvale::server {

// A moved-from stream has a null impl_, hence the check.
TimedStream::~TimedStream() {
  // The timer's wait holds the state; cancelling it lets the state go with the stream.
  if (impl_) impl_->timer.cancel();
}

void TimedStream::expires_at(Clock::time_point when) noexcept {
  for (int d : {kRead, kWrite}) {
    if (!impl_->pending[d]) impl_->expiry[d] = when;
  }
}

void TimedStream::cancel() {
  boost::system::error_code ignored;
  // The timer stays armed; if it fires with nothing pending, on_timer returns without closing the
  // socket.
  impl_->socket.cancel(ignored);
}

void TimedStream::close() {
  boost::system::error_code ignored;
  impl_->socket.close(ignored);
  impl_->timer.cancel();
  // With max here, a timer handler already queued for the old time no longer matches in on_timer
  // and does nothing.
  impl_->armed = Clock::time_point::max();
}

bool TimedStream::move_to(const executor_type& executor) {
  Impl& old = *impl_;
  if (&asio::query(old.socket.get_executor(), asio::execution::context) ==
      &asio::query(executor, asio::execution::context)) {
    return true;
  }
  boost::system::error_code ec;
  // Read before release, since the released socket has no descriptor left to ask.
  auto protocol = old.socket.local_endpoint(ec).protocol();
  if (ec) {
    close();
    return false;
  }
  auto native = old.socket.release(ec);
  if (ec) {
    close();
    return false;
  }
  // The old timer's wait (if armed) holds the old state; cancelling it lets that go.
  old.timer.cancel();
  old.armed = Clock::time_point::max();
  socket_type moved(executor);
  moved.assign(protocol, native, ec);
  // The descriptor was released and not taken over, so nothing else would close it.
  if (ec) {
    ::close(native);
    return false;
  }
  auto fresh = std::make_shared<Impl>(std::move(moved));
  fresh->expiry[kRead] = old.expiry[kRead];
  fresh->expiry[kWrite] = old.expiry[kWrite];
  impl_ = std::move(fresh);
  return true;
}

TimedStream::Clock::time_point TimedStream::Impl::earliest() const noexcept {
  auto at = Clock::time_point::max();
  for (int d : {kRead, kWrite}) {
    if (pending[d]) at = std::min(at, expiry[d]);
  }
  return at;
}

bool TimedStream::begin(const std::shared_ptr<Impl>& impl, Direction direction) {
  const auto expiry = impl->expiry[direction];
  if (expiry != Clock::time_point::max()) {
    if (expiry <= Clock::now()) {
      impl->timed_out = true;
      boost::system::error_code ignored;
      impl->socket.close(ignored);
      return false;
    }
    // Lazily later, at once earlier: an earlier expiry must not wait for the armed one.
    if (expiry < impl->armed) arm(impl, expiry);
  }
  // Set only after the expiry check: a refused operation never reaches end, which clears the flag.
  impl->pending[direction] = true;
  return true;
}

boost::system::error_code TimedStream::end(Impl& impl, Direction direction,
                                           boost::system::error_code ec) {
  impl.pending[direction] = false;
  // An operation that succeeded before the timeout closed the socket keeps its success.
  if (ec && impl.timed_out) return beast::error::timeout;
  return ec;
}

void TimedStream::arm(const std::shared_ptr<Impl>& impl, Clock::time_point when) {
  impl->armed = when;
  impl->timer.expires_at(when);
  impl->timer.async_wait([impl, when](boost::system::error_code ec) {
    if (ec != asio::error::operation_aborted) on_timer(impl, when);
  });
}

void TimedStream::on_timer(const std::shared_ptr<Impl>& impl, Clock::time_point armed_for) {
  // A wait that fired after it was replaced by another says nothing.
  if (impl->armed != armed_for) return;
  impl->armed = Clock::time_point::max();
  const auto earliest = impl->earliest();
  if (earliest == Clock::time_point::max()) return;
  // For example, armed for 10 s while the pending read now expires at 15 s: the wait is renewed
  // for 15 s.
  if (Clock::now() < earliest) return arm(impl, earliest);
  impl->timed_out = true;
  boost::system::error_code ignored;
  impl->socket.close(ignored);
}

}  // namespace tarnvale::server

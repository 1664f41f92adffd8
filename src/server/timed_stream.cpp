#include "src/server/timed_stream.hpp"

namespace tarnvale::server {

TimedStream::~TimedStream() {
  // The timer's wait holds the state; cancelling it lets the state go with the stream.
  if (impl_) impl_->timer.cancel();
}

void TimedStream::expires_at(Clock::time_point when) {
  impl_->expiry = when;
  // Lazily later, at once earlier: an earlier expiry must not wait for the armed one.
  if (impl_->pending > 0 && when < impl_->armed) arm(impl_, when);
}

void TimedStream::cancel() {
  boost::system::error_code ignored;
  impl_->socket.cancel(ignored);
}

void TimedStream::close() {
  boost::system::error_code ignored;
  impl_->socket.close(ignored);
  impl_->timer.cancel();
  impl_->armed = Clock::time_point::max();
}

bool TimedStream::begin(const std::shared_ptr<Impl>& impl) {
  if (impl->expiry != Clock::time_point::max()) {
    if (impl->expiry <= Clock::now()) {
      impl->timed_out = true;
      boost::system::error_code ignored;
      impl->socket.close(ignored);
      return false;
    }
    if (impl->expiry < impl->armed) arm(impl, impl->expiry);
  }
  ++impl->pending;
  return true;
}

boost::system::error_code TimedStream::end(Impl& impl, boost::system::error_code ec) {
  --impl.pending;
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
  if (impl->pending == 0 || impl->expiry == Clock::time_point::max()) return;
  if (Clock::now() < impl->expiry) return arm(impl, impl->expiry);
  impl->timed_out = true;
  boost::system::error_code ignored;
  impl->socket.close(ignored);
}

}  // namespace tarnvale::server

#pragma once
// PrefixedStream: the byte stream a tunnel's TLS server runs on. Bytes the client sent
// right behind its CONNECT head (typically its ClientHello) were already read from the
// socket; reading hands them out first, then releases them and reads the socket. Writing
// and closing go straight to the socket.

#include <algorithm>
#include <cstddef>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include "src/server/timed_stream.hpp"

#include "libs/core/bytes.hpp"

namespace tarnvale::server {

namespace asio = boost::asio;
namespace beast = boost::beast;

class PrefixedStream {
 public:
  using executor_type = TimedStream::executor_type;
  using lowest_layer_type = TimedStream::socket_type;

  // PrefixedStream: reads `early_bytes` before anything from `next`.
  PrefixedStream(TimedStream next, core::Bytes early_bytes)
      : next_(std::move(next)), early_(std::move(early_bytes)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  lowest_layer_type& lowest_layer() noexcept { return next_.socket(); }
  const lowest_layer_type& lowest_layer() const noexcept { return next_.socket(); }
  // next_layer: the TCP stream, whose expiry bounds every operation on this stream.
  TimedStream& next_layer() noexcept { return next_; }
  // holds_early_bytes: some of the early bytes are still to be read.
  bool holds_early_bytes() const noexcept { return position_ < early_.size(); }

  // async_read_some: copies early bytes while any remain (completing through the
  // handler's executor, never inside this call), else reads the socket.
  template <class MutableBufferSequence, class ReadToken>
  auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
    return asio::async_initiate<ReadToken, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBufferSequence& buffers) {
          if (position_ == early_.size()) {
            next_.async_read_some(buffers, std::move(handler));
            return;
          }
          std::size_t n = asio::buffer_copy(
              buffers, asio::buffer(early_.data() + position_, early_.size() - position_));
          position_ += n;
          if (position_ == early_.size()) {
            core::Bytes().swap(early_);
            position_ = 0;
          }
          auto executor = asio::get_associated_executor(handler, next_.get_executor());
          asio::post(executor, asio::append(std::move(handler), boost::system::error_code{}, n));
        },
        token, buffers);
  }

  template <class ConstBufferSequence, class WriteToken>
  auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
    return next_.async_write_some(buffers, std::forward<WriteToken>(token));
  }

 private:
  TimedStream next_;
  core::Bytes early_;
  std::size_t position_ = 0;
};

}  // namespace tarnvale::server

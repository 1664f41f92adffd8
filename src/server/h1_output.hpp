#pragma once
// H1Output: the bytes of one HTTP/1.1 message going out, in the order they are written:
// the head (its start line, its fields in their order, an empty line), then the body's
// pieces in the head's framing (as they come for a length or a body that runs to the
// connection's end; as chunks for a chunked body, whose last chunk follows its last piece).
// The head waits to go out in front of the first piece, so a head with a body at hand
// makes one write, one record and one send.
//
// It hands out buffers over its own storage and the caller's piece; the stream that takes
// them writes them in one pass. Nothing is allocated per piece: the head is built once.

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/message.hpp>

namespace tarnvale::server {

namespace asio = boost::asio;
namespace http = boost::beast::http;

class H1Output {
 public:
  // Buffers: the buffers of one write, empty ones left out; a buffer sequence.
  class Buffers {
   public:
    const asio::const_buffer* begin() const noexcept { return parts_.data(); }
    const asio::const_buffer* end() const noexcept { return parts_.data() + count_; }
    // bytes: how many bytes the buffers hold together.
    std::size_t bytes() const noexcept { return bytes_; }
    void add(asio::const_buffer part) noexcept {
      if (part.size() == 0) return;
      parts_[count_++] = part;
      bytes_ += part.size();
    }

   private:
    std::array<asio::const_buffer, 5> parts_{};
    std::size_t count_ = 0;
    std::size_t bytes_ = 0;
  };

  // start: the message to write has `head`, and a chunked body when `chunked` (its
  // Transfer-Encoding says so). The head's bytes are taken now; later changes to `head` do
  // not reach them.
  void start(const http::request_header<>& head, bool chunked);
  void start(const http::response_header<>& head, bool chunked);

  bool started() const noexcept { return started_; }
  bool chunked() const noexcept { return chunked_; }
  // head_pending: the head has not been handed out yet.
  bool head_pending() const noexcept { return head_pending_; }

  // next: the buffers that carry `piece` (possibly empty), the head in front if it has not
  // gone out; unless `more`, the end of a chunked body after it. Valid until the next call
  // and while `piece` lives.
  Buffers next(std::span<const char> piece, bool more) noexcept;
  // end_with: the head if it has not gone out, then `ending` (a chunked body's last chunk
  // with its trailers). Valid while `ending` lives.
  Buffers end_with(std::string_view ending) noexcept;

 private:
  void begin_message(bool chunked);
  void add_head(Buffers& out) noexcept;

  std::string head_;
  bool started_ = false;
  bool chunked_ = false;
  bool head_pending_ = false;
  // A chunk's size in hexadecimal and its line end.
  std::array<char, 2 * sizeof(std::size_t) + 2> size_line_{};
};

}  // namespace tarnvale::server

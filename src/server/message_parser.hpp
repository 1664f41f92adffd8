#pragma once
// MessageParser: the parser of every message that crosses a tunnel, in either direction.
//
// Beast's own parser stores each field in a list whose offsets are 16 bits wide and throws
// std::length_error from inside the read when a name or value does not fit. That throw
// happens in a completion handler, outside any coroutine, and would end the process; so
// this parser refuses such a field first, with http::error::header_limit, which the
// callers answer like any other oversized head (431 to the agent, 502 for an upstream).
//
// Fields that follow a chunked body (trailers) are kept apart from the head: the head
// has been forwarded by the time they arrive, so they are relayed with the last chunk
// (see last_chunk_with_trailers in headers.hpp) instead of being mixed into it.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/parser.hpp>

#include "src/inject/header_value.hpp"
#include "src/server/headers.hpp"

namespace tarnvale::server {

namespace http = boost::beast::http;

// The longest header name or value a message may carry (the field store's limit).
inline constexpr std::size_t kMaxFieldSize = inject::kMaxHeaderValueSize;
static_assert(kMaxFieldSize == std::numeric_limits<std::uint16_t>::max() - 2);

template <bool isRequest>
class MessageParser : public http::parser<isRequest, http::buffer_body> {
 public:
  // trailers: the fields that arrived after a chunked body, in order.
  const http::fields& trailers() const noexcept { return trailers_; }
  http::fields& trailers() noexcept { return trailers_; }

 private:
  void on_field_impl(http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::system::error_code& ec) override {
    if (name_string.size() > kMaxFieldSize || value.size() > kMaxFieldSize) {
      ec = http::error::header_limit;
      return;
    }
    if (!this->is_header_done()) {
      this->get().insert(name, name_string, value);
      return;
    }
    if (++trailer_lines_ > kMaxHeaderLines) {
      ec = http::error::header_limit;
      return;
    }
    trailers_.insert(name, name_string, value);
  }

  http::fields trailers_;
  std::size_t trailer_lines_ = 0;
};

using RequestParser = MessageParser<true>;
using ResponseParser = MessageParser<false>;

}  // namespace tarnvale::server

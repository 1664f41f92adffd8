#pragma once
// Reading an HTTP/1.1 message through a parser, as coroutines: what beast's
// http::async_read_some and http::async_read_header do, with the same results and errors,
// without their composed operations (two layers of them, each holding the handler and its
// executor, for every head) and without the post with which they complete when the buffer
// already held what the parser needed (a pipelined request, a body that came with its
// head): here that costs no trip through the scheduler.

#include <cstddef>
#include <tuple>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/error_code.hpp>

#include "src/server/net_io.hpp"

namespace tarnvale::server {

namespace http = boost::beast::http;

// The most one read of the stream takes into the parser's buffer.
inline constexpr std::size_t kParsedReadSize = 65536;

namespace http_read_detail {

// parse_held: hands what `buffer` holds to `parser`; the bytes it used leave the buffer and
// are added to `used`.
template <bool isRequest>
boost::system::error_code parse_held(beast::flat_buffer& buffer,
                                     http::basic_parser<isRequest>& parser, std::size_t& used) {
  boost::system::error_code ec;
  const auto n = parser.put(buffer.data(), ec);
  used += n;
  buffer.consume(n);
  return ec;
}

// ReadMore: how one read of the stream went: `ec`, or `ended` when the stream ended and the
// parser took the end as the end of its message.
struct ReadMore {
  boost::system::error_code ec;
  bool ended = false;
};

// read_more: one read of `stream` into `buffer`; at the stream's end, the parser learns it:
// end_of_stream before any byte of the message, else what the parser makes of the end.
template <class Stream, bool isRequest>
asio::awaitable<ReadMore> read_more(Stream& stream, beast::flat_buffer& buffer,
                                    http::basic_parser<isRequest>& parser) {
  const auto size = beast::read_size(buffer, kParsedReadSize);
  if (size == 0) co_return ReadMore{http::error::buffer_overflow};
  auto [ec, n] = co_await stream.async_read_some(buffer.prepare(size), kUseTuple);
  buffer.commit(n);
  if (ec != asio::error::eof) co_return ReadMore{ec};
  if (!parser.got_some()) co_return ReadMore{http::error::end_of_stream};
  ReadMore end{{}, true};
  parser.put_eof(end.ec);
  co_return end;
}

}  // namespace http_read_detail

// read_parsed: parses what `buffer` holds and reads from `stream` only while the parser
// needs more; returns the parser's verdict (need_buffer when a buffer body is full) and the
// bytes it used, as http::async_read_some does.
template <class Stream, bool isRequest>
asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_parsed(
    Stream& stream, beast::flat_buffer& buffer, http::basic_parser<isRequest>& parser) {
  std::size_t used = 0;
  if (buffer.size() != 0) {
    auto ec = http_read_detail::parse_held(buffer, parser, used);
    if (ec != http::error::need_more) co_return std::tuple{ec, used};
  }
  for (;;) {
    const auto more = co_await http_read_detail::read_more(stream, buffer, parser);
    if (more.ec || more.ended) co_return std::tuple{more.ec, used};
    auto ec = http_read_detail::parse_held(buffer, parser, used);
    if (ec != http::error::need_more) co_return std::tuple{ec, used};
  }
}

// read_head: reads until `parser` has the whole head, as http::async_read_header does.
template <class Stream, bool isRequest>
asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_head(
    Stream& stream, beast::flat_buffer& buffer, http::basic_parser<isRequest>& parser) {
  std::size_t used = 0;
  bool held = buffer.size() != 0;
  while (!parser.is_header_done()) {
    if (!held) {
      const auto more = co_await http_read_detail::read_more(stream, buffer, parser);
      if (more.ec || more.ended) co_return std::tuple{more.ec, used};
    }
    held = false;
    auto ec = http_read_detail::parse_held(buffer, parser, used);
    if (ec == http::error::need_more) continue;
    if (ec) co_return std::tuple{ec, used};
    held = buffer.size() != 0;
  }
  co_return std::tuple{boost::system::error_code{}, used};
}

}  // namespace tarnvale::server

// Reading heads and bodies through a parser: read_head and read_parsed answer as beast's
// async_read_header and async_read_some do, for the same bytes arriving the same way (whole,
// a few bytes per read, cut off by the peer's end, too large, malformed).

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "src/server/http_read.hpp"

namespace tarnvale::server {
namespace {

namespace beast = boost::beast;

struct Input {
  std::string name;
  std::string bytes;
  std::size_t per_read;  // the most one read of the stream gives
  std::size_t buffer_limit = 8192;
  std::size_t header_limit = 8192;
};

// Outcome: what a read left behind: its error, the bytes it reported used, the parser's
// state and what stays in the buffer.
struct Outcome {
  std::string error;
  std::size_t used = 0;
  bool header_done = false;
  bool done = false;
  std::string held;
  std::string body;
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  return out << "{" << o.error << ", used " << o.used << ", head " << o.header_done << ", done "
             << o.done << ", held '" << o.held << "', body '" << o.body << "'}";
}

template <class Read>
Outcome run(const Input& input, Read read) {
  asio::io_context io;
  beast::test::stream stream(io);
  stream.read_size(input.per_read);
  stream.append(input.bytes);
  stream.close_remote();
  beast::flat_buffer buffer(input.buffer_limit);
  Outcome outcome;
  asio::co_spawn(io, read(stream, buffer, outcome), asio::detached);
  io.run();
  outcome.held = beast::buffers_to_string(buffer.data());
  return outcome;
}

template <bool isRequest>
void record(Outcome& outcome, const boost::system::error_code& ec, std::size_t used,
            const http::basic_parser<isRequest>& parser) {
  outcome.error = ec ? ec.message() : "";
  outcome.used = used;
  outcome.header_done = parser.is_header_done();
  outcome.done = parser.is_done();
}

// head_of: the request head's reading by `ours` or by beast.
Outcome head_of(const Input& input, bool ours) {
  return run(input,
             [&](beast::test::stream& stream, beast::flat_buffer& buffer,
                 Outcome& outcome) -> asio::awaitable<void> {
               http::request_parser<http::empty_body> parser;
               parser.header_limit(static_cast<std::uint32_t>(input.header_limit));
               std::tuple<boost::system::error_code, std::size_t> got;
               if (ours) {
                 got = co_await read_head(stream, buffer, parser);
               } else {
                 got = co_await http::async_read_header(stream, buffer, parser, kUseTuple);
               }
               record(outcome, std::get<0>(got), std::get<1>(got), parser);
             });
}

// body_of: a response read to its end in pieces of at most 7 body bytes, each piece's result
// recorded, by `ours` or by beast.
Outcome body_of(const Input& input, bool ours) {
  return run(input,
             [&](beast::test::stream& stream, beast::flat_buffer& buffer,
                 Outcome& outcome) -> asio::awaitable<void> {
               http::response_parser<http::buffer_body> parser;
               std::string pieces;
               for (int step = 0; step < 64 && !parser.is_done(); ++step) {
                 char chunk[7];
                 parser.get().body().data = chunk;
                 parser.get().body().size = sizeof chunk;
                 std::tuple<boost::system::error_code, std::size_t> got;
                 if (ours) {
                   got = co_await read_parsed(stream, buffer, parser);
                 } else {
                   got = co_await http::async_read_some(stream, buffer, parser, kUseTuple);
                 }
                 auto [ec, used] = got;
                 pieces.append(chunk, sizeof chunk - parser.get().body().size);
                 pieces += "|" + std::to_string(used);
                 record(outcome, ec, outcome.used + used, parser);
                 if (ec && ec != http::error::need_buffer) break;
               }
               outcome.body = pieces;
             });
}

TEST(HttpRead, HeadsReadAsBeastReadsThem) {
  const std::string head =
      "GET /a HTTP/1.1\r\nHost: example\r\nX-Long: " + std::string(200, 'v') + "\r\n\r\n";
  const std::vector<Input> inputs{
      {"whole", head, 1 << 16},
      {"three bytes a read", head, 3},
      {"pipelined request behind it", head + "GET /b HTTP/1.1\r\n", 1 << 16},
      {"nothing before the end", "", 1 << 16},
      {"cut off inside the head", "GET /a HTTP/1.1\r\nHost: exa", 5},
      {"malformed", "GET /a HTTP/9\r\n\r\n", 1 << 16},
      {"over the head limit", head, 16, 8192, 64},
      {"over the buffer", head, 16, 64},
  };
  for (const auto& input : inputs) {
    EXPECT_EQ(head_of(input, true), head_of(input, false)) << input.name;
  }
  EXPECT_EQ(head_of(inputs[0], true).error, "");
  EXPECT_EQ(head_of(inputs[3], true).error, head_of(inputs[3], false).error);
  EXPECT_NE(head_of(inputs[3], true).error, "");
}

TEST(HttpRead, BodyPiecesReadAsBeastReadsThem) {
  const std::string length_head = "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n";
  const std::string chunked_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string body = "0123456789abcdefghij";
  const std::vector<Input> inputs{
      {"length, whole", length_head + body, 1 << 16},
      {"length, four bytes a read", length_head + body, 4},
      {"length, cut off", length_head + body.substr(0, 9), 4},
      {"chunked", chunked_head + "5\r\n01234\r\nf\r\n56789abcdefghij\r\n0\r\n\r\n", 6},
      {"to the end of the connection", "HTTP/1.0 200 OK\r\n\r\n" + body, 8},
      {"bad chunk size", chunked_head + "zz\r\n", 1 << 16},
  };
  for (const auto& input : inputs) {
    EXPECT_EQ(body_of(input, true), body_of(input, false)) << input.name;
  }
  EXPECT_TRUE(body_of(inputs[4], true).done);
}

}  // namespace
}  // namespace tarnvale::server

// The fixed replies written before a tunnel exists: exact bytes, the refusal line, and a
// client that has gone is no error.

#include <gtest/gtest.h>

#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>

#include "src/server/fixed_replies.hpp"

namespace tarnvale::server {
namespace {

TEST(Reply403, WritesTheFixedBytesAndASanitizedLogLine) {
  EXPECT_EQ(refusal_403_line("127.0.0.1"),
            "TR-5070: refusing CONNECT to blocked IP literal 127.0.0.1");
  // The escape byte 0x1b comes out as the four visible characters \x1b, while the percent sign,
  // which begins a zone name, passes unchanged.
  EXPECT_EQ(refusal_403_line("fe80::1%e\x1b[0m"),
            "TR-5070: refusing CONNECT to blocked IP literal fe80::1%e\\x1b[0m");

  asio::io_context io;
  asio::local::stream_protocol::socket proxy_side(io), client_side(io);
  asio::local::connect_pair(proxy_side, client_side);
  // The buffer has exactly the reply's length, so the read below completes once the whole reply is
  // in.
  std::string received(kReply403.size(), '\0');
  ::testing::internal::CaptureStderr();
  // The coroutine first runs inside io.run(), so its references to these locals stay valid until
  // the test has collected its results.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await reply_403(proxy_side, "127.0.0.1");
        // Closing ends the stream: a reply that came up short completes the read with end of file
        // and a smaller count, instead of leaving io.run() waiting.
        proxy_side.close();
      },
      asio::detached);
  std::size_t got = 0;
  asio::async_read(client_side, asio::buffer(received),
                   [&](boost::system::error_code, std::size_t n) { got = n; });
  io.run();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "TR-5070: refusing CONNECT to blocked IP literal 127.0.0.1\n");
  EXPECT_EQ(got, kReply403.size());
  EXPECT_EQ(received, kReply403);
}

TEST(Reply403, AClosedClientIsNotAnError) {
  asio::io_context io;
  asio::local::stream_protocol::socket proxy_side(io), client_side(io);
  asio::local::connect_pair(proxy_side, client_side);
  // The peer is gone before the coroutine starts, so the reply is written to a closed connection.
  client_side.close();
  bool finished = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await reply_403(proxy_side, "10.0.0.1");
        // The detached token discards an exception from the coroutine, so this flag is what shows
        // that reply_403 returned normally.
        finished = true;
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace tarnvale::server

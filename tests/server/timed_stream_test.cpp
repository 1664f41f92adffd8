// TimedStream over a loopback TCP pair: the expiry ends a pending operation with a timeout
// and closes the socket; moving it later keeps the operation alive, moving it earlier ends
// it sooner; an expiry already past fails the next operation at once; cancel aborts.

#include "src/server/timed_stream.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "src/server/net_io.hpp"
#include "tests/support/async.hpp"

namespace tarnvale::server {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;

struct Pair {
  TimedStream ours;
  tcp::socket peer;
};

asio::awaitable<Pair> connected() {
  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor, {asio::ip::address_v4::loopback(), 0});
  TimedStream ours(executor);
  auto accepted = acceptor.async_accept(asio::use_awaitable);
  auto [ec] = co_await ours.async_connect(acceptor.local_endpoint(), kUseTuple);
  EXPECT_FALSE(ec);
  auto peer = co_await std::move(accepted);
  co_return Pair{std::move(ours), std::move(peer)};
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(kUseTuple);
}

// read_one: a one-byte read on `stream` and the error it ended with.
asio::awaitable<error_code> read_one(TimedStream& stream) {
  char byte;
  auto [ec, n] = co_await stream.async_read_some(asio::buffer(&byte, 1), kUseTuple);
  co_return ec;
}

TEST(TimedStream, TheExpiryEndsAPendingReadAndClosesTheSocket) {
  testing::run_to_completion([]() -> asio::awaitable<int> {
    auto pair = co_await connected();
    pair.ours.expires_after(50ms);
    EXPECT_EQ(co_await read_one(pair.ours), beast::error::timeout);
    EXPECT_FALSE(pair.ours.socket().is_open());
    co_return 0;
  }());
}

TEST(TimedStream, AnExpiryMovedLaterKeepsTheReadAliveUntilItPasses) {
  testing::run_to_completion([]() -> asio::awaitable<int> {
    auto pair = co_await connected();
    pair.ours.expires_after(60ms);
    bool ended = false;
    auto reader = [&]() -> asio::awaitable<error_code> {
      auto ec = co_await read_one(pair.ours);
      ended = true;
      co_return ec;
    };
    auto mover = [&]() -> asio::awaitable<bool> {
      // Well past the first expiry, the read is still waiting; then data arrives.
      for (int i = 0; i < 6; ++i) {
        co_await pause(30ms);
        pair.ours.expires_after(60ms);
      }
      const bool alive = !ended;
      co_await asio::async_write(pair.peer, asio::buffer("x", 1), kUseTuple);
      co_return alive;
    };
    auto [ec, alive] = co_await (reader() && mover());
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(alive);
    co_return 0;
  }());
}

TEST(TimedStream, AnExpiryMovedEarlierEndsTheReadAtTheEarlierTime) {
  testing::run_to_completion([]() -> asio::awaitable<int> {
    auto pair = co_await connected();
    pair.ours.expires_after(60s);
    auto shorten = [&]() -> asio::awaitable<void> {
      co_await pause(20ms);
      pair.ours.expires_after(30ms);
    };
    auto guard = [&]() -> asio::awaitable<void> { co_await pause(10s); };
    auto outcome = co_await ((read_one(pair.ours) && shorten()) || guard());
    EXPECT_EQ(outcome.index(), 0u) << "the read outlived the earlier expiry";
    if (outcome.index() == 0) {
      EXPECT_EQ(std::get<0>(outcome), beast::error::timeout);
    }
    co_return 0;
  }());
}

TEST(TimedStream, PastExpiryFailsAtOnceNeverWaitsAndCancelAborts) {
  testing::run_to_completion([]() -> asio::awaitable<int> {
    auto pair = co_await connected();
    pair.ours.expires_after(10ms);
    co_await pause(30ms);
    EXPECT_EQ(co_await read_one(pair.ours), beast::error::timeout);
    co_return 0;
  }());
  testing::run_to_completion([]() -> asio::awaitable<int> {
    auto pair = co_await connected();
    pair.ours.expires_after(20ms);
    pair.ours.expires_never();
    auto writer = [&]() -> asio::awaitable<void> {
      co_await pause(80ms);
      co_await asio::async_write(pair.peer, asio::buffer("x", 1), kUseTuple);
    };
    auto ec = co_await (read_one(pair.ours) && writer());
    EXPECT_FALSE(ec) << ec.message();
    co_return 0;
  }());
  testing::run_to_completion([]() -> asio::awaitable<int> {
    auto pair = co_await connected();
    pair.ours.expires_after(60s);
    auto canceller = [&]() -> asio::awaitable<void> {
      co_await pause(20ms);
      pair.ours.cancel();
    };
    auto ec = co_await (read_one(pair.ours) && canceller());
    EXPECT_EQ(ec, asio::error::operation_aborted);
    EXPECT_TRUE(pair.ours.socket().is_open());
    co_return 0;
  }());
}

}  // namespace
}  // namespace tarnvale::server

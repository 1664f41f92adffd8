// TlsStream against asio's own TLS stream as the peer, over loopback TCP: what it moves
// arrives whole and in full records, its errors mean what asio::ssl::stream's do, reads and
// writes go on at once, and a peer's KeyUpdate leaves the connection working.

#include "src/server/tls_stream.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <openssl/ssl.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include "src/server/timed_stream.hpp"

#include "src/server/net_io.hpp"
#include "tests/support/async.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_pki.hpp"

namespace tarnvale::server {
namespace {

namespace ssl = asio::ssl;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;
using Ours = TlsStream<TimedStream>;
using Peer = ssl::stream<tcp::socket>;

std::string pattern(std::size_t n) {
  std::string bytes(n, '\0');
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return bytes;
}

// Counts the TLS records a peer receives (one header callback per record).
void count_records(SSL* ssl, std::atomic<int>* records) {
  SSL_set_msg_callback_arg(ssl, records);
  SSL_set_msg_callback(
      ssl, [](int write_p, int, int content_type, const void*, size_t, SSL*, void* arg) {
        if (!write_p && content_type == SSL3_RT_HEADER) ++*static_cast<std::atomic<int>*>(arg);
      });
}

class TlsStreamTest : public ::testing::Test {
 protected:
  TlsStreamTest() : pki_(testing::make_test_pki(dir_.path())) {
    server_tls_.use_certificate_chain_file(pki_.server_cert.string());
    server_tls_.use_private_key_file(pki_.server_key.string(), ssl::context::pem);
    client_tls_.load_verify_file(pki_.ca_cert.string());
    client_tls_.set_verify_mode(ssl::verify_peer);
  }

  // connected: our stream as the client of a peer acting as the server, both handshaken.
  asio::awaitable<std::pair<std::unique_ptr<Ours>, std::unique_ptr<Peer>>> connected(
      const std::string& host = "localhost") {
    auto executor = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(executor, {asio::ip::address_v4::loopback(), 0});
    auto ours = std::make_unique<Ours>(TimedStream(executor), client_tls_);
    SSL_set1_host(ours->native_handle(), host.c_str());
    auto accepted = acceptor.async_accept(asio::use_awaitable);
    co_await ours->next_layer().async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    auto peer = std::make_unique<Peer>(co_await std::move(accepted), server_tls_);
    auto [client_ec, server_ec] =
        co_await (ours->async_handshake(ssl::stream_base::client, kUseTuple) &&
                  peer->async_handshake(ssl::stream_base::server, kUseTuple));
    handshake_error_ = client_ec;
    co_return std::make_pair(std::move(ours), std::move(peer));
  }

  testing::TempDir dir_;
  testing::TestPki pki_;
  ssl::context server_tls_{ssl::context::tls_server};
  ssl::context client_tls_{ssl::context::tls_client};
  error_code handshake_error_;
};

TEST_F(TlsStreamTest, BytesArriveWholeEitherWayInFullRecords) {
  struct Case {
    std::size_t size;
    int records;  // what the peer receives for one write of that many bytes
  };
  for (auto c : {Case{1, 1}, Case{16'384, 1}, Case{16'385, 2}, Case{65'536, 4}}) {
    SCOPED_TRACE(c.size);
    testing::run_to_completion([&]() -> asio::awaitable<int> {
      auto [ours, peer] = co_await connected();
      EXPECT_FALSE(handshake_error_) << handshake_error_.message();
      std::atomic<int> records{0};
      count_records(peer->native_handle(), &records);
      const auto sent = pattern(c.size);
      auto [write_ec, written] = co_await ours->async_write_some(asio::buffer(sent), kUseTuple);
      EXPECT_FALSE(write_ec);
      EXPECT_EQ(written, c.size);
      std::string got(c.size, '\0');
      co_await asio::async_read(*peer, asio::buffer(got), kUseTuple);
      EXPECT_EQ(got, sent);
      EXPECT_EQ(records.load(), c.records);
      // And back: one read takes all that has arrived, up to the buffer's size.
      co_await asio::async_write(*peer, asio::buffer(sent), kUseTuple);
      std::string back(c.size, '\0');
      auto [read_ec, n] = co_await asio::async_read(*ours, asio::buffer(back), kUseTuple);
      EXPECT_FALSE(read_ec);
      EXPECT_EQ(back, sent);
      co_return 0;
    }());
  }
}

TEST_F(TlsStreamTest, SeveralBuffersOfOneWriteMakeOneRecord) {
  testing::run_to_completion([&]() -> asio::awaitable<int> {
    auto [ours, peer] = co_await connected();
    std::atomic<int> records{0};
    count_records(peer->native_handle(), &records);
    const std::string size_line = "1000\r\n", data = pattern(4096), crlf = "\r\n";
    std::vector<asio::const_buffer> piece{asio::buffer(size_line), asio::buffer(data),
                                          asio::buffer(crlf)};
    auto [ec, written] = co_await ours->async_write_some(piece, kUseTuple);
    EXPECT_FALSE(ec);
    EXPECT_EQ(written, size_line.size() + data.size() + crlf.size());
    std::string got(written, '\0');
    co_await asio::async_read(*peer, asio::buffer(got), kUseTuple);
    EXPECT_EQ(got, size_line + data + crlf);
    EXPECT_EQ(records.load(), 1);
    // A sequence of more than one write takes (an empty buffer first among them) gives its
    // first 256 KiB to this write and leaves the rest for the next.
    const std::string big = pattern(200 * 1024), more = pattern(100 * 1024);
    std::vector<asio::const_buffer> long_piece{asio::const_buffer(), asio::buffer(big),
                                               asio::buffer(more)};
    auto [long_ec, long_written] = co_await ours->async_write_some(long_piece, kUseTuple);
    EXPECT_FALSE(long_ec);
    EXPECT_EQ(long_written, tls_detail::kPlainWriteSize);
    std::string long_got(long_written, '\0');
    co_await asio::async_read(*peer, asio::buffer(long_got), kUseTuple);
    EXPECT_EQ(long_got, (big + more).substr(0, tls_detail::kPlainWriteSize));
    co_return 0;
  }());
}

TEST_F(TlsStreamTest, ReadsAndWritesGoOnAtOnce) {
  testing::run_to_completion([&]() -> asio::awaitable<int> {
    auto [ours, peer] = co_await connected();
    const auto up = pattern(3 << 20), down = pattern((2 << 20) + 17);
    std::string got_up(up.size(), '\0'), got_down(down.size(), '\0');
    co_await (asio::async_write(*ours, asio::buffer(up), kUseTuple) &&
              asio::async_read(*ours, asio::buffer(got_down), kUseTuple) &&
              asio::async_write(*peer, asio::buffer(down), kUseTuple) &&
              asio::async_read(*peer, asio::buffer(got_up), kUseTuple));
    EXPECT_EQ(got_up, up);
    EXPECT_EQ(got_down, down);
    co_return 0;
  }());
}

TEST_F(TlsStreamTest, APeersKeyUpdateIsAnsweredAndDataGoesOn) {
  testing::run_to_completion([&]() -> asio::awaitable<int> {
    auto [ours, peer] = co_await connected();
    EXPECT_EQ(SSL_key_update(peer->native_handle(), SSL_KEY_UPDATE_REQUESTED), 1);
    const auto sent = pattern(50'000);
    co_await asio::async_write(*peer, asio::buffer(sent), kUseTuple);
    std::string got(sent.size(), '\0');
    auto [read_ec, n] = co_await asio::async_read(*ours, asio::buffer(got), kUseTuple);
    EXPECT_FALSE(read_ec) << read_ec.message();
    EXPECT_EQ(got, sent);
    // Our answering KeyUpdate goes out before the next data, which the peer must read with
    // the new keys.
    co_await asio::async_write(*ours, asio::buffer(sent), kUseTuple);
    std::string back(sent.size(), '\0');
    auto [peer_ec, m] = co_await asio::async_read(*peer, asio::buffer(back), kUseTuple);
    EXPECT_FALSE(peer_ec) << peer_ec.message();
    EXPECT_EQ(back, sent);
    co_return 0;
  }());
}

// What reads make OpenSSL write waits for this side's next write. A peer that asks for key
// updates again and again while this side only reads (a response body read to its end)
// must not make that grow without bound: the read fails and the connection is done.
TEST_F(TlsStreamTest, APeerFloodingKeyUpdatesWhileWeOnlyReadEndsTheRead) {
  testing::run_to_completion([&]() -> asio::awaitable<int> {
    auto [ours, peer] = co_await connected();
    constexpr int kRounds = 4000;  // answers of some 100 KB in all
    auto flood = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        SSL_key_update(peer->native_handle(), SSL_KEY_UPDATE_REQUESTED);
        auto [ec, n] = co_await asio::async_write(*peer, asio::buffer("x", 1), kUseTuple);
        if (ec) co_return;
      }
    };
    auto drain = [&]() -> asio::awaitable<std::pair<error_code, int>> {
      int got = 0;
      char byte[16];
      for (;;) {
        auto [ec, n] = co_await ours->async_read_some(asio::buffer(byte), kUseTuple);
        if (ec) co_return std::make_pair(ec, got);
        got += static_cast<int>(n);
        if (got == kRounds) co_return std::make_pair(ec, got);
      }
    };
    auto [ended, got] = co_await (drain() && flood());
    EXPECT_EQ(ended, error_code{asio::error::no_buffer_space}) << ended.message();
    EXPECT_LT(got, kRounds);
    co_return 0;
  }());
}

TEST_F(TlsStreamTest, EndsAndFailuresMeanWhatAsiosStreamSays) {
  // The peer's close_notify: eof; the peer's socket closed without one: stream_truncated.
  testing::run_to_completion([&]() -> asio::awaitable<int> {
    auto [ours, peer] = co_await connected();
    SSL_set_shutdown(peer->native_handle(), SSL_RECEIVED_SHUTDOWN);
    co_await peer->async_shutdown(kUseTuple);
    char byte;
    auto [ec, n] = co_await ours->async_read_some(asio::buffer(&byte, 1), kUseTuple);
    EXPECT_EQ(ec, asio::error::eof);
    co_return 0;
  }());
  testing::run_to_completion([&]() -> asio::awaitable<int> {
    auto [ours, peer] = co_await connected();
    peer->next_layer().close();
    char byte;
    auto [ec, n] = co_await ours->async_read_some(asio::buffer(&byte, 1), kUseTuple);
    EXPECT_EQ(ec, ssl::error::stream_truncated);
    co_return 0;
  }());
  // A read the TCP stream's expiry ends: the layer below's timeout, as it came.
  testing::run_to_completion([&]() -> asio::awaitable<int> {
    auto [ours, peer] = co_await connected();
    ours->next_layer().expires_after(std::chrono::milliseconds(50));
    char byte;
    auto [ec, n] = co_await ours->async_read_some(asio::buffer(&byte, 1), kUseTuple);
    EXPECT_EQ(ec, beast::error::timeout);
    EXPECT_EQ(io_text(ec), "timed out");
    co_return 0;
  }());
  // A certificate for another name: the handshake fails with OpenSSL's verification error.
  testing::run_to_completion([&]() -> asio::awaitable<int> {
    auto pair = co_await connected("other.example");
    EXPECT_EQ(handshake_error_.category(), asio::error::get_ssl_category());
    EXPECT_EQ(SSL_get_verify_result(pair.first->native_handle()), X509_V_ERR_HOSTNAME_MISMATCH);
    co_return 0;
  }());
}

TEST_F(TlsStreamTest, OurCloseNotifyReachesThePeerAndIdleBuffersGoBack) {
  testing::run_to_completion([&]() -> asio::awaitable<int> {
    auto [ours, peer] = co_await connected();
    const auto sent = pattern(100'000);
    co_await asio::async_write(*ours, asio::buffer(sent), kUseTuple);
    std::string got(sent.size(), '\0');
    co_await asio::async_read(*peer, asio::buffer(got), kUseTuple);
    ours->release_buffers();
    // Released buffers are taken again by the next operation.
    co_await asio::async_write(*ours, asio::buffer(sent), kUseTuple);
    co_await asio::async_read(*peer, asio::buffer(got), kUseTuple);
    EXPECT_EQ(got, sent);
    co_await send_close_notify(*ours, ours->next_layer(), std::chrono::seconds(5));
    char byte;
    auto [ec, n] = co_await peer->async_read_some(asio::buffer(&byte, 1), kUseTuple);
    EXPECT_EQ(ec, asio::error::eof);
    co_return 0;
  }());
}

}  // namespace
}  // namespace tarnvale::server

#pragma once
// Fixtures for the tunnel tests: a throw-away certificate authority minted in-process, an
// HTTPS upstream that echoes what it received (or answers as a test script says), a
// harness that runs serve_tunnel behind a minimal CONNECT front, and an agent that speaks
// TLS through it with real OpenSSL.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "libs/core/ossl.hpp"
#include "src/ca/certified_key.hpp"
#include "src/common/runtime.hpp"
#include "src/server/tls.hpp"
#include "src/server/tunnel.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_ca.hpp"

namespace tarnvale::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

// certified: a leaf of `ca` with the CA certificate, as the tunnel serves it.
std::shared_ptr<const ca::CertifiedKey> certified(const TestCa& ca,
                                                  const TestCa::LeafParams& params);

// Received: one request as the upstream parsed it.
struct Received {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;
  bool continued = false;  // the request expected 100-continue and was answered 100 Continue
  std::optional<std::string> header(std::string_view name) const;  // first, any case
};

// Reply: the raw bytes the upstream writes for a request, then what it does next.
struct Reply {
  enum class After { kKeepAlive, kClose, kStall };
  Reply(std::string bytes = "", After after = After::kKeepAlive, std::string slowly = "",
        std::chrono::milliseconds trickle = 0ms)
      : bytes(std::move(bytes)), after(after), slowly(std::move(slowly)), trickle(trickle) {}

  std::string bytes;
  After after;
  // Written after `bytes`, one byte at a time with `trickle` before each.
  std::string slowly;
  std::chrono::milliseconds trickle;
};

// echo_reply: 200 whose body lists the method and target, each header line as received,
// a blank line and the body.
Reply echo_reply(const Received& request);

// raw_response: "HTTP/1.1 <status>" + extra header lines + Content-Length + body.
std::string raw_response(std::string_view status, std::string_view body,
                         std::string_view extra_headers = "");

// EchoUpstream: serves a leaf of `ca` (with its chain) whatever its strength: the server
// side runs at security level 0, so refusing a weak certificate is left to the proxy. A
// request that expects 100-continue gets its 100 Continue before its body is read.
class EchoUpstream {
 public:
  using Handler = std::function<Reply(const Received&)>;

  EchoUpstream(const TestCa& ca, const TestCa::LeafParams& leaf, Handler handler = echo_reply);
  ~EchoUpstream();

  std::uint16_t port() const { return port_; }
  int accepted() const;
  // open_connections: connections accepted and not yet ended (a stalled one ends when the
  // proxy closes it).
  int open_connections() const;
  std::vector<Received> requests() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

// TunnelHarness: accepts agents on 127.0.0.1, reads "CONNECT <target> ...\r\n\r\n" (the
// bytes behind it are the early bytes), replies 200 and runs serve_tunnel with a leaf of
// `proxy_ca` for the target host. Outcomes of serve_tunnel are recorded in order.
class TunnelHarness {
 public:
  struct Options {
    bool allow_private = true;
    server::TunnelDurations durations;
    server::UpstreamSettings upstream;
    server::Injector inject;                 // default: no change
    std::shared_ptr<audit::AuditLog> audit;  // default: no decision log
    server::Http2Mode http2 = server::Http2Mode::kAuto;
    // With workers, each connection lives on the worker IoWorkers::place chooses, each
    // worker run by a thread of its own, as serve runs them; without, on a context that
    // two threads share.
    std::size_t workers = 0;
  };

  TunnelHarness(const TestCa& proxy_ca, Options options);
  ~TunnelHarness();

  std::uint16_t port() const { return port_; }
  // outcome: the n-th (0-based) finished tunnel's result: "ok" or the error's display;
  // nullopt if it has not finished within `wait`.
  std::optional<std::string> outcome(std::size_t n, std::chrono::milliseconds wait = 10s);
  server::UpstreamClient& upstream() { return *context_->upstream; }
  // workers: the workers of Options::workers (null without).
  common::IoWorkers* workers() { return workers_.get(); }

 private:
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> run_connection(asio::ip::tcp::socket socket);

  const TestCa& proxy_ca_;
  asio::io_context io_;
  std::unique_ptr<common::IoWorkers> workers_;
  asio::thread_pool blocking_{2};
  asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<server::TunnelContext> context_;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> outcomes_;
  std::vector<std::thread> threads_;
  std::vector<std::thread> worker_threads_;
};

// Agent: one client connection through the harness: CONNECT, then TLS with the proxy CA
// trusted, then raw HTTP/1.1. Blocking, with a receive timeout so a test never hangs.
class Agent {
 public:
  struct Options {
    std::vector<std::string> alpn = {"http/1.1"};  // empty: no ALPN extension
    bool client_hello_with_connect = false;        // one write for CONNECT and ClientHello
    std::string sni;                               // default: the host of the target
    std::string proxy_authorization;  // sent as a Proxy-Authorization line when not empty
  };

  // `trusted` is the CA certificate the agent accepts the tunnel's leaf under.
  Agent(std::uint16_t proxy_port, std::string target, X509* trusted, Options options);
  Agent(std::uint16_t proxy_port, std::string target, const TestCa& proxy_ca, Options options)
      : Agent(proxy_port, std::move(target), proxy_ca.certificate(), std::move(options)) {}
  Agent(std::uint16_t proxy_port, std::string target, const TestCa& proxy_ca)
      : Agent(proxy_port, std::move(target), proxy_ca, Options()) {}
  ~Agent();

  // handshake: "ok" or the TLS error text.
  std::string handshake();
  // send: writes raw bytes over TLS.
  void send(std::string_view bytes);
  // read_response: one response (head and body); nullopt when the connection ended or
  // did not deliver a whole response (`error` then says why).
  std::optional<http::response<http::string_body>> read_response(bool head_request = false);
  // read_all: everything until the connection ends.
  std::string read_all();
  // receive: what the next read delivers (at most 64 KiB); nullopt once the connection
  // ended or the read failed (`error` then says why).
  std::optional<std::string> receive();
  // receive_within: as receive, but nullopt also when nothing arrives within `wait` (the
  // connection stays usable then).
  std::optional<std::string> receive_within(std::chrono::milliseconds wait);
  // protocol: the application protocol the handshake selected ("" for none).
  std::string protocol();
  // closed: true when the proxy has ended the connection (a read gives end of stream).
  bool closed();
  // hang_up: ends the connection from the agent's side: TCP FIN without a TLS close,
  // close_notify and FIN, or a reset.
  enum class Hangup { kFin, kCloseNotify, kReset };
  void hang_up(Hangup how);
  std::string error;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// request: "GET <target> HTTP/1.1\r\nHost: <host>\r\n" + extra lines + "\r\n".
std::string get_request(std::string_view target, std::string_view host,
                        std::string_view extra_headers = "");

// UpstreamTrustSuite: a test suite whose echo upstreams are issued by `upstream_ca_`,
// which the proxy's upstream client trusts through SSL_CERT_FILE while the suite runs.
class UpstreamTrustSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();

  static inline std::unique_ptr<TestCa> upstream_ca_;
  static inline std::unique_ptr<TempDir> dir_;
};

// writes_for_ref: stands in for injection: a held body's "REF" becomes a longer value, as
// the vault's would.
server::Injector writes_for_ref();

}  // namespace tarnvale::testing

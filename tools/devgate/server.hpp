#pragma once
// The gate's HTTPS server: `POST /gate` over TLS on a loopback address, one request per
// connection (the client opens a new connection for every exchange).
//
// Bounds on every connection: at most kMaxConnections at once (more are closed on
// accept), one deadline for the whole connection (TLS handshake, request, answer and
// response), request head at most kHeaderLimit bytes (431 beyond), body at most
// kBodyLimit bytes (413 beyond). Other paths get 404, other methods on /gate 405. The
// handshake and the vault lookup run on the blocking pool, never on the I/O threads.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "src/common/runtime.hpp"
#include "tools/devgate/actions.hpp"

namespace tarnvale::devgate {

namespace asio = boost::asio;

inline constexpr std::size_t kMaxConnections = 64;
inline constexpr std::size_t kHeaderLimit = 16384;
inline constexpr std::size_t kBodyLimit = 1048576;
inline constexpr std::chrono::milliseconds kConnectionTimeout{15000};
inline constexpr unsigned short kDefaultPort = 8443;

struct ServeOptions {
  std::string address = "127.0.0.1";
  unsigned short port = kDefaultPort;  // 0: the system picks a free port
  std::chrono::milliseconds connection_timeout = kConnectionTimeout;
};

class GateServer : public std::enable_shared_from_this<GateServer> {
 public:
  // start: binds the listening socket and starts accepting on `io`. Fails when the
  // address is not a loopback address, cannot be bound, or the TLS files of the state do
  // not load. `pool` runs the answers; it and `io` must outlive the server's work. With
  // `workers`, each accepted connection (its handshake and I/O) runs on the next of them;
  // without, on `io`.
  static std::expected<std::shared_ptr<GateServer>, std::string> start(
      asio::io_context& io, asio::thread_pool& pool, std::shared_ptr<const GateData> data,
      const ServeOptions& options, common::IoWorkers* workers = nullptr);

  // endpoint: the bound address and port (the chosen one when port 0 was asked for).
  asio::ip::tcp::endpoint endpoint() const { return endpoint_; }

  // gate_host: "address:port" ("[address]:port" for IPv6), the text to enroll agents for.
  std::string gate_host() const;

  // stop: stops accepting; connections already accepted finish on their own.
  void stop();

  GateServer(asio::io_context& io, asio::thread_pool& pool, std::shared_ptr<const GateData> data,
             std::chrono::milliseconds timeout, common::IoWorkers* workers);

 private:
  void accept_loop();

  asio::io_context& io_;
  common::IoWorkers* workers_;   // may be null
  std::size_t next_worker_ = 0;  // accept_loop's turn over workers_
  asio::thread_pool& pool_;
  std::shared_ptr<const GateData> data_;
  std::chrono::milliseconds timeout_;
  asio::ssl::context tls_;
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::endpoint endpoint_;
};

}  // namespace tarnvale::devgate

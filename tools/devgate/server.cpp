#include "tools/devgate/server.hpp"

#include <atomic>
#include <optional>
#include <utility>

#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "libs/core/text.hpp"
#include "src/common/log.hpp"
#include "src/common/runtime.hpp"
#include "src/common/sanitize.hpp"
#include "tools/devgate/exchange.hpp"

namespace tarnvale::devgate {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Stream = beast::ssl_stream<beast::tcp_stream>;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Connections open at once, across all servers of the process.
std::atomic<std::size_t> g_open_connections{0};

// ConnectionSlot: one counted connection, given back wherever the connection ends (also
// when its task is dropped before it ran).
class ConnectionSlot {
 public:
  // take: a slot, or nothing when kMaxConnections are open.
  static std::optional<ConnectionSlot> take() {
    if (g_open_connections.fetch_add(1) >= kMaxConnections) {
      g_open_connections.fetch_sub(1);
      return std::nullopt;
    }
    return ConnectionSlot();
  }
  ConnectionSlot(ConnectionSlot&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ~ConnectionSlot() {
    if (held_) g_open_connections.fetch_sub(1);
  }

 private:
  ConnectionSlot() = default;
  bool held_ = true;
};

http::response<http::string_body> text_response(http::status status, std::string body) {
  http::response<http::string_body> res{status, 11};
  res.set(http::field::content_type, "text/plain");
  res.set(http::field::server, "tarnvale-devgate");
  res.keep_alive(false);
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

// read_failure_response: the answer to a request that could not be read, or nothing when
// the connection is beyond answering (closed, timed out, TLS broken).
std::optional<http::response<http::string_body>> read_failure_response(beast::error_code ec) {
  if (ec == http::error::body_limit) {
    return text_response(http::status::payload_too_large, "request body too large\n");
  }
  if (ec == http::error::header_limit) {
    return text_response(http::status::request_header_fields_too_large, "request head too large\n");
  }
  if (ec.category() == beast::error_code(http::error::bad_method).category()) {
    return text_response(http::status::bad_request, "malformed request\n");
  }
  return std::nullopt;
}

asio::awaitable<http::response<http::string_body>> route(http::request<http::string_body>& req,
                                                         asio::thread_pool& pool,
                                                         std::shared_ptr<const GateData> data) {
  if (req.target() != "/gate") co_return text_response(http::status::not_found, "not found\n");
  if (req.method() != http::verb::post) {
    auto res = text_response(http::status::method_not_allowed, "POST only\n");
    res.set(http::field::allow, "POST");
    co_return res;
  }
  // A named job, moved in: g++ 12 destroys a lambda temporary written inside a co_await
  // expression twice.
  auto job = [data, body = std::move(req.body())] { return answer_gate(*data, body); };
  auto answer = co_await common::run_blocking(pool, std::move(job));
  if (!answer) {
    common::log_line("gate: answer failed: " + common::sanitize_for_log(answer.error().what));
    co_return text_response(http::status::internal_server_error, "internal error\n");
  }
  common::log_line(core::concat("gate: ", answer->status, " ", answer->note));
  auto res = text_response(static_cast<http::status>(answer->status), std::move(answer->body));
  co_return res;
}

// read_request: reads one request, answering "Expect: 100-continue" before the body.
asio::awaitable<beast::error_code> read_request(Stream& stream, beast::flat_buffer& buffer,
                                                http::request_parser<http::string_body>& parser) {
  auto [head, n] = co_await http::async_read_header(stream, buffer, parser, kTuple);
  if (head) co_return head;
  if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
    http::response<http::empty_body> go_on{http::status::continue_, 11};
    auto [wr, m] = co_await http::async_write(stream, go_on, kTuple);
    if (wr) co_return wr;
  }
  auto [body, k] = co_await http::async_read(stream, buffer, parser, kTuple);
  co_return body;
}

asio::awaitable<void> serve_connection(Stream stream, [[maybe_unused]] ConnectionSlot slot,
                                       std::chrono::milliseconds timeout, asio::thread_pool& pool,
                                       std::shared_ptr<const GateData> data) {
  // One deadline covers the whole connection, whatever the client does.
  beast::get_lowest_layer(stream).expires_after(timeout);
  auto [hs] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
  if (hs) co_return;

  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(kHeaderLimit));
  parser.body_limit(kBodyLimit);
  auto rd = co_await read_request(stream, buffer, parser);
  std::optional<http::response<http::string_body>> res;
  if (rd) {
    res = read_failure_response(rd);
  } else {
    // Named before it is awaited: it owns an argument (see run_blocking).
    auto routed = route(parser.get(), pool, std::move(data));
    res = co_await std::move(routed);
  }
  if (!res) co_return;
  auto [wr, m] = co_await http::async_write(stream, *res, kTuple);
  if (wr) co_return;
  // The client may close without its close_notify; that truncation is harmless here.
  co_await stream.async_shutdown(kTuple);
}

}  // namespace

GateServer::GateServer(asio::io_context& io, asio::thread_pool& pool,
                       std::shared_ptr<const GateData> data, std::chrono::milliseconds timeout,
                       common::IoWorkers* workers)
    : io_(io),
      workers_(workers),
      pool_(pool),
      data_(std::move(data)),
      timeout_(timeout),
      tls_(ssl::context::tls_server),
      acceptor_(io) {}

std::expected<std::shared_ptr<GateServer>, std::string> GateServer::start(
    asio::io_context& io, asio::thread_pool& pool, std::shared_ptr<const GateData> data,
    const ServeOptions& options, common::IoWorkers* workers) {
  beast::error_code ec;
  auto address = asio::ip::make_address(options.address, ec);
  if (ec) return std::unexpected(core::concat("not an IP address: ", options.address));
  if (!address.is_loopback()) {
    return std::unexpected(core::concat("refusing to listen on ", options.address,
                                        ": the development gate serves loopback addresses only"));
  }
  auto server = std::make_shared<GateServer>(io, pool, data, options.connection_timeout, workers);
  auto& tls = server->tls_;
  tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                  ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  tls.use_certificate_chain_file(data->state.file(kTlsCertFile).string(), ec);
  if (!ec) tls.use_private_key_file(data->state.file(kTlsKeyFile).string(), ssl::context::pem, ec);
  if (ec) return std::unexpected("loading the TLS certificate: " + ec.message());
  // One context for every connection of this server, with stateless session tickets: a
  // client that comes back resumes its session instead of a full handshake with a
  // signature. One ticket per connection is enough (a gate client keeps the latest), and no
  // server-side cache is kept since the tickets carry the sessions.
  SSL_CTX_set_num_tickets(tls.native_handle(), 1);
  SSL_CTX_set_session_cache_mode(tls.native_handle(), SSL_SESS_CACHE_OFF);

  tcp::endpoint endpoint(address, options.port);
  auto& acceptor = server->acceptor_;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) server->endpoint_ = acceptor.local_endpoint(ec);
  if (ec) {
    return std::unexpected(core::concat("cannot listen on ", options.address, " port ",
                                        options.port, ": ", ec.message()));
  }
  server->accept_loop();
  return server;
}

std::string GateServer::gate_host() const {
  auto address = endpoint_.address();
  std::string text = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return core::concat(text, ":", endpoint_.port());
}

void GateServer::stop() {
  asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
    beast::error_code ignored;
    self->acceptor_.close(ignored);
  });
}

void GateServer::accept_loop() {
  auto loop = [](std::shared_ptr<GateServer> self) -> asio::awaitable<void> {
    asio::steady_timer backoff(self->io_);
    for (;;) {
      // Handshakes are most of a connection's work: handed to the workers in turn, they are
      // not bound to one thread.
      auto connection_strand =
          self->workers_
              ? asio::make_strand(self->workers_->at(self->next_worker_++ % self->workers_->size())
                                      .get_executor())
              : asio::make_strand(self->io_.get_executor());
      auto [ec, socket] = co_await self->acceptor_.async_accept(connection_strand, kTuple);
      if (ec == asio::error::operation_aborted || !self->acceptor_.is_open()) co_return;
      if (ec) {
        // Out of descriptors or a similar passing condition: wait a moment, try again.
        backoff.expires_after(std::chrono::milliseconds(100));
        co_await backoff.async_wait(kTuple);
        continue;
      }
      // Replies leave at once: without this, a small write after the handshake's last
      // flight waits for the client's delayed acknowledgement (Nagle's algorithm).
      beast::error_code no_delay_failed;
      socket.set_option(tcp::no_delay(true), no_delay_failed);
      auto slot = ConnectionSlot::take();
      if (!slot) {
        beast::error_code ignored;
        socket.close(ignored);
        continue;
      }
      auto executor = socket.get_executor();
      asio::co_spawn(executor,
                     serve_connection(Stream(std::move(socket), self->tls_), std::move(*slot),
                                      self->timeout_, self->pool_, self->data_),
                     asio::detached);
    }
  };
  asio::co_spawn(acceptor_.get_executor(), loop(shared_from_this()), asio::detached);
}

}  // namespace tarnvale::devgate

/*
 * Runs both ends of a CONNECT proxy test in one process. Agent sends a request into TunnelHarness,
 * which passes the socket to serve_tunnel, and EchoUpstream answers through a handler; the reply
 * returns the same way. The upstream has one thread and the harness at least two, so tests read
 * their results through mutexes, atomics and a condition variable. Agent has no thread and runs
 * its io_context inside each blocking call; building one settles the CONNECT part and TLS starts
 * at handshake(). The harness constructor reads trust sources from the environment, so
 * UpstreamTrustSuite must set SSL_CERT_FILE before a harness is built.
 */
#include "tests/server/tunnel_fixture.hpp"

#include <atomic>
#include <cstdlib>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>

#include "src/netguard/guard.hpp"
#include "src/server/preamble.hpp"
#include "src/server/tls.hpp"

namespace tarnvale::testing {
namespace {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;
// Makes co_await yield a tuple headed by the error code instead of throwing, so a loop can leave
// with co_return and bytes that came with an error can still be used.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// on_strand: a fresh strand of `io`, so one connection's handlers never run concurrently.
asio::any_io_executor on_strand(asio::io_context& io) { return asio::make_strand(io); }

// Turns a failed setup call into an exception that names the step, so a fixture stops in its
// constructor and not later in a puzzling handshake error.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Leaves for the tunnel

std::shared_ptr<const ca::CertifiedKey> certified(const TestCa& ca,
                                                  const TestCa::LeafParams& spec) {
  auto leaf = ca.issue(spec);
  // The X509Ptr below takes over one reference, while ca.certificate() is a bare pointer that the
  // TestCa goes on using, so the count goes up first.
  X509_up_ref(ca.certificate());
  return std::make_shared<const ca::CertifiedKey>(std::move(leaf.certificate), std::move(leaf.key),
                                                  core::X509Ptr(ca.certificate()));
}

// ---------------------------------------------------------------------------------------
// Upstream

std::optional<std::string> Received::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (beast::iequals(key, name)) return value;
  }
  return std::nullopt;
}

// Content-Length is counted from `body`, so `extra_headers` must bring whole lines, each with its
// own CRLF. raw_response("200 OK", "hi") gives "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi".
std::string raw_response(std::string_view status, std::string_view body,
                         std::string_view extra_headers) {
  return std::string("HTTP/1.1 ") + std::string(status) + "\r\n" + std::string(extra_headers) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

namespace {

// Looks through all Expect fields, as a header may be repeated, and ignores case, so
// "100-Continue" counts too. The substring search also finds the token inside a longer list.
bool expects_continue(const http::request<http::string_body>& request) {
  for (auto [it, end] = request.equal_range(http::field::expect); it != end; ++it) {
    std::string value(it->value());
    // std::tolower is undefined for negative values other than EOF, so a char passes through
    // unsigned char first.
    for (auto& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (value.find("100-continue") != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// Lets a test see in the response body what the proxy really forwarded. "GET /a" with the single
// header "Host: x" and no body gives "GET /a\nHost: x\n\n".
Reply echo_reply(const Received& request) {
  std::string body = request.method + " " + request.target + "\n";
  for (const auto& [name, value] : request.headers) body += name + ": " + value + "\n";
  body += "\n" + request.body;
  return Reply{raw_response("200 OK", body)};
}

// State shared between the upstream's thread and the test's thread. `mutex` guards `requests`, and
// the two counters are atomics because tests poll them while connections run.
struct EchoUpstream::Impl {
  Impl(const TestCa& ca, const TestCa::LeafParams& spec, Handler handler)
      : tls(asio::ssl::context::tls_server), handler(std::move(handler)) {
    // Level 0, so the context takes keys and signatures of any strength.
    SSL_CTX_set_security_level(tls.native_handle(), 0);
    // The SSL_CTX calls below take references of their own, so `leaf` may be freed at the end of
    // the constructor and the chain stays with the TestCa.
    auto leaf = ca.issue(spec);
    check(SSL_CTX_use_certificate(tls.native_handle(), leaf.certificate.get()) == 1, "use cert");
    check(SSL_CTX_use_PrivateKey(tls.native_handle(), leaf.key.get()) == 1, "use key");
    for (const auto& certificate : ca.chain()) {
      check(SSL_CTX_add1_chain_cert(tls.native_handle(), certificate.get()) == 1, "chain cert");
    }
  }

  // One loop runs for each acceptor. A connection is spawned and not awaited, so the next accept
  // doesn't wait for it to end.
  asio::awaitable<void> accept_loop(tcp::acceptor& acceptor) {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(on_strand(io), kUseTuple);
      if (ec) co_return;
      ++accepted;
      // Taken before the spawn because function arguments have no fixed order of evaluation, and
      // the other argument moves the socket.
      auto executor = socket.get_executor();
      asio::co_spawn(executor, serve(std::move(socket)), asio::detached);
    }
  }

  // Connection frames live only inside `io`, which is destroyed first (see the member
  // order), so they never outlive the members they use and hold no reference to this.
  ~Impl() { acceptors.clear(); }

  // Handles one connection: handshake, then requests one after another until an I/O error or a
  // reply with kClose or kStall ends it.
  asio::awaitable<void> serve(tcp::socket socket) {
    ++open;
    // Lowers the count on each co_return, and also when a suspended frame is destroyed together
    // with `io`.
    struct Closed {
      std::atomic<int>& open;
      ~Closed() { --open; }
    } closed{open};
    asio::ssl::stream<tcp::socket> stream(std::move(socket), tls);
    auto [handshake_ec] =
        co_await stream.async_handshake(asio::ssl::stream_base::server, kUseTuple);
    if (handshake_ec) co_return;
    // Lives outside the loop, because a read may take in the start of the next request and those
    // bytes must reach the next parser.
    beast::flat_buffer buffer;
    for (;;) {
      // A Beast parser serves a single message, so each request gets a new one. The limits,
      // 1048576 bytes of header and 67108864 of body, are above Beast's defaults, which would
      // refuse large test requests.
      http::request_parser<http::string_body> parser;
      parser.header_limit(1 << 20);
      parser.body_limit(64 << 20);
      // Reads the header alone, so that an expectation can be answered before the body is awaited.
      // A peer that closes between two requests also ends up in the error branch.
      auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kUseTuple);
      if (ec) co_return;
      Received received;
      // The expectation is honoured as servers do: 100 Continue, then the body is read.
      if (!parser.is_done() && expects_continue(parser.get())) {
        constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [continue_ec, sent] =
            co_await asio::async_write(stream, asio::buffer(kContinue), kUseTuple);
        if (continue_ec) co_return;
        received.continued = true;
      }
      // A request without a body is already complete after its header, and then there is nothing
      // more to read.
      if (!parser.is_done()) {
        auto [body_ec, read] = co_await http::async_read(stream, buffer, parser, kUseTuple);
        if (body_ec) co_return;
      }
      auto& message = parser.get();
      received.method = std::string(message.method_string());
      received.target = std::string(message.target());
      for (const auto& field : message) {
        received.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      received.body = message.body();
      {
        // Recorded before the reply is written, so a client that has its answer finds the request
        // in requests(). The lock is released before the handler runs, so a handler may call
        // requests() without a deadlock.
        std::lock_guard lock(mutex);
        requests.push_back(received);
      }
      // Runs on the upstream's only thread: a handler that blocks holds up all connections of this
      // upstream.
      Reply reply = handler(received);
      // An empty Reply writes nothing; together with kStall it acts as a server that takes a
      // request and never answers.
      if (!reply.bytes.empty()) {
        auto [write_ec, written] =
            co_await asio::async_write(stream, asio::buffer(reply.bytes), kUseTuple);
        if (write_ec) co_return;
      }
      asio::steady_timer pause(io);
      // With `slowly` = "abc" and a trickle of 10 ms, three one-byte writes follow, each at least
      // 10 ms after the step before it.
      for (char c : reply.slowly) {
        pause.expires_after(reply.trickle);
        co_await pause.async_wait(kUseTuple);
        auto [write_ec, written] =
            co_await asio::async_write(stream, asio::buffer(&c, 1), kUseTuple);
        if (write_ec) co_return;
      }
      if (reply.after == Reply::After::kClose) {
        co_await stream.async_shutdown(kUseTuple);
        co_return;
      }
      if (reply.after == Reply::After::kStall) {
        // Holds the connection, answering nothing, until the proxy closes it.
        char byte = 0;
        // What arrives is dropped. The read has to stay pending because its error is how the close
        // is noticed, which ends the frame and lowers open_connections().
        for (;;) {
          auto [read_ec, got] = co_await stream.async_read_some(asio::buffer(&byte, 1), kUseTuple);
          if (read_ec) co_return;
        }
      }
    }
  }

  asio::ssl::context tls;
  Handler handler;
  std::atomic<int> accepted{0};
  std::atomic<int> open{0};
  mutable std::mutex mutex;
  std::vector<Received> requests;
  // The acceptors are bound to `io`, which is destroyed before this member, so the destructor body
  // empties the vector while `io` still exists.
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::thread thread;
  // Declared last, so destroyed first: its shutdown destroys the suspended connection
  // frames while everything they use still exists.
  asio::io_context io;
};

EchoUpstream::EchoUpstream(const TestCa& ca, const TestCa::LeafParams& leaf, Handler handler)
    : impl_(std::make_shared<Impl>(ca, leaf, std::move(handler))) {
  // Port 0 lets the system pick a free port, so test processes running side by side don't collide.
  auto v4 = std::make_unique<tcp::acceptor>(impl_->io,
                                            tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  port_ = v4->local_endpoint().port();
  impl_->acceptors.push_back(std::move(v4));
  // The same port on ::1, where the machine has IPv6 loopback.
  try {
    // If the bind throws, nothing is pushed and the upstream serves IPv4 only.
    impl_->acceptors.push_back(std::make_unique<tcp::acceptor>(
        impl_->io, tcp::endpoint(asio::ip::make_address("::1"), port_)));
  } catch (const std::exception&) {
  }
  for (auto& acceptor : impl_->acceptors) {
    asio::co_spawn(impl_->io, impl_->accept_loop(*acceptor), asio::detached);
  }
  // The accept loops are spawned first, so run() finds work and doesn't return at once. The thread
  // holds its own share of Impl for as long as it runs.
  impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

// stop() makes run() return without finishing open connections; their suspended frames stay until
// `io` is destroyed. The join must come before that, as nothing may run on `io` by then.
EchoUpstream::~EchoUpstream() {
  impl_->io.stop();
  impl_->thread.join();
}

int EchoUpstream::accepted() const { return impl_->accepted.load(); }

int EchoUpstream::open_connections() const { return impl_->open.load(); }

std::vector<Received> EchoUpstream::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

// ---------------------------------------------------------------------------------------
// TunnelHarness

namespace {

// Stands in when Options::inject is empty: it touches neither head nor body and reports success
// with a default Injected.
asio::awaitable<std::expected<inject::Injected, common::ProxyError>> no_injection(
    http::request_header<>&, core::SecretText*, inject::InjectPlaces, std::string_view,
    std::string_view, const inject::UsePolicy*) {
  co_return inject::Injected{};
}

}  // namespace

// `proxy_ca` is kept by reference and signs a leaf for each connection, so it must outlive the
// harness. The context is filled in before any thread starts, so connections can read these
// settings without a lock.
TunnelHarness::TunnelHarness(const TestCa& proxy_ca, Options options)
    : proxy_ca_(proxy_ca), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  port_ = acceptor_.local_endpoint().port();
  auto server_tls = server::make_tunnel_tls_context(options.http2);
  auto client_tls = server::make_upstream_tls_context(server::trust_sources_from_environment());
  check(server_tls.has_value() && client_tls.has_value(), "TLS contexts");
  context_ = std::make_shared<server::TunnelContext>();
  context_->server_tls = *server_tls;
  context_->upstream = std::make_shared<server::UpstreamClient>(
      io_.get_executor(), netguard::GuardedResolver(blocking_, options.allow_private), *client_tls,
      options.upstream);
  context_->inject = options.inject ? options.inject : server::Injector(no_injection);
  context_->audit = options.audit;
  context_->durations = options.durations;
  if (options.workers > 0) {
    workers_ = std::make_unique<common::IoWorkers>(options.workers);
    context_->workers = workers_.get();
    for (std::size_t i = 0; i < options.workers; ++i) {
      // The work guard keeps run() from returning while a worker is idle, so the destructor has to
      // call workers_->stop() before it joins these threads.
      worker_threads_.emplace_back([this, i, guard = asio::make_work_guard(workers_->at(i))] {
        workers_->attach_current_thread(i);
        workers_->at(i).run();
      });
    }
  }
  // Spawned before the threads start, as run() returns at once on a context without work.
  asio::co_spawn(io_, accept_loop(), asio::detached);
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
}

// Shuts down in stages: the threads of `io_`, then the workers, then the blocking pool. Once the
// first join is done, this thread alone may run `io_`.
TunnelHarness::~TunnelHarness() {
  io_.stop();
  for (auto& thread : threads_) thread.join();
  if (workers_) {
    // The accept still pending holds a socket of a worker's context: it ends here, while
    // that context's services are still there to take it back.
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    // A stopped io_context runs nothing until restart(). poll() then delivers the aborted accept
    // here, and accept_loop returns on its error.
    io_.restart();
    io_.poll();
    workers_->stop();
  }
  for (auto& thread : worker_threads_) thread.join();
  blocking_.stop();
  blocking_.join();
}

asio::awaitable<void> TunnelHarness::accept_loop() {
  for (;;) {
    // A named local: g++ 12 mishandles temporaries inside a co_await expression.
    asio::any_io_executor home = on_strand(io_);
    if (workers_) home = workers_->place();
    // The new socket is bound to `home`, and its coroutine is spawned on the same executor, so a
    // connection stays on one strand or worker.
    auto [ec, socket] = co_await acceptor_.async_accept(home, kUseTuple);
    if (ec) co_return;
    auto executor = socket.get_executor();
    asio::co_spawn(executor, run_connection(std::move(socket)), asio::detached);
  }
}

// Takes one agent from CONNECT to the recorded outcome. A connection that ends before its head is
// complete records nothing and so uses up no index of outcome(). Entries follow the order in which
// tunnels finish, not the order of accepting.
asio::awaitable<void> TunnelHarness::run_connection(tcp::socket socket) {
  std::string received;
  std::size_t end;
  // Searches all the bytes again after each read, because the blank line may be split, with "\r\n"
  // at the end of one read and "\r\n" at the start of the next.
  while ((end = received.find("\r\n\r\n")) == std::string::npos) {
    char buffer[2048];
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kUseTuple);
    if (ec) co_return;
    received.append(buffer, n);
  }
  std::string_view head(received.data(), end);
  // For "CONNECT example.com:443 HTTP/1.1" the spaces are at 7 and 23, so substr(8, 15) yields
  // "example.com:443".
  auto first_space = head.find(' ');
  auto second_space = head.find(' ', first_space + 1);
  auto target =
      server::parse_connect_target(head.substr(first_space + 1, second_space - first_space - 1));
  // Skips the four bytes of the blank line and keeps the rest, for example a ClientHello sent
  // along with CONNECT. The socket won't deliver these bytes again, so they must go to
  // serve_tunnel.
  core::Bytes early(received.begin() + static_cast<std::ptrdiff_t>(end + 4), received.end());
  std::string_view reply = "HTTP/1.1 200 Connection Established\r\n\r\n";
  co_await asio::async_write(socket, asio::buffer(reply), kUseTuple);

  TestCa::LeafParams spec;
  // TLS clients match an address against IP entries of a certificate and a name against DNS
  // entries; the Agent constructor makes the same distinction.
  if (netguard::parse_ip_literal(target.host)) {
    spec.ips = {target.host};
  } else {
    spec.dns = {target.host};
  }
  auto result = co_await server::serve_tunnel(std::move(socket), std::move(early),
                                              server::make_tunnel_target(target.host, target.port),
                                              certified(proxy_ca_, spec), context_);
  // Locked only after the last co_await: a coroutine may resume on another thread, and a mutex
  // must be unlocked by the thread that locked it.
  std::lock_guard lock(mutex_);
  outcomes_.push_back(result ? "ok" : common::display(result.error()));
  changed_.notify_all();
}

// Waits until more than `n` results exist, so outcome(1) needs two finished tunnels. The predicate
// is tested before waiting, so a result already recorded returns at once.
std::optional<std::string> TunnelHarness::outcome(std::size_t n, std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, wait, [&] { return outcomes_.size() > n; })) return std::nullopt;
  return outcomes_[n];
}

// ---------------------------------------------------------------------------------------
// Agent

namespace {

// AgentStream: the agent's side of the proxy connection. In coalescing mode the first
// write carries the CONNECT head in front of the TLS bytes, and the first read consumes
// the proxy's reply before handing on what follows it.
class AgentStream {
 public:
  using executor_type = beast::tcp_stream::executor_type;
  using lowest_layer_type = beast::tcp_stream::socket_type;

  // A non-empty prefix turns on both halves of the coalescing mode. With an empty one the stream
  // passes reads and writes straight through.
  AgentStream(beast::tcp_stream tcp, std::string prefix)
      : tcp_(std::move(tcp)), prefix_(std::move(prefix)), expect_reply_(!prefix_.empty()) {}

  // asio::ssl::stream needs these members and the two type names from the layer below it.
  executor_type get_executor() { return tcp_.get_executor(); }
  lowest_layer_type& lowest_layer() { return tcp_.socket(); }
  beast::tcp_stream& tcp() { return tcp_; }

  // Reports only the caller's bytes, since the TLS layer knows nothing of the prefix. With a
  // 60-byte prefix and a 300-byte ClientHello, 360 bytes go out and the handler is told 300. Later
  // writes go directly to the socket.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& buffers) {
          std::size_t size = asio::buffer_size(buffers);
          if (prefix_.empty()) {
            tcp_.async_write_some(buffers, std::move(handler));
            return;
          }
          // Kept in a member because async_write only refers to the memory until it completes; a
          // local would be gone when this function returns.
          outgoing_ = std::move(prefix_);
          prefix_.clear();
          std::string payload(size, '\0');
          asio::buffer_copy(asio::buffer(payload), buffers);
          outgoing_ += payload;
          asio::async_write(tcp_, asio::buffer(outgoing_),
                            [handler = std::move(handler), size](boost::system::error_code ec,
                                                                 std::size_t) mutable {
                              std::move(handler)(ec, ec ? 0 : size);
                            });
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& buffers) {
          if (expect_reply_) {
            expect_reply_ = false;
            // read_until may take in more than the reply, while `n` counts only up to the end of
            // the blank line. If the 39-byte reply arrives with 100 TLS bytes, erase(0, 39) leaves
            // those 100 in `pending_` for deliver().
            asio::async_read_until(tcp_, asio::dynamic_buffer(pending_), "\r\n\r\n",
                                   [this, handler = std::move(handler), buffers](
                                       boost::system::error_code ec, std::size_t n) mutable {
                                     if (ec) return std::move(handler)(ec, 0);
                                     pending_.erase(0, n);
                                     deliver(buffers, std::move(handler));
                                   });
            return;
          }
          if (pending_.empty()) {
            tcp_.async_read_some(buffers, std::move(handler));
            return;
          }
          deliver(buffers, std::move(handler));
        },
        token, buffers);
  }

 private:
  template <class Buffers, class Handler>
  void deliver(const Buffers& buffers, Handler handler) {
    // Nothing came behind the reply, so a real read is started; completing with zero bytes would
    // give the TLS layer nothing to go on with.
    if (pending_.empty()) return tcp_.async_read_some(buffers, std::move(handler));
    // Copies what fits and keeps the rest: with 100 bytes pending and room for 40, 60 stay for the
    // next read.
    std::size_t n = asio::buffer_copy(buffers, asio::buffer(pending_));
    pending_.erase(0, n);
    // Posted, because an asynchronous operation must not call its handler from inside the call
    // that starts it.
    asio::post(tcp_.get_executor(), [handler = std::move(handler), n]() mutable {
      std::move(handler)(boost::system::error_code{}, n);
    });
  }

  beast::tcp_stream tcp_;
  std::string prefix_;
  bool expect_reply_;
  std::string outgoing_;
  std::string pending_;
};

// Set anew before each asynchronous operation. When it passes, tcp_stream closes the socket and
// the pending operation ends with an error.
constexpr auto kAgentTimeout = 20s;

}  // namespace

// `io` is declared first and so destroyed last, after the stream that is bound to it. `buffer`
// outlasts single calls: bytes that read_response takes in beyond its message are handed out by
// the next read.
struct Agent::Impl {
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_client};
  std::optional<asio::ssl::stream<AgentStream>> stream;
  beast::flat_buffer buffer;

  // Makes a coroutine a blocking call. run() returns once no work is left, which leaves the
  // context stopped, hence the restart() each time. By then the future is ready, and get()
  // rethrows what the operation threw.
  template <class T>
  T run(asio::awaitable<T> operation) {
    auto future = asio::co_spawn(io, std::move(operation), asio::use_future);
    io.restart();
    io.run();
    return future.get();
  }
  beast::tcp_stream& tcp() { return stream->next_layer().tcp(); }
};

// The store takes its own reference to `trusted`, so the caller's pointer is needed only during
// this call.
Agent::Agent(std::uint16_t proxy_port, std::string target, X509* trusted, Options options)
    : impl_(std::make_unique<Impl>()) {
  X509_STORE_add_cert(SSL_CTX_get_cert_store(impl_->tls.native_handle()), trusted);
  impl_->tls.set_verify_mode(asio::ssl::verify_peer);
  std::string connect = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (!options.proxy_authorization.empty()) {
    connect += "Proxy-Authorization: " + options.proxy_authorization + "\r\n";
  }
  connect += "\r\n";
  beast::tcp_stream tcp(impl_->io);
  tcp.expires_after(kAgentTimeout);
  tcp.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), proxy_port));
  if (!options.client_hello_with_connect) {
    asio::write(tcp.socket(), asio::buffer(connect));
    std::string reply;
    // A TLS server speaks only after the ClientHello, which hasn't been sent yet, so no tunnel
    // bytes are lost with `reply`.
    asio::read_until(tcp.socket(), asio::dynamic_buffer(reply), "\r\n\r\n");
    // An empty prefix tells AgentStream that the CONNECT exchange is already done.
    connect.clear();
  }
  // The stream is moved into its final place before any operation starts, because AgentStream's
  // operations capture `this`.
  impl_->stream.emplace(AgentStream(std::move(tcp), connect), impl_->tls);
  SSL* ssl = impl_->stream->native_handle();
  auto host = server::parse_connect_target(target).host;
  // Only the name sent in the ClientHello changes with options.sni; the certificate is still
  // checked against the target's host below. The SNI extension carries no IP addresses, so a
  // literal is left out.
  std::string sni = options.sni.empty() ? host : options.sni;
  if (!netguard::parse_ip_literal(sni)) SSL_set_tlsext_host_name(ssl, sni.c_str());
  if (!options.alpn.empty()) {
    std::string wire;
    for (const auto& protocol : options.alpn) {
      // ALPN puts one length byte before each name, so a name must have 1 to 255 bytes. {"h2",
      // "http/1.1"} becomes 3 + 9 = 12 bytes.
      wire += static_cast<char>(protocol.size());
      wire += protocol;
    }
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()),
                        static_cast<unsigned>(wire.size()));
  }
  if (netguard::parse_ip_literal(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
  } else {
    SSL_set1_host(ssl, host.c_str());
  }
}

Agent::~Agent() = default;

std::string Agent::handshake() {
  // Impl is passed as a parameter, which is copied into the coroutine frame; a capture would tie
  // the body to the lifetime of the lambda object.
  return impl_->run([](Impl* impl) -> asio::awaitable<std::string> {
    impl->tcp().expires_after(kAgentTimeout);
    auto [ec] = co_await impl->stream->async_handshake(asio::ssl::stream_base::client, kUseTuple);
    co_return ec ? ec.message() : "ok";
  }(impl_.get()));
}

// A write error isn't reported here; a broken connection shows up in the next read. `bytes` need
// only live for this call, since run() blocks.
void Agent::send(std::string_view bytes) {
  impl_->run([](Impl* impl, std::string_view bytes) -> asio::awaitable<int> {
    impl->tcp().expires_after(kAgentTimeout);
    co_await asio::async_write(*impl->stream, asio::buffer(bytes), kUseTuple);
    co_return 0;
  }(impl_.get(), bytes));
}

std::optional<http::response<http::string_body>> Agent::read_response(bool head_request) {
  return impl_->run(
      [](Impl* impl, bool head_request,
         std::string* error) -> asio::awaitable<std::optional<http::response<http::string_body>>> {
        http::response_parser<http::string_body> parser;
        parser.body_limit(1 << 30);
        // A response to HEAD may announce a Content-Length without sending a body. With
        // "Content-Length: 5" the parser would otherwise wait for five bytes that never come.
        if (head_request) parser.skip(true);
        impl->tcp().expires_after(kAgentTimeout);
        auto [ec, n] = co_await http::async_read(*impl->stream, impl->buffer, parser, kUseTuple);
        if (ec) {
          *error = ec.message();
          co_return std::nullopt;
        }
        co_return parser.release();
      }(impl_.get(), head_request, &error));
}

std::string Agent::read_all() {
  return impl_->run([](Impl* impl, std::string* error) -> asio::awaitable<std::string> {
    // Starts with what earlier reads left in the buffer, so that nothing is lost or out of order.
    std::string all(static_cast<const char*>(impl->buffer.data().data()), impl->buffer.size());
    impl->buffer.consume(impl->buffer.size());
    for (;;) {
      char chunk[4096];
      impl->tcp().expires_after(kAgentTimeout);
      auto [ec, n] = co_await impl->stream->async_read_some(asio::buffer(chunk), kUseTuple);
      // Appended before the error is tested, as a read may deliver bytes together with an error.
      // An error is the only way out of this loop, so `error` is set on each return.
      all.append(chunk, n);
      if (ec) {
        *error = ec.message();
        co_return all;
      }
    }
  }(impl_.get(), &error));
}

std::optional<std::string> Agent::receive() {
  return impl_->run([](Impl* impl,
                       std::string* error) -> asio::awaitable<std::optional<std::string>> {
    if (impl->buffer.size() > 0) {
      std::string held(static_cast<const char*>(impl->buffer.data().data()), impl->buffer.size());
      impl->buffer.consume(impl->buffer.size());
      co_return held;
    }
    std::string chunk(64 * 1024, '\0');
    impl->tcp().expires_after(kAgentTimeout);
    auto [ec, n] = co_await impl->stream->async_read_some(asio::buffer(chunk), kUseTuple);
    // Bytes that came together with an error are returned first; the next call then meets the end
    // of the connection.
    if (ec && n == 0) {
      *error = ec.message();
      co_return std::nullopt;
    }
    chunk.resize(n);
    co_return chunk;
  }(impl_.get(), &error));
}

std::optional<std::string> Agent::receive_within(std::chrono::milliseconds wait) {
  // Bytes already held need no wait.
  if (impl_->buffer.size() > 0) return receive();
  return impl_->run([](Impl* impl, std::chrono::milliseconds wait,
                       std::string* error) -> asio::awaitable<std::optional<std::string>> {
    // The read is cancelled, not timed out: the stream's own expiry would close it.
    asio::steady_timer limit(co_await asio::this_coro::executor, wait);
    // `ec` is clear only when the time ran out. The cancel() below completes this handler with an
    // error, so it leaves the socket alone.
    limit.async_wait([impl](boost::system::error_code ec) {
      if (!ec) impl->tcp().cancel();
    });
    std::string chunk(64 * 1024, '\0');
    impl->tcp().expires_after(kAgentTimeout);
    auto [ec, n] = co_await impl->stream->async_read_some(asio::buffer(chunk), kUseTuple);
    // Needed for a prompt return as well: io.run() would otherwise go on until the timer expires.
    limit.cancel();
    if (ec && n == 0) {
      // An abort means only that nothing came in time, so `error` keeps its former value.
      if (ec != asio::error::operation_aborted) *error = ec.message();
      co_return std::nullopt;
    }
    chunk.resize(n);
    co_return chunk;
  }(impl_.get(), wait, &error));
}

std::string Agent::protocol() {
  const unsigned char* selected = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(impl_->stream->native_handle(), &selected, &length);
  // ALPN names are counted, not null-terminated, and the bytes belong to the SSL object, so they
  // are copied out by length.
  return selected ? std::string(reinterpret_cast<const char*>(selected), length) : std::string();
}

void Agent::hang_up(Hangup how) {
  auto& socket = impl_->tcp().socket();
  boost::system::error_code ignored;
  if (how == Hangup::kCloseNotify) {
    // One close_notify, without waiting for the proxy's.
    SSL* ssl = impl_->stream->native_handle();
    // With the peer's close_notify marked as received, the shutdown is complete once our own is
    // sent. The OR keeps flags that are already set.
    SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
    impl_->run([](Impl* impl) -> asio::awaitable<int> {
      impl->tcp().expires_after(kAgentTimeout);
      co_await impl->stream->async_shutdown(kUseTuple);
      co_return 0;
    }(impl_.get()));
  }
  // Linger with a timeout of zero makes close() send a reset instead of a FIN, so it has to be set
  // before the close.
  if (how == Hangup::kReset) socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

// Reads the connection to its end and throws the data away, so take any expected response first.
// The verdict rests on the text that read_all() leaves in `error`; "stream truncated" is an end
// without close_notify.
bool Agent::closed() {
  read_all();
  return error == "stream truncated" || error == "End of file" ||
         error.find("reset") != std::string::npos || error.find("closed") != std::string::npos;
}

// Extra header lines must bring their own CRLF, because only the closing blank line is added after
// them.
std::string get_request(std::string_view target, std::string_view host,
                        std::string_view extra_headers) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(host) + "\r\n" +
         std::string(extra_headers) + "\r\n";
}

// ---------------------------------------------------------------------------------------
// UpstreamTrustSuite

void UpstreamTrustSuite::SetUpTestSuite() {
  upstream_ca_ = std::make_unique<TestCa>("tarnvale test upstream CA");
  dir_ = std::make_unique<TempDir>();
  write_file(*dir_ / "upstream-ca.pem", upstream_ca_->certificate_pem());
  setenv("SSL_CERT_FILE", (*dir_ / "upstream-ca.pem").c_str(), 1);
  // Keeps a certificate directory configured on the machine from adding to what the tests trust.
  unsetenv("SSL_CERT_DIR");
}

void UpstreamTrustSuite::TearDownTestSuite() {
  // Cleared before the directory goes, so the variable doesn't name a deleted file.
  unsetenv("SSL_CERT_FILE");
  dir_.reset();
  upstream_ca_.reset();
}

server::Injector writes_for_ref() {
  return [](http::request_header<>&, core::SecretText* body, inject::InjectPlaces, std::string_view,
            std::string_view, const inject::UsePolicy*)
             -> asio::awaitable<std::expected<inject::Injected, common::ProxyError>> {
    // The body is null when none is held; then nothing is changed and success is still reported.
    if (body) {
      std::string text(body->view());
      // The search resumes where the replacement begins, and it ends because "written-value"
      // contains no "REF". "aREFb" grows from 5 to 15 bytes, so the length of the body changes as
      // well.
      for (auto at = text.find("REF"); at != std::string::npos; at = text.find("REF", at)) {
        text.replace(at, 3, "written-value");
      }
      body->assign(text);
    }
    co_return inject::Injected{};
  };
}

}  // namespace tarnvale::testing

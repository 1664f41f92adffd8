#include "src/vault/gate_transport.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <map>
#include <optional>
#include <utility>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "libs/core/ossl.hpp"
#include "libs/core/text.hpp"
#include "libs/core/tls_groups.hpp"
#include "libs/core/trust_file.hpp"

namespace tarnvale::vault {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;

namespace {

using TlsStream = asio::ssl::stream<tcp::socket>;
using Parser = http::response_parser<http::string_body>;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Room for the status line beside the header lines: the cap applies to the lines only.
constexpr std::uint32_t kStatusLineRoom = 8'192;
// A gate client talks to one gate (and the fronts that redirect to it): a handful of hosts.
constexpr std::size_t kMaxSessionHosts = 16;

// Where the gate's trust anchors come from: SSL_CERT_FILE when set, else the system's
// bundle file and hashed directory. The file's size and modification time are part of the
// identity, so an edited bundle is read again.
struct TrustSource {
  std::string file;
  std::string directory;
  off_t size = -1;
  std::int64_t modified_ns = -1;

  bool operator==(const TrustSource&) const = default;
};

TrustSource trust_source_now() {
  TrustSource source;
  if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle != nullptr && *bundle != '\0') {
    source.file = bundle;
  } else {
    source.file = X509_get_default_cert_file();
    source.directory = X509_get_default_cert_dir();
  }
  struct stat st {};
  if (::stat(source.file.c_str(), &st) == 0) {
    source.size = st.st_size;
    source.modified_ns =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  }
  return source;
}

GateTransportError transport_error(std::string text) {
  return GateTransportError{GateTransportError::Kind::Transport, std::move(text)};
}

GateTransportError read_error(const beast::error_code& ec) {
  return GateTransportError{GateTransportError::Kind::Read,
                            "Failure when receiving data from the peer (" + ec.message() + ")"};
}

}  // namespace

// GateTlsContext: one TLS client context and the sessions it made, per trust source.
struct GateTlsContext {
  explicit GateTlsContext(TrustSource trust) : source(std::move(trust)) {}

  TrustSource source;
  asio::ssl::context ssl{asio::ssl::context::tls_client};

  // session_for: the latest resumable session of `host_key`, or null.
  core::SslSessionPtr session_for(const std::string& host_key) {
    std::lock_guard lock(sessions_mutex);
    auto found = sessions.find(host_key);
    if (found == sessions.end()) return nullptr;
    SSL_SESSION_up_ref(found->second.get());
    return core::SslSessionPtr(found->second.get());
  }

  // keep_session: remembers the connection's current session (after a TLS 1.3 ticket, the
  // ticket's) for the next connection to `host_key`.
  void keep_session(const std::string& host_key, SSL* ssl_connection) {
    core::SslSessionPtr session(SSL_get1_session(ssl_connection));
    if (!session || SSL_SESSION_is_resumable(session.get()) != 1) return;
    std::lock_guard lock(sessions_mutex);
    if (sessions.size() >= kMaxSessionHosts && !sessions.contains(host_key)) sessions.clear();
    sessions[host_key] = std::move(session);
  }

  std::mutex sessions_mutex;
  std::map<std::string, core::SslSessionPtr> sessions;  // "host port" -> latest session
  std::atomic<std::uint64_t> full_handshakes{0};
  std::atomic<std::uint64_t> resumed_handshakes{0};
};

namespace {

// build_context: a client context that verifies the peer against the source's anchors
// (read with the bound every trust file gets), with the flags the previous transport
// used: trusted certificates first, and an intermediate listed in the bundle may anchor a
// chain. Client session caching is on so that each TLS 1.3 ticket becomes the connection's
// session, but OpenSSL's internal store is not used: the context keeps one per host itself.
std::expected<std::shared_ptr<GateTlsContext>, std::string> build_context(TrustSource source) {
  std::shared_ptr<GateTlsContext> context;
  try {
    context = std::make_shared<GateTlsContext>(std::move(source));
  } catch (const std::exception& e) {
    return std::unexpected(std::string("cannot create a TLS context: ") + e.what());
  }
  SSL_CTX* ctx = context->ssl.native_handle();
  core::X509StorePtr store(X509_STORE_new());
  if (!store) return std::unexpected("cannot create a certificate store");
  if (!context->source.file.empty()) core::add_trust_file(store.get(), context->source.file);
  if (!context->source.directory.empty()) {
    X509_STORE_load_path(store.get(), context->source.directory.c_str());
  }
  X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  SSL_CTX_set_cert_store(ctx, store.release());  // the context owns the store from here
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  core::offer_client_groups(ctx);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  ERR_clear_error();
  return context;
}

// Target: one URL of the exchange, split for connecting, the certificate check and the
// request line.
struct Target {
  std::string host;         // name or address, without IPv6 brackets
  std::string port;         // decimal
  std::string host_header;  // as written in the URL, the port only when not 443
  std::string path;         // path and query, at least "/"
  bool is_address = false;

  std::string session_key() const { return host + " " + port; }
};

std::expected<Target, std::string> target_of(const urls::url_view& url) {
  if (url.scheme_id() != urls::scheme::https) {
    return std::unexpected(core::concat("Unsupported protocol (Protocol \"",
                                        std::string(url.scheme()), "\" not supported)"));
  }
  Target target;
  switch (url.host_type()) {
    case urls::host_type::name:
      target.host = url.host();
      break;
    case urls::host_type::ipv4:
    case urls::host_type::ipv6:
      target.host = url.host_address();
      target.is_address = true;
      break;
    default:
      return std::unexpected("URL using bad/illegal format or missing URL");
  }
  if (target.host.empty()) return std::unexpected("URL using bad/illegal format or missing URL");
  target.port = url.has_port() && !url.port().empty() ? std::string(url.port()) : "443";
  if (target.port.size() > 5 || std::strtoul(target.port.c_str(), nullptr, 10) > 65535) {
    return std::unexpected("URL using bad/illegal format or missing URL");
  }
  target.host_header = std::string(url.encoded_host());
  if (target.port != "443") target.host_header += ":" + target.port;
  target.path = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
  if (url.has_query()) target.path += "?" + std::string(url.encoded_query());
  return target;
}

// request_text: the whole request as one buffer, written with one call so that it leaves
// in one TLS record (a head and a body written apart would meet Nagle's algorithm).
std::string request_text(std::string_view method, const Target& target, std::string_view body) {
  std::string text =
      core::concat(method, " ", target.path, " HTTP/1.1\r\nHost: ", target.host_header,
                   "\r\nAccept: */*\r\nContent-Type: text/plain\r\n");
  if (method == "POST") text += core::concat("Content-Length: ", body.size(), "\r\n");
  text += "\r\n";
  if (method == "POST") text += body;
  return text;
}

// header_line_bytes: the response's header lines as counted against kGateHeaderCap, the
// blank line included and the status line not.
std::size_t header_line_bytes(const http::response_header<>& head) {
  std::size_t total = 2;
  for (const auto& field : head) total += field.name_string().size() + 2 + field.value().size() + 2;
  return total;
}

bool is_followed_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string tls_failure_text(SSL* ssl, const beast::error_code& ec) {
  long verdict = SSL_get_verify_result(ssl);
  ERR_clear_error();
  if (verdict != X509_V_OK) {
    return core::concat(
        "SSL peer certificate or SSH remote key was not OK (SSL certificate problem: ",
        X509_verify_cert_error_string(verdict), ")");
  }
  return "SSL connect error (" + ec.message() + ")";
}

// Hop: what one connection brought back: a failure, a redirect to follow, or the answer.
struct Hop {
  std::optional<GateTransportError> failure;
  unsigned status = 0;
  std::string location;  // set for a redirect that is followed
  std::string body;
  bool resumed = false;
};

Hop failed(GateTransportError error) {
  Hop hop;
  hop.failure = std::move(error);
  return hop;
}

asio::awaitable<std::expected<tcp::resolver::results_type, std::string>> resolve(
    const Target& target) {
  auto executor = co_await asio::this_coro::executor;
  if (target.is_address) {
    // An address needs no lookup (and no resolver thread).
    beast::error_code ec;
    auto address = asio::ip::make_address(target.host, ec);
    auto port = static_cast<std::uint16_t>(std::strtoul(target.port.c_str(), nullptr, 10));
    if (ec) co_return std::unexpected("Couldn't resolve host name (" + ec.message() + ")");
    co_return tcp::resolver::results_type::create(tcp::endpoint(address, port), target.host,
                                                  target.port);
  }
  tcp::resolver resolver(executor);
  auto [ec, results] = co_await resolver.async_resolve(target.host, target.port, kTuple);
  if (ec) co_return std::unexpected("Couldn't resolve host name (" + ec.message() + ")");
  co_return results;
}

// read_head: the head of the final response, past any interim 1xx responses.
asio::awaitable<std::optional<GateTransportError>> read_head(TlsStream& stream,
                                                             beast::flat_buffer& buffer,
                                                             std::optional<Parser>& parser) {
  for (;;) {
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(kGateHeaderCap) + kStatusLineRoom);
    parser->body_limit(kGateBodyCap);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, *parser, kTuple);
    if (ec == http::error::body_limit) {
      co_return GateTransportError{GateTransportError::Kind::BodyTooLarge, ""};
    }
    if (ec == http::error::header_limit ||
        (!ec && header_line_bytes(parser->get().base()) > kGateHeaderCap)) {
      co_return transport_error(core::concat("response headers exceed ", kGateHeaderCap, " bytes"));
    }
    if (ec) co_return transport_error(read_error(ec).text);
    unsigned status = parser->get().result_int();
    if (status < 100 || status > 199 || status == 101) co_return std::nullopt;
  }
}

// close_quietly: the reply is complete and the connection is never used again, so it ends
// without waiting for the peer's close_notify. Marking it shut down keeps its session
// resumable (OpenSSL retires the session of a connection freed in mid-stream).
void close_quietly(TlsStream& stream) {
  SSL_set_shutdown(stream.native_handle(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  beast::error_code ignored;
  stream.lowest_layer().close(ignored);
}

asio::awaitable<Hop> one_hop(GateTlsContext& context, const Target& target, std::string_view method,
                             std::string_view body) {
  auto endpoints = co_await resolve(target);
  if (!endpoints) co_return failed(transport_error(endpoints.error()));

  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  auto [connect_ec, endpoint] = co_await asio::async_connect(socket, *endpoints, kTuple);
  if (connect_ec) {
    co_return failed(transport_error("Couldn't connect to server (" + connect_ec.message() + ")"));
  }
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);

  TlsStream stream(std::move(socket), context.ssl);
  SSL* ssl = stream.native_handle();
  if (target.is_address) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target.host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, target.host.c_str());
    SSL_set1_host(ssl, target.host.c_str());
  }
  // Offered only to the host that issued it; a gate that declines gets a full handshake.
  std::string host_key = target.session_key();
  if (auto session = context.session_for(host_key)) SSL_set_session(ssl, session.get());
  auto [handshake_ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, kTuple);
  if (handshake_ec) co_return failed(transport_error(tls_failure_text(ssl, handshake_ec)));
  Hop hop;
  hop.resumed = SSL_session_reused(ssl) == 1;
  (hop.resumed ? context.resumed_handshakes : context.full_handshakes).fetch_add(1);

  std::string request = request_text(method, target, body);
  auto [write_ec, written] = co_await asio::async_write(stream, asio::buffer(request), kTuple);
  if (write_ec) {
    co_return failed(
        transport_error("Failed sending data to the peer (" + write_ec.message() + ")"));
  }

  beast::flat_buffer buffer;
  std::optional<Parser> parser;
  if (auto head_failure = co_await read_head(stream, buffer, parser)) {
    co_return failed(std::move(*head_failure));
  }
  hop.status = parser->get().result_int();
  auto location = parser->get()[http::field::location];
  if (is_followed_redirect(hop.status) && !location.empty()) {
    hop.location = std::string(location);
  } else {
    auto [read_ec, n] = co_await http::async_read(stream, buffer, *parser, kTuple);
    if (read_ec == http::error::body_limit) {
      co_return failed(GateTransportError{GateTransportError::Kind::BodyTooLarge, ""});
    }
    if (read_ec) co_return failed(read_error(read_ec));
    hop.body = parser->release().body();
  }
  context.keep_session(host_key, ssl);
  close_quietly(stream);
  co_return hop;
}

using Outcome = std::expected<GateHttpReply, GateTransportError>;

// next_url: `location` resolved against `current`.
std::optional<urls::url> next_url(const urls::url& current, std::string_view location) {
  auto reference = urls::parse_uri_reference(location);
  if (!reference) return std::nullopt;
  urls::url next;
  if (!urls::resolve(current, *reference, next)) return std::nullopt;
  return next;
}

asio::awaitable<Outcome> run_exchange(std::shared_ptr<GateTlsContext> context, std::string url,
                                      std::string body) {
  auto parsed = urls::parse_uri(url);
  if (!parsed)
    co_return std::unexpected(transport_error("URL using bad/illegal format or missing URL"));
  urls::url current(*parsed);
  std::string method = "POST";
  for (long followed = 0;; ++followed) {
    auto target = target_of(current);
    if (!target) co_return std::unexpected(transport_error(target.error()));
    Hop hop = co_await one_hop(*context, *target, method, body);
    if (hop.failure) co_return std::unexpected(std::move(*hop.failure));
    if (hop.location.empty()) co_return GateHttpReply{hop.status, std::move(hop.body), hop.resumed};
    if (followed == kGateMaxRedirects) {
      co_return std::unexpected(
          transport_error(core::concat("Number of redirects hit maximum amount (Maximum (",
                                       kGateMaxRedirects, ") redirects followed)")));
    }
    auto next = next_url(current, hop.location);
    if (!next)
      co_return std::unexpected(transport_error("URL using bad/illegal format or missing URL"));
    current = std::move(*next);
    // 307 and 308 repeat the request; 301, 302 and 303 turn it into a GET without a body,
    // as HTTP clients have always done.
    if (hop.status != 307 && hop.status != 308) {
      method = "GET";
      body.clear();
    }
  }
}

}  // namespace

GateTls::GateTls() = default;
GateTls::~GateTls() = default;

std::expected<std::shared_ptr<GateTlsContext>, std::string> GateTls::current() {
  TrustSource source = trust_source_now();
  std::lock_guard lock(mutex_);
  if (context_ && context_->source == source) return context_;
  auto built = build_context(std::move(source));
  if (!built) return std::unexpected(built.error());
  context_ = std::move(*built);
  return context_;
}

GateTls::Handshakes GateTls::handshakes() {
  std::lock_guard lock(mutex_);
  if (!context_) return {};
  return {context_->full_handshakes.load(), context_->resumed_handshakes.load()};
}

std::expected<GateHttpReply, GateTransportError> post_gate(GateTls& tls, const std::string& url,
                                                           std::string_view body,
                                                           std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto context = tls.current();
  if (!context) return std::unexpected(transport_error(context.error()));
  std::optional<Outcome> outcome;
  {
    // A private I/O context on this (blocking) thread: the exchange's operations run here
    // until they finish or the deadline passes; destroying the context then ends whatever
    // was still under way, sockets included.
    asio::io_context io(1);
    auto exchange = run_exchange(*context, url, std::string(body));
    asio::co_spawn(io, std::move(exchange), [&outcome](std::exception_ptr failure, Outcome result) {
      if (failure) {
        outcome = std::unexpected(transport_error("the exchange failed unexpectedly"));
      } else {
        outcome = std::move(result);
      }
    });
    io.run_until(deadline);
  }
  if (!outcome) {
    return std::unexpected(transport_error(core::concat(
        "Timeout was reached (no complete reply within ", timeout.count(), " milliseconds)")));
  }
  return std::move(*outcome);
}

}  // namespace tarnvale::vault

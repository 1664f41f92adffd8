#include "src/server/upstream.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sys/socket.h>

#include <cerrno>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>

#include "libs/core/text.hpp"
#include "src/netguard/guard.hpp"
#include "src/server/decision_record.hpp"
#include "src/server/h2_upstream.hpp"
#include "src/server/net_io.hpp"

namespace tarnvale::server {
namespace {

using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;
using TcpResult = std::expected<TimedStream, ConnectFailure>;

// FamilyOutcome: the connection made to one address family, or why none was.
// Default-constructible, as a raced coroutine's result must be.
struct FamilyOutcome {
  std::optional<TimedStream> stream;
  ConnectFailure failure{"connect: cancelled", false};
};
using ConnectionResult = std::expected<std::unique_ptr<UpstreamConnection>, ConnectFailure>;

std::string endpoint_text(const asio::ip::address& address, std::uint16_t port) {
  if (address.is_v6()) return core::concat('[', address.to_string(), "]:", port);
  return core::concat(address.to_string(), ':', port);
}

// connect_family: tries `family` in order, each attempt bounded by its share of
// `budget` and by `deadline`, after waiting `delay`.
asio::awaitable<FamilyOutcome> connect_family(std::vector<asio::ip::address> family,
                                              std::uint16_t port, Clock::duration budget,
                                              Clock::duration delay, Clock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  if (delay > Clock::duration::zero()) {
    asio::steady_timer timer(executor, delay);
    auto [ec] = co_await timer.async_wait(kUseTuple);
    if (ec) co_return FamilyOutcome{};
  }
  auto per_attempt = budget / static_cast<int>(family.size());
  ConnectFailure last{"connect: no address", false};
  for (const auto& address : family) {
    TimedStream stream(executor);
    stream.expires_at(std::min(Clock::now() + per_attempt, deadline));
    auto [ec] = co_await stream.async_connect(tcp::endpoint(address, port), kUseTuple);
    if (!ec) {
      stream.expires_never();
      co_return FamilyOutcome{std::move(stream), {}};
    }
    last = ConnectFailure{core::concat("connect ", endpoint_text(address, port), ": ", io_text(ec)),
                          Clock::now() >= deadline};
    if (ec == asio::error::operation_aborted || last.deadline_passed) break;
  }
  co_return FamilyOutcome{std::nullopt, std::move(last)};
}

// FirstSuccess: ends the race as soon as one family has connected.
struct FirstSuccess {
  asio::cancellation_type_t operator()(const std::exception_ptr& failure,
                                       const FamilyOutcome& result) const noexcept {
    return (!failure && result.stream) ? asio::cancellation_type::terminal
                                       : asio::cancellation_type::none;
  }
};

// connect_any: the first family is that of the first address; the other family starts
// `delay` later, in parallel, and the first connection made wins.
asio::awaitable<TcpResult> connect_any(const std::vector<asio::ip::address>& addresses,
                                       std::uint16_t port, const UpstreamSettings& settings,
                                       Clock::time_point deadline) {
  std::vector<asio::ip::address> first;
  std::vector<asio::ip::address> second;
  for (const auto& address : addresses) {
    (address.is_v6() == addresses.front().is_v6() ? first : second).push_back(address);
  }
  if (second.empty()) {
    auto outcome = co_await connect_family(std::move(first), port, settings.connect_timeout,
                                           Clock::duration::zero(), deadline);
    if (outcome.stream) co_return std::move(*outcome.stream);
    co_return std::unexpected(std::move(outcome.failure));
  }
  auto executor = co_await asio::this_coro::executor;
  auto [order, failure1, outcome1, failure2, outcome2] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor,
                         connect_family(std::move(first), port, settings.connect_timeout,
                                        Clock::duration::zero(), deadline),
                         asio::deferred),
          asio::co_spawn(executor,
                         connect_family(std::move(second), port, settings.connect_timeout,
                                        settings.family_delay, deadline),
                         asio::deferred))
          .async_wait(FirstSuccess{}, asio::use_awaitable);
  bool ok1 = !failure1 && outcome1.stream;
  bool ok2 = !failure2 && outcome2.stream;
  if (ok1 && (!ok2 || order[0] == 0)) co_return std::move(*outcome1.stream);
  if (ok2) co_return std::move(*outcome2.stream);
  // Both failed: the first family's reason is the one to report.
  ConnectFailure reason = failure1 ? outcome2.failure : outcome1.failure;
  reason.deadline_passed = Clock::now() >= deadline;
  co_return std::unexpected(std::move(reason));
}

// resolve_before: the guarded resolution of `host`, given up at `deadline`.
asio::awaitable<std::expected<std::vector<asio::ip::address>, ConnectFailure>> resolve_before(
    const netguard::GuardedResolver& resolver, const std::string& host,
    Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto outcome = co_await (resolver.resolve(host) || timer.async_wait(kUseTuple));
  if (outcome.index() == 1) {
    co_return std::unexpected(ConnectFailure{core::concat("resolve ", host, ": timed out"), true});
  }
  auto resolved = std::move(std::get<0>(outcome));
  if (resolved) co_return std::move(*resolved);
  const auto& error = resolved.error();
  if (error.kind == netguard::ResolveError::Kind::kPermissionDenied) {
    co_return std::unexpected(ConnectFailure{error.text, false});
  }
  co_return std::unexpected(
      ConnectFailure{core::concat("resolve ", host, ": ", error.text), false});
}

std::string handshake_error_text(std::string_view host, const boost::system::error_code& ec,
                                 SSL* ssl) {
  // OpenSSL's reason alone ("certificate verify failed"), without the library name that
  // the generic message appends.
  const char* reason = ec.category() == asio::error::get_ssl_category()
                           ? ERR_reason_error_string(static_cast<unsigned long>(ec.value()))
                           : nullptr;
  std::string text =
      core::concat("TLS handshake with ", host, ": ", reason ? std::string(reason) : io_text(ec));
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    text += core::concat(" (", X509_verify_cert_error_string(verify), ')');
  }
  return text;
}

// The ALPN offer of a connection that may speak HTTP/2: "h2" first, "http/1.1" after it.
constexpr unsigned char kAlpnOffer[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

bool offer_alpn_h2(SSL* ssl) {
  // SSL_set_alpn_protos answers 0 on success.
  return SSL_set_alpn_protos(ssl, kAlpnOffer, sizeof kAlpnOffer) == 0;
}

bool selected_h2(SSL* ssl) {
  const unsigned char* chosen = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(ssl, &chosen, &length);
  return std::string_view(reinterpret_cast<const char*>(chosen), chosen ? length : 0) == "h2";
}

// peer_is_quiet: true when an idle connection has neither been closed by its peer nor
// received anything; either would make it unfit for another request.
bool peer_is_quiet(UpstreamConnection& connection) {
  auto& socket = connection.tcp().socket();
  if (!socket.is_open()) return false;
  char byte;
  ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// context_of: the execution context whose thread polls the connection's socket.
const asio::execution_context* context_of(UpstreamConnection& connection) {
  return &asio::query(connection.tcp().socket().get_executor(), asio::execution::context);
}

}  // namespace

struct UpstreamClient::Pool {
  struct Idle {
    std::unique_ptr<UpstreamConnection> connection;
    Clock::time_point since;
  };

  Pool(asio::any_io_executor executor, Clock::duration idle_limit)
      : executor(std::move(executor)), timer(this->executor), idle_limit(idle_limit) {}

  // take: for `key`, the most recently released connection that belongs to `home` (the
  // taker's execution context), else the most recently released one; connections idle for
  // the limit are closed on the way.
  std::unique_ptr<UpstreamConnection> take(const std::string& key,
                                           const asio::execution_context* home) {
    std::vector<std::unique_ptr<UpstreamConnection>> stale;  // closed after the lock
    std::unique_ptr<UpstreamConnection> found;
    {
      std::lock_guard lock(mutex);
      auto it = idle.find(key);
      if (it == idle.end()) return nullptr;
      auto& list = it->second;
      // Released in turn, so the expired ones lead the list.
      auto now = Clock::now();
      auto fresh = std::find_if(list.begin(), list.end(),
                                [&](const Idle& entry) { return entry.since + idle_limit > now; });
      for (auto entry = list.begin(); entry != fresh; ++entry) {
        stale.push_back(std::move(entry->connection));
      }
      count -= static_cast<std::size_t>(fresh - list.begin());
      list.erase(list.begin(), fresh);
      if (!list.empty()) {
        auto at_home = std::find_if(list.rbegin(), list.rend(), [&](const Idle& entry) {
          return context_of(*entry.connection) == home;
        });
        auto chosen = at_home == list.rend() ? std::prev(list.end()) : std::prev(at_home.base());
        found = std::move(chosen->connection);
        list.erase(chosen);
        --count;
      }
      if (list.empty()) idle.erase(it);
    }
    return found;
  }

  // sweep_expired: closes every connection idle for the limit; the time of the next
  // expiry, or nullopt when the pool is empty and the sweeper may stop.
  std::optional<Clock::time_point> sweep_expired() {
    std::vector<std::unique_ptr<UpstreamConnection>> expired;
    std::lock_guard lock(mutex);
    auto now = Clock::now();
    std::optional<Clock::time_point> next;
    for (auto it = idle.begin(); it != idle.end();) {
      auto& list = it->second;
      std::erase_if(list, [&](Idle& entry) {
        if (entry.since + idle_limit > now) return false;
        expired.push_back(std::move(entry.connection));
        --count;
        return true;
      });
      for (const auto& entry : list) {
        auto due = entry.since + idle_limit;
        if (!next || due < *next) next = due;
      }
      it = list.empty() ? idle.erase(it) : std::next(it);
    }
    if (!next || closed) sweeping = false;
    return closed ? std::nullopt : next;
  }

  static asio::awaitable<void> sweep(std::shared_ptr<Pool> pool) {
    for (;;) {
      auto next = pool->sweep_expired();
      if (!next) co_return;
      pool->timer.expires_at(*next);
      co_await pool->timer.async_wait(kUseTuple);
    }
  }

  asio::any_io_executor executor;
  // Used by the one running sweeper only.
  asio::steady_timer timer;
  Clock::duration idle_limit;
  mutable std::mutex mutex;
  std::unordered_map<std::string, std::vector<Idle>> idle;
  std::size_t count = 0;
  bool sweeping = false;
  bool closed = false;
};

UpstreamClient::UpstreamClient(asio::any_io_executor executor, netguard::GuardedResolver resolver,
                               std::shared_ptr<asio::ssl::context> tls, UpstreamSettings settings)
    : connector_{resolver, std::move(tls), settings},
      pool_(std::make_shared<Pool>(executor, settings.pool_idle)),
      h2_(std::make_shared<H2Pool>(std::move(executor), connector_,
                                   H2Settings{.idle = settings.pool_idle})) {}

UpstreamClient::~UpstreamClient() {
  h2_->close_all();
  std::unordered_map<std::string, std::vector<Pool::Idle>> idle;
  std::lock_guard lock(pool_->mutex);
  pool_->closed = true;
  pool_->count = 0;
  idle.swap(pool_->idle);
}

std::string UpstreamClient::pool_key(std::string_view host, std::uint16_t port) {
  std::string key = "https://";
  bool bracket = host.find(':') != std::string_view::npos;
  if (bracket) key += '[';
  key += core::ascii_lowercase(host);
  if (bracket) key += ']';
  key += core::concat(':', port);
  return key;
}

asio::awaitable<ConnectionResult> UpstreamClient::connect(std::string_view host, std::uint16_t port,
                                                          Clock::time_point deadline) {
  std::string key = pool_key(host, port);
  // A connection made by another I/O worker moves to this one: otherwise that worker polls
  // every read and write of this exchange and wakes this one for each completion.
  auto home = co_await asio::this_coro::executor;
  while (auto pooled = pool_->take(key, &asio::query(home, asio::execution::context))) {
    if (peer_is_quiet(*pooled) && pooled->tcp().move_to(home)) {
      pooled->reused = true;
      co_return std::move(pooled);
    }
  }
  co_return co_await connector_.connect(std::string(host), port, std::move(key), deadline, false);
}

asio::awaitable<ConnectionResult> UpstreamClient::connect_unpooled(std::string_view host,
                                                                   std::uint16_t port,
                                                                   Clock::time_point deadline) {
  // No pool key: release refuses the connection, so it can never serve another exchange.
  co_return co_await connector_.connect(std::string(host), port, std::string(), deadline, false);
}

asio::awaitable<ConnectionResult> UpstreamConnector::connect(std::string host, std::uint16_t port,
                                                             std::string key,
                                                             Clock::time_point deadline,
                                                             bool offer_h2) const {
  auto literal = netguard::parse_ip_literal(host);
  std::vector<asio::ip::address> addresses;
  if (literal) {
    addresses.push_back(*literal);
  } else {
    auto resolved = co_await resolve_before(resolver, host, deadline);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    addresses = std::move(*resolved);
  }
  auto tcp = co_await connect_any(addresses, port, settings, deadline);
  if (!tcp) co_return std::unexpected(std::move(tcp.error()));
  boost::system::error_code ignored;
  tcp->socket().set_option(tcp::no_delay(true), ignored);

  auto connection =
      std::make_unique<UpstreamConnection>(UpstreamStream(std::move(*tcp), *tls), std::move(key));
  connection->peer = peer_text(connection->tcp().socket());
  SSL* ssl = connection->stream.native_handle();
  bool verify_set = literal ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1
                            : SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 &&
                                  SSL_set1_host(ssl, host.c_str()) == 1;
  if (!verify_set) {
    co_return std::unexpected(
        ConnectFailure{core::concat("TLS setup for ", host, ": invalid server name"), false});
  }
  if (offer_h2 && !offer_alpn_h2(ssl)) {
    co_return std::unexpected(
        ConnectFailure{core::concat("TLS setup for ", host, ": ALPN offer refused"), false});
  }
  connection->tcp().expires_at(deadline);
  auto [ec] =
      co_await connection->stream.async_handshake(asio::ssl::stream_base::client, kUseTuple);
  if (ec) {
    co_return std::unexpected(
        ConnectFailure{handshake_error_text(host, ec, ssl), Clock::now() >= deadline});
  }
  connection->tcp().expires_never();
  connection->h2 = offer_h2 && selected_h2(ssl);
  co_return std::move(connection);
}

void UpstreamClient::release(std::unique_ptr<UpstreamConnection> connection) {
  if (!connection || connection->h2 || connection->pool_key.empty() ||
      !connection->tcp().socket().is_open() || connection->buffer.size() != 0) {
    return;
  }
  connection->tcp().expires_never();
  // A pooled connection holds no buffer a large response grew.
  connection->stream.release_buffers();
  connection->buffer.shrink_to_fit();
  bool start_sweeper = false;
  {
    std::lock_guard lock(pool_->mutex);
    if (pool_->closed) return;
    auto& list = pool_->idle[connection->pool_key];
    list.push_back(Pool::Idle{std::move(connection), Clock::now()});
    ++pool_->count;
    if (!pool_->sweeping) {
      pool_->sweeping = true;
      start_sweeper = true;
    }
  }
  if (start_sweeper) asio::co_spawn(pool_->executor, Pool::sweep(pool_), asio::detached);
}

std::size_t UpstreamClient::idle_connections() const {
  std::lock_guard lock(pool_->mutex);
  return pool_->count;
}

}  // namespace tarnvale::server

#include "src/server/websocket.hpp"

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>

#include "libs/core/text.hpp"
#include "src/server/headers.hpp"
#include "src/server/net_io.hpp"

namespace tarnvale::server {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kSecWebSocketPrefix = "sec-websocket-";

bool is_sec_websocket(std::string_view name) {
  return name.size() >= kSecWebSocketPrefix.size() &&
         core::ascii_iequals(name.substr(0, kSecWebSocketPrefix.size()), kSecWebSocketPrefix);
}

// single_token: `fields` has one `name` header, and its value is the one element `token`
// (any case, blanks around it ignored).
bool single_token(const http::fields& fields, http::field name, std::string_view token) {
  auto [it, end] = fields.equal_range(name);
  return it != end && std::next(it) == end && it->value().find(',') == std::string_view::npos &&
         lists_token(fields, name, token);
}

// Join: the state the two directions and the idle watch share. All three run on the
// tunnel's strand, so the state needs no lock; the first to end cancels the others.
class Join {
 public:
  Join(TunnelStream& agent, UpstreamConnection& upstream, Clock::duration idle,
       const asio::any_io_executor& executor)
      : agent_(agent),
        upstream_(upstream),
        idle_(idle),
        last_activity_(Clock::now()),
        watchdog_(executor) {}

  asio::awaitable<void> agent_to_upstream(beast::flat_buffer& pending) {
    co_await pump(agent_, pending, upstream_.stream, end_.bytes_up, "agent", "upstream");
  }
  asio::awaitable<void> upstream_to_agent() {
    co_await pump(upstream_.stream, upstream_.buffer, agent_, end_.bytes_down, "upstream", "agent");
  }

  // watch: ends the join once no byte has moved either way for the idle limit.
  asio::awaitable<void> watch() {
    while (!ended_) {
      watchdog_.expires_at(last_activity_ + idle_);
      co_await watchdog_.async_wait(kUseTuple);
      if (!ended_ && Clock::now() >= last_activity_ + idle_) {
        end("idle limit", audit::websocket_end::kIdle);
      }
    }
  }

  WebSocketEnd& result() { return end_; }

 private:
  // pump: hands on what `pending` holds, then every byte read from `source`, until either
  // side fails or the join has ended.
  template <class Source, class Sink>
  asio::awaitable<void> pump(Source& source, beast::flat_buffer& pending, Sink& sink,
                             std::uint64_t& count, std::string_view source_name,
                             std::string_view sink_name) {
    if (pending.size() > 0) {
      auto [ec, n] = co_await asio::async_write(sink, pending.data(), kUseTuple);
      pending.consume(pending.size());
      if (!record(ec, n, count, sink_name)) co_return;
    }
    auto storage = std::make_unique_for_overwrite<char[]>(kRelayPieceSize);
    while (!ended_) {
      auto [read_ec, got] =
          co_await source.async_read_some(asio::buffer(storage.get(), kRelayPieceSize), kUseTuple);
      if (got > 0) last_activity_ = Clock::now();
      if (ended_) co_return;
      if (read_ec && got == 0) {
        fail(read_ec, source_name);
        co_return;
      }
      auto [write_ec, n] =
          co_await asio::async_write(sink, asio::buffer(storage.get(), got), kUseTuple);
      if (!record(write_ec, n, count, sink_name)) co_return;
    }
  }

  // record: counts a write; false (and the join ended) when it failed.
  bool record(const boost::system::error_code& ec, std::size_t n, std::uint64_t& count,
              std::string_view sink_name) {
    count += n;
    if (n > 0) last_activity_ = Clock::now();
    if (ended_) return false;
    if (ec) fail(ec, sink_name);
    return !ec;
  }

  void fail(const boost::system::error_code& ec, std::string_view side) {
    if (!peer_closed(ec)) {
      end(core::concat(side, ": ", ec.message()), audit::websocket_end::kError);
    } else if (side == "agent") {
      end("agent closed", audit::websocket_end::kAgentClosed);
    } else {
      end("upstream closed", audit::websocket_end::kUpstreamClosed);
    }
  }

  void end(std::string reason, std::string_view ending) {
    if (ended_) return;
    ended_ = true;
    end_.reason = std::move(reason);
    end_.ending = ending;
    watchdog_.cancel();
    tunnel_tcp(agent_).cancel();
    upstream_.tcp().cancel();
  }

  TunnelStream& agent_;
  UpstreamConnection& upstream_;
  Clock::duration idle_;
  Clock::time_point last_activity_;
  asio::steady_timer watchdog_;
  bool ended_ = false;
  WebSocketEnd end_;
};

// pass_close_upstream: sends the upstream a close_notify without waiting for its own.
asio::awaitable<void> pass_close_upstream(UpstreamConnection& upstream,
                                          Clock::duration close_notify) {
  if (!upstream.tcp().socket().is_open()) co_return;
  co_await send_close_notify(upstream.stream, upstream.tcp(), close_notify);
  upstream.tcp().close();
}

}  // namespace

bool is_websocket_upgrade(const http::request_header<>& head, bool has_body) {
  return head.method() == http::verb::get && !has_body &&
         single_token(head, http::field::upgrade, "websocket") &&
         lists_token(head, http::field::connection, "upgrade");
}

bool accepts_websocket(const http::response_header<>& head) {
  return head.result_int() == 101 && single_token(head, http::field::upgrade, "websocket");
}

void strip_hop_by_hop_keeping_websocket(http::fields& fields) {
  std::string upgrade(fields[http::field::upgrade]);
  std::vector<std::pair<std::string, std::string>> kept;
  for (const auto& field : fields) {
    if (is_sec_websocket(field.name_string())) {
      kept.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
  }
  strip_hop_by_hop(fields);
  for (const auto& [name, value] : kept) fields.erase(name);
  for (const auto& [name, value] : kept) fields.insert(name, value);
  fields.set(http::field::upgrade, upgrade);
  fields.set(http::field::connection, "upgrade");
}

asio::awaitable<WebSocketEnd> join_websocket(TunnelStream& agent, beast::flat_buffer& agent_buffer,
                                             UpstreamConnection& upstream, Clock::duration idle,
                                             Clock::duration close_notify) {
  using namespace asio::experimental::awaitable_operators;
  tunnel_tcp(agent).expires_never();
  upstream.tcp().expires_never();
  auto executor = co_await asio::this_coro::executor;
  Join join(agent, upstream, idle, executor);
  co_await (join.agent_to_upstream(agent_buffer) && join.upstream_to_agent() && join.watch());
  if (join.result().ending != audit::websocket_end::kUpstreamClosed) {
    co_await pass_close_upstream(upstream, close_notify);
  }
  co_return std::move(join.result());
}

}  // namespace tarnvale::server

// keepalive, cold and idle: the modes that send HTTPS requests.

#include <algorithm>
#include <optional>

#include <boost/asio/io_context.hpp>

#include "bench/loadgen/client.hpp"
#include "bench/loadgen/modes.hpp"
#include "libs/core/text.hpp"
#include "src/common/semaphore.hpp"

namespace tarnvale::loadgen {
namespace {

Outcome as_outcome(const std::expected<bool, std::string>& reply) {
  if (!reply) return std::unexpected(reply.error());
  return {};
}

asio::awaitable<void> keepalive_worker(const Route& route, Clock::duration timeout, Window window,
                                       Tally& tally) {
  std::optional<Connection> connection;
  while (Clock::now() < window.until) {
    auto start = Clock::now();
    if (!connection) {
      auto opened = co_await open_connection(route, start + timeout);
      if (!opened) {
        tally.record(start, Clock::now(), std::unexpected(opened.error()));
        continue;
      }
      connection = std::move(*opened);
      // The clock starts anew, so the tunnel's opening is neither in the latency nor taken from
      // the request's time: after 3 seconds of opening, a timeout of 10 still gives the request
      // 10.
      start = Clock::now();
    }
    auto reply = co_await send_request(*connection, route, start + timeout);
    tally.record(start, Clock::now(), as_outcome(reply));
    // Both a failure and a reply that ends the connection lead to a new one in the next round;
    // after a failure the stream may stand in the middle of a response.
    if (!reply || !*reply) connection.reset();
  }
}

// cold_request: one request on a tunnel of its own, closed afterwards.
asio::awaitable<Outcome> cold_request(const Route& route, Clock::time_point deadline) {
  auto connection = co_await open_connection(route, deadline);
  if (!connection) co_return std::unexpected(connection.error());
  co_return as_outcome(co_await send_request(*connection, route, deadline));
}

asio::awaitable<void> cold_worker(const Route& route, Clock::duration timeout, Window window,
                                  Tally& tally) {
  while (Clock::now() < window.until) {
    // The time taken from here covers TCP, CONNECT, TLS, the request and the close, since
    // cold_request destroys its connection before control returns. keepalive_worker counts the
    // request alone.
    auto start = Clock::now();
    auto outcome = co_await cold_request(route, start + timeout);
    tally.record(start, Clock::now(), outcome);
  }
}

asio::awaitable<void> connect_worker(const Route& route, Clock::duration timeout, Window window,
                                     Tally& tally) {
  while (Clock::now() < window.until) {
    auto start = Clock::now();
    auto opened = co_await open_tunnel_only(route, start + timeout);
    // The tunnel is closed when opened goes out of scope at the end of the round, after the time
    // has been taken.
    tally.record(start, Clock::now(),
                 opened ? Outcome{} : Outcome(std::unexpected(std::move(opened.error()))));
  }
}

// open_and_hold: opens one tunnel when an opener permit is free and keeps it in `held`
// when its request succeeded on a connection that stays open.
asio::awaitable<void> open_and_hold(const Route& route, Clock::duration timeout,
                                    std::shared_ptr<common::AsyncSemaphore> openers, Tally& tally,
                                    std::optional<Connection>& held) {
  // The permit is a local, held through opening and request, and start is taken after it: a wait
  // for a permit counts neither as latency nor against the timeout.
  auto permit = co_await openers->acquire();
  auto start = Clock::now();
  auto connection = co_await open_connection(route, start + timeout);
  if (!connection) {
    tally.record(start, Clock::now(), std::unexpected(connection.error()));
    co_return;
  }
  auto reply = co_await send_request(*connection, route, start + timeout);
  // A tunnel that will not stay open is no use to a run that measures idle ones, so a successful
  // reply without keep-alive becomes an error.
  if (reply && !*reply) reply = std::unexpected(std::string("tunnel not kept alive"));
  tally.record(start, Clock::now(), as_outcome(reply));
  if (reply) held = std::move(*connection);
}

// bytes_per_tunnel: the growth of `process`'s resident memory spread over `open` tunnels.
std::optional<double> bytes_per_tunnel(const ProcessFigures& process, std::ptrdiff_t open) {
  if (open <= 0 || !process.rss_before_kib || !process.rss_after_kib) return std::nullopt;
  // The casts come before the subtraction, so memory that shrank gives a negative figure. Growth
  // from 20,000 to 52,000 KiB over 1,000 tunnels gives 32,000 * 1024 / 1,000 = 32,768 bytes each.
  double growth_kib =
      static_cast<double>(*process.rss_after_kib) - static_cast<double>(*process.rss_before_kib);
  return growth_kib * 1024.0 / static_cast<double>(open);
}

}  // namespace

std::expected<RunResult, std::string> run_keepalive(const Options& options, ProcessWatch& watch) {
  auto route = make_route(options);
  if (!route) return std::unexpected(route.error());
  auto timeout = to_clock(options.timeout);
  return run_timed(options, watch, [&](Tally& tally, const Window& window) {
    return keepalive_worker(*route, timeout, window, tally);
  });
}

std::expected<RunResult, std::string> run_cold(const Options& options, ProcessWatch& watch) {
  auto route = make_route(options);
  if (!route) return std::unexpected(route.error());
  auto timeout = to_clock(options.timeout);
  return run_timed(options, watch, [&](Tally& tally, const Window& window) {
    return cold_worker(*route, timeout, window, tally);
  });
}

std::expected<RunResult, std::string> run_connect(const Options& options, ProcessWatch& watch) {
  auto route = make_route(options);
  if (!route) return std::unexpected(route.error());
  auto timeout = to_clock(options.timeout);
  return run_timed(options, watch, [&](Tally& tally, const Window& window) {
    return connect_worker(*route, timeout, window, tally);
  });
}

std::expected<RunResult, std::string> run_idle(const Options& options, ProcessWatch& watch) {
  auto route = make_route(options);
  if (!route) return std::unexpected(route.error());
  // Declared before held and so destroyed after it: the kept sockets belong to this io_context and
  // must go first.
  asio::io_context io;
  // Sized once and not resized, as each coroutine keeps a reference to its own slot; a slot and a
  // tally per tunnel also mean that no two coroutines write the same one.
  std::vector<std::optional<Connection>> held(options.connections);
  auto before = watch.snapshot();
  auto start = Clock::now();
  std::vector<Tally> tallies(options.connections, Tally(Window{start, Clock::time_point::max()}));
  auto openers = common::AsyncSemaphore::create(kIdleOpeners);
  for (std::size_t i = 0; i < held.size(); ++i) {
    // Queued before the threads exist, since an io_context without work lets its run call return
    // at once.
    spawn_on_strand(io,
                    open_and_hold(*route, to_clock(options.timeout), openers, tallies[i], held[i]));
  }
  {
    auto threads = start_io_threads(io, options.threads);
  }  // joined: every tunnel has opened or failed
  double opening_s = std::chrono::duration<double>(Clock::now() - start).count();

  // Held with nothing pending: no I/O thread runs, and no timer of the tunnels is armed.
  std::this_thread::sleep_for(options.duration);
  auto end = watch.snapshot();
  auto opened = std::ranges::count_if(held, [](auto& c) { return c.has_value(); });
  auto closed = std::ranges::count_if(held, [](auto& c) { return c && peer_has_closed(*c); });

  RunResult result;
  result.totals = merge_tallies(tallies);
  if (closed > 0) {
    // The tunnel's request stays in the totals and its loss is added as an error; an earlier error
    // message is kept.
    result.totals.errors += static_cast<std::uint64_t>(closed);
    if (result.totals.first_error.empty()) {
      result.totals.first_error = core::concat(closed, " tunnels closed by the peer while idle");
    }
  }
  result.duration_s = options.duration.count();
  // The rate is that of opening, without the idle time: 1,000 requests in 4 seconds of opening are
  // 250 per second.
  result.rps = static_cast<double>(result.totals.requests) / opening_s;
  result.processes = watch.figures(before, before, end);
  if (!result.processes.empty()) {
    // Tunnels the peer closed are left out: 1,000 opened and 10 closed spread the growth over 990.
    // The figure is worked out for the first entry of processes alone.
    result.bytes_per_tunnel = bytes_per_tunnel(result.processes.front(), opened - closed);
  }
  return result;
}

std::expected<RunResult, std::string> run_mode(const Options& options, ProcessWatch& watch) {
  // There is no default label, so a compiler that checks switches can point out a Mode without a
  // case; the return at the end takes values outside the listed ones.
  switch (options.mode) {
    case Mode::Keepalive:
      return run_keepalive(options, watch);
    case Mode::Cold:
      return run_cold(options, watch);
    case Mode::Idle:
      return run_idle(options, watch);
    case Mode::Gate:
      return run_gate(options, watch);
    case Mode::Connect:
      return run_connect(options, watch);
  }
  return std::unexpected(std::string("unknown mode"));
}

}  // namespace tarnvale::loadgen

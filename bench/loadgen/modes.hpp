#pragma once
// The four modes of the load generator. Each fails only when the run cannot start (an
// address that does not resolve, unreadable trust or configuration); failures of single
// requests are counted in the result.

#include <expected>
#include <string>

#include "bench/loadgen/options.hpp"
#include "bench/loadgen/proc_watch.hpp"
#include "bench/loadgen/runner.hpp"

namespace tarnvale::loadgen {

// How many tunnels idle mode opens at the same time.
inline constexpr std::size_t kIdleOpeners = 32;

// run_keepalive: each connection sends requests back to back over one tunnel; a tunnel
// that fails or is not kept alive is replaced. A request's latency runs from writing its
// head to the end of its response.
std::expected<RunResult, std::string> run_keepalive(const Options& options, ProcessWatch& watch);

// run_cold: each request on a new tunnel; its latency includes the TCP connection, the
// CONNECT exchange and the TLS handshake.
std::expected<RunResult, std::string> run_cold(const Options& options, ProcessWatch& watch);

// run_idle: opens `connections` tunnels (kIdleOpeners at a time), each answering one
// request, holds them for the duration with nothing pending, and reports the first watched
// process's growth of resident memory per tunnel still open at the end. A tunnel the peer
// closed while held counts as an error. The rate is of tunnels opened per second.
std::expected<RunResult, std::string> run_idle(const Options& options, ProcessWatch& watch);

// run_gate: each worker resolves the reference --title/--field for the URL's host through
// the gate of the installation in --install, as the proxy does for a request carrying it.
std::expected<RunResult, std::string> run_gate(const Options& options, ProcessWatch& watch);

// run_connect: each worker opens a new connection to the proxy, has its CONNECT answered
// with 2xx and closes it; a CONNECT's latency runs from the TCP connection to the reply.
std::expected<RunResult, std::string> run_connect(const Options& options, ProcessWatch& watch);

// run_mode: the mode the options name.
std::expected<RunResult, std::string> run_mode(const Options& options, ProcessWatch& watch);

}  // namespace tarnvale::loadgen

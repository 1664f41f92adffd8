#pragma once
// What `env` and `run` do before they hand an agent its environment: create or load the
// files the environment names, check that a proxy answers, and start the agent.

#include <chrono>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "src/agents/agent.hpp"
#include "src/common/proxy_error.hpp"
#include "src/main/agent_env.hpp"
#include "src/main/serve_setup.hpp"

namespace tarnvale::cli {

// The longest `run` waits for the proxy to accept a connection.
inline constexpr std::chrono::milliseconds kProxyCheckLimit{2000};

// prepare_agent_variables: the variables of the agent `agent` (a named agent of the agents
// file, or "tarnvale" for the seed's token) for an installation in `directory`, listening on
// `listen`. Creates what is missing as the other commands would: the CA as `ca` does, for the
// seed's agent the token file as the first `serve` does (same content and mode), and the
// trust bundle (trust_bundle.hpp) from the trust anchors the environment names. Commands
// started at the same time take turns (an exclusive lock on the directory), so they never
// create two CAs or two tokens. Blocking file work: call it off the I/O threads. Fails with
// the ProxyError of the step that failed (TR-5007/TR-5008 for the CA and the bundle, the
// token's codes of load_or_create_proxy_token, TR-5017 for an agents file that cannot be
// used, TR-5019 for a name no agent has, TR-5007 when the directory cannot be locked).
std::expected<std::vector<EnvVar>, common::ProxyError> prepare_agent_variables(
    const std::filesystem::path& directory, const ListenAddress& listen,
    std::string_view agent = agents::kSeedAgentName);

// check_proxy_listening: one TCP connection to the first of `endpoints` (the listen address
// as resolve_listen_address gives it) that accepts, closed at once; the whole check ends
// within `limit`. Fails with the last endpoint's short reason ("Connection refused", "no
// answer within 2000 ms"). Blocking: call it off the I/O threads.
std::expected<void, std::string> check_proxy_listening(
    std::span<const boost::asio::ip::tcp::endpoint> endpoints,
    std::chrono::milliseconds limit = kProxyCheckLimit);

// exec_with_variables: replaces the process with `command` (command[0] looked up in PATH as
// a shell does, no shell involved), its environment being this process's with `variables`
// set. Returns only on failure, with the errno of the exec. `command` is not empty. Call it
// from a thread whose signal mask is the process's original one (the I/O threads; the
// blocking pool's threads block every signal), since the mask outlives the exec.
int exec_with_variables(std::span<const std::string> command, std::span<const EnvVar> variables);

}  // namespace tarnvale::cli

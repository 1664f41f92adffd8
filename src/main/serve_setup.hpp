#pragma once
// What `serve` decides before it accepts a connection: the proxy token, the expected proxy
// credential, the listen address and whether it may be used, the decision log, and the
// banner. `env` and `run` check the listen address with the same functions, so that they
// never point an agent at an address `serve` refuses.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>

#include "src/agents/registry.hpp"
#include "src/audit/writer.hpp"
#include "src/common/proxy_error.hpp"
#include "src/inject/inject.hpp"
#include "src/server/deadline_body.hpp"
#include "src/server/forward.hpp"
#include "src/server/tls.hpp"
#include "src/server/websocket.hpp"

namespace tarnvale::cli {

inline constexpr std::string_view kListenHostEnv = "TARNVALE_PROXY_LISTEN";
inline constexpr std::string_view kListenPortEnv = "TARNVALE_PROXY_PORT";
inline constexpr std::string_view kDefaultListenHost = "127.0.0.1";
inline constexpr std::string_view kDefaultListenPort = "1983";
inline constexpr std::string_view kAuditLogEnv = "TARNVALE_PROXY_AUDIT_LOG";
inline constexpr std::string_view kAuditLogFileName = "audit.log";

inline constexpr std::string_view kResponseTimeoutEnv = "TARNVALE_PROXY_RESPONSE_TIMEOUT";
inline constexpr std::string_view kIdleTimeoutEnv = "TARNVALE_PROXY_IDLE_TIMEOUT";
inline constexpr std::string_view kWebSocketIdleTimeoutEnv =
    "TARNVALE_PROXY_WEBSOCKET_IDLE_TIMEOUT";
inline constexpr std::string_view kInjectEnv = "TARNVALE_PROXY_INJECT";

// The longest wait any of them may set: one day.
inline constexpr std::int64_t kMaxWaitSeconds = 86'400;

// WaitSettings: the waits an operator may change, in whole seconds.
struct WaitSettings {
  // Zero: the response head is waited for without limit.
  std::chrono::seconds response_head = server::kResponseHeadTimeout;
  std::chrono::seconds body_idle = server::kBodyIdleTimeout;
  std::chrono::seconds websocket_idle = server::kWebSocketIdleTimeout;
};

// wait_settings_from_env: TARNVALE_PROXY_RESPONSE_TIMEOUT (0 to 86400),
// TARNVALE_PROXY_IDLE_TIMEOUT and TARNVALE_PROXY_WEBSOCKET_IDLE_TIMEOUT (1 to 86400), each
// in decimal seconds without sign or blanks; an unset variable keeps its default. TR-5013
// naming the first variable whose value is anything else (empty, not UTF-8 and out of
// range among them), with that value.
std::expected<WaitSettings, common::ProxyError> wait_settings_from_env();

// inject_places_from_env: TARNVALE_PROXY_INJECT: "all" (also when unset) or "headers",
// exactly; TR-5016 naming the variable and its value (sanitized) for anything else.
std::expected<inject::InjectPlaces, common::ProxyError> inject_places_from_env();

// wait_settings_banner: one banner line for each wait that differs from its default, in
// the order above; empty when none does.
std::string wait_settings_banner(const WaitSettings& waits);

inline constexpr std::string_view kHttp2Env = "TARNVALE_PROXY_HTTP2";

// http2_mode_from_env: TARNVALE_PROXY_HTTP2: "auto" (also when unset or empty), "prefer"
// or "off", exactly so. TR-5015 naming the variable, its value and the three allowed ones
// for anything else.
std::expected<server::Http2Mode, common::ProxyError> http2_mode_from_env();

// http2_mode_banner: the banner line for a mode other than the default; empty for auto.
std::string http2_mode_banner(server::Http2Mode mode);

// load_or_create_proxy_token: the token kept in <directory>/proxy-auth. An existing file is
// read and trimmed (TR-5008 unreadable, TR-5009 not UTF-8 or empty); otherwise 32 fresh
// random bytes are written there as 64 hex digits, no line ending, mode 0600 from
// creation (TR-5003 random source, TR-5007 write).
std::expected<std::string, common::ProxyError> load_or_create_proxy_token(
    const std::filesystem::path& directory);

// is_loopback_host: exactly "127.0.0.1", "::1" or "localhost", an IPv4 address in
// 127.0.0.0/8, or the IPv6 address ::1 written without brackets.
bool is_loopback_host(std::string_view host);

// allow_private_present: the opt-in file exists as a regular file (following links).
bool allow_private_present(const std::filesystem::path& directory);

struct ListenAddress {
  std::string host;
  std::string port;
  std::string text() const { return host + ":" + port; }
};

// listen_address_from_env: TARNVALE_PROXY_LISTEN / TARNVALE_PROXY_PORT as set (not
// trimmed, not validated), else 127.0.0.1 and 1983.
ListenAddress listen_address_from_env();

// check_listen_policy: TR-5010 for a non-loopback host without the opt-in; any host with
// it. Writes nothing (the WARNING is serve's, log_listen_warning).
std::expected<void, common::ProxyError> check_listen_policy(const ListenAddress& address,
                                                            bool allow_private);

// log_listen_warning: the WARNING line on standard error for a non-loopback host (one that
// passed the policy only by the opt-in); nothing for a loopback host. Serve's alone: it
// writes it as it binds.
void log_listen_warning(const ListenAddress& address);

// listen_bind_error: TR-5010 "bind <host>:<port>: <reason>", the error of a listen address
// whose port is not a port number, or that does not resolve or cannot be bound.
common::ProxyError listen_bind_error(const ListenAddress& address, std::string_view reason);

// ResolvedListen: a listen address that passed the policy, with what it resolved to (at
// least one endpoint, in the resolver's order).
struct ResolvedListen {
  ListenAddress address;
  std::vector<boost::asio::ip::tcp::endpoint> endpoints;
};

// resolve_listen_address: `address` as serve binds it: check_listen_policy, the port
// decimal digits from 1 to 65535 (so that a service name such as "http" never quietly
// becomes port 80, nor "70000" port 4464), then a passive lookup on `blocking` (a name may
// block; a numeric host does not). Fails with the policy's TR-5010, or listen_bind_error
// with "the port must be a number from 1 to 65535" or the resolver's reason. Serve
// binds the endpoints; env and run call it before they touch a file, so that they fail
// exactly as serve would. `allow_private`: allow_private_present of the sidecar directory.
boost::asio::awaitable<std::expected<ResolvedListen, common::ProxyError>> resolve_listen_address(
    ListenAddress address, bool allow_private, boost::asio::thread_pool& blocking);

// open_audit_log: the decision log TARNVALE_PROXY_AUDIT_LOG names: "off" none (a null
// pointer), "-" standard error, any other value that file; unset, empty or not UTF-8,
// <directory>/audit.log. A file is appended to and created 0600, never through a
// symbolic link; TR-5014 "audit log {path}: {reason}" when it cannot be opened for writing
// (the system's error, or AuditLog::open_file's text for a link).
std::expected<std::shared_ptr<audit::AuditLog>, common::ProxyError> open_audit_log(
    const std::filesystem::path& directory);

// reopen_on_signal: each time one of `signals` arrives, until the wait is cancelled,
// reopens `log` and reads the agents file of `agents` again (each when there is one).
// `signals` must outlive the coroutine's last wait.
boost::asio::awaitable<void> reopen_on_signal(boost::asio::signal_set& signals,
                                              std::shared_ptr<audit::AuditLog> log,
                                              std::shared_ptr<agents::AgentRegistry> agents);

// banner: the four lines written to standard output once the listener is bound. The
// token itself never appears; "<token>" stands in its place.
std::string banner(const ListenAddress& address, const std::filesystem::path& token_path);

}  // namespace tarnvale::cli

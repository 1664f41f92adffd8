#include "src/main/serve_setup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/core/bytes.hpp"
#include "libs/core/codec.hpp"
#include "libs/core/primitives.hpp"
#include "libs/core/secret.hpp"
#include "libs/core/text.hpp"
#include "src/common/log.hpp"
#include "src/common/runtime.hpp"
#include "src/common/sanitize.hpp"
#include "src/main/commands.hpp"
#include "src/main/sidecar.hpp"
#include "src/server/preamble.hpp"

namespace tarnvale::cli {
namespace fs = std::filesystem;
using common::ProxyError;
namespace codes = common::codes;

namespace {

bool exists_following_links(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::status(path, ec));
}

std::string trim_whitespace(std::string_view text) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// A token is 64 characters; an operator's own token is small too. Anything larger is not a
// token file and is not read into memory whole.
constexpr std::size_t kMaxTokenFileBytes = 65'536;

std::expected<std::string, std::string> read_whole_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  std::string content;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string error = std::strerror(errno);
      ::close(fd);
      return std::unexpected(error);
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
    if (content.size() > kMaxTokenFileBytes) {
      ::close(fd);
      return std::unexpected("larger than " + std::to_string(kMaxTokenFileBytes) + " bytes");
    }
  }
  ::close(fd);
  return content;
}

// write_new_secret_file: writes `text` whole to `path`, creating it owner-only (or
// replacing it); the mode is set at creation, never widened afterwards.
std::expected<void, std::string> write_new_secret_file(const fs::path& path,
                                                       std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string error = std::strerror(errno);
      ::close(fd);
      return std::unexpected(error);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

std::string utf8_error_text(std::string_view text) {
  auto offset = core::utf8_error_offset(core::as_bytes(text));
  return "invalid utf-8 sequence from index " + std::to_string(offset.value_or(0));
}

std::string env_or(std::string_view name, std::string_view fallback) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || !core::is_valid_utf8(core::as_bytes(value))) return std::string(fallback);
  return value;
}

// seconds_from_env: the variable `name` as whole seconds from `least` to kMaxWaitSeconds,
// or `fallback` when it is unset.
std::expected<std::chrono::seconds, ProxyError> seconds_from_env(std::string_view name,
                                                                 std::chrono::seconds fallback,
                                                                 std::int64_t least) {
  const char* set = std::getenv(std::string(name).c_str());
  if (set == nullptr) return fallback;
  std::string_view value(set);
  std::int64_t seconds = 0;
  bool valid = !value.empty() && value.size() <= 6;
  for (char c : value) {
    valid = valid && c >= '0' && c <= '9';
    if (valid) seconds = seconds * 10 + (c - '0');
  }
  if (!valid || seconds < least || seconds > kMaxWaitSeconds) {
    return std::unexpected(ProxyError{
        codes::kSettingInvalid,
        core::concat(name, ": invalid value \"", common::sanitize_for_log(value),
                     "\"; expected whole seconds from ", least, " to ", kMaxWaitSeconds)});
  }
  return std::chrono::seconds(seconds);
}

// is_listen_port: decimal digits naming a port from 1 to 65535. The resolver alone would
// take " 1983" and "+1983", wrap "70000" to 4464 and read "" or "0" as any free port:
// addresses that env would print but serve would not be listening on.
bool is_listen_port(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65'535;
}

}  // namespace

std::expected<WaitSettings, ProxyError> wait_settings_from_env() {
  WaitSettings waits;
  auto response_head = seconds_from_env(kResponseTimeoutEnv, waits.response_head, 0);
  if (!response_head) return std::unexpected(response_head.error());
  auto body_idle = seconds_from_env(kIdleTimeoutEnv, waits.body_idle, 1);
  if (!body_idle) return std::unexpected(body_idle.error());
  auto websocket_idle = seconds_from_env(kWebSocketIdleTimeoutEnv, waits.websocket_idle, 1);
  if (!websocket_idle) return std::unexpected(websocket_idle.error());
  return WaitSettings{*response_head, *body_idle, *websocket_idle};
}

std::expected<inject::InjectPlaces, ProxyError> inject_places_from_env() {
  const char* set = std::getenv(std::string(kInjectEnv).c_str());
  if (set == nullptr) return inject::InjectPlaces::kAll;
  const std::string_view value(set);
  if (value == "all") return inject::InjectPlaces::kAll;
  if (value == "headers") return inject::InjectPlaces::kHeaders;
  return std::unexpected(
      ProxyError{codes::kInjectSettingInvalid,
                 core::concat(kInjectEnv, ": invalid value \"", common::sanitize_for_log(value),
                              "\"; expected \"all\" or \"headers\"")});
}

std::string wait_settings_banner(const WaitSettings& waits) {
  const WaitSettings defaults;
  std::string text;
  if (waits.response_head != defaults.response_head) {
    text += waits.response_head.count() == 0
                ? std::string("  Response head timeout: none (waits without limit)\n")
                : core::concat("  Response head timeout: ", waits.response_head.count(), " s\n");
  }
  if (waits.body_idle != defaults.body_idle) {
    text += core::concat("  Body idle timeout: ", waits.body_idle.count(), " s\n");
  }
  if (waits.websocket_idle != defaults.websocket_idle) {
    text += core::concat("  WebSocket idle timeout: ", waits.websocket_idle.count(), " s\n");
  }
  return text;
}

std::expected<server::Http2Mode, ProxyError> http2_mode_from_env() {
  const char* set = std::getenv(std::string(kHttp2Env).c_str());
  std::string_view value = set == nullptr ? std::string_view() : std::string_view(set);
  if (value.empty() || value == "auto") return server::Http2Mode::kAuto;
  if (value == "prefer") return server::Http2Mode::kPrefer;
  if (value == "off") return server::Http2Mode::kOff;
  return std::unexpected(
      ProxyError{codes::kHttp2SettingInvalid,
                 core::concat(kHttp2Env, ": invalid value \"", common::sanitize_for_log(value),
                              "\"; expected auto, prefer or off")});
}

std::string http2_mode_banner(server::Http2Mode mode) {
  switch (mode) {
    case server::Http2Mode::kPrefer:
      return "  HTTP/2: prefer (h2 whenever the agent offers it)\n";
    case server::Http2Mode::kOff:
      return "  HTTP/2: off (HTTP/1.1 only)\n";
    case server::Http2Mode::kAuto:
      break;
  }
  return {};
}

std::expected<std::string, ProxyError> load_or_create_proxy_token(const fs::path& directory) {
  fs::path path = directory / kProxyAuthFileName;
  std::string token;
  if (exists_following_links(path)) {
    auto content = read_whole_file(path);
    if (!content) {
      return std::unexpected(
          ProxyError{codes::kFileLoad, "read " + path.string() + ": " + content.error()});
    }
    if (!core::is_valid_utf8(core::as_bytes(*content))) {
      return std::unexpected(ProxyError{
          codes::kPathRefused, path.string() + " not UTF-8: " + utf8_error_text(*content)});
    }
    token = trim_whitespace(*content);
  } else {
    core::SecretBytes raw(32);
    if (auto ok = core::random_fill(raw.span()); !ok) {
      return std::unexpected(ProxyError{codes::kConfigWrite, "csprng: " + ok.error()});
    }
    token = core::hex_encode(raw);
    if (auto ok = write_new_secret_file(path, token); !ok) {
      return std::unexpected(
          ProxyError{codes::kFileCreate, "write " + path.string() + ": " + ok.error()});
    }
  }
  if (token.empty()) {
    return std::unexpected(
        ProxyError{codes::kPathRefused, path.string() + " is empty; delete it to regenerate"});
  }
  return token;
}

bool is_loopback_host(std::string_view host) {
  if (host == "127.0.0.1" || host == "::1" || host == "localhost") return true;
  // A zone suffix names an interface, not the loopback address itself.
  if (host.find('%') != std::string_view::npos) return false;
  boost::system::error_code ec;
  auto v4 = boost::asio::ip::make_address_v4(std::string(host), ec);
  if (!ec) return v4.is_loopback();
  auto v6 = boost::asio::ip::make_address_v6(std::string(host), ec);
  // Only the plain ::1 counts; a zone suffix or an IPv4-mapped form does not.
  return !ec && v6.scope_id() == 0 && v6 == boost::asio::ip::address_v6::loopback();
}

bool allow_private_present(const fs::path& directory) {
  std::error_code ec;
  return fs::is_regular_file(fs::status(directory / kAllowPrivateFileName, ec));
}

ListenAddress listen_address_from_env() {
  return ListenAddress{env_or(kListenHostEnv, kDefaultListenHost),
                       env_or(kListenPortEnv, kDefaultListenPort)};
}

std::expected<void, ProxyError> check_listen_policy(const ListenAddress& address,
                                                    bool allow_private) {
  if (is_loopback_host(address.host) || allow_private) return {};
  const std::string& host = address.host;
  return std::unexpected(ProxyError{
      codes::kListen,
      "refusing to bind " + host +
          ": not loopback and the proxy has no transport TLS, so its Basic-auth token would "
          "cross the network in cleartext. Bind 127.0.0.1 or ::1, or create an owner-only " +
          std::string(kAllowPrivateFileName) + " file next to the binary only if " + host +
          " is a trusted private network (VPN/Tailscale)."});
}

void log_listen_warning(const ListenAddress& address) {
  if (is_loopback_host(address.host)) return;
  common::log_line("WARNING: binding " + common::sanitize_for_log(address.host) +
                   " (not loopback) with the " + std::string(kAllowPrivateFileName) +
                   " opt-in present. This proxy injects live credentials and authenticates with "
                   "a plaintext Basic token (no transport TLS); only expose it on a trusted "
                   "private network.");
}

ProxyError listen_bind_error(const ListenAddress& address, std::string_view reason) {
  return ProxyError{codes::kListen, core::concat("bind ", address.text(), ": ", reason)};
}

boost::asio::awaitable<std::expected<ResolvedListen, ProxyError>> resolve_listen_address(
    ListenAddress address, bool allow_private, boost::asio::thread_pool& blocking) {
  if (auto ok = check_listen_policy(address, allow_private); !ok)
    co_return std::unexpected(ok.error());
  if (!is_listen_port(address.port))
    co_return std::unexpected(
        listen_bind_error(address, "the port must be a number from 1 to 65535"));
  // The job is a named local: g++ 12 mishandles lambda temporaries in co_await expressions.
  auto job = [address] {
    using boost::asio::ip::tcp;
    boost::system::error_code ec;
    boost::asio::io_context scratch;
    tcp::resolver resolver(scratch);
    // numeric_service: the port, already checked to be digits, is never looked up as a
    // service name.
    auto results = resolver.resolve(address.host, address.port,
                                    tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    std::vector<tcp::endpoint> endpoints;
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    return std::make_pair(std::move(endpoints), ec);
  };
  auto resolved = co_await common::run_blocking(blocking, std::move(job));
  if (!resolved) co_return std::unexpected(listen_bind_error(address, resolved.error().what));
  auto& [endpoints, resolve_error] = *resolved;
  if (resolve_error) co_return std::unexpected(listen_bind_error(address, resolve_error.message()));
  if (endpoints.empty())
    co_return std::unexpected(listen_bind_error(address, "no address to bind"));
  co_return ResolvedListen{std::move(address), std::move(endpoints)};
}

std::expected<std::shared_ptr<audit::AuditLog>, ProxyError> open_audit_log(
    const fs::path& directory) {
  const std::string setting = env_or(kAuditLogEnv, "");
  if (setting == "off") return nullptr;
  if (setting == "-") return std::shared_ptr<audit::AuditLog>(audit::AuditLog::to_standard_error());
  const fs::path path = setting.empty() ? directory / kAuditLogFileName : fs::path(setting);
  auto log = audit::AuditLog::open_file(path);
  if (!log) {
    return std::unexpected(
        ProxyError{codes::kAuditLog, "audit log " + path.string() + ": " + log.error()});
  }
  return std::shared_ptr<audit::AuditLog>(std::move(*log));
}

boost::asio::awaitable<void> reopen_on_signal(boost::asio::signal_set& signals,
                                              std::shared_ptr<audit::AuditLog> log,
                                              std::shared_ptr<agents::AgentRegistry> agents) {
  for (;;) {
    auto [ec, signal] =
        co_await signals.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return;
    if (log) log->reopen();
    // Not awaited here: the reading may outlast `signals`, which only the waits may use.
    if (agents) {
      boost::asio::co_spawn(co_await boost::asio::this_coro::executor, agents->reload(),
                            boost::asio::detached);
    }
  }
}

std::string banner(const ListenAddress& address, const fs::path& token_path) {
  std::string listen = address.text();
  std::string text;
  text +=
      std::string(kProgramName) + " " + std::string(kVersion) + " listening on " + listen + "\n";
  text += "Point your agent at:  HTTPS_PROXY=http://" + std::string(server::kProxyUser) +
          ":<token>@" + listen + "\n";
  text += "  Token redacted above; it is stored 0600 at " + token_path.string() + ".\n";
  text += "  e.g.  export HTTPS_PROXY=\"http://" + std::string(server::kProxyUser) + ":$(cat " +
          token_path.string() + ")@" + listen + "\"\n";
  return text;
}

}  // namespace tarnvale::cli

#include "bench/loadgen/options.hpp"

#include <charconv>
#include <cmath>
#include <functional>
#include <map>
#include <set>

#include <boost/url/parse.hpp>

#include "libs/core/text.hpp"

namespace tarnvale::loadgen {
namespace {

using Setter = std::function<std::expected<void, std::string>(Options&, std::string_view)>;

std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view text, std::uint64_t max) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value > max) {
    return std::unexpected(core::concat("not a whole number up to ", max, ": '", text, "'"));
  }
  return value;
}

std::expected<unsigned, std::string> parse_positive(std::string_view text) {
  auto value = parse_unsigned(text, 1'000'000);
  if (!value) return std::unexpected(value.error());
  if (*value == 0) return std::unexpected(std::string("must be at least 1"));
  return static_cast<unsigned>(*value);
}

std::expected<std::chrono::duration<double>, std::string> parse_seconds(std::string_view text) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(value) || value < 0) {
    return std::unexpected(core::concat("not a number of seconds: '", text, "'"));
  }
  return std::chrono::duration<double>(value);
}

std::expected<Mode, std::string> parse_mode(std::string_view text) {
  for (Mode mode : {Mode::Keepalive, Mode::Cold, Mode::Idle, Mode::Gate, Mode::Connect}) {
    if (text == mode_name(mode)) return mode;
  }
  return std::unexpected(core::concat("unknown mode '", text, "'"));
}

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// check_header_line: "Name: value" with a token name and no line breaks, so that the line
// can be copied into a request head as it is.
std::expected<void, std::string> check_header_line(std::string_view line) {
  auto colon = line.find(':');
  std::string_view name = line.substr(0, colon);
  bool name_ok = colon != std::string_view::npos && !name.empty();
  for (char c : name) name_ok = name_ok && is_token_char(c);
  if (!name_ok || line.find_first_of("\r\n") != std::string_view::npos) {
    return std::unexpected(core::concat("not a header line 'Name: value': '", line, "'"));
  }
  return {};
}

// Each flag's setter stores its parsed value; a setter fails with the reason only, the
// caller names the flag.
const std::map<std::string_view, Setter>& setters() {
  static const std::
      map<std::string_view, Setter>
          table =
              {
                  {"--mode",
                   [](Options& o, std::string_view v) -> std::expected<void, std::string> {
                     auto mode = parse_mode(v);
                     if (!mode) return std::unexpected(mode.error());
                     o.mode = *mode;
                     return {};
                   }},
                  {"--url",
                   [](Options& o, std::string_view v) -> std::expected<void, std::string> {
                     auto url = parse_target_url(v);
                     if (!url) return std::unexpected(url.error());
                     o.url = std::move(*url);
                     return {};
                   }},
                  {"--proxy",
                   [](Options& o, std::string_view v) -> std::expected<void, std::string> {
                     auto proxy = parse_host_port(v);
                     if (!proxy) return std::unexpected(proxy.error());
                     o.proxy = std::move(*proxy);
                     return {};
                   }},
                  {"--proxy-user",
                   [](Options& o, std::string_view v) -> std::expected<void, std::string> {
                     if (v.find(':') == std::string_view::npos)
                       return std::unexpected(std::string("expected USER:PASS"));
                     o.proxy_user = std::string(v);
                     return {};
                   }},
                  {"--ca",
                   [](Options& o, std::string_view v) -> std::expected<void, std::string> {
                     o.ca_file = std::string(v);
                     return {};
                   }},
                  {"--header",
                   [](Options& o, std::string_view v) -> std::expected<void, std::string> {
                     if (auto ok = check_header_line(v); !ok) return ok;
                     o.header_lines.emplace_back(v);
                     return {};
                   }},
                  {"--connections",
                   [](Options& o, std::string_view v) -> std::expected<void, std::string> {
                     auto n = parse_positive(v);
                     if (!n) return std::unexpected(n.error());
                     o.connections = *n;
                     return {};
                   }},
                  {"--duration",
                   [](Options& o, std::string_view v) -> std::expected<void, std::string> {
                     auto s = parse_seconds(v);
                     if (!s) return std::unexpected(s.error());
                     o.duration = *s;
                     return {};
                   }},
                  {"--warmup",
                   [](Options& o, std::string_view v) -> std::expected<void, std::string> {
                     auto s = parse_seconds(v);
                     if (!s) return std::unexpected(s.error());
                     o.warmup = *s;
                     return {};
                   }},
                  {"--timeout",
                   [](Options& o, std::string_view v) -> std::expected<void, std::string> {
                     auto s = parse_seconds(v);
                     if (!s) return std::unexpected(s.error());
                     if (s->count() == 0) return std::unexpected(std::string("must be above zero"));
                     o.timeout = *s;
                     return {};
                   }},
                  {"--threads",
                   [](Options& o, std::string_view v) -> std::expected<void, std::string> {
                     auto n = parse_positive(v);
                     if (!n) return std::unexpected(n.error());
                     o.threads = *n;
                     return {};
                   }},
                  {"--watch",
                   [](Options& o, std::string_view v) -> std::expected<void, std::string> {
                     auto eq = v.find('=');
                     if (eq == std::string_view::npos || eq == 0)
                       return std::unexpected(core::concat("expected NAME=PID: '", v, "'"));
                     auto pid = parse_unsigned(v.substr(eq + 1), 4'194'304);
                     if (!pid || *pid == 0)
                       return std::unexpected(core::concat("not a process id: '", v, "'"));
                     o.watch.push_back(
                         Watched{std::string(v.substr(0, eq)), static_cast<int>(*pid)});
                     return {};
                   }},
                  {"--install",
                   [](Options& o, std::string_view v) -> std::expected<void, std::string> {
                     o.install_dir = std::string(v);
                     return {};
                   }},
                  {"--title",
                   [](Options& o, std::string_view v) -> std::expected<void, std::string> {
                     o.title = std::string(v);
                     return {};
                   }},
                  {"--field",
                   [](Options& o, std::string_view v) -> std::expected<void, std::string> {
                     o.field = std::string(v);
                     return {};
                   }},
              };
  return table;
}

// check_complete: the flags every run needs and those its mode needs.
std::expected<void, std::string> check_complete(const Options& o,
                                                const std::set<std::string_view>& seen) {
  for (std::string_view flag : {"--mode", "--url", "--connections", "--duration"}) {
    if (!seen.contains(flag)) return std::unexpected(core::concat(flag, " is required"));
  }
  if (o.mode != Mode::Idle && o.duration.count() == 0) {
    return std::unexpected(std::string("--duration must be above zero"));
  }
  if (o.proxy_user && !o.proxy) {
    return std::unexpected(std::string("--proxy-user needs --proxy"));
  }
  if (o.mode == Mode::Connect && !o.proxy) {
    return std::unexpected(std::string("connect mode needs --proxy"));
  }
  if (o.mode == Mode::Gate && (!o.install_dir || o.title.empty() || o.field.empty())) {
    return std::unexpected(std::string("gate mode needs --install, --title and --field"));
  }
  return {};
}

}  // namespace

std::string_view mode_name(Mode mode) noexcept {
  switch (mode) {
    case Mode::Keepalive:
      return "keepalive";
    case Mode::Cold:
      return "cold";
    case Mode::Idle:
      return "idle";
    case Mode::Gate:
      return "gate";
    case Mode::Connect:
      return "connect";
  }
  return "?";
}

std::string TargetUrl::authority() const { return HostPort{host, port}.text(); }

std::string TargetUrl::host_header() const {
  if (port != 443) return authority();
  return host.find(':') != std::string::npos ? core::concat('[', host, ']') : host;
}

std::string HostPort::text() const {
  bool v6 = host.find(':') != std::string::npos;
  return core::concat(v6 ? "[" : "", host, v6 ? "]" : "", ':', port);
}

std::string_view usage() noexcept {
  return R"(usage: tarnvale-loadgen --mode keepalive|cold|idle|gate|connect --url https://HOST:PORT/PATH
                        --connections N --duration SECONDS [options]
  --proxy HOST:PORT        go through this HTTPS proxy (CONNECT); without it, go direct
  --proxy-user USER:PASS   Basic credential for the proxy
  --ca FILE                PEM trust for the TLS to the URL's host (default: system store)
  --header "Name: value"   added to every request (repeatable)
  --warmup SECONDS         run this long before measuring (default 0)
  --timeout SECONDS        deadline of one request, or of opening one tunnel (default 10)
  --threads N              I/O threads (default: one per processor it may run on)
  --watch NAME=PID         report this process's CPU seconds and resident memory (repeatable)
  --json                   one JSON object on standard output instead of the table
  gate mode: --install DIR --title T --field F
             the gate exchange of one reference per request, with the configuration and
             environment of the proxy installed in DIR; --url names the destination the
             entry must be bound to
modes:
  keepalive  N connections, each sending requests back to back over one tunnel
  cold       N workers, each request on a new tunnel (connect, CONNECT, TLS, one request)
  idle       opens N tunnels (one request each), holds them for --duration, and reports
             the watched processes' resident memory per tunnel
  gate       N workers resolving one vault reference each time, as the proxy does
  connect    N workers, each opening a new connection to --proxy, sending the CONNECT for
             the URL's host and closing once the 200 came (no TLS): the proxy's admission
)";
}

std::expected<TargetUrl, std::string> parse_target_url(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return std::unexpected(core::concat("not an absolute URL: '", text, "'"));
  const auto& url = *parsed;
  if (url.scheme_id() != boost::urls::scheme::https) {
    return std::unexpected(core::concat("not an https URL: '", text, "'"));
  }
  TargetUrl target;
  target.host = url.host_address();
  if (target.host.empty()) return std::unexpected(core::concat("no host in '", text, "'"));
  auto type = url.host_type();
  target.host_is_ip = type == boost::urls::host_type::ipv4 || type == boost::urls::host_type::ipv6;
  if (url.has_port()) {
    auto port = parse_unsigned(url.port(), 65535);
    if (!port || *port == 0) return std::unexpected(core::concat("bad port in '", text, "'"));
    target.port = static_cast<std::uint16_t>(*port);
  }
  target.target = url.encoded_target();
  if (target.target.empty() || target.target.front() != '/') target.target.insert(0, "/");
  return target;
}

std::expected<HostPort, std::string> parse_host_port(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) {
    return std::unexpected(core::concat("expected HOST:PORT: '", text, "'"));
  }
  std::string_view host = text.substr(0, colon);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']')
      return std::unexpected(core::concat("expected [V6]:PORT: '", text, "'"));
    host = host.substr(1, host.size() - 2);
  }
  auto port = parse_unsigned(text.substr(colon + 1), 65535);
  if (!port || *port == 0) return std::unexpected(core::concat("bad port in '", text, "'"));
  return HostPort{std::string(host), static_cast<std::uint16_t>(*port)};
}

std::expected<Options, std::string> parse_options(const std::vector<std::string_view>& args) {
  Options options;
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view flag = args[i];
    if (flag == "--help" || flag == "-h") return std::unexpected(std::string("help"));
    if (flag == "--json") {
      options.json = true;
      continue;
    }
    std::optional<std::string_view> value;
    if (auto eq = flag.find('='); eq != std::string_view::npos) {
      value = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
    }
    auto setter = setters().find(flag);
    if (setter == setters().end())
      return std::unexpected(core::concat("unknown flag '", flag, "'"));
    if (!value) {
      if (i + 1 == args.size()) return std::unexpected(core::concat(flag, " needs a value"));
      value = args[++i];
    }
    if (auto ok = setter->second(options, *value); !ok) {
      return std::unexpected(core::concat(flag, ": ", ok.error()));
    }
    seen.insert(setter->first);
  }
  if (auto ok = check_complete(options, seen); !ok) return std::unexpected(ok.error());
  return options;
}

}  // namespace tarnvale::loadgen

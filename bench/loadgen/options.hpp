#pragma once
// The command line of tarnvale-loadgen, parsed into Options without touching the network
// or the file system. Every flag takes its value as the next argument or after "=".

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvale::loadgen {

enum class Mode { Keepalive, Cold, Idle, Gate, Connect };

std::string_view mode_name(Mode mode) noexcept;

// TargetUrl: an https URL split for the request line and the Host header. `host` has no
// brackets (an IPv6 literal is bare); `authority` is host (bracketed when IPv6) and port.
struct TargetUrl {
  std::string host;
  std::uint16_t port = 443;
  std::string target;  // path and query; "/" when the URL has no path
  bool host_is_ip = false;

  // authority: "host:port", the IPv6 host in brackets (the CONNECT target).
  std::string authority() const;
  // host_header: the authority without the port when it is 443.
  std::string host_header() const;
};

// HostPort: a "HOST:PORT" address ("[v6]:PORT" for an IPv6 literal); host without brackets.
struct HostPort {
  std::string host;
  std::uint16_t port = 0;

  // text: "host:port", the IPv6 host in brackets.
  std::string text() const;
};

// Watched: a process whose CPU time and resident memory are reported under `name`.
struct Watched {
  std::string name;
  int pid = 0;
};

struct Options {
  Mode mode = Mode::Keepalive;
  TargetUrl url;
  std::optional<HostPort> proxy;          // none: straight to the URL's host
  std::optional<std::string> proxy_user;  // "USER:PASS" for Proxy-Authorization
  std::optional<std::string> ca_file;     // none: the system trust store
  std::vector<std::string> header_lines;  // "Name: value", as given
  unsigned connections = 0;
  std::chrono::duration<double> duration{0};
  std::chrono::duration<double> warmup{0};
  std::chrono::duration<double> timeout{10};  // per request (per tunnel opening in idle mode)
  unsigned threads = 0;                       // I/O threads; 0: one per usable processor
  std::vector<Watched> watch;
  bool json = false;
  // gate mode
  std::optional<std::string> install_dir;
  std::string title;
  std::string field;
};

// usage: the help text.
std::string_view usage() noexcept;

// parse_target_url: an absolute https URL with a host. Fails with a message naming the
// problem (another scheme, no host, a bad port).
std::expected<TargetUrl, std::string> parse_target_url(std::string_view text);

// parse_host_port: "HOST:PORT" or "[V6]:PORT" with a port from 1 to 65535.
std::expected<HostPort, std::string> parse_host_port(std::string_view text);

// parse_options: the arguments after the program name. Fails with the message to print
// before the usage; "--help" yields the error "help".
std::expected<Options, std::string> parse_options(const std::vector<std::string_view>& args);

}  // namespace tarnvale::loadgen

#pragma once
// ProxyError: the error record of the program's commands and of the proxy. The code is
// always one of the fixed "TR-50xx" texts below, never built at run time; the detail says
// what happened.

#include <string>
#include <string_view>

namespace tarnvale::common {

struct ProxyError {
  std::string_view code;
  std::string detail;

  // connection: the connection-level failure TR-5071 with `detail`.
  static ProxyError connection(std::string detail);
};

// display: "<code>: <detail>".
std::string display(const ProxyError& err);
// debug: `ProxyError { code: "...", detail: "..." }`.
std::string debug(const ProxyError& err);

namespace codes {
inline constexpr std::string_view kTR5001 = "TR-5001";
inline constexpr std::string_view kTR5002 = "TR-5002";
inline constexpr std::string_view kTR5003 = "TR-5003";
inline constexpr std::string_view kTR5004 = "TR-5004";
inline constexpr std::string_view kTR5005 = "TR-5005";
inline constexpr std::string_view kTR5006 = "TR-5006";
inline constexpr std::string_view kTR5007 = "TR-5007";
inline constexpr std::string_view kTR5008 = "TR-5008";
inline constexpr std::string_view kTR5009 = "TR-5009";
inline constexpr std::string_view kTR5010 = "TR-5010";
// `run`: no proxy accepts connections on the listen address.
inline constexpr std::string_view kTR5011 = "TR-5011";
// `run`: the agent's command could not be started.
inline constexpr std::string_view kTR5012 = "TR-5012";
inline constexpr std::string_view kTR5030 = "TR-5030";
inline constexpr std::string_view kTR5031 = "TR-5031";
inline constexpr std::string_view kTR5032 = "TR-5032";
inline constexpr std::string_view kTR5033 = "TR-5033";
inline constexpr std::string_view kTR5034 = "TR-5034";
inline constexpr std::string_view kTR5035 = "TR-5035";
inline constexpr std::string_view kTR5036 = "TR-5036";
inline constexpr std::string_view kTR5037 = "TR-5037";
inline constexpr std::string_view kTR5038 = "TR-5038";
inline constexpr std::string_view kTR5050 = "TR-5050";
inline constexpr std::string_view kTR5051 = "TR-5051";
inline constexpr std::string_view kTR5052 = "TR-5052";
inline constexpr std::string_view kTR5053 = "TR-5053";
inline constexpr std::string_view kTR5054 = "TR-5054";
inline constexpr std::string_view kTR5070 = "TR-5070";
inline constexpr std::string_view kTR5071 = "TR-5071";
inline constexpr std::string_view kTR5072 = "TR-5072";
inline constexpr std::string_view kTR5073 = "TR-5073";
inline constexpr std::string_view kTR5074 = "TR-5074";
}  // namespace codes

}  // namespace tarnvale::common

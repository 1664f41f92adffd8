#pragma once
// The environment that points an agent at the proxy: the proxy URL with its credential,
// the hosts that bypass it, and the trust files for every common client; and the texts
// `env` prints it as.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/proxy_error.hpp"
#include "src/main/serve_setup.hpp"

namespace tarnvale::cli {

// Hosts reached without the proxy: the proxy itself and anything else on this machine.
inline constexpr std::string_view kNoProxyHosts = "localhost,127.0.0.1,::1";

struct EnvVar {
  std::string_view name;
  std::string value;
};

// proxy_url: "http://<user>:<token>@<host>:<port>", the user being the agent's name
// ("tarnvale" for the seed's token). User and token are percent-encoded except for the
// unreserved characters (an agent name and a hex token are written as they are); an IPv6
// host is put in brackets, with a zone's "%" written "%25".
std::string proxy_url(const ListenAddress& listen, std::string_view user, std::string_view token);

// agent_variables: the variables in the order `env` prints them, for the agent `user` with
// `token`; `bundle` holds the
// machine's trust anchors followed by the proxy's CA (trust_bundle.hpp). HTTPS_PROXY and
// https_proxy carry the proxy URL; HTTP_PROXY is left out because the proxy serves CONNECT
// only. GIT_HTTP_PROXY_AUTHMETHOD=basic makes git send the credential with its first
// CONNECT. Every CA variable names the bundle: the ones that replace a trust store need the
// anchors in it, and NODE_EXTRA_CA_CERTS and DENO_CERT, which add to a built-in store that
// ignores SSL_CERT_FILE, would otherwise lose the anchors the operator put there.
std::vector<EnvVar> agent_variables(const ListenAddress& listen, std::string_view user,
                                    std::string_view token, const std::filesystem::path& bundle);

enum class EnvFormat { kSh, kFish, kDotenv, kJson };

// parse_env_format: "sh", "fish", "dotenv" or "json"; nothing for any other word.
std::optional<EnvFormat> parse_env_format(std::string_view word);

// format_variables: one line per variable, quoted so that the format's reader gets the
// value back byte for byte:
//   sh      export NAME='value'   (' written '\'')
//   fish    set -gx NAME 'value'  (\ and ' written \\ and \')
//   dotenv  NAME='value'          (as fish), or NAME="value" with \ " \n \r escaped
//                                  when the value holds a line break or carriage return;
//                                  python-dotenv still expands "${...}" in either unless
//                                  read with interpolation off
//   json    one object, one member per line, standard JSON escapes
// A value holding a line break spans lines inside its quotes. Fails with TR-5009 for JSON
// when a value is not UTF-8 (a path that JSON cannot carry); the other formats carry any
// byte but NUL, which no path or variable holds.
std::expected<std::string, common::ProxyError> format_variables(std::span<const EnvVar> variables,
                                                                EnvFormat format);

}  // namespace tarnvale::cli

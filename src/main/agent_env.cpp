#include "src/main/agent_env.hpp"

#include <nlohmann/json.hpp>

#include "libs/core/bytes.hpp"
#include "libs/core/primitives.hpp"
#include "libs/core/secret.hpp"

namespace tarnvale::cli {
using common::ProxyError;
namespace codes = common::codes;

namespace {

bool is_unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    if (is_unreserved(c)) {
      out += c;
      continue;
    }
    auto byte = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0f];
  }
  return out;
}

std::string url_host(std::string_view host) {
  if (host.find(':') == std::string_view::npos || host.starts_with('[')) return std::string(host);
  std::string out = "[";
  for (char c : host) out += c == '%' ? std::string("%25") : std::string(1, c);
  return out + "]";
}

// The names of the variables that name the trust bundle, in the order printed.
constexpr std::string_view kBundleVariables[] = {
    "NODE_EXTRA_CA_CERTS",
    "DENO_CERT",
    "SSL_CERT_FILE",
    "REQUESTS_CA_BUNDLE",
    "CURL_CA_BUNDLE",
    "GIT_SSL_CAINFO",
    "PIP_CERT",
    "AWS_CA_BUNDLE",
    "CARGO_HTTP_CAINFO",
    // gRPC's C core (Python, Ruby, PHP, C++ clients) reads no other variable for its roots.
    "GRPC_DEFAULT_SSL_ROOTS_FILE_PATH",
};

// single_quote_backslash: 'value' with \ and ' escaped by a backslash (fish, dotenv).
std::string single_quote_backslash(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

// dotenv_quote: single quotes as for fish; a value with a line break or a carriage return
// goes in double quotes instead, with \, ", line feed and carriage return escaped, since
// dotenv readers turn a raw carriage return into a line feed.
std::string dotenv_quote(std::string_view value) {
  if (value.find_first_of("\r\n") == std::string_view::npos) return single_quote_backslash(value);
  std::string out = "\"";
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

// single_quote_sh: 'value'; a ' ends the quotes, is written escaped, and they reopen.
std::string single_quote_sh(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::expected<std::string, ProxyError> format_json(std::span<const EnvVar> variables) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  for (const auto& variable : variables) {
    if (!core::is_valid_utf8(core::as_bytes(variable.value))) {
      return std::unexpected(ProxyError{
          codes::kPathRefused, "the value of " + std::string(variable.name) +
                                   " is not UTF-8, which JSON cannot carry; use --format sh, fish "
                                   "or dotenv"});
    }
    object[std::string(variable.name)] = variable.value;
  }
  return object.dump(2) + "\n";
}

}  // namespace

std::string proxy_url(const ListenAddress& listen, std::string_view user, std::string_view token) {
  return "http://" + percent_encode(user) + ":" + percent_encode(token) + "@" +
         url_host(listen.host) + ":" + listen.port;
}

std::vector<EnvVar> agent_variables(const ListenAddress& listen, std::string_view user,
                                    std::string_view token, const std::filesystem::path& bundle) {
  std::string url = proxy_url(listen, user, token);
  std::vector<EnvVar> variables = {
      {"HTTPS_PROXY", url},
      {"https_proxy", url},
      {"NO_PROXY", std::string(kNoProxyHosts)},
      {"no_proxy", std::string(kNoProxyHosts)},
      {"NODE_USE_ENV_PROXY", "1"},
      // git lets curl probe for the proxy's auth scheme with a CONNECT that carries no
      // credential; the proxy answers that with 407 and closes, and git gives up
      // ("Proxy CONNECT aborted"). Basic up front avoids the probe.
      {"GIT_HTTP_PROXY_AUTHMETHOD", "basic"},
  };
  for (std::string_view name : kBundleVariables) variables.push_back({name, bundle.string()});
  core::wipe({reinterpret_cast<std::uint8_t*>(url.data()), url.size()});
  return variables;
}

std::optional<EnvFormat> parse_env_format(std::string_view word) {
  if (word == "sh") return EnvFormat::kSh;
  if (word == "fish") return EnvFormat::kFish;
  if (word == "dotenv") return EnvFormat::kDotenv;
  if (word == "json") return EnvFormat::kJson;
  return std::nullopt;
}

std::expected<std::string, ProxyError> format_variables(std::span<const EnvVar> variables,
                                                        EnvFormat format) {
  if (format == EnvFormat::kJson) return format_json(variables);
  std::string text;
  for (const auto& variable : variables) {
    std::string name(variable.name);
    switch (format) {
      case EnvFormat::kSh:
        text += "export " + name + "=" + single_quote_sh(variable.value) + "\n";
        break;
      case EnvFormat::kFish:
        text += "set -gx " + name + " " + single_quote_backslash(variable.value) + "\n";
        break;
      case EnvFormat::kDotenv:
        text += name + "=" + dotenv_quote(variable.value) + "\n";
        break;
      case EnvFormat::kJson:
        break;
    }
  }
  return text;
}

}  // namespace tarnvale::cli

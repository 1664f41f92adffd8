#include "src/server/preamble.hpp"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>
#include <openssl/crypto.h>

#include "libs/core/codec.hpp"
#include "libs/core/primitives.hpp"
#include "libs/core/text.hpp"
#include "src/netguard/guard.hpp"

namespace tarnvale::server {
namespace {

constexpr std::string_view kTerminator = "\r\n\r\n";
constexpr std::string_view kCrlf = "\r\n";

common::ProxyError failure(std::string detail) {
  return common::ProxyError::connection(std::move(detail));
}

// The first `count` pieces of `text` (valid UTF-8) split on runs of white space (fewer if
// it has fewer).
std::vector<std::string_view> first_words(std::string_view text, std::size_t count) {
  std::vector<std::string_view> words;
  std::size_t pos = 0, word_start = std::string_view::npos;
  while (pos < text.size() && words.size() < count) {
    std::size_t at = pos;
    char32_t cp = 0;
    std::size_t length = core::decode_utf8(text, pos, cp);
    pos += length == 0 ? 1 : length;
    bool space = length != 0 && core::is_white_space(cp);
    if (!space && word_start == std::string_view::npos) word_start = at;
    if (space && word_start != std::string_view::npos) {
      words.push_back(text.substr(word_start, at - word_start));
      word_start = std::string_view::npos;
    }
  }
  if (word_start != std::string_view::npos && words.size() < count) {
    words.push_back(text.substr(word_start));
  }
  return words;
}

// ends_at_ascii_space: `word` (a piece of `line` that first_words gave) ends the line or
// ends at ASCII white space. A target cut short by U+0085, U+2028 or the like was meant
// whole by its writer: "a\u2028b.example" would otherwise open a tunnel to "a".
bool ends_at_ascii_space(std::string_view line, std::string_view word) {
  const auto end = static_cast<std::size_t>(word.data() - line.data()) + word.size();
  char32_t cp = 0;
  return end == line.size() || core::decode_utf8(line, end, cp) == 1;
}

// without_userinfo: the part of a CONNECT target after its last "@" (all of it when there
// is none).
std::string_view without_userinfo(std::string_view target) {
  auto at = target.rfind('@');
  return at == std::string_view::npos ? target : target.substr(at + 1);
}

// Every CR is followed by LF and every LF follows a CR.
bool strictly_crlf_framed(std::string_view head) {
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\r') {
      if (i + 1 >= head.size() || head[i + 1] != '\n') return false;
      ++i;
    } else if (head[i] == '\n') {
      return false;
    }
  }
  return true;
}

// A port text: an optional "+", then one or more decimal digits, value at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::uint16_t port_or_default(std::string_view text) {
  return parse_port(text).value_or(kDefaultConnectPort);
}

// The parsed head (terminator included, already framed and UTF-8), plus the early bytes.
std::expected<ConnectRequest, common::ProxyError> parse_head(std::string_view head,
                                                             core::ByteView early) {
  std::size_t line_end = head.find(kCrlf);
  auto words = first_words(head.substr(0, line_end), 2);
  if (words.empty() || words[0] != "CONNECT")
    return std::unexpected(failure("only CONNECT is supported"));
  if (words.size() < 2) return std::unexpected(failure("CONNECT missing target"));

  std::optional<std::string_view> authorization;
  for (std::size_t pos = line_end + kCrlf.size();;) {
    std::size_t end = head.find(kCrlf, pos);
    std::string_view line = head.substr(pos, end - pos);
    if (line.empty()) break;
    pos = end + kCrlf.size();
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (core::ascii_iequals(core::trim_white_space(line.substr(0, colon)), "proxy-authorization")) {
      authorization = core::trim_white_space(line.substr(colon + 1));
    }
  }

  const std::string_view after_userinfo = without_userinfo(words[1]);
  auto target = parse_connect_target(after_userinfo);
  ConnectRequest request;
  request.host = std::move(target.host);
  request.port = target.port;
  if (after_userinfo.size() != words[1].size()) {
    request.target_refusal = kTargetUserinfo;
  } else if (!ends_at_ascii_space(head.substr(0, line_end), words[1])) {
    request.target_refusal = kTargetUnicodeSpace;
  }
  if (authorization) request.proxy_authorization.emplace(core::as_bytes(*authorization));
  request.early_bytes.assign(early.begin(), early.end());
  return request;
}

// url_parser_reads_whole: true when the URL parser reads `host` (a name of letters, digits,
// "-", "_" and ".") as exactly that host in an https URL. The parser takes a leading
// dotted-quad as an IPv4 address and the rest as the path, so "127.0.0.1." or
// "1.2.3.4.example.com" would name one host to the guard and another to the connector.
bool url_parser_reads_whole(std::string_view host) {
  const std::string text = core::concat("https://", host, "/");
  auto url = boost::urls::parse_uri(text);
  return url && url->encoded_host_address() == host && url->encoded_path() == "/";
}

}  // namespace

ConnectTarget parse_connect_target(std::string_view target) {
  if (target.starts_with('[')) {
    std::size_t close = target.find(']');
    if (close != std::string_view::npos) {
      std::string_view rest = target.substr(close + 1);
      std::uint16_t port =
          rest.starts_with(':') ? port_or_default(rest.substr(1)) : kDefaultConnectPort;
      return {std::string(target.substr(1, close - 1)), port};
    }
  }
  auto colons = std::count(target.begin(), target.end(), ':');
  if (colons == 1) {
    std::size_t colon = target.find(':');
    return {std::string(target.substr(0, colon)), port_or_default(target.substr(colon + 1))};
  }
  return {std::string(target), kDefaultConnectPort};
}

bool is_connect_host(std::string_view host) {
  if (netguard::parse_ip_literal(host)) return true;
  if (host.empty()) return false;
  auto name_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  };
  if (!std::all_of(host.begin(), host.end(), name_char)) return false;
  return url_parser_reads_whole(host);
}

ScanResult scan_connect_preamble(core::ByteView received) {
  std::string_view text = core::as_text(received);
  std::size_t found = text.find(kTerminator);
  if (found == std::string_view::npos) {
    if (received.size() > kPreambleHeadLimit)
      return std::unexpected(failure("CONNECT preamble too large"));
    return std::optional<ConnectRequest>();
  }
  std::size_t head_size = found + kTerminator.size();
  std::string_view head = text.substr(0, head_size);
  if (!strictly_crlf_framed(head)) {
    return std::unexpected(failure("CONNECT preamble not strictly CRLF-framed"));
  }
  if (!core::is_valid_utf8(core::as_bytes(head))) {
    return std::unexpected(failure("CONNECT preamble not valid UTF-8"));
  }
  auto request = parse_head(head, received.subspan(head_size));
  if (!request) return std::unexpected(std::move(request.error()));
  return std::optional<ConnectRequest>(std::move(*request));
}

std::string read_error_detail(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return "client closed before CONNECT";
  return "read CONNECT: " + ec.message();
}

core::SecretBytes expected_proxy_credential(core::ByteView token) {
  core::SecretBytes user_pass(kProxyUser.size() + 1 + token.size());
  std::memcpy(user_pass.data(), kProxyUser.data(), kProxyUser.size());
  user_pass[kProxyUser.size()] = ':';
  if (!token.empty())
    std::memcpy(user_pass.data() + kProxyUser.size() + 1, token.data(), token.size());
  std::string encoded = core::base64_encode(user_pass.view());
  constexpr std::string_view kScheme = "Basic ";
  core::SecretBytes credential(kScheme.size() + encoded.size());
  std::memcpy(credential.data(), kScheme.data(), kScheme.size());
  std::memcpy(credential.data() + kScheme.size(), encoded.data(), encoded.size());
  core::wipe(
      std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(encoded.data()), encoded.size()));
  return credential;
}

bool check_proxy_authorization(const std::optional<core::SecretBytes>& presented,
                               core::ByteView expected) {
  if (!presented) return false;
  // Both sides are copied into zero-padded buffers of the longer length so that one
  // constant-time comparison covers every byte; a length difference is folded in as a
  // flag, which keeps "abc" and "abc\0" apart.
  const std::size_t length = std::max(presented->size(), expected.size());
  core::SecretBytes left(length), right(length);
  if (!presented->empty()) std::memcpy(left.data(), presented->data(), presented->size());
  if (!expected.empty()) std::memcpy(right.data(), expected.data(), expected.size());
  unsigned differ = presented->size() != expected.size() ? 1u : 0u;
  differ |= length == 0
                ? 0u
                : static_cast<unsigned>(CRYPTO_memcmp(left.data(), right.data(), length) != 0);
  return differ == 0;
}

}  // namespace tarnvale::server

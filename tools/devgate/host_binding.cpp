/*
 * Decides by plain text slicing whether a host is covered by a list of URL-like patterns.
 * urls_bind_host reduces each element to a lower-case host with url_host, drops one trailing dot
 * on both sides and leaves the comparison to pattern_binds. The helpers pass views into text owned
 * by their callers, so none may outlive that text.
 */
#include "tools/devgate/host_binding.hpp"

#include "libs/core/text.hpp"

namespace tarnvale::devgate {
namespace {

std::string_view trim_blanks(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

std::string_view drop_trailing_dot(std::string_view text) {
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return text;
}

// The byte before the suffix must be a dot: for "*.example.com", "a.example.com" has one at index
// 13 - 11 - 1 = 1 and binds, while "badexample.com" has 'd' at index 2 and does not.
bool pattern_binds(std::string_view pattern, std::string_view host) {
  std::string_view rest;
  bool wildcard = true;
  if (pattern.starts_with("*.")) {
    rest = pattern.substr(2);
  } else if (pattern.starts_with(".")) {
    rest = pattern.substr(1);
  } else {
    wildcard = false;
  }
  if (!wildcard) return host == pattern;
  if (rest.empty()) return false;
  return host == rest || (host.size() > rest.size() && host.ends_with(rest) &&
                          host[host.size() - rest.size() - 1] == '.');
}

}  // namespace

std::optional<std::string> url_host(std::string_view text) {
  std::string_view rest = trim_blanks(text);
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest = rest.substr(scheme + 3);
  }
  // Cutting the path first keeps an '@' inside it from being taken for the end of "user@".
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string_view host;
  if (rest.starts_with("[")) {
    // For "[::1]:8443" the ']' is at 4, so 3 characters from index 1 give "::1".
    host = rest.substr(
        1, rest.find(']') == std::string_view::npos ? std::string_view::npos : rest.find(']') - 1);
  } else {
    host = rest.substr(0, rest.find(':'));
  }
  if (host.empty()) return std::nullopt;
  return core::ascii_lowercase(host);
}

bool urls_bind_host(const std::vector<std::string>& urls, std::string_view host_in) {
  std::string_view trimmed = host_in;
  while (!trimmed.empty() && (trimmed.front() == '[' || trimmed.front() == ']')) {
    trimmed.remove_prefix(1);
  }
  while (!trimmed.empty() && (trimmed.back() == '[' || trimmed.back() == ']')) {
    trimmed.remove_suffix(1);
  }
  std::string host = core::ascii_lowercase(trimmed);
  if (host.empty()) return false;
  for (const auto& element : urls) {
    auto pattern = url_host(element);
    if (!pattern) continue;
    if (pattern_binds(drop_trailing_dot(*pattern), drop_trailing_dot(host))) return true;
  }
  return false;
}

}  // namespace tarnvale::devgate

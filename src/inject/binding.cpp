/*
 * Decides whether the URLs listed on a vault entry cover a request's host. A listed URL is cut to
 * its authority by plain text search, parsed by Boost.URL, and reduced to a lower-case host that
 * may still be a wildcard. The request's host takes a shorter way: it is stripped and folded but
 * not parsed. Both then meet in pattern_covers, and a listed URL that yields no host is skipped.
 */
#include "src/inject/binding.hpp"

#include <boost/url/parse.hpp>

#include "libs/core/text.hpp"

namespace tarnvale::inject {
namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// authority_of: the text between the scheme separator (if any) and the path, query or
// fragment.
std::string_view authority_of(std::string_view text) {
  text = trim_blanks(text);
  if (auto sep = text.find("://"); sep != std::string_view::npos) text.remove_prefix(sep + 3);
  return text.substr(0, text.find_first_of("/?#"));
}

std::string_view without_trailing_dot(std::string_view text) {
  if (text.ends_with('.')) text.remove_suffix(1);
  return text;
}

std::string_view strip_brackets(std::string_view text) {
  while (!text.empty() && (text.front() == '[' || text.front() == ']')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '[' || text.back() == ']')) text.remove_suffix(1);
  return text;
}

// pattern_covers: `pattern` and `host` are lower-case and without a trailing dot.
bool pattern_covers(std::string_view pattern, std::string_view host) {
  std::string_view rest;
  if (pattern.starts_with("*.")) {
    rest = pattern.substr(2);
  } else if (pattern.starts_with('.')) {
    rest = pattern.substr(1);
  } else {
    return !pattern.empty() && host == pattern;
  }
  // An empty rest is a suffix of every host, so it is refused before the suffix test.
  if (rest.empty()) return false;
  if (host == rest) return true;
  // The size test comes first so that the index cannot wrap below zero. For rest "d.example", host
  // "a.d.example" has "." at index 11 - 9 - 1 = 1 and is covered; "bad.example" has "a" there and
  // is not.
  return host.size() > rest.size() && host.ends_with(rest) &&
         host[host.size() - rest.size() - 1] == '.';
}

}  // namespace

std::optional<std::string> url_host(std::string_view text) {
  auto parsed = boost::urls::parse_authority(authority_of(text));
  if (!parsed) return std::nullopt;
  std::string_view host;
  switch (parsed->host_type()) {
    case boost::urls::host_type::name:
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6: {
      auto address = parsed->encoded_host_address();
      host = std::string_view(address.data(), address.size());
      break;
    }
    default:
      return std::nullopt;
  }
  // A percent-escape would let two spellings name one host; such names are refused.
  if (host.empty() || host.find('%') != std::string_view::npos) return std::nullopt;
  return core::ascii_lowercase(host);
}

bool entry_binds_host(const vault::Entry& entry, std::string_view host) {
  std::string wanted = core::ascii_lowercase(strip_brackets(host));
  if (wanted.empty() || !entry.data) return false;
  // This is a view into `wanted`, which must stay alive and unchanged through the loop.
  std::string_view h = without_trailing_dot(wanted);
  for (const auto& element : entry.data->urls) {
    auto pattern = url_host(element);
    if (!pattern) continue;
    if (pattern_covers(without_trailing_dot(*pattern), h)) return true;
  }
  return false;
}

}  // namespace tarnvale::inject

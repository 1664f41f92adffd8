#pragma once
// ASCII-only letter folding. Hosts, labels and the reference scheme are compared after
// folding A-Z to a-z and nothing else, so non-ASCII bytes always compare exactly.

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnvale::inject {

constexpr char ascii_lower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// ascii_iequals: equal length and equal bytes after folding A-Z to a-z.
constexpr bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

inline std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

}  // namespace tarnvale::inject

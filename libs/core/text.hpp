#pragma once
// concat: joins texts and integers into one string (the standard library of this
// toolchain has no std::format). Integers are written in decimal.

#include <concepts>
#include <string>
#include <string_view>

namespace tarnvale::core {

namespace detail {
inline void append_piece(std::string& out, std::string_view piece) { out += piece; }
inline void append_piece(std::string& out, char piece) { out += piece; }
template <std::integral T>
requires(!std::same_as<T, char> && !std::same_as<T, bool>) void append_piece(std::string& out,
                                                                             T piece) {
  out += std::to_string(piece);
}
}  // namespace detail

template <class... Pieces>
std::string concat(const Pieces&... pieces) {
  std::string out;
  (detail::append_piece(out, pieces), ...);
  return out;
}

}  // namespace tarnvale::core

#pragma once
// Text helpers shared by every layer: joining pieces (concat), ASCII letter folding, UTF-8
// decoding, Unicode white space and the quoted debug form. Log escaping, the CONNECT
// parser, host binding and enrollment all read text through these, so there is one copy
// of each rule to test and fuzz.

#include <concepts>
#include <cstddef>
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

// concat: joins texts and integers into one string (the standard library of this
// toolchain has no std::format). Integers are written in decimal.
template <class... Pieces>
std::string concat(const Pieces&... pieces) {
  std::string out;
  (detail::append_piece(out, pieces), ...);
  return out;
}

// ascii_lower: `c` with A-Z folded to a-z; every other byte unchanged. Hosts, labels and
// protocol words are compared this way, so non-ASCII bytes always compare exactly.
constexpr char ascii_lower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// ascii_iequals: equal length and equal bytes after ascii_lower.
constexpr bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// ascii_lowercase: a copy of `text` with ascii_lower applied to every byte.
std::string ascii_lowercase(std::string_view text);

// decode_utf8: the length (1 to 4) of the well-formed UTF-8 sequence that starts at
// text[at], with its code point in `cp`; 0 when the bytes there are not well-formed
// (a stray continuation byte, a truncated sequence, an overlong form, a surrogate or a
// value past U+10FFFF). `at` must be inside `text`.
std::size_t decode_utf8(std::string_view text, std::size_t at, char32_t& cp) noexcept;

// is_white_space: the character has the Unicode White_Space property (the ASCII blanks
// and line ends, NEL, NO-BREAK SPACE, the U+2000 spaces, the line and paragraph
// separators, ...).
constexpr bool is_white_space(char32_t cp) noexcept {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f ||
         cp == 0x205f || cp == 0x3000;
}

// trim_white_space: `text` without its leading and trailing white space characters (each
// a well-formed UTF-8 sequence); inner bytes are never touched, and bytes that are not
// UTF-8 stop the trimming. Operators paste blobs and keys from documents and chat
// windows, which bring such characters along.
std::string_view trim_white_space(std::string_view text) noexcept;

// quote_debug: the text in double quotes with backslash escapes for quotes, backslashes,
// \n, \r, \t and NUL, and \u{..} (lower-case hex) for the other control bytes and DEL.
std::string quote_debug(std::string_view text);

}  // namespace tarnvale::core

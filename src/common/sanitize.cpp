#include "src/common/sanitize.hpp"

#include <cstdint>
#include <cstdio>

namespace tarnvale::common {
namespace {

void append_escape(std::string& out, const char* pattern, std::uint32_t value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, pattern, static_cast<unsigned>(value));
  out += buf;
}

bool needs_unicode_escape(std::uint32_t cp) {
  return (cp >= 0x80 && cp <= 0x9f) || cp == 0x061c || (cp >= 0x200b && cp <= 0x200f) ||
         (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2060 && cp <= 0x2064) ||
         (cp >= 0x2066 && cp <= 0x2069) || cp == 0xfeff;
}

// decode_one: the length (1..4) of the well-formed UTF-8 sequence at text[i] and its code
// point, or length 0 when the bytes there are not well-formed.
std::size_t decode_one(std::string_view text, std::size_t i, std::uint32_t& cp) {
  auto b = static_cast<std::uint8_t>(text[i]);
  std::size_t len;
  if (b < 0x80) {
    cp = b;
    return 1;
  } else if ((b & 0xe0) == 0xc0) {
    len = 2;
    cp = b & 0x1f;
  } else if ((b & 0xf0) == 0xe0) {
    len = 3;
    cp = b & 0x0f;
  } else if ((b & 0xf8) == 0xf0) {
    len = 4;
    cp = b & 0x07;
  } else {
    return 0;
  }
  if (i + len > text.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    auto c = static_cast<std::uint8_t>(text[i + k]);
    if ((c & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3f);
  }
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
      cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
    return 0;
  }
  return len;
}

}  // namespace

std::string sanitize_for_log(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::uint32_t cp = 0;
    std::size_t len = decode_one(text, i, cp);
    if (len == 0) {
      append_escape(out, "\\x%02x", static_cast<std::uint8_t>(text[i]));
      ++i;
      continue;
    }
    if (cp < 0x20 || cp == 0x7f) {
      append_escape(out, "\\x%02x", cp);
    } else if (needs_unicode_escape(cp)) {
      append_escape(out, "\\u{%04x}", cp);
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string quote_for_debug(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    auto byte = static_cast<std::uint8_t>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          append_escape(out, "\\u{%x}", byte);
        } else {
          out.push_back(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace tarnvale::common

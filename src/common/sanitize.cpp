#include "src/common/sanitize.hpp"

#include <cstdint>
#include <cstdio>

#include "libs/core/text.hpp"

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

}  // namespace

std::string sanitize_for_log(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    std::size_t len = core::decode_utf8(text, i, cp);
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

}  // namespace tarnvale::common

// sanitize_for_log, the ProxyError text forms, and the error response body.

#include <gtest/gtest.h>

#include "src/common/proxy_error.hpp"
#include "src/common/sanitize.hpp"

namespace tarnvale::common {
namespace {

TEST(SanitizeForLog, EscapesEachRangeAtItsEdges) {
  const std::pair<std::string, std::string> cases[] = {
      {std::string(1, '\0'), "\\x00"},
      {"\x1b", "\\x1b"},
      {"\x1f", "\\x1f"},
      {"\n", "\\x0a"},
      {" ", " "},
      {"~", "~"},
      {"\x7f", "\\x7f"},
      {"\xc2\x80", "\\u{0080}"},                                 // U+0080
      {"\xc2\x85", "\\u{0085}"},                                 // U+0085
      {"\xc2\x9f", "\\u{009f}"},                                 // U+009F
      {"\xc2\xa0", "\xc2\xa0"},                                  // U+00A0 stays
      {"\xd8\x9c", "\\u{061c}"},                                 // U+061C
      {"\xe2\x80\x8a", "\xe2\x80\x8a"},                          // U+200A stays
      {"\xe2\x80\x8b", "\\u{200b}"},                             // U+200B
      {"\xe2\x80\x8f", "\\u{200f}"},                             // U+200F
      {"\xe2\x80\x90", "\xe2\x80\x90"},                          // U+2010 stays
      {"\xe2\x80\xaa", "\\u{202a}"},                             // U+202A
      {"\xe2\x80\xae", "\\u{202e}"},                             // U+202E
      {"\xe2\x80\xaf", "\xe2\x80\xaf"},                          // U+202F stays
      {"\xe2\x81\xa0", "\\u{2060}"},                             // U+2060
      {"\xe2\x81\xa4", "\\u{2064}"},                             // U+2064
      {"\xe2\x81\xa5", "\xe2\x81\xa5"},                          // U+2065 stays
      {"\xe2\x81\xa6", "\\u{2066}"},                             // U+2066
      {"\xe2\x81\xa9", "\\u{2069}"},                             // U+2069
      {"\xef\xbb\xbf", "\\u{feff}"},                             // U+FEFF
      {"caf\xc3\xa9", "caf\xc3\xa9"},                            // accented letter
      {"\xe4\xb8\xad\xe6\x96\x87", "\xe4\xb8\xad\xe6\x96\x87"},  // CJK
      {"\xf0\x9f\x94\x91", "\xf0\x9f\x94\x91"},                  // outside the BMP
      {"a\xffz", "a\\xffz"},                                     // not UTF-8: escaped byte by byte
  };
  // The expected text serves as the trace because the input may hold raw control bytes.
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(expected);
    EXPECT_EQ(sanitize_for_log(input), expected);
  }
}

// display copies the detail unchanged, newline included, so a caller that logs it must pass it
// through sanitize_for_log to keep one record on one line. debug does its own escaping and writes
// the newline as \n, not \x0a.
TEST(ProxyErrorForms, DisplayKeepsNewlineUntilSanitized) {
  ProxyError err{codes::kConnection, "CONNECT read\ntimed out"};
  EXPECT_EQ(display(err), "TR-5071: CONNECT read\ntimed out");
  EXPECT_EQ(sanitize_for_log(display(err)), "TR-5071: CONNECT read\\x0atimed out");
  EXPECT_EQ(debug(err), "ProxyError { code: \"TR-5071\", detail: \"CONNECT read\\ntimed out\" }");
  // The factory fills in the code itself; it is the same one that codes::kConnection gives above.
  EXPECT_EQ(ProxyError::connection("x").code, "TR-5071");
}

}  // namespace
}  // namespace tarnvale::common

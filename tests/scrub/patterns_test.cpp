// The pattern set's forms of a value (raw, percent-encoded, form-encoded, JSON-escaped), which
// patterns reach bodies, duplicates, and the scanning rule of header values and whole bodies: the
// longest pattern at a position wins, replacements are never scanned again.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libs/core/bytes.hpp"
#include "src/scrub/patterns.hpp"

namespace tarnvale::scrub {
namespace {

// Takes the value as text. Calls that leave the name out share "n", and so share one counter.
void add(PatternSet& set, std::string_view value, std::string_view replacement,
         std::string_view name = "n") {
  set.add(core::as_bytes(value), replacement, name);
}

TEST(PatternSetTest, AddsThePercentFormAndJsonFormsWhereTheyDiffer) {
  struct Case {
    std::string_view name;
    std::string value;
    std::vector<std::string> forms;  // every byte string the set must replace
  };
  // The expected forms are the distinct ones: where an encoding changes nothing, or two encodings
  // agree, the set holds a single pattern. For "ab cd/ef" the JSON form equals the raw value, so
  // three remain. The last value is built with its length, 11 bytes; JSON escapes its controls and
  // DEL but leaves the two UTF-8 bytes as they are.
  const Case cases[] = {
      {"unreserved only: one form", "Az09-._~Az09", {"Az09-._~Az09"}},
      {"slash: percent form differs", "abcd/ef", {"abcd/ef", "abcd%2Fef"}},
      {"space: percent and form forms differ",
       "ab cd/ef",
       {"ab cd/ef", "ab%20cd%2Fef", "ab+cd%2Fef"}},
      {"quote and backslash: all three differ",
       "k\"ey\\val",
       {"k\"ey\\val", "k%22ey%5Cval", "k\\\"ey\\\\val"}},
      {"controls, DEL and UTF-8",
       std::string("a\b\f\n\r\t\x01\x1f\x7f\xc3\xa9", 11),
       {std::string("a\b\f\n\r\t\x01\x1f\x7f\xc3\xa9", 11), "a%08%0C%0A%0D%09%01%1F%7F%C3%A9",
        "a\\b\\f\\n\\r\\t\\u0001\\u001f\\u007f\xc3\xa9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PatternSet set;
    add(set, c.value, "<R>");
    EXPECT_EQ(set.patterns().size(), c.forms.size());
    for (const auto& form : c.forms) {
      Matches matches;
      // The brackets must survive on both sides, which shows that the match covers the form
      // exactly. Header scanning is used because "abcd/ef", at 7 bytes, is too short to be looked
      // for in bodies.
      EXPECT_EQ(scrub_header_value(set, "[" + form + "]", matches), "[<R>]");
      EXPECT_EQ(matches.total, 1u);
    }
  }
}

TEST(PatternSetTest, ShortPatternsAreForHeaderValuesOnly) {
  PatternSet set;
  add(set, "abc!def", "<R>");  // 7 bytes; its percent form "abc%21def" has 9
  // The length limit applies to each form by itself: the raw value is left out of bodies while its
  // longer percent form is in.
  EXPECT_EQ(set.longest_body_pattern(), 9u);

  Matches header;
  EXPECT_EQ(scrub_header_value(set, "abc!def abc%21def", header), "<R> <R>");
  EXPECT_EQ(header.total, 2u);

  Matches body;
  EXPECT_EQ(replace_all(set, "abc!def abc%21def", body), "abc!def <R>");
  EXPECT_EQ(body.total, 1u);

  PatternSet only_short;
  add(only_short, "1234567", "<S>");
  EXPECT_FALSE(only_short.empty());
  // A set can be non-empty and still have nothing to look for in a body; 0 is the sign of that.
  EXPECT_EQ(only_short.longest_body_pattern(), 0u);
  Matches none;
  EXPECT_EQ(replace_all(only_short, "x1234567x", none), "x1234567x");
  EXPECT_EQ(none.total, 0u);
  // With no body pattern the counters are not even sized, so code that reads per_name by index
  // must allow for an empty vector.
  EXPECT_TRUE(none.per_name.empty());
}

TEST(PatternSetTest, NamesAreDistinctAndDuplicatesKeepTheirFirstReplacement) {
  PatternSet set;
  // An empty value adds neither a pattern nor a name; as a pattern it would match at every
  // position.
  add(set, "", "<E>", "empty");
  EXPECT_TRUE(set.empty());
  EXPECT_TRUE(set.names().empty());

  add(set, "secret-one-value", "<1>", "first");
  // The name "second" is still registered although its value adds no pattern, so it keeps an index
  // whose count stays 0.
  add(set, "secret-one-value", "<2>", "second");  // already there: stays <1>, "first"
  add(set, "secret-two-value", "<3>", "first");   // same name, same index
  EXPECT_EQ(set.names(), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(set.patterns().size(), 2u);

  Matches matches;
  EXPECT_EQ(replace_all(set, "secret-one-value secret-two-value", matches), "<1> <3>");
  EXPECT_EQ(matches.total, 2u);
  // Counts are indexed like names(): both values were added under "first", so index 0 has 2.
  EXPECT_EQ(matches.per_name, (std::vector<std::uint64_t>{2, 0}));
}

TEST(PatternSetTest, LongestPatternWinsAndReplacementsAreNotScannedAgain) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string expected;
    std::uint64_t count;
  };
  PatternSet set;
  add(set, "abcdefgh", "<short>", "short");
  add(set, "abcdefghijkl", "<long>", "long");
  add(set, "efghijkl", "<tail>", "tail");
  add(set, "selfself", "selfself!", "self");  // the replacement holds the pattern
  add(set, "xy", "<xy>", "xy");               // header values only
  // After a match the scan resumes behind it. In "abcdefghijk efghijkl" the short pattern takes
  // the first 8 bytes, so the tail pattern that could start at offset 4 is gone and "ijk" passes
  // through. In "selfselfself" the first 8 bytes match and the 4 left over are too few for another
  // match.
  const Case cases[] = {
      {"longer pattern at the same position", "..abcdefghijkl..", "..<long>..", 1},
      {"shorter when the longer diverges", "..abcdefghijkX..", "..<short>ijkX..", 1},
      {"earlier start wins an overlap", "abcdefghijk efghijkl", "<short>ijk <tail>", 2},
      {"adjacent matches", "abcdefghabcdefghijklefghijkl", "<short><long><tail>", 3},
      {"replacement not rescanned", "selfselfself", "selfself!self", 1},
      {"partial at the end", "abcdefg", "abcdefg", 0},
      {"short pattern in a header", "xyxyx", "<xy><xy>x", 2},
      {"nothing", "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Matches matches;
    EXPECT_EQ(scrub_header_value(set, c.text, matches), c.expected);
    EXPECT_EQ(matches.total, c.count);
  }
  Matches matches;
  EXPECT_EQ(scrub_header_value(set, "abcdefghijkl abcdefgh xy", matches), "<long> <short> <xy>");
  EXPECT_EQ(set.names(), (std::vector<std::string>{"short", "long", "tail", "self", "xy"}));
  // The order is that in which the names were added, not that of the matches: "long" matched first
  // but is counted at index 1.
  EXPECT_EQ(matches.per_name, (std::vector<std::uint64_t>{1, 1, 0, 0, 1}));
}

TEST(PatternSetTest, AHeaderValueThatWouldOutgrowItsLimitIsRefusedBeforeItIsBuilt) {
  PatternSet set;
  add(set, "a", std::string(1000, 'R'), "short");
  Matches matches;
  // The limit is inclusive: 1 + 1000 + 1 bytes fit exactly into 1002, and the last check of this
  // test refuses the same value at 1001.
  EXPECT_EQ(scrub_header_value_within(set, "xax", 1002, matches),
            "x" + std::string(1000, 'R') + "x");
  // 60,000 replacements of 1,000 bytes would be 60 MB; the scan stops past the limit.
  EXPECT_EQ(scrub_header_value_within(set, std::string(60000, 'a'), 65533, matches), std::nullopt);
  // The counter still holds the 1 from the first call. The 66th replacement brings the output to
  // 66,000 bytes, past 65,533, so at most 1 + 66 matches are counted. A separate Matches for each
  // call would change this number.
  EXPECT_LE(matches.total, 67u);
  EXPECT_EQ(scrub_header_value_within(set, "xax", 1001, matches), std::nullopt);
}

}  // namespace
}  // namespace tarnvale::scrub

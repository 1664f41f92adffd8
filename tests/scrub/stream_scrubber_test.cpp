// StreamScrubber against replace_all: every body of the table cut at every offset into two
// and three pieces gives the same output and the same counts; what it holds back is only
// what a later byte could still turn into a match. replace_all itself is checked against a
// plain position-by-position search on random bodies, long enough for its sixteen-byte
// filter and with enough first-byte pairs for its bit-set filter; masked, they keep their
// length and stream the same way.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "libs/core/bytes.hpp"
#include "src/scrub/stream_scrubber.hpp"

namespace tarnvale::scrub {
namespace {

struct Value {
  std::string bytes;
  std::string replacement;
};

PatternSet make_set(const std::vector<Value>& values) {
  PatternSet set;
  for (const auto& v : values) set.add(core::as_bytes(v.bytes), v.replacement, v.replacement);
  return set;
}

struct Streamed {
  std::string out;
  Matches matches;
};

Streamed stream(const PatternSet& set, const std::vector<std::string_view>& pieces,
                ReplaceWith with = ReplaceWith::kReplacement) {
  StreamScrubber scrubber(set, with);
  Streamed result;
  for (auto piece : pieces) scrubber.feed(piece, result.out);
  scrubber.finish(result.out);
  result.matches = scrubber.matches();
  return result;
}

void expect_same(const Streamed& got, const std::string& want, const Matches& want_matches) {
  EXPECT_EQ(got.out, want);
  EXPECT_EQ(got.matches.total, want_matches.total);
  EXPECT_EQ(got.matches.per_name, want_matches.per_name);
}

TEST(StreamScrubberTest, EveryCutIntoTwoAndThreePiecesEqualsReplaceAll) {
  struct Case {
    std::string_view name;
    std::vector<Value> values;
    std::string body;
    std::string expected;  // replace_all's output, stated once to pin the reference too
  };
  const std::vector<Value> nested = {{"abcdefgh", "<8>"}, {"abcdefghijkl", "<12>"}};
  const Case cases[] = {
      {"one pattern", {{"sk-live-123456", "<K>"}}, "x sk-live-123456 y", "x <K> y"},
      {"whole body is the pattern", {{"sk-live-123456", "<K>"}}, "sk-live-123456", "<K>"},
      {"adjacent", {{"sk-live-123456", "<K>"}}, "sk-live-123456sk-live-123456", "<K><K>"},
      {"prefix of another, longer present", nested, "-abcdefghijkl-", "-<12>-"},
      {"prefix of another, longer diverges", nested, "-abcdefghijX-", "-<8>ijX-"},
      {"prefix of another, body ends inside the longer", nested, "-abcdefghij", "-<8>ij"},
      {"overlapping patterns, earlier wins",
       {{"abcdefgh", "<A>"}, {"efghijkl", "<B>"}},
       "abcdefghijkl efghijkl",
       "<A>ijkl <B>"},
      {"looks like a match, then diverges",
       {{"secretvalue", "<S>"}},
       "secretvalusecretvalxsecretvalue",
       "secretvalusecretvalx<S>"},
      {"self-overlapping pattern",
       {{"aaaaaaab", "<A>"}},
       "aaaaaaaaaaab aaaaaaa",
       "aaaa<A> aaaaaaa"},
      {"percent and JSON forms",
       {{"pass word\"1", "<P>"}},
       "a=pass%20word%221&j=\"pass word\\\"1\" raw=pass word\"1",
       "a=<P>&j=\"<P>\" raw=<P>"},
      {"no match, partial at the end",
       {{"sk-live-123456", "<K>"}},
       "data: sk-live-1234",
       "data: sk-live-1234"},
      {"short values stay in the body",
       {{"short", "<s>"}, {"longvalue", "<L>"}},
       "short longvalue",
       "short <L>"},
      {"replacement holds the pattern",
       {{"tokentok", "tokentokentok"}},
       "tokentokentok",
       "tokentokentokentok"},
      {"empty body", {{"sk-live-123456", "<K>"}}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = make_set(c.values);
    Matches reference_matches;
    auto reference = replace_all(set, c.body, reference_matches);
    ASSERT_EQ(reference, c.expected);
    std::string_view body = c.body;
    for (std::size_t i = 0; i <= body.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << "cut at " << i);
      expect_same(stream(set, {body.substr(0, i), body.substr(i)}), reference, reference_matches);
      for (std::size_t j = i; j <= body.size(); ++j) {
        SCOPED_TRACE(::testing::Message() << "second cut at " << j);
        expect_same(stream(set, {body.substr(0, i), body.substr(i, j - i), body.substr(j)}),
                    reference, reference_matches);
      }
    }
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < body.size(); ++i) bytes.push_back(body.substr(i, 1));
    expect_same(stream(set, bytes), reference, reference_matches);
  }
}

TEST(StreamScrubberTest, HoldsBackOnlyWhatALaterByteCouldChange) {
  auto set = make_set({{"abcdefgh", "<8>"}, {"abcdefghijkl", "<12>"}});
  StreamScrubber scrubber(set);
  std::string out;

  scrubber.feed("data: one\n\n", out);  // an event with nothing to hold: handed on whole
  EXPECT_EQ(out, "data: one\n\n");

  scrubber.feed("x abcde", out);  // could still become a match
  EXPECT_EQ(out, "data: one\n\nx ");
  scrubber.feed("fgh", out);  // a full match that the longer pattern could still extend
  EXPECT_EQ(out, "data: one\n\nx ");
  scrubber.feed("ij", out);
  EXPECT_EQ(out, "data: one\n\nx ");
  scrubber.feed("!", out);  // diverges: the shorter match stands
  EXPECT_EQ(out, "data: one\n\nx <8>ij!");
  scrubber.feed("abcdefghijkl", out);  // the longest pattern complete: nothing to wait for
  EXPECT_EQ(out, "data: one\n\nx <8>ij!<12>");
  scrubber.feed("ab", out);
  scrubber.finish(out);  // the body ends inside a possible match: the bytes go out as they are
  EXPECT_EQ(out, "data: one\n\nx <8>ij!<12>ab");
  EXPECT_EQ(scrubber.matches().total, 2u);
  EXPECT_EQ(scrubber.matches().per_name, (std::vector<std::uint64_t>{1, 1}));
}

TEST(StreamScrubberTest, WithoutBodyPatternsEverythingPassesAtOnce) {
  auto set = make_set({{"short", "<s>"}});
  StreamScrubber scrubber(set);
  std::string out;
  scrubber.feed("shor", out);
  EXPECT_EQ(out, "shor");
  scrubber.feed("t", out);
  scrubber.finish(out);
  EXPECT_EQ(out, "short");
  EXPECT_EQ(scrubber.matches().total, 0u);
}

// naive_replace_all: the rule written plainly, as the oracle for the scanner's filters.
std::string naive_replace_all(const PatternSet& set, std::string_view body, std::uint64_t& n) {
  std::string out;
  std::size_t at = 0;
  while (at < body.size()) {
    const PatternSet::Pattern* best = nullptr;
    for (const auto& p : set.patterns()) {
      if (p.bytes.size() < kMinBodyPatternSize || p.bytes.size() > body.size() - at) continue;
      if (std::memcmp(p.bytes.data(), body.data() + at, p.bytes.size()) != 0) continue;
      if (best == nullptr || p.bytes.size() > best->bytes.size()) best = &p;
    }
    if (best == nullptr) {
      out += body[at++];
    } else {
      out += best->replacement;
      at += best->bytes.size();
      ++n;
    }
  }
  return out;
}

TEST(StreamScrubberTest, RandomBodiesAndPiecesAgreeWithAPlainSearch) {
  std::mt19937 random(20261215);
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  for (int round = 0; round < 400; ++round) {
    // A small alphabet makes matches, near-matches and overlaps common; the rounds with a
    // wide alphabet and many values use the bit-set filter (more than 16 first-byte pairs).
    const bool wide = round % 4 == 0;
    const std::string alphabet = wide ? "abcdefghijklmnopqrstuvwxyz" : "abc";
    auto random_text = [&](std::size_t size) {
      std::string text;
      for (std::size_t i = 0; i < size; ++i) text += alphabet[pick(alphabet.size())];
      return text;
    };
    std::vector<Value> values;
    const std::size_t value_count = wide ? 24 : 1 + pick(4);
    for (std::size_t v = 0; v < value_count; ++v)
      values.push_back({random_text(8 + pick(wide ? 4 : 10)), "<" + std::to_string(v) + ">"});
    auto set = make_set(values);

    std::string body = random_text(pick(300));
    for (int planted = 0; planted < 3 && !body.empty(); ++planted)
      body.insert(pick(body.size()), values[pick(values.size())].bytes);

    Matches matches;
    auto reference = replace_all(set, body, matches);
    std::uint64_t naive_count = 0;
    ASSERT_EQ(reference, naive_replace_all(set, body, naive_count)) << "round " << round;
    ASSERT_EQ(matches.total, naive_count);

    std::vector<std::string_view> pieces;
    std::string_view rest = body;
    while (!rest.empty()) {
      auto size = std::min(rest.size(), 1 + pick(40));
      pieces.push_back(rest.substr(0, size));
      rest.remove_prefix(size);
    }
    auto streamed = stream(set, pieces);
    ASSERT_EQ(streamed.out, reference) << "round " << round;
    ASSERT_EQ(streamed.matches.per_name, matches.per_name);

    // Masked, the same matches, each as many mask bytes as it is long.
    Matches mask_matches;
    auto mask_reference = replace_all(set, body, mask_matches, ReplaceWith::kMask);
    ASSERT_EQ(mask_reference.size(), body.size());
    ASSERT_EQ(mask_matches.per_name, matches.per_name);
    auto masked = stream(set, pieces, ReplaceWith::kMask);
    ASSERT_EQ(masked.out, mask_reference) << "round " << round;
    ASSERT_EQ(masked.matches.per_name, matches.per_name);
  }
}

}  // namespace
}  // namespace tarnvale::scrub

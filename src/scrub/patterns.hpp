#pragma once
// The byte strings a response must not carry back to the agent (the values the proxy wrote
// into its request, in the forms an upstream may echo them in), and the one scanning rule
// applied to header values and bodies: left to right, the longest pattern that matches at a
// position wins, the scan goes on after it, and replacement text is never scanned again.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/core/secret.hpp"

namespace tarnvale::scrub {

// Values shorter than this are looked for in header values only: in a body a short value
// would too often be unrelated bytes.
inline constexpr std::size_t kMinBodyPatternSize = 8;

// ReplaceWith: what takes a match's place. kReplacement: its pattern's replacement text.
// kMask: as many kMaskByte as the match has bytes, for a body that records its own lengths
// (a protobuf message, a length-prefixed gRPC message), where text of another length would
// corrupt it.
enum class ReplaceWith { kReplacement, kMask };
inline constexpr char kMaskByte = '*';

// PatternSet: the byte strings one response must not carry, each with its replacement and
// the index of the name its matches are counted under. Pattern bytes are kept in
// core::SecretBytes (wiped when released).
class PatternSet {
 public:
  // add: looks for `value` and, where they differ from it, its percent-encoded form (every
  // byte except A-Z a-z 0-9 - . _ ~ as %XX with upper-case hex), its form-encoded form (the
  // same with a space as "+") and its JSON-escaped form
  // (\" \\ \b \f \n \r \t, other bytes below 0x20 and 0x7F as \u00xx with lower-case hex;
  // bytes 0x80 and above unchanged); each is replaced by `replacement` and counted under
  // `name`. A non-empty value registers `name` once (same name -> same index), even when
  // all its forms were already in the set. An empty value adds nothing; a byte string
  // already in the set keeps its first replacement and name.
  void add(std::span<const std::uint8_t> value, std::string_view replacement,
           std::string_view name);
  // Value: one value for the add of many, with its replacement and name.
  struct Value {
    std::span<const std::uint8_t> bytes;
    std::string_view replacement;
    std::string_view name;
  };
  // add: add() of each of `values` in turn, the scanner's tables built once for them all.
  void add(std::span<const Value> values);
  // empty: no pattern at all (not even a short one).
  bool empty() const noexcept { return patterns_.empty(); }
  // names: the distinct names, in the order first added; Matches::per_name indexes them.
  const std::vector<std::string>& names() const noexcept { return names_; }
  // longest_body_pattern: the length of the longest pattern of kMinBodyPatternSize bytes or
  // more (0: none).
  std::size_t longest_body_pattern() const noexcept { return body_.longest; }

  // The scanner's view of the set (src/scrub only).
  struct Pattern {
    core::SecretBytes bytes;
    std::string replacement;
    std::size_t name = 0;
  };
  // Table: the patterns of at least `min_size` bytes grouped by first byte, each group
  // longest first, with the distinct first two bytes of its patterns as a fast filter.
  struct Table {
    // Up to this many entries, a group is found by walking the entries; beyond it, through
    // `first`, whose 257 offsets would cost more to fill than a short walk for a table
    // built for every response.
    static constexpr std::size_t kWalkedEntries = 16;
    explicit Table(std::size_t min) : min_size(min) {}
    std::size_t min_size;
    std::size_t longest = 0;
    std::array<std::uint64_t, 4> starts{};   // the first bytes of the entries, as a bit set
    std::array<std::uint32_t, 257> first{};  // group of byte b: entries[first[b], first[b + 1])
                                             // (filled above kWalkedEntries entries)
    std::vector<std::uint32_t> entries;      // indexes into patterns()
    std::vector<std::array<std::uint8_t, 2>> pairs;  // distinct first two bytes (min_size >= 2)
    std::vector<std::uint64_t> pair_bits;  // the same pairs as a 65,536-bit set, when many
  };
  const std::vector<Pattern>& patterns() const noexcept { return patterns_; }
  const Table& header_table() const noexcept { return header_; }
  const Table& body_table() const noexcept { return body_; }

 private:
  void add_forms(std::span<const std::uint8_t> value, std::string_view replacement,
                 std::string_view name);
  // add_pattern: `bytes` (none: a form that is the value itself), unless already in the set.
  void add_pattern(std::optional<core::SecretBytes> bytes, std::string_view replacement,
                   std::size_t name);
  std::size_t name_index(std::string_view name);
  void rebuild_tables();

  std::vector<Pattern> patterns_;
  std::vector<std::string> names_;
  Table header_{1};
  Table body_{kMinBodyPatternSize};
};

// Matches: replacements made, in total and per name of the set.
struct Matches {
  std::uint64_t total = 0;
  std::vector<std::uint64_t> per_name;  // indexed like PatternSet::names(); sized on first use
};

// scrub_header_value: `value` with every pattern (short ones included) replaced, scanning
// left to right; at each position the longest pattern that matches there wins and the scan
// goes on after it; replacement text is never scanned again. Counts into `matches`.
std::string scrub_header_value(const PatternSet& patterns, std::string_view value,
                               Matches& matches);

// scrub_header_value_within: scrub_header_value, or nothing when the result would be longer
// than `max_size` bytes. The scan stops as soon as it is, so a value full of short patterns
// with long replacements never builds more than `max_size` bytes and one replacement.
std::optional<std::string> scrub_header_value_within(const PatternSet& patterns,
                                                     std::string_view value, std::size_t max_size,
                                                     Matches& matches);

// count_matches: how many replacements scrub_header_value would make in `text`, counted into
// `matches` too, without building the replaced text (so a long text full of short patterns
// with long replacements costs no more memory than the text).
std::uint64_t count_matches(const PatternSet& patterns, std::string_view text, Matches& matches);

// replace_all: the same rule over a whole body with only the patterns of
// kMinBodyPatternSize bytes or more, each match replaced as `with` says. This is the
// reference StreamScrubber equals for any chunking.
std::string replace_all(const PatternSet& patterns, std::string_view body, Matches& matches,
                        ReplaceWith with = ReplaceWith::kReplacement);

}  // namespace tarnvale::scrub

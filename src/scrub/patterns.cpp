#include "src/scrub/patterns.hpp"

#include <algorithm>
#include <cstring>

#include "src/scrub/scan.hpp"

namespace tarnvale::scrub {
namespace {

// Above this many distinct first-two-byte pairs the filter is a bit set instead of a list.
constexpr std::size_t kMaxListedPairs = 16;

constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

bool is_unreserved(std::uint8_t b) {
  return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
         b == '.' || b == '_' || b == '~';
}

// The forms are written straight into a buffer of their exact size, so no partial copy of
// a secret is left behind by a growing string. `space_as_plus`: the form-encoded form.
// Nothing when the form is the value itself (every byte unreserved).
std::optional<core::SecretBytes> percent_encoded(std::span<const std::uint8_t> value,
                                                 bool space_as_plus) {
  if (std::all_of(value.begin(), value.end(), is_unreserved)) return std::nullopt;
  std::size_t size = 0;
  for (auto b : value) size += is_unreserved(b) || (space_as_plus && b == ' ') ? 1 : 3;
  core::SecretBytes out(size);
  std::size_t at = 0;
  for (auto b : value) {
    if (is_unreserved(b)) {
      out[at++] = b;
    } else if (space_as_plus && b == ' ') {
      out[at++] = '+';
    } else {
      out[at++] = '%';
      out[at++] = static_cast<std::uint8_t>(kUpperHex[b >> 4]);
      out[at++] = static_cast<std::uint8_t>(kUpperHex[b & 0x0f]);
    }
  }
  return out;
}

// json_escape_letter: the letter of a two-character escape for `b`, or 0 when it has none.
char json_escape_letter(std::uint8_t b) {
  switch (b) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    default:
      return 0;
  }
}

std::size_t json_escaped_size(std::uint8_t b) {
  if (json_escape_letter(b) != 0) return 2;
  if (b < 0x20 || b == 0x7f) return 6;
  return 1;
}

// json_escaped: the JSON-escaped form, or nothing when it is the value itself.
std::optional<core::SecretBytes> json_escaped(std::span<const std::uint8_t> value) {
  std::size_t size = 0;
  for (auto b : value) size += json_escaped_size(b);
  if (size == value.size()) return std::nullopt;
  core::SecretBytes out(size);
  std::size_t at = 0;
  for (auto b : value) {
    if (char letter = json_escape_letter(b); letter != 0) {
      out[at++] = '\\';
      out[at++] = static_cast<std::uint8_t>(letter);
    } else if (b < 0x20 || b == 0x7f) {
      for (char c : {'\\', 'u', '0', '0', kLowerHex[b >> 4], kLowerHex[b & 0x0f]})
        out[at++] = static_cast<std::uint8_t>(c);
    } else {
      out[at++] = b;
    }
  }
  return out;
}

bool same_bytes(const core::SecretBytes& a, const core::SecretBytes& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

// group_offsets: `first` of a table whose entries are sorted by first byte: entries of
// byte b are entries[first[b], first[b + 1]). Filled a group at a time, so a table of a few
// patterns costs a few fills instead of a pass over every byte value.
void group_offsets(const std::vector<PatternSet::Pattern>& patterns, PatternSet::Table& table) {
  auto& first = table.first;
  std::size_t next_byte = 0;
  std::uint32_t at = 0;
  const auto count = static_cast<std::uint32_t>(table.entries.size());
  while (at < count) {
    const std::size_t byte = patterns[table.entries[at]].bytes[0];
    std::fill(first.begin() + next_byte, first.begin() + byte + 1, at);
    while (at < count && patterns[table.entries[at]].bytes[0] == byte) ++at;
    next_byte = byte + 1;
  }
  std::fill(first.begin() + next_byte, first.end(), at);
}

void build_table(const std::vector<PatternSet::Pattern>& patterns, PatternSet::Table& table) {
  table.entries.clear();
  table.pairs.clear();
  table.pair_bits.clear();
  table.longest = 0;
  for (std::uint32_t i = 0; i < patterns.size(); ++i) {
    if (patterns[i].bytes.size() >= table.min_size) table.entries.push_back(i);
  }
  // Grouped by first byte, longest first inside a group: the first full match found at a
  // position is the longest one there.
  std::sort(table.entries.begin(), table.entries.end(), [&](std::uint32_t a, std::uint32_t b) {
    const auto& pa = patterns[a].bytes;
    const auto& pb = patterns[b].bytes;
    if (pa[0] != pb[0]) return pa[0] < pb[0];
    return pa.size() > pb.size();
  });
  if (table.entries.size() > PatternSet::Table::kWalkedEntries) group_offsets(patterns, table);
  table.starts = {};
  for (auto i : table.entries) {
    const auto& bytes = patterns[i].bytes;
    table.starts[bytes[0] / 64] |= std::uint64_t{1} << (bytes[0] % 64);
    table.longest = std::max(table.longest, bytes.size());
    if (table.min_size >= 2) {
      std::array<std::uint8_t, 2> pair{bytes[0], bytes[1]};
      if (std::find(table.pairs.begin(), table.pairs.end(), pair) == table.pairs.end())
        table.pairs.push_back(pair);
    }
  }
  if (table.pairs.size() > kMaxListedPairs) {
    table.pair_bits.assign(65536 / 64, 0);
    for (auto [b0, b1] : table.pairs) {
      unsigned key = (unsigned{b0} << 8) | b1;
      table.pair_bits[key / 64] |= std::uint64_t{1} << (key % 64);
    }
  }
}

}  // namespace

void PatternSet::add(std::span<const std::uint8_t> value, std::string_view replacement,
                     std::string_view name) {
  add_forms(value, replacement, name);
  rebuild_tables();
}

void PatternSet::add(std::span<const Value> values) {
  for (const auto& value : values) add_forms(value.bytes, value.replacement, value.name);
  rebuild_tables();
}

void PatternSet::add_forms(std::span<const std::uint8_t> value, std::string_view replacement,
                           std::string_view name) {
  if (value.empty()) return;
  auto index = name_index(name);
  add_pattern(core::SecretBytes(value), replacement, index);
  add_pattern(percent_encoded(value, false), replacement, index);
  add_pattern(percent_encoded(value, true), replacement, index);
  add_pattern(json_escaped(value), replacement, index);
}

void PatternSet::add_pattern(std::optional<core::SecretBytes> bytes, std::string_view replacement,
                             std::size_t name) {
  if (!bytes) return;
  for (const auto& pattern : patterns_) {
    if (same_bytes(pattern.bytes, *bytes)) return;
  }
  patterns_.push_back(Pattern{std::move(*bytes), std::string(replacement), name});
}

std::size_t PatternSet::name_index(std::string_view name) {
  auto found = std::find(names_.begin(), names_.end(), name);
  if (found != names_.end()) return static_cast<std::size_t>(found - names_.begin());
  names_.emplace_back(name);
  return names_.size() - 1;
}

void PatternSet::rebuild_tables() {
  build_table(patterns_, header_);
  build_table(patterns_, body_);
}

std::string scrub_header_value(const PatternSet& patterns, std::string_view value,
                               Matches& matches) {
  std::string out;
  out.reserve(value.size());
  detail::scan(patterns, patterns.header_table(), value, value.size(), true,
               ReplaceWith::kReplacement, out, matches);
  return out;
}

std::optional<std::string> scrub_header_value_within(const PatternSet& patterns,
                                                     std::string_view value, std::size_t max_size,
                                                     Matches& matches) {
  std::string out;
  out.reserve(std::min(value.size(), max_size));
  auto done = detail::scan(patterns, patterns.header_table(), value, value.size(), true,
                           ReplaceWith::kReplacement, out, matches, max_size);
  if (done < value.size() || out.size() > max_size) return std::nullopt;
  return out;
}

std::uint64_t count_matches(const PatternSet& patterns, std::string_view text, Matches& matches) {
  const auto before = matches.total;
  std::string out;
  // The scan stops after each replacement; what it wrote is dropped and it goes on from
  // there, where one whole scan would have gone on too.
  while (!text.empty()) {
    out.clear();
    text.remove_prefix(detail::scan(patterns, patterns.header_table(), text, text.size(), true,
                                    ReplaceWith::kReplacement, out, matches, 0));
  }
  return matches.total - before;
}

std::string replace_all(const PatternSet& patterns, std::string_view body, Matches& matches,
                        ReplaceWith with) {
  std::string out;
  out.reserve(body.size());
  detail::scan(patterns, patterns.body_table(), body, body.size(), true, with, out, matches);
  return out;
}

}  // namespace tarnvale::scrub

#include "src/scrub/scan.hpp"

#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarnvale::scrub::detail {
namespace {

using Table = PatternSet::Table;

bool may_start_with(const Table& table, std::uint8_t b) {
  return (table.starts[b / 64] >> (b % 64)) & 1u;
}

// group_of: the entries of `table` whose patterns start with `b`, as [begin, end).
std::pair<std::uint32_t, std::uint32_t> group_of(const PatternSet& patterns, const Table& table,
                                                 std::uint8_t b) {
  if (table.entries.size() > Table::kWalkedEntries) return {table.first[b], table.first[b + 1u]};
  const auto count = static_cast<std::uint32_t>(table.entries.size());
  std::uint32_t begin = 0;
  while (begin < count && patterns.patterns()[table.entries[begin]].bytes[0] < b) ++begin;
  std::uint32_t end = begin;
  while (end < count && patterns.patterns()[table.entries[end]].bytes[0] == b) ++end;
  return {begin, end};
}

bool may_start_with_pair(const Table& table, std::uint8_t b0, std::uint8_t b1) {
  if (!table.pair_bits.empty()) {
    unsigned key = (unsigned{b0} << 8) | b1;
    return (table.pair_bits[key / 64] >> (key % 64)) & 1u;
  }
  for (auto [p0, p1] : table.pairs) {
    if (p0 == b0 && p1 == b1) return true;
  }
  return false;
}

// next_candidate_scalar: the first position in [at, limit) where a pattern may start, judged
// by its first two bytes where two are readable, else by its first; `limit` when none.
std::size_t next_candidate_scalar(const Table& table, const std::uint8_t* s, std::size_t at,
                                  std::size_t limit, std::size_t size) {
  bool use_pairs = table.min_size >= 2;
  for (; at < limit; ++at) {
    if (!may_start_with(table, s[at])) continue;
    if (!use_pairs || at + 1 >= size || may_start_with_pair(table, s[at], s[at + 1])) return at;
  }
  return limit;
}

#if defined(__SSE2__)
// next_candidate_vector: the same search, sixteen positions at a time: a position is a
// candidate when its byte and the next equal the first two bytes of some pattern. Bodies are
// mostly bytes no pattern starts with, so this loop is where the scanner spends its time.
std::size_t next_candidate_vector(const Table& table, const std::uint8_t* s, std::size_t at,
                                  std::size_t limit, std::size_t size) {
  const std::size_t pair_count = table.pairs.size();
  __m128i first[16];
  __m128i second[16];
  for (std::size_t i = 0; i < pair_count; ++i) {
    first[i] = _mm_set1_epi8(static_cast<char>(table.pairs[i][0]));
    second[i] = _mm_set1_epi8(static_cast<char>(table.pairs[i][1]));
  }
  while (at + 16 <= limit && at + 17 <= size) {
    __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at));
    __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at + 1));
    __m128i hits = _mm_setzero_si128();
    for (std::size_t i = 0; i < pair_count; ++i) {
      hits = _mm_or_si128(
          hits, _mm_and_si128(_mm_cmpeq_epi8(here, first[i]), _mm_cmpeq_epi8(next, second[i])));
    }
    if (int mask = _mm_movemask_epi8(hits); mask != 0) {
      return at + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
    at += 16;
  }
  return next_candidate_scalar(table, s, at, limit, size);
}
#endif

std::size_t next_candidate(const Table& table, const std::uint8_t* s, std::size_t at,
                           std::size_t limit, std::size_t size) {
#if defined(__SSE2__)
  if (table.min_size >= 2 && !table.pairs.empty() && table.pair_bits.empty())
    return next_candidate_vector(table, s, at, limit, size);
#endif
  return next_candidate_scalar(table, s, at, limit, size);
}

enum class Verdict { kNone, kMatch, kUndecided };

struct Found {
  Verdict verdict = Verdict::kNone;
  const PatternSet::Pattern* pattern = nullptr;
};

// match_at: the longest pattern matching at `at`, or kUndecided when (unless at_end) the
// bytes left are a proper prefix of a pattern at least that long.
Found match_at(const PatternSet& patterns, const Table& table, const std::uint8_t* s,
               std::size_t at, std::size_t size, bool at_end) {
  const std::size_t left = size - at;
  const auto b = s[at];
  const auto [begin, end] = group_of(patterns, table, b);
  for (auto e = begin; e < end; ++e) {
    const auto& pattern = patterns.patterns()[table.entries[e]];
    const auto& bytes = pattern.bytes;
    if (bytes.size() <= left) {
      if (std::memcmp(bytes.data(), s + at, bytes.size()) == 0) return {Verdict::kMatch, &pattern};
    } else if (!at_end && std::memcmp(bytes.data(), s + at, left) == 0) {
      return {Verdict::kUndecided, nullptr};
    }
  }
  return {};
}

void count(Matches& matches, std::size_t name, std::size_t name_count) {
  if (matches.per_name.size() < name_count) matches.per_name.resize(name_count, 0);
  ++matches.total;
  ++matches.per_name[name];
}

}  // namespace

std::size_t scan(const PatternSet& patterns, const PatternSet::Table& table, std::string_view text,
                 std::size_t limit, bool at_end, ReplaceWith with, std::string& out,
                 Matches& matches, std::size_t max_out) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t size = text.size();
  if (table.entries.empty()) {
    out.append(text.substr(0, limit));
    return limit;
  }
  std::size_t at = 0;
  std::size_t copied = 0;  // text before this is in `out`
  while (at < limit) {
    at = next_candidate(table, s, at, limit, size);
    if (at >= limit) break;
    auto found = match_at(patterns, table, s, at, size, at_end);
    if (found.verdict == Verdict::kUndecided) break;
    if (found.verdict == Verdict::kNone) {
      ++at;
      continue;
    }
    out.append(text.substr(copied, at - copied));
    if (with == ReplaceWith::kMask)
      out.append(found.pattern->bytes.size(), kMaskByte);
    else
      out.append(found.pattern->replacement);
    count(matches, found.pattern->name, patterns.names().size());
    at += found.pattern->bytes.size();
    copied = at;
    if (out.size() > max_out) return at;
  }
  if (at > copied) out.append(text.substr(copied, at - copied));
  return at;
}

}  // namespace tarnvale::scrub::detail

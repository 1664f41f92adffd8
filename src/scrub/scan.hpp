#pragma once
// The scanner behind scrub_header_value, replace_all and StreamScrubber (src/scrub only).

#include <cstddef>
#include <string>
#include <string_view>

#include "src/scrub/patterns.hpp"

namespace tarnvale::scrub::detail {

// scan: appends `text`[0, stop) to `out` with every pattern of `table` replaced and returns
// stop. Only positions below `limit` are decided (a match that starts there may end past
// it, and every byte of `text` may be read to decide). Unless `at_end`, a position whose
// remaining bytes are a proper prefix of a pattern (one as long as any that matches there
// fully) is undecided: the scan stops there and leaves it and what follows to the caller.
// It also stops, after a replacement, once `out` is longer than `max_out`. A match is
// replaced as `with` says.
std::size_t scan(const PatternSet& patterns, const PatternSet::Table& table, std::string_view text,
                 std::size_t limit, bool at_end, ReplaceWith with, std::string& out,
                 Matches& matches, std::size_t max_out = std::string::npos);

}  // namespace tarnvale::scrub::detail

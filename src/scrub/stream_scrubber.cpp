#include "src/scrub/stream_scrubber.hpp"

#include <algorithm>
#include <cstring>

#include "src/scrub/scan.hpp"

namespace tarnvale::scrub {

StreamScrubber::StreamScrubber(const PatternSet& patterns, ReplaceWith with)
    : patterns_(patterns), with_(with), buffer_(2 * patterns.longest_body_pattern()) {}

std::string_view StreamScrubber::held() const noexcept {
  return {reinterpret_cast<const char*>(buffer_.data()), held_};
}

// hold: keeps `tail` (fewer than longest_body_pattern() bytes; it may lie inside the
// buffer) and wipes the rest of the buffer.
void StreamScrubber::hold(std::string_view tail) {
  if (!tail.empty()) std::memmove(buffer_.data(), tail.data(), tail.size());
  held_ = tail.size();
  core::wipe(buffer_.span().subspan(held_));
}

void StreamScrubber::feed(std::string_view in, std::string& out) {
  const auto& table = patterns_.body_table();
  const std::size_t longest = patterns_.longest_body_pattern();
  if (longest == 0) {
    out.append(in);
    return;
  }
  if (held_ > 0) {
    // Decide the held-back positions first, over the held bytes joined with just enough of
    // `in` to complete any match that starts among them.
    const std::size_t taken = std::min(in.size(), longest - 1);
    if (taken > 0) std::memcpy(buffer_.data() + held_, in.data(), taken);
    std::string_view joined(reinterpret_cast<const char*>(buffer_.data()), held_ + taken);
    const std::size_t stop =
        detail::scan(patterns_, table, joined, held_, false, with_, out, matches_);
    if (stop < held_) {
      // Still undecided: all of `in` was joined and is held back with it.
      hold(joined.substr(stop));
      return;
    }
    in.remove_prefix(stop - held_);
    hold({});
  }
  const std::size_t stop =
      detail::scan(patterns_, table, in, in.size(), false, with_, out, matches_);
  hold(in.substr(stop));
}

void StreamScrubber::finish(std::string& out) {
  if (held_ > 0)
    detail::scan(patterns_, patterns_.body_table(), held(), held_, true, with_, out, matches_);
  hold({});
}

}  // namespace tarnvale::scrub

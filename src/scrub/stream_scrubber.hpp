#pragma once
// Scrubbing a body that arrives in pieces, with the same result as replace_all over the
// whole body, whatever the pieces.

#include <cstddef>
#include <string>
#include <string_view>

#include "libs/core/secret.hpp"
#include "src/scrub/patterns.hpp"

namespace tarnvale::scrub {

// StreamScrubber: replace_all over a body that arrives in pieces. It holds back only the
// bytes at the end of the input that could still begin a match (fewer than
// longest_body_pattern() bytes; also a full match that a longer pattern could still extend),
// and hands everything else on at once, so a streamed body (server-sent events) keeps its
// timing. The held-back bytes are wiped when released.
class StreamScrubber {
 public:
  // `patterns` must outlive it and stay unchanged while it is used; each match is replaced
  // as `with` says.
  explicit StreamScrubber(const PatternSet& patterns, ReplaceWith with = ReplaceWith::kReplacement);
  // feed: appends to `out` the scrubbed bytes of `in` that no later byte can change.
  void feed(std::string_view in, std::string& out);
  // finish: the body ended: appends the held-back bytes, scrubbed. What is fed after it is
  // a new body, scanned on its own (its matches counted on).
  void finish(std::string& out);
  const Matches& matches() const noexcept { return matches_; }

 private:
  std::string_view held() const noexcept;
  void hold(std::string_view tail);

  const PatternSet& patterns_;
  ReplaceWith with_;
  Matches matches_;
  // Room for the held-back bytes plus as many of the next piece as can complete a match
  // that starts in them (2 * longest_body_pattern()); fixed in size, so it never leaves a
  // copy behind in freed memory.
  core::SecretBytes buffer_;
  std::size_t held_ = 0;
};

}  // namespace tarnvale::scrub

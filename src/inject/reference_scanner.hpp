#pragma once
// ReferenceScanner: watches a body that streams through the proxy untouched for the
// reference scheme, across the boundaries of the pieces it arrives in, so that a body the
// proxy does not rewrite can be cut off before its end once a reference shows in it. It
// keeps only the last bytes that could begin the scheme; the pieces themselves pass as
// they are.

#include <array>
#include <cstddef>
#include <span>

namespace tarnvale::inject {

class ReferenceScanner {
 public:
  // scan: true once the scheme (any ASCII letter case) has appeared in the bytes scanned so
  // far, this piece included, wherever the pieces were split; it stays true.
  bool scan(std::span<const char> piece) noexcept;
  // found: what the last scan said.
  bool found() const noexcept { return found_; }

 private:
  static constexpr std::size_t kKept = 10;  // the scheme's length less one
  std::array<char, kKept> tail_{};
  std::size_t tail_size_ = 0;
  bool found_ = false;
};

}  // namespace tarnvale::inject

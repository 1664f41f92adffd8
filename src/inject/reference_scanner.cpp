#include "src/inject/reference_scanner.hpp"

#include <algorithm>
#include <string_view>

#include "src/inject/references.hpp"

namespace tarnvale::inject {

bool ReferenceScanner::scan(std::span<const char> piece) noexcept {
  if (found_ || piece.empty()) return found_;
  // A scheme split between pieces lies within the kept tail and the piece's first bytes.
  std::array<char, 2 * kKept> seam{};
  const std::size_t head = std::min(piece.size(), kKept);
  std::copy_n(tail_.begin(), tail_size_, seam.begin());
  std::copy_n(piece.begin(), head, seam.begin() + tail_size_);
  found_ = contains_reference(std::string_view(seam.data(), tail_size_ + head)) ||
           contains_reference(std::string_view(piece.data(), piece.size()));
  // The new tail: the last kKept bytes of the tail and the piece together.
  if (piece.size() >= kKept) {
    std::copy_n(piece.end() - kKept, kKept, tail_.begin());
    tail_size_ = kKept;
  } else {
    const std::size_t total = tail_size_ + piece.size();
    const std::size_t keep_old = total > kKept ? kKept - piece.size() : tail_size_;
    std::copy_n(tail_.begin() + (tail_size_ - keep_old), keep_old, seam.begin());
    std::copy_n(piece.begin(), piece.size(), seam.begin() + keep_old);
    tail_size_ = keep_old + piece.size();
    std::copy_n(seam.begin(), tail_size_, tail_.begin());
  }
  return found_;
}

}  // namespace tarnvale::inject

#pragma once
// SecretBytes: a byte buffer for key material. Its contents are overwritten with zeros
// (OPENSSL_cleanse, which the optimiser may not remove) when it is destroyed, cleared,
// assigned over, or moved from. It never reallocates behind the caller's back: the size
// is fixed at construction, so no copy of the secret is left in freed memory.
//
// SecretText: a text that grows as it is written, for texts a secret is written into (a
// request body with injected values). Every block it lets go of is wiped first
// (WipingAllocator), so neither the blocks it outgrows nor its last one keep the secret.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "libs/core/bytes.hpp"

namespace tarnvale::core {

// wipe: overwrites `bytes` with zeros in a way the compiler cannot elide.
void wipe(std::span<std::uint8_t> bytes) noexcept;

// WipingAllocator: std::allocator, but each block is wiped (all of it, the room behind
// what a container used included) before it is freed.
template <class T>
struct WipingAllocator {
  using value_type = T;
  using is_always_equal = std::true_type;

  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    wipe({reinterpret_cast<std::uint8_t*>(p), n * sizeof(T)});
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

// SecretText: text appended piece by piece; on the heap only (no short text inside the
// object), so a move hands the block over and leaves no copy behind, and a copy is a
// SecretText of its own. A block it outgrows is wiped as it is let go, and so is its last
// one when it is destroyed, assigned over or released.
class SecretText {
 public:
  SecretText() noexcept = default;
  explicit SecretText(std::string_view text) { append(text); }

  std::size_t size() const noexcept { return bytes_.size(); }
  bool empty() const noexcept { return bytes_.empty(); }
  std::size_t capacity() const noexcept { return bytes_.capacity(); }
  // data: never null, as a string's (an empty text points at an empty one).
  const char* data() const noexcept { return bytes_.empty() ? "" : bytes_.data(); }
  std::string_view view() const noexcept { return {data(), size()}; }
  operator std::string_view() const noexcept { return view(); }
  char back() const noexcept { return bytes_.back(); }

  void reserve(std::size_t n) { bytes_.reserve(n); }
  void append(std::string_view text) { bytes_.insert(bytes_.end(), text.begin(), text.end()); }
  SecretText& operator+=(std::string_view text) {
    append(text);
    return *this;
  }
  SecretText& operator+=(char c) {
    bytes_.push_back(c);
    return *this;
  }
  void pop_back() noexcept { bytes_.pop_back(); }
  // assign: the text becomes `text`, in the block it has when that is large enough.
  void assign(std::string_view text) { bytes_.assign(text.begin(), text.end()); }
  // clear: the text becomes empty; its block stays, and is wiped when it goes.
  void clear() noexcept { bytes_.clear(); }
  // release: wipes the text and lets its block go; capacity becomes 0.
  void release() noexcept { std::vector<char, WipingAllocator<char>>().swap(bytes_); }

  friend bool operator==(const SecretText& text, std::string_view other) noexcept {
    return text.view() == other;
  }

 private:
  std::vector<char, WipingAllocator<char>> bytes_;
};

class SecretBytes {
 public:
  SecretBytes() noexcept = default;
  // SecretBytes(size): a zero-filled buffer of `size` bytes.
  explicit SecretBytes(std::size_t size);
  // SecretBytes(bytes): a copy of `bytes`; the caller wipes its own source if needed.
  explicit SecretBytes(ByteView bytes);
  ~SecretBytes();

  SecretBytes(const SecretBytes& other);
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;

  std::uint8_t* data() noexcept { return data_; }
  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::uint8_t& operator[](std::size_t i) noexcept { return data_[i]; }
  std::uint8_t operator[](std::size_t i) const noexcept { return data_[i]; }

  ByteView view() const noexcept { return {data_, size_}; }
  // text: the bytes viewed as characters (for secrets that are texts, e.g. field values).
  std::string_view text() const noexcept { return {reinterpret_cast<const char*>(data_), size_}; }
  std::span<std::uint8_t> span() noexcept { return {data_, size_}; }
  operator ByteView() const noexcept { return view(); }

  // clear: wipes and releases the buffer; size becomes 0.
  void clear() noexcept;

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace tarnvale::core

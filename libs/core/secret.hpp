#pragma once
// SecretBytes: a byte buffer for key material. Its contents are overwritten with zeros
// (OPENSSL_cleanse, which the optimiser may not remove) when it is destroyed, cleared,
// assigned over, or moved from. It never reallocates behind the caller's back: the size
// is fixed at construction, so no copy of the secret is left in freed memory.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "libs/core/bytes.hpp"

namespace tarnvale::core {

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

// wipe: overwrites `bytes` with zeros in a way the compiler cannot elide.
void wipe(std::span<std::uint8_t> bytes) noexcept;

}  // namespace tarnvale::core

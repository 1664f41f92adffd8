// Shows that SecretBytes and SecretText zero their memory before handing it back to the
// allocator. The global allocator is replaced so that the bytes can be inspected at the
// moment of release, without reading freed memory.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>

#include "libs/core/secret.hpp"

namespace {

// Each array block carries its size in a header in front of the user bytes.
constexpr std::size_t kHeader = alignof(std::max_align_t);
bool g_watch = false;
int g_released_blocks = 0;
int g_released_nonzero = 0;

void* allocate(std::size_t n) {
  auto* block = static_cast<unsigned char*>(std::malloc(n + kHeader));
  if (block == nullptr) throw std::bad_alloc();
  std::memcpy(block, &n, sizeof n);
  return block + kHeader;
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  auto* block = static_cast<unsigned char*>(p) - kHeader;
  if (g_watch) {
    std::size_t n = 0;
    std::memcpy(&n, block, sizeof n);
    ++g_released_blocks;
    for (std::size_t i = 0; i < n; ++i) {
      if (static_cast<unsigned char*>(p)[i] != 0) {
        ++g_released_nonzero;
        break;
      }
    }
  }
  std::free(block);
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

namespace tarnvale::core {
namespace {

SecretBytes filled(std::size_t n) {
  SecretBytes s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<std::uint8_t>(0xa5 ^ i);
  return s;
}

TEST(SecretBytesRelease, MemoryIsZeroWhenReleased) {
  g_released_blocks = g_released_nonzero = 0;
  g_watch = true;
  { SecretBytes destroyed = filled(32); }
  SecretBytes cleared = filled(16);
  cleared.clear();
  SecretBytes assigned_over = filled(24);
  assigned_over = filled(8);  // releases the 24-byte block, then the 8-byte one below
  assigned_over.clear();
  g_watch = false;
  EXPECT_EQ(g_released_blocks, 4);
  EXPECT_EQ(g_released_nonzero, 0);
}

// Released: what was released while `run` ran: blocks, and blocks not all zero.
struct Released {
  int blocks = 0;
  int nonzero = 0;
};
Released watch(const std::function<void()>& run) {
  g_released_blocks = g_released_nonzero = 0;
  g_watch = true;
  run();
  g_watch = false;
  return {g_released_blocks, g_released_nonzero};
}

// A text that grows past its block many times over, as a rewritten body does while values
// are written into it.
template <class Text>
void grow(Text& text) {
  for (int i = 0; i < 2000; ++i) text += "secret-value-";
}

TEST(SecretTextRelease, EveryBlockItLetsGoIsZero) {
  struct Case {
    const char* name;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"grown, then destroyed",
       [] {
         SecretText text;
         grow(text);
       }},
      {"reserved, written, released",
       [] {
         SecretText text;
         text.reserve(1 << 16);
         text += "a=secret&b=1";
         text.release();
       }},
      {"copied, both destroyed",
       [] {
         SecretText text;
         grow(text);
         SecretText copy = text;
       }},
      {"assigned over by a longer one, then by a moved one",
       [] {
         SecretText text("old-secret-old-secret");
         SecretText longer;
         grow(longer);
         text = longer;
         text = std::move(longer);
       }},
      {"assigned a text longer than its block",
       [] {
         static const std::string longer(5000, 's');  // never released
         SecretText text("short-secret");
         text.assign(longer);
       }},
  };
  for (const auto& c : cases) {
    auto released = watch(c.run);
    EXPECT_GT(released.blocks, 0) << c.name;
    EXPECT_EQ(released.nonzero, 0) << c.name;
  }
  // The check sees what a plain string leaves behind as it grows.
  auto plain = watch([] {
    std::string text;
    grow(text);
  });
  EXPECT_GT(plain.nonzero, 0);
}

TEST(SecretTextRelease, AMoveHandsTheBlockOverWithoutACopy) {
  SecretText text;
  grow(text);
  const char* block = text.data();
  SecretText moved;
  auto released = watch([&] { moved = std::move(text); });
  EXPECT_EQ(moved.data(), block);
  EXPECT_EQ(released.blocks, 0);
}

}  // namespace
}  // namespace tarnvale::core

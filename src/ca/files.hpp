#pragma once
// Whole-file reads and writes of the certificate authority's two PEM files.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

#include "libs/core/bytes.hpp"
#include "libs/core/secret.hpp"

namespace tarnvale::ca {

// The largest CA file read. Ours are under 1 KiB; anything near this is not a CA file.
inline constexpr std::size_t kMaxCaFileBytes = 1 << 20;

// read_whole_file: the bytes of `path` in a wiping buffer. Fails with the system's error
// text, or with a size message when the file holds more than `limit` bytes.
std::expected<core::SecretBytes, std::string> read_whole_file(const std::filesystem::path& path,
                                                              std::size_t limit = kMaxCaFileBytes);

// replace_file: makes `path` hold exactly `contents` with permission bits `mode`. The
// bytes go to a fresh "<path>.tmp" created with `mode` (never a file or link already
// there), are flushed, and the temporary is renamed over `path`. Readers see the old file
// or the new one, never a part; a link at `path` is replaced, not followed; an older file's
// wider permissions are not inherited. Fails with the system's error text; the temporary
// is removed on every failure.
std::expected<void, std::string> replace_file(const std::filesystem::path& path,
                                              core::ByteView contents, unsigned mode);

}  // namespace tarnvale::ca

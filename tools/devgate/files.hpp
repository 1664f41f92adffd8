#pragma once
// Whole-file reads and writes for the gate's state directory. Reads are capped, so a
// stray large file is refused instead of loaded; writes create their file exclusively
// with its final mode (secret files are never world-readable, not even for a moment).

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

#include <sys/types.h>

#include "libs/core/bytes.hpp"
#include "libs/core/secret.hpp"

namespace tarnvale::devgate {

// write_new_file: creates `path` (which must not exist; a symbolic link there is refused)
// with `mode`, writes `content` whole and syncs it. On failure the half-written file is
// removed. The error names the path and the system error.
std::expected<void, std::string> write_new_file(const std::filesystem::path& path,
                                                core::ByteView content, mode_t mode);

// replace_file: writes `content` to "<path>.tmp" with write_new_file, then renames it over
// `path`, so readers see the old or the new content, never a mix. An existing
// "<path>.tmp" (another writer at work, or one that died) makes it fail untouched.
std::expected<void, std::string> replace_file(const std::filesystem::path& path,
                                              core::ByteView content, mode_t mode);

// read_file_capped: the whole content of the regular file `path` (a final symbolic link is
// not followed). Fails when the file is missing, not regular, or longer than `cap` bytes.
std::expected<std::string, std::string> read_file_capped(const std::filesystem::path& path,
                                                         std::size_t cap);

// read_secret_file: as read_file_capped, into a wiping buffer.
std::expected<core::SecretBytes, std::string> read_secret_file(const std::filesystem::path& path,
                                                               std::size_t cap);

}  // namespace tarnvale::devgate

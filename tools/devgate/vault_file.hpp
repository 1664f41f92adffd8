#pragma once
// The development vault: a JSON file of entries that the gate serves.
//
//   {"entries": [
//     {"entry_id": "demo-1",                     optional; default "entry-<position from 1>"
//      "title": "Demo API",                      required, not empty
//      "type": "api_key",                        optional
//      "urls": ["https://127.0.0.1", "localhost"],  optional; hosts the entry is bound to
//      "notes": "...",                           optional
//      "fields": [                               optional
//        {"label": "token",                      required, not empty
//         "value": "...",                        required; the plaintext
//         "tier": 1,                             optional, integer 0..255, default 1
//         "kind": "secret"}]}]}                  optional
//
// Every member is checked while the text is parsed: an unknown or repeated member, a
// wrong type or a repeated entry_id makes the whole file invalid, named by its position
// ("entries[2].fields[0].tier: ..."), so a typo never silently drops a credential.
// Values are development data kept in plain text; tier-2 values are sealed per agent when
// they are served, tier 3 and other tiers are served as written.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvale::devgate {

// Largest vault file read.
inline constexpr std::size_t kVaultFileCap = 16u << 20;
// Deepest JSON nesting accepted (a valid file needs 5 levels).
inline constexpr int kVaultMaxDepth = 8;

struct VaultField {
  std::string label;
  std::string value;
  std::uint8_t tier = 1;
  std::optional<std::string> kind;
};

struct VaultEntry {
  std::string entry_id;
  std::string title;
  std::optional<std::string> type;
  std::vector<std::string> urls;
  std::optional<std::string> notes;
  std::vector<VaultField> fields;
};

// parse_vault: the entries of a vault file's text, or what is wrong with it.
std::expected<std::vector<VaultEntry>, std::string> parse_vault(std::string_view text);

// load_vault_file: reads (at most kVaultFileCap bytes) and parses the file at `path`.
std::expected<std::vector<VaultEntry>, std::string> load_vault_file(
    const std::filesystem::path& path);

}  // namespace tarnvale::devgate

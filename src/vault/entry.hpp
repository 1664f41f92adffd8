#pragma once
// The records in which the vault describes its entries, decoded from the result value of a
// gate reply. Every record ignores members it does not know, refuses a member given twice
// (also through an alias) and a missing required member. `Entry`, `EntryData` and `Field`
// are also accepted in positional form: a JSON array of their members in the declared
// order, where optional members may be left off at the end. An optional text member given
// as JSON null counts as absent.
//
// Decoder messages name members and JSON types but never quote a value: field values are
// credentials.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnvale::vault {

// Field: one named value of an entry. `tier` 1: readable; 2: standard base64 of a sealed
// box opened with the field key; 3: hardware key only. Positional order: label, value,
// kind, tier.
struct Field {
  std::string label;                // "label", required
  std::string value;                // "value", empty when absent
  std::optional<std::string> kind;  // "kind"
  std::uint8_t tier = 1;            // "tier", an integer 0..255, 1 when absent
};

// EntryData: the readable body of an entry. Positional order: title, type, fields, urls,
// notes.
struct EntryData {
  std::optional<std::string> title;  // "title"
  std::optional<std::string> type;   // "type"
  std::vector<Field> fields;         // "fields", empty when absent
  std::vector<std::string> urls;     // "urls", empty when absent
  std::optional<std::string> notes;  // "notes"
};

// Entry: one vault entry. Positional order: entry_id, type, title, data.
struct Entry {
  std::string entry_id;              // "entry_id", required
  std::optional<std::string> type;   // "type"
  std::optional<std::string> title;  // "title"
  std::optional<EntryData> data;     // "data", also accepted as "vault_data"
};

// MatchInfo: a short description of a matching entry (objects only).
struct MatchInfo {
  std::optional<std::string> title;  // "title"
  std::optional<std::string> type;   // "type"
};

// The three shapes of a title search's result.
struct SearchList {  // a JSON array of Entry
  std::vector<Entry> entries;
};
struct SearchWrapped {  // {"entries": [Entry...]}
  std::vector<Entry> entries;
};
struct SearchCount {  // {"count": n, "titles"?, "matches"?, "message"?}
  std::uint64_t count = 0;
  std::optional<std::vector<std::string>> titles;
  std::optional<std::vector<MatchInfo>> matches;
  std::optional<std::string> message;
};
using SearchResponse = std::variant<SearchList, SearchWrapped, SearchCount>;

// The text of a search result that fits none of the three shapes.
inline constexpr std::string_view kNoSearchShape =
    "data did not match any variant of untagged enum SearchResponse";

// decode_field, decode_entry_data, decode_entry, decode_match_info: one record, or the
// decoder's message ("missing field `label`", "duplicate field `data`", "invalid type:
// ...", "invalid value: ...", "invalid length: ...").
std::expected<Field, std::string> decode_field(const nlohmann::json& value);
std::expected<EntryData, std::string> decode_entry_data(const nlohmann::json& value);
std::expected<Entry, std::string> decode_entry(const nlohmann::json& value);
std::expected<MatchInfo, std::string> decode_match_info(const nlohmann::json& value);

// decode_entry_list: a JSON array of Entry; the first failing element's message.
std::expected<std::vector<Entry>, std::string> decode_entry_list(const nlohmann::json& value);

// decode_search_response: the shapes List, Wrapped and Count tried in this order; the first
// that decodes is taken. When none does, the message is kNoSearchShape.
std::expected<SearchResponse, std::string> decode_search_response(const nlohmann::json& value);

}  // namespace tarnvale::vault

#include "src/vault/entry.hpp"

#include <array>
#include <cstddef>
#include <utility>

#include "libs/core/text.hpp"

namespace tarnvale::vault {
namespace {

using nlohmann::json;

template <class T>
using Decoded = std::expected<T, std::string>;

// kind_of: the JSON type of a value, for messages (the value itself is never quoted).
std::string_view kind_of(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer";
    case json::value_t::number_float:
      return "floating point";
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "unsupported value";
  }
}

std::unexpected<std::string> invalid_type(const json& value, std::string_view expected) {
  return std::unexpected(core::concat("invalid type: ", kind_of(value), ", expected ", expected));
}

std::unexpected<std::string> missing(std::string_view name) {
  return std::unexpected(core::concat("missing field `", name, '`'));
}

Decoded<std::string> text(const json& value) {
  if (!value.is_string()) return invalid_type(value, "a string");
  return value.get<std::string>();
}

// optional_text: absent (nullptr) and JSON null both mean no text.
Decoded<std::optional<std::string>> optional_text(const json* value) {
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  auto decoded = text(*value);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return std::optional<std::string>(std::move(*decoded));
}

Decoded<std::vector<std::string>> text_list(const json& value) {
  if (!value.is_array()) return invalid_type(value, "a sequence");
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& element : value) {
    auto decoded = text(element);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    out.push_back(std::move(*decoded));
  }
  return out;
}

template <class T, class Decode>
Decoded<std::vector<T>> record_list(const json& value, Decode decode) {
  if (!value.is_array()) return invalid_type(value, "a sequence");
  std::vector<T> out;
  out.reserve(value.size());
  for (const auto& element : value) {
    auto decoded = decode(element);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    out.push_back(std::move(*decoded));
  }
  return out;
}

// tier: an integer from 0 to 255; floats, strings and negative or larger numbers fail.
Decoded<std::uint8_t> tier(const json& value) {
  constexpr std::string_view kExpected = "an integer from 0 to 255";
  if (value.is_number_unsigned()) {
    auto n = value.get<json::number_unsigned_t>();
    if (n > 255)
      return std::unexpected(core::concat("invalid value: ", n, ", expected ", kExpected));
    return static_cast<std::uint8_t>(n);
  }
  if (value.is_number_integer()) {
    return std::unexpected(core::concat("invalid value: ", value.get<json::number_integer_t>(),
                                        ", expected ", kExpected));
  }
  return invalid_type(value, kExpected);
}

Decoded<std::uint64_t> count(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    return std::unexpected(core::concat("invalid value: ", value.get<json::number_integer_t>(),
                                        ", expected a non-negative integer"));
  }
  return invalid_type(value, "a non-negative integer");
}

// One accepted key of a record and the member (slot) it fills.
struct Key {
  std::string_view name;
  std::size_t slot;
};

// Layout: a record's members in positional order and the keys that name them.
template <std::size_t N, std::size_t K>
struct Layout {
  std::string_view record;
  std::array<std::string_view, N> members;
  std::array<Key, K> keys;
  bool positional;
};

template <std::size_t N>
using Slots = std::array<const json*, N>;

// collect: points each member's slot at its value (nullptr when absent). Objects: unknown
// keys are skipped, a member named twice (directly or through an alias) fails. Arrays (when
// the layout allows them): element i is member i; more elements than members fail.
template <std::size_t N, std::size_t K>
Decoded<Slots<N>> collect(const json& value, const Layout<N, K>& layout) {
  Slots<N> slots{};
  if (value.is_object()) {
    for (const auto& [name, member] : value.items()) {
      for (const auto& key : layout.keys) {
        if (key.name != name) continue;
        if (slots[key.slot] != nullptr) {
          return std::unexpected(core::concat("duplicate field `", layout.members[key.slot], '`'));
        }
        slots[key.slot] = &member;
      }
    }
    return slots;
  }
  if (layout.positional && value.is_array()) {
    if (value.size() > N) {
      return std::unexpected(core::concat("invalid length: ", value.size(),
                                          " elements, expected at most ", N, " for struct ",
                                          layout.record));
    }
    for (std::size_t i = 0; i < value.size(); ++i) slots[i] = &value[i];
    return slots;
  }
  return invalid_type(value, core::concat("struct ", layout.record));
}

constexpr Layout<4, 4> kFieldLayout{"Field",
                                    {"label", "value", "kind", "tier"},
                                    {{{"label", 0}, {"value", 1}, {"kind", 2}, {"tier", 3}}},
                                    true};

constexpr Layout<5, 5> kEntryDataLayout{
    "EntryData",
    {"title", "type", "fields", "urls", "notes"},
    {{{"title", 0}, {"type", 1}, {"fields", 2}, {"urls", 3}, {"notes", 4}}},
    true};

constexpr Layout<4, 5> kEntryLayout{
    "Entry",
    {"entry_id", "type", "title", "data"},
    {{{"entry_id", 0}, {"type", 1}, {"title", 2}, {"data", 3}, {"vault_data", 3}}},
    true};

constexpr Layout<2, 2> kMatchInfoLayout{
    "MatchInfo", {"title", "type"}, {{{"title", 0}, {"type", 1}}}, false};

constexpr Layout<1, 1> kWrappedLayout{"Wrapped", {"entries"}, {{{"entries", 0}}}, false};

constexpr Layout<4, 4> kCountLayout{"Count",
                                    {"count", "titles", "matches", "message"},
                                    {{{"count", 0}, {"titles", 1}, {"matches", 2}, {"message", 3}}},
                                    false};

// The members below are decoded in declaration order, so the first bad member is reported.
#define TARNVALE_TRY(var, expr) \
  auto var = (expr);            \
  if (!var) return std::unexpected(std::move(var.error()))

Decoded<SearchWrapped> decode_wrapped(const json& value) {
  TARNVALE_TRY(slots, collect(value, kWrappedLayout));
  if ((*slots)[0] == nullptr) return missing("entries");
  TARNVALE_TRY(entries, decode_entry_list(*(*slots)[0]));
  return SearchWrapped{std::move(*entries)};
}

Decoded<SearchCount> decode_count(const json& value) {
  TARNVALE_TRY(slots, collect(value, kCountLayout));
  const auto& s = *slots;
  if (s[0] == nullptr) return missing("count");
  SearchCount out;
  TARNVALE_TRY(n, count(*s[0]));
  out.count = *n;
  if (s[1] != nullptr && !s[1]->is_null()) {
    TARNVALE_TRY(titles, text_list(*s[1]));
    out.titles = std::move(*titles);
  }
  if (s[2] != nullptr && !s[2]->is_null()) {
    TARNVALE_TRY(matches, record_list<MatchInfo>(*s[2], decode_match_info));
    out.matches = std::move(*matches);
  }
  TARNVALE_TRY(message, optional_text(s[3]));
  out.message = std::move(*message);
  return out;
}

}  // namespace

std::expected<Field, std::string> decode_field(const json& value) {
  TARNVALE_TRY(slots, collect(value, kFieldLayout));
  const auto& s = *slots;
  if (s[0] == nullptr) return missing("label");
  Field out;
  TARNVALE_TRY(label, text(*s[0]));
  out.label = std::move(*label);
  if (s[1] != nullptr) {
    TARNVALE_TRY(field_value, text(*s[1]));
    out.value = std::move(*field_value);
  }
  TARNVALE_TRY(kind, optional_text(s[2]));
  out.kind = std::move(*kind);
  if (s[3] != nullptr) {
    TARNVALE_TRY(field_tier, tier(*s[3]));
    out.tier = *field_tier;
  }
  return out;
}

std::expected<EntryData, std::string> decode_entry_data(const json& value) {
  TARNVALE_TRY(slots, collect(value, kEntryDataLayout));
  const auto& s = *slots;
  EntryData out;
  TARNVALE_TRY(title, optional_text(s[0]));
  out.title = std::move(*title);
  TARNVALE_TRY(type, optional_text(s[1]));
  out.type = std::move(*type);
  if (s[2] != nullptr) {
    TARNVALE_TRY(fields, record_list<Field>(*s[2], decode_field));
    out.fields = std::move(*fields);
  }
  if (s[3] != nullptr) {
    TARNVALE_TRY(urls, text_list(*s[3]));
    out.urls = std::move(*urls);
  }
  TARNVALE_TRY(notes, optional_text(s[4]));
  out.notes = std::move(*notes);
  return out;
}

std::expected<Entry, std::string> decode_entry(const json& value) {
  TARNVALE_TRY(slots, collect(value, kEntryLayout));
  const auto& s = *slots;
  if (s[0] == nullptr) return missing("entry_id");
  Entry out;
  TARNVALE_TRY(entry_id, text(*s[0]));
  out.entry_id = std::move(*entry_id);
  TARNVALE_TRY(type, optional_text(s[1]));
  out.type = std::move(*type);
  TARNVALE_TRY(title, optional_text(s[2]));
  out.title = std::move(*title);
  if (s[3] != nullptr && !s[3]->is_null()) {
    TARNVALE_TRY(data, decode_entry_data(*s[3]));
    out.data = std::move(*data);
  }
  return out;
}

std::expected<MatchInfo, std::string> decode_match_info(const json& value) {
  TARNVALE_TRY(slots, collect(value, kMatchInfoLayout));
  const auto& s = *slots;
  MatchInfo out;
  TARNVALE_TRY(title, optional_text(s[0]));
  out.title = std::move(*title);
  TARNVALE_TRY(type, optional_text(s[1]));
  out.type = std::move(*type);
  return out;
}

std::expected<std::vector<Entry>, std::string> decode_entry_list(const json& value) {
  return record_list<Entry>(value, decode_entry);
}

std::expected<SearchResponse, std::string> decode_search_response(const json& value) {
  if (auto list = decode_entry_list(value)) return SearchList{std::move(*list)};
  if (auto wrapped = decode_wrapped(value)) return std::move(*wrapped);
  if (auto counted = decode_count(value)) return std::move(*counted);
  return std::unexpected(std::string(kNoSearchShape));
}

#undef TARNVALE_TRY

}  // namespace tarnvale::vault

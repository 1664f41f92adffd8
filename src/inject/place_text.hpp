#pragma once
// The rewriting shared by every place outside header values (src/inject only): a place's
// raw text is read through its escaping, references are found in the text it stands for,
// and each reference's raw span is replaced by its value in the place's own encoding.
// Bytes outside those spans are copied as they were.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/core/secret.hpp"
#include "src/common/proxy_error.hpp"
#include "src/inject/places.hpp"

namespace tarnvale::inject::detail {

// Escaping: how raw text stands for the text it is read as.
enum class Escaping {
  kNone,     // as it is (Basic halves, multipart parts)
  kForm,     // %XX and "+" as a space (query and form values)
  kPercent,  // %XX only (paths)
  kJson,     // the backslash escapes inside a JSON string (already checked well-formed)
};

// Decoded: the text `raw` is read as, with the raw offset each of its bytes came from
// (`from[i]` starts the escape that gave byte i; `from[text.size()]` is raw's size).
struct Decoded {
  std::string text;
  std::vector<std::uint32_t> from;
};
Decoded decode(std::string_view raw, Escaping escaping);
// decoded_text: decode's text alone.
std::string decoded_text(std::string_view raw, Escaping escaping);

// Encoder: appends a value in a place's encoding.
using Encoder = void (*)(std::string_view value, core::SecretText& out);
void percent_encode(std::string_view value, core::SecretText& out);
void json_escape(std::string_view value, core::SecretText& out);
void keep_as_is(std::string_view value, core::SecretText& out);

// ValueCheck: refuses a value that cannot stand in its place (the error names the place's
// kind, never the value); empty: every value stands.
using ValueCheck = std::function<std::expected<void, common::ProxyError>(std::string_view value)>;

// Rule: how one place is read and written.
struct Rule {
  Escaping escaping = Escaping::kNone;
  Encoder encode = keep_as_is;
  bool field_ends_at_slash = false;
  ValueCheck check;
};

// rewrite_text: `raw` with up to MAX_REFS_PER_VALUE references of its decoded text
// replaced, left to right, by the resolver's values in `rule`'s encoding (a malformed
// reference and everything after it are kept). Appends to `out`; the first refusal ends it.
std::expected<void, common::ProxyError> rewrite_text(std::string_view raw, const Rule& rule,
                                                     std::string_view place,
                                                     PlaceResolver& resolver,
                                                     core::SecretText& out);

// place_name: `kind` ":" and `name`, the name cut to kMaxPlaceNameSize bytes.
std::string place_name(std::string_view kind, std::string_view name);

// unusable: the TR-5036 refusal of a value that cannot stand in a place of `kind`.
common::ProxyError unusable(std::string_view kind, std::string_view why);

// scrub_text: overwrites text that held a secret.
void scrub_text(std::string& text) noexcept;

// JSON texts (json_places.cpp): walk_json calls `on_string` for every string of `body`
// (raw content between the quotes, whether it is a member name, and the pointer of the
// value it is or names) and returns false when `body` is not one JSON text.
using JsonPointerFn = std::function<std::string()>;
using OnJsonString = std::function<bool(std::size_t begin, std::size_t end, bool is_name,
                                        const JsonPointerFn& pointer)>;
bool walk_json(std::string_view body, const OnJsonString& on_string);

// Multipart bodies (multipart_places.cpp): a part's content span and what its
// Content-Disposition says.
struct MultipartPart {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string name;
  bool has_file_name = false;
  bool form_data = false;
};
// split_multipart: the parts of `body`, or nothing when it does not end in a close
// delimiter or a part has no blank line after its headers.
std::optional<std::vector<MultipartPart>> split_multipart(std::string_view body,
                                                          std::string_view boundary);

}  // namespace tarnvale::inject::detail

#pragma once
// Strict reading of a flat JSON record whose interesting members are all strings (the
// sealed configuration and the enrollment blob). Members are checked while the text is
// parsed (a SAX handler), so a repeated or unknown member is caught where it occurs rather
// than guessed at afterwards. Messages name members but never quote their values: the
// values of these records are key material.

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "libs/core/bytes.hpp"

namespace tarnvale::core {

enum class UnknownMembers { Reject, Ignore };

// StringRecord: the values of the named members, in the order the names were given.
// The values are wiped when the record is destroyed.
struct StringRecord {
  std::vector<std::string> values;

  StringRecord() = default;
  StringRecord(const StringRecord&) = delete;
  StringRecord& operator=(const StringRecord&) = delete;
  StringRecord(StringRecord&&) noexcept = default;
  StringRecord& operator=(StringRecord&&) noexcept = default;
  ~StringRecord();
};

// Deepest nesting accepted inside an ignored member; deeper input is rejected.
inline constexpr std::size_t kMaxJsonDepth = 64;

// parse_string_record: parses `text` as exactly one JSON object (surrounding JSON white
// space allowed, nothing after it) in which every name of `names` occurs once with a
// string value. Fails with the parser's message for malformed JSON or trailing data, a
// top-level value that is not an object, a missing member, a member given twice, a named
// member that is not a string, and a member with another name unless `unknown` is Ignore
// (ignored members may hold any JSON value up to kMaxJsonDepth levels deep).
std::expected<StringRecord, std::string> parse_string_record(
    ByteView text, std::span<const std::string_view> names, UnknownMembers unknown);

// parse_json_document: parses `text` as exactly one JSON value of any shape (surrounding
// JSON white space allowed, nothing after it), built while it is read so that nesting and
// repeated members are caught before a hostile document is ever materialised. Fails with a
// message for malformed JSON or trailing data ("parse error at line L, column C: ..."), a raw NUL
// byte anywhere ("NUL byte in JSON text"), a member name given twice in any object
// ("duplicate member `name`") and arrays and objects nested deeper than `nesting_limit`
// levels, the outermost counted ("nesting deeper than N levels"). Messages never quote a
// value.
std::expected<nlohmann::json, std::string> parse_json_document(ByteView text,
                                                               std::size_t nesting_limit);

}  // namespace tarnvale::core

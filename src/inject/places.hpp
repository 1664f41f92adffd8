#pragma once
// References outside header values: in the request target's path and query, in the decoded
// user and password of `Authorization: Basic`, and in form, JSON and multipart bodies.
// Each place is read the way its receiver reads it (percent-decoding, JSON unescaping,
// base64), so a reference is found however the client encoded it, and each value is written
// back in the encoding of its place, so that no byte of a secret (`&`, `=`, `+`, `%`, `/`,
// `"`, `\`, a space, a line break) can change the structure around it. Everything outside
// a rewritten reference stays byte for byte as the agent sent it.
//
// The rewriters are pure: a PlaceResolver hands them the value for each reference, in the
// order they meet them, so the same rewrite run twice asks for the same references in the
// same order (the vault is asked between the two runs). What they write values into is a
// core::SecretText, so no block of a rewritten text is freed with a value in it.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "libs/core/secret.hpp"
#include "src/common/proxy_error.hpp"
#include "src/inject/references.hpp"

namespace tarnvale::inject {

// A body of one of the rewritable types is read whole up to this size.
inline constexpr std::size_t kMaxHeldBodySize = 1 << 20;
// A place's name (a query parameter, a form field, a JSON pointer) is cut to this length
// in the injection report.
inline constexpr std::size_t kMaxPlaceNameSize = 200;

// PlaceResolver: the values written for the references the rewriters find.
class PlaceResolver {
 public:
  virtual ~PlaceResolver() = default;
  // value_for: the value to write for `ref`, found in `place` ("query:<param>", "path",
  // "basic", "form:<field>", "json:<pointer>", "multipart:<part>"), or the refusal that
  // ends the rewrite. The view stays valid until the rewrite returns.
  virtual std::expected<std::string_view, common::ProxyError> value_for(const CredentialRef& ref,
                                                                        std::string_view place) = 0;
};

// BodyKind: the request body types whose values are rewritten.
enum class BodyKind { kOther, kForm, kJson, kMultipart };

// BodyType: a body's kind, and for multipart its boundary.
struct BodyType {
  BodyKind kind = BodyKind::kOther;
  std::string boundary;
};

// body_type: the kind named by one Content-Type value: application/x-www-form-urlencoded,
// application/json or application/<anything>+json, multipart/form-data with a boundary of
// 1 to 70 bytes (else kOther); ASCII case ignored in type, subtype and parameter names.
BodyType body_type(std::string_view content_type);

// rewrite_query: `query` (without its "?") with the references in each parameter value
// (percent-decoded, "+" as space) replaced by their values percent-encoded (every byte but
// A-Z a-z 0-9 - . _ ~). Names and parameters without "=" are kept as they are.
std::expected<core::SecretText, common::ProxyError> rewrite_query(std::string_view query,
                                                                  PlaceResolver& resolver);

// rewrite_path: `path` with its references (found after percent-decoding; a reference's
// field ends at the next "/") replaced by their values percent-encoded as one segment.
std::expected<core::SecretText, common::ProxyError> rewrite_path(std::string_view path,
                                                                 PlaceResolver& resolver);

// rewrite_basic: for an Authorization value "Basic <base64>" whose decoded "user:password"
// holds a reference, the same scheme word with the pair rewritten (each half like a header
// value) and encoded again; nothing for any other value. TR-5036 when a value for the user
// half holds ":", which would move the split.
std::expected<std::optional<std::string>, common::ProxyError> rewrite_basic(
    std::string_view value, PlaceResolver& resolver);

// rewrite_form: a form body with the references in each value (form-decoded) replaced by
// their values form-encoded (as percent-encoded, but a space as "+").
std::expected<core::SecretText, common::ProxyError> rewrite_form(std::string_view body,
                                                                 PlaceResolver& resolver);

// rewrite_json: a JSON text with the references in its string values (not member names),
// unescaped, replaced by their values JSON-escaped; every byte outside those strings kept.
// Nothing when `body` is not one JSON text (RFC 8259, nesting up to kMaxJsonDepth).
// TR-5036 for a value that is not UTF-8, which no JSON string can carry.
inline constexpr std::size_t kMaxJsonDepth = 512;
std::expected<std::optional<core::SecretText>, common::ProxyError> rewrite_json(
    std::string_view body, PlaceResolver& resolver);

// rewrite_multipart: a multipart/form-data body split by `boundary`, with the references in
// the content of each part without a file name replaced by their values as they are.
// Nothing when the body does not split into parts ending in a close delimiter. TR-5036 for
// a value holding CR, LF or the boundary.
std::expected<std::optional<core::SecretText>, common::ProxyError> rewrite_multipart(
    std::string_view body, std::string_view boundary, PlaceResolver& resolver);

// rewrite_body: the rewriter of `type` (nothing for kOther and for a body that does not
// parse as its type).
std::expected<std::optional<core::SecretText>, common::ProxyError> rewrite_body(
    std::string_view body, const BodyType& type, PlaceResolver& resolver);

// Decoded views for the detection and the leftover check: true when the scheme appears in
// the place's raw bytes or in any text the place is read as (every parameter name and
// value of a query or form, the decoded path, the pair of a Basic value, every string of a
// JSON text, names included).
bool query_carries_reference(std::string_view query);
bool path_carries_reference(std::string_view path);
bool basic_carries_reference(std::string_view authorization_value);
bool body_carries_reference(std::string_view body, const BodyType& type);

// TargetParts: the path and the query (without "?") of a request target: an origin-form
// target split at its first "?", the path and query of an absolute-form one; both empty
// for a target of another form.
struct TargetParts {
  std::string_view path;
  std::string_view query;
  bool has_query = false;
};
TargetParts target_parts(std::string_view target);

// form_encode: appends `value` form-encoded to `out` (A-Z a-z 0-9 - . _ ~ kept, a space
// as "+", every other byte as %XX with upper-case hex).
void form_encode(std::string_view value, core::SecretText& out);

}  // namespace tarnvale::inject

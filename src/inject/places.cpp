#include "src/inject/places.hpp"

#include <utility>

#include <boost/url/parse.hpp>

#include "libs/core/bytes.hpp"
#include "libs/core/codec.hpp"
#include "libs/core/primitives.hpp"
#include "libs/core/secret.hpp"
#include "libs/core/text.hpp"
#include "src/inject/header_value.hpp"
#include "src/inject/place_text.hpp"

namespace tarnvale::inject {
namespace detail {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_unreserved(unsigned char b) noexcept {
  return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
         b == '.' || b == '_' || b == '~';
}

void append_utf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// hex4: the code unit of the four hex digits at raw[at], or -1.
long hex4(std::string_view raw, std::size_t at) noexcept {
  if (at + 4 > raw.size()) return -1;
  long unit = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    int digit = hex_value(raw[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

// json_unit: decodes the escape at raw[at] (a backslash) into `out`; its raw length. A
// surrogate pair is one unit; a lone surrogate stands for itself, encoded like a code point.
std::size_t json_unit(std::string_view raw, std::size_t at, std::string& out) {
  if (at + 1 >= raw.size()) {
    out += raw[at];
    return 1;
  }
  switch (char letter = raw[at + 1]) {
    case 'b':
      out += '\b';
      return 2;
    case 'f':
      out += '\f';
      return 2;
    case 'n':
      out += '\n';
      return 2;
    case 'r':
      out += '\r';
      return 2;
    case 't':
      out += '\t';
      return 2;
    case 'u': {
      long unit = hex4(raw, at + 2);
      if (unit < 0) {
        out += raw[at];
        return 1;
      }
      if (unit >= 0xD800 && unit < 0xDC00 && raw.substr(at + 6, 2) == "\\u") {
        long low = hex4(raw, at + 8);
        if (low >= 0xDC00 && low < 0xE000) {
          append_utf8(static_cast<char32_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)),
                      out);
          return 12;
        }
      }
      append_utf8(static_cast<char32_t>(unit), out);
      return 6;
    }
    default:
      out += letter;  // \" \\ \/
      return 2;
  }
}

// unit: decodes the escape at raw[at] into `out`; its raw length.
std::size_t unit(std::string_view raw, std::size_t at, Escaping escaping, std::string& out) {
  const char c = raw[at];
  switch (escaping) {
    case Escaping::kForm:
      if (c == '+') {
        out += ' ';
        return 1;
      }
      [[fallthrough]];
    case Escaping::kPercent:
      if (c == '%' && at + 2 < raw.size() && hex_value(raw[at + 1]) >= 0 &&
          hex_value(raw[at + 2]) >= 0) {
        out += static_cast<char>(hex_value(raw[at + 1]) * 16 + hex_value(raw[at + 2]));
        return 3;
      }
      break;
    case Escaping::kJson:
      if (c == '\\') return json_unit(raw, at, out);
      break;
    case Escaping::kNone:
      break;
  }
  out += c;
  return 1;
}

// escape_dangling_percent: a "%" or "%<hex>" that ends `out` was read as a plain "%" (a
// reference follows it, which is no hex digit); what is written next must not complete it
// into an escape, so the "%" itself is escaped, which reads the same.
void escape_dangling_percent(core::SecretText& out) {
  const auto text = out.view();
  const std::size_t n = text.size();
  if (n >= 1 && text[n - 1] == '%') {
    out += "25";
  } else if (n >= 2 && text[n - 2] == '%' && hex_value(text[n - 1]) >= 0) {
    const char digit = text[n - 1];
    out.pop_back();
    out += "25";
    out += digit;
  }
}

}  // namespace

Decoded decode(std::string_view raw, Escaping escaping) {
  Decoded decoded;
  decoded.text.reserve(raw.size());
  decoded.from.reserve(raw.size() + 1);
  for (std::size_t at = 0; at < raw.size();) {
    const std::size_t before = decoded.text.size();
    const std::size_t used = unit(raw, at, escaping, decoded.text);
    decoded.from.insert(decoded.from.end(), decoded.text.size() - before,
                        static_cast<std::uint32_t>(at));
    at += used;
  }
  decoded.from.push_back(static_cast<std::uint32_t>(raw.size()));
  return decoded;
}

std::string decoded_text(std::string_view raw, Escaping escaping) {
  if (escaping == Escaping::kNone) return std::string(raw);
  std::string text;
  text.reserve(raw.size());
  for (std::size_t at = 0; at < raw.size();) at += unit(raw, at, escaping, text);
  return text;
}

void percent_encode(std::string_view value, core::SecretText& out) {
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    if (is_unreserved(b)) {
      out += c;
    } else {
      out += '%';
      out += kUpperHex[b >> 4];
      out += kUpperHex[b & 0x0F];
    }
  }
}

void json_escape(std::string_view value, core::SecretText& out) {
  constexpr char kLowerHex[] = "0123456789abcdef";
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (b < 0x20 || b == 0x7F) {
      out += "\\u00";
      out += kLowerHex[b >> 4];
      out += kLowerHex[b & 0x0F];
    } else {
      out += c;
    }
  }
}

void keep_as_is(std::string_view value, core::SecretText& out) { out += value; }

std::expected<void, common::ProxyError> rewrite_text(std::string_view raw, const Rule& rule,
                                                     std::string_view place,
                                                     PlaceResolver& resolver,
                                                     core::SecretText& out) {
  const Decoded decoded = decode(raw, rule.escaping);
  std::string_view text = decoded.text;
  std::size_t copied = 0;  // raw bytes already in `out`
  std::size_t at = 0;      // decoded bytes already read
  for (std::size_t count = 0; count < MAX_REFS_PER_VALUE; ++count) {
    auto start = find_scheme(text.substr(at));
    if (start == std::string_view::npos) break;
    start += at;
    auto ref = parse_credential_ref(text.substr(start), rule.field_ends_at_slash);
    if (!ref) break;  // it and the rest stay; the leftover check refuses them
    auto value = resolver.value_for(*ref, place);
    if (!value) return std::unexpected(std::move(value.error()));
    if (rule.check) {
      if (auto fits = rule.check(*value); !fits) return std::unexpected(std::move(fits.error()));
    }
    const std::size_t raw_start = decoded.from[start];
    out.append(raw.substr(copied, raw_start - copied));
    if (rule.escaping == Escaping::kForm || rule.escaping == Escaping::kPercent) {
      escape_dangling_percent(out);
    }
    rule.encode(*value, out);
    at = start + ref->text.size();
    copied = decoded.from[at];
  }
  out.append(raw.substr(copied));
  return {};
}

std::string place_name(std::string_view kind, std::string_view name) {
  return core::concat(kind, ":", name.substr(0, kMaxPlaceNameSize));
}

common::ProxyError unusable(std::string_view kind, std::string_view why) {
  return common::ProxyError{common::codes::kSecretUnusable,
                            core::concat("injected value cannot stand in ", kind, ": ", why)};
}

void scrub_text(std::string& text) noexcept { scrub(text); }

}  // namespace detail

namespace {

using detail::Escaping;
using detail::Rule;

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// for_each_pair: calls `each(name, value, has_value)` for each "&"-separated pair of `text`
// (the value empty and has_value false for a pair without "=").
template <class Each>
void for_each_pair(std::string_view text, Each&& each) {
  for (;;) {
    auto amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    auto equals = pair.find('=');
    if (equals == std::string_view::npos) {
      each(pair, std::string_view{}, false);
    } else {
      each(pair.substr(0, equals), pair.substr(equals + 1), true);
    }
    if (amp == std::string_view::npos) return;
    text.remove_prefix(amp + 1);
  }
}

// rewrite_pairs: a query or form text with each value rewritten under `rule`.
std::expected<core::SecretText, common::ProxyError> rewrite_pairs(std::string_view text,
                                                                  std::string_view kind,
                                                                  const Rule& rule,
                                                                  PlaceResolver& resolver) {
  core::SecretText out;
  out.reserve(text.size() + 64);
  std::expected<void, common::ProxyError> failed;
  bool first = true;
  for_each_pair(text, [&](std::string_view name, std::string_view value, bool has_value) {
    if (!failed) return;
    if (!first) out += '&';
    first = false;
    out += name;
    if (!has_value) return;
    out += '=';
    const auto place = detail::place_name(kind, detail::decoded_text(name, Escaping::kForm));
    failed = detail::rewrite_text(value, rule, place, resolver, out);
  });
  if (!failed) return std::unexpected(std::move(failed.error()));
  return out;
}

bool pairs_carry_reference(std::string_view text) {
  if (contains_reference(text)) return true;
  bool found = false;
  for_each_pair(text, [&](std::string_view name, std::string_view value, bool) {
    found = found || contains_reference(detail::decoded_text(name, Escaping::kForm)) ||
            contains_reference(detail::decoded_text(value, Escaping::kForm));
  });
  return found;
}

// BasicValue: an Authorization value "Basic <token>": the text up to the token, and the
// pair the token decodes to.
struct BasicValue {
  std::string_view prefix;
  core::Bytes pair;
};

std::optional<BasicValue> basic_value(std::string_view value) {
  constexpr std::string_view kScheme = "basic";
  if (value.size() <= kScheme.size() || !core::ascii_iequals(value.substr(0, 5), kScheme) ||
      (value[5] != ' ' && value[5] != '\t')) {
    return std::nullopt;
  }
  std::string_view token = trim_blanks(value.substr(5));
  if (token.empty()) return std::nullopt;
  auto pair = core::base64_decode(token);
  if (!pair) return std::nullopt;
  return BasicValue{value.substr(0, static_cast<std::size_t>(token.data() - value.data())),
                    std::move(*pair)};
}

// pair_split: the ":" that ends the user half: the first one that is not a reference
// scheme's own, so a reference may stand for the user too.
std::size_t pair_split(std::string_view pair) {
  constexpr std::size_t kSchemeColon = 8;  // "tarnvale" precedes the scheme's ":"
  for (auto colon = pair.find(':'); colon != std::string_view::npos;
       colon = pair.find(':', colon + 1)) {
    if (colon < kSchemeColon ||
        !core::ascii_iequals(pair.substr(colon - kSchemeColon, kReferenceScheme.size()),
                             kReferenceScheme)) {
      return colon;
    }
  }
  return std::string_view::npos;
}

std::string_view as_text(const core::Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// json_value_fits: JSON text is UTF-8, and so must every value written into it be.
std::expected<void, common::ProxyError> json_value_fits(std::string_view value) {
  if (core::is_valid_utf8(core::as_bytes(value))) return {};
  return std::unexpected(detail::unusable("a JSON string", "it is not UTF-8"));
}

}  // namespace

BodyType body_type(std::string_view content_type) {
  auto semicolon = content_type.find(';');
  std::string media = core::ascii_lowercase(trim_blanks(content_type.substr(0, semicolon)));
  if (media == "application/x-www-form-urlencoded") return {BodyKind::kForm, {}};
  constexpr std::string_view kApplication = "application/";
  constexpr std::string_view kJsonSuffix = "+json";
  if (media == "application/json" ||
      (media.starts_with(kApplication) && media.ends_with(kJsonSuffix) &&
       media.size() > kApplication.size() + kJsonSuffix.size())) {
    return {BodyKind::kJson, {}};
  }
  if (media != "multipart/form-data" || semicolon == std::string_view::npos) return {};
  std::string_view params = content_type.substr(semicolon + 1);
  while (!params.empty()) {
    auto next = params.find(';');
    std::string_view param = trim_blanks(params.substr(0, next));
    params = next == std::string_view::npos ? std::string_view{} : params.substr(next + 1);
    auto equals = param.find('=');
    if (equals == std::string_view::npos ||
        !core::ascii_iequals(trim_blanks(param.substr(0, equals)), "boundary")) {
      continue;
    }
    std::string_view boundary = trim_blanks(param.substr(equals + 1));
    if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"') {
      boundary = boundary.substr(1, boundary.size() - 2);
    }
    if (boundary.empty() || boundary.size() > 70 ||
        boundary.find_first_of("\"\r\n") != std::string_view::npos) {
      return {};
    }
    return {BodyKind::kMultipart, std::string(boundary)};
  }
  return {};
}

std::expected<core::SecretText, common::ProxyError> rewrite_query(std::string_view query,
                                                                  PlaceResolver& resolver) {
  return rewrite_pairs(query, "query", Rule{Escaping::kForm, detail::percent_encode, false, {}},
                       resolver);
}

std::expected<core::SecretText, common::ProxyError> rewrite_path(std::string_view path,
                                                                 PlaceResolver& resolver) {
  core::SecretText out;
  out.reserve(path.size() + 64);
  auto rewritten = detail::rewrite_text(
      path, Rule{Escaping::kPercent, detail::percent_encode, true, {}}, "path", resolver, out);
  if (!rewritten) return std::unexpected(std::move(rewritten.error()));
  return out;
}

std::expected<std::optional<std::string>, common::ProxyError> rewrite_basic(
    std::string_view value, PlaceResolver& resolver) {
  auto basic = basic_value(value);
  if (!basic) return std::nullopt;
  std::string_view pair = as_text(basic->pair);
  auto colon = pair_split(pair);
  if (!contains_reference(pair) || colon == std::string_view::npos) return std::nullopt;
  const Rule user_rule{
      Escaping::kNone, detail::keep_as_is, false,
      [](std::string_view written) -> std::expected<void, common::ProxyError> {
        if (written.find(':') == std::string_view::npos) return {};
        return std::unexpected(detail::unusable("basic", "a value for the user holds ':'"));
      }};
  core::SecretText joined;
  joined.reserve(pair.size() + 64);
  auto user = detail::rewrite_text(pair.substr(0, colon), user_rule, "basic", resolver, joined);
  if (user) {
    joined += ':';
    user = detail::rewrite_text(pair.substr(colon + 1), Rule{}, "basic", resolver, joined);
  }
  if (!user) return std::unexpected(std::move(user.error()));
  std::string encoded = core::base64_encode(core::as_bytes(joined));
  std::string written = core::concat(basic->prefix, encoded);
  detail::scrub_text(encoded);
  return written;
}

std::expected<core::SecretText, common::ProxyError> rewrite_form(std::string_view body,
                                                                 PlaceResolver& resolver) {
  return rewrite_pairs(body, "form", Rule{Escaping::kForm, form_encode, false, {}}, resolver);
}

std::expected<std::optional<core::SecretText>, common::ProxyError> rewrite_json(
    std::string_view body, PlaceResolver& resolver) {
  // The whole text is read before anything is resolved: a body that turns out not to be
  // JSON asks the vault for nothing.
  struct Spot {
    std::size_t begin;
    std::size_t end;
    std::string place;
  };
  std::vector<Spot> spots;
  const bool parsed = detail::walk_json(body, [&](std::size_t begin, std::size_t end, bool is_name,
                                                  const detail::JsonPointerFn& pointer) {
    if (is_name) return true;
    std::string_view content = body.substr(begin, end - begin);
    if (contains_reference(detail::decoded_text(content, Escaping::kJson))) {
      spots.push_back(Spot{begin, end, detail::place_name("json", pointer())});
    }
    return true;
  });
  if (!parsed) return std::nullopt;
  const Rule rule{Escaping::kJson, detail::json_escape, false, json_value_fits};
  core::SecretText out;
  out.reserve(body.size() + 64);
  std::size_t copied = 0;
  for (const auto& spot : spots) {
    out.append(body.substr(copied, spot.begin - copied));
    auto rewritten = detail::rewrite_text(body.substr(spot.begin, spot.end - spot.begin), rule,
                                          spot.place, resolver, out);
    if (!rewritten) return std::unexpected(std::move(rewritten.error()));
    copied = spot.end;
  }
  out.append(body.substr(copied));
  return out;
}

std::expected<std::optional<core::SecretText>, common::ProxyError> rewrite_multipart(
    std::string_view body, std::string_view boundary, PlaceResolver& resolver) {
  auto parts = detail::split_multipart(body, boundary);
  if (!parts) return std::nullopt;
  const std::string boundary_text(boundary);
  const Rule rule{
      Escaping::kNone, detail::keep_as_is, false,
      [&boundary_text](std::string_view value) -> std::expected<void, common::ProxyError> {
        if (value.find_first_of("\r\n") == std::string_view::npos &&
            value.find(boundary_text) == std::string_view::npos) {
          return {};
        }
        return std::unexpected(
            detail::unusable("a multipart part", "it holds a line break or the boundary"));
      }};
  core::SecretText out;
  out.reserve(body.size() + 64);
  std::size_t copied = 0;
  for (const auto& part : *parts) {
    if (!part.form_data || part.has_file_name) continue;
    std::string_view content = body.substr(part.begin, part.end - part.begin);
    if (!contains_reference(content)) continue;
    out.append(body.substr(copied, part.begin - copied));
    auto rewritten = detail::rewrite_text(content, rule, detail::place_name("multipart", part.name),
                                          resolver, out);
    if (!rewritten) return std::unexpected(std::move(rewritten.error()));
    copied = part.end;
  }
  out.append(body.substr(copied));
  return out;
}

std::expected<std::optional<core::SecretText>, common::ProxyError> rewrite_body(
    std::string_view body, const BodyType& type, PlaceResolver& resolver) {
  switch (type.kind) {
    case BodyKind::kForm: {
      auto rewritten = rewrite_form(body, resolver);
      if (!rewritten) return std::unexpected(std::move(rewritten.error()));
      return std::optional<core::SecretText>(std::move(*rewritten));
    }
    case BodyKind::kJson:
      return rewrite_json(body, resolver);
    case BodyKind::kMultipart:
      return rewrite_multipart(body, type.boundary, resolver);
    case BodyKind::kOther:
      break;
  }
  return std::nullopt;
}

bool query_carries_reference(std::string_view query) { return pairs_carry_reference(query); }

bool path_carries_reference(std::string_view path) {
  return contains_reference(path) ||
         contains_reference(detail::decoded_text(path, Escaping::kPercent));
}

bool basic_carries_reference(std::string_view authorization_value) {
  auto basic = basic_value(authorization_value);
  return basic && contains_reference(as_text(basic->pair));
}

bool body_carries_reference(std::string_view body, const BodyType& type) {
  if (contains_reference(body)) return true;
  switch (type.kind) {
    case BodyKind::kForm:
      return pairs_carry_reference(body);
    case BodyKind::kJson: {
      bool found = false;
      detail::walk_json(
          body, [&](std::size_t begin, std::size_t end, bool, const detail::JsonPointerFn&) {
            found = contains_reference(
                detail::decoded_text(body.substr(begin, end - begin), Escaping::kJson));
            return !found;
          });
      return found;
    }
    case BodyKind::kMultipart:  // parts are read as they are
    case BodyKind::kOther:
      break;
  }
  return false;
}

TargetParts target_parts(std::string_view target) {
  if (target.starts_with('/')) {
    auto mark = target.find('?');
    if (mark == std::string_view::npos) return {target, {}, false};
    return {target.substr(0, mark), target.substr(mark + 1), true};
  }
  auto absolute = boost::urls::parse_absolute_uri(target);
  if (!absolute || !absolute->has_authority()) return {};
  TargetParts parts;
  auto path = absolute->encoded_path();
  parts.path = {path.data(), path.size()};
  if (absolute->has_query()) {
    auto query = absolute->encoded_query();
    parts.query = {query.data(), query.size()};
    parts.has_query = true;
  }
  return parts;
}

void form_encode(std::string_view value, core::SecretText& out) {
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    if (b == ' ') {
      out += '+';
    } else if (detail::is_unreserved(b)) {
      out += c;
    } else {
      out += '%';
      out += detail::kUpperHex[b >> 4];
      out += detail::kUpperHex[b & 0x0F];
    }
  }
}

}  // namespace tarnvale::inject

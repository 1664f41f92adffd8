/*
 * Inspects and edits HTTP field sections: it drops fields that belong to one connection, answers
 * questions about comma-separated list fields, and decides whether a head or a trailer section may
 * go on. The list functions and the Connection and Transfer-Encoding checks share one tokenizer,
 * so they split and trim elements alike. Refusals build up in layers, with head_refusal calling
 * framing_error and then request_head_refusal, and the first reason found wins. No state is kept
 * between calls beyond constant name tables. Framing must be judged before strip_hop_by_hop runs,
 * since stripping erases Transfer-Encoding and whatever Connection names.
 */
#include "src/server/headers.hpp"

#include <algorithm>
#include <array>
#include <iterator>

#include "libs/core/bytes.hpp"
#include "libs/core/primitives.hpp"
#include "libs/core/text.hpp"
#include "src/inject/references.hpp"

namespace tarnvale::server {
namespace {

// Holds "trailers" but not "trailer": a Trailer field survives strip_hop_by_hop in a head, and
// only kNeverTrailers keeps it out of a trailer section.
constexpr std::array<std::string_view, 9> kHopByHop = {
    "connection",       "keep-alive", "proxy-authenticate", "proxy-authorization",
    "proxy-connection", "te",         "trailers",           "transfer-encoding",
    "upgrade"};

// Plain ASCII ranges, so the answer depends on no locale and bytes above 0x7F are refused.
bool is_token_char(char c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view trim(std::string_view text) noexcept {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// for_each_token: calls `visit` with each trimmed comma-separated element of `value`.
template <class Visit>
void for_each_token(std::string_view value, Visit visit) {
  // Empty elements are visited too: "a,,b" gives "a", "" and "b", and an empty value gives one
  // empty element. Each visitor has to decide what an empty element means.
  for (;;) {
    auto comma = value.find(',');
    // Without a comma, `comma` is npos and substr takes the whole rest, so the last element is
    // visited before the return.
    visit(trim(value.substr(0, comma)));
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

// Fields that describe the connection, the framing or the route, or set state on the
// agent, and so are dropped from trailers.
constexpr std::array<std::string_view, 5> kNeverTrailers = {"content-length", "host", "trailer",
                                                            "set-cookie", "content-encoding"};

bool connection_names_framing_header(const http::fields& fields) {
  return lists_token(fields, http::field::connection, "content-length") ||
         lists_token(fields, http::field::connection, "transfer-encoding");
}

// listed_in: `name` is one of `names`, in any case.
template <std::size_t N>
bool listed_in(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::any_of(names.begin(), names.end(),
                     [&](std::string_view listed) { return core::ascii_iequals(name, listed); });
}

// carries_hop_by_hop: a field of `fields` is named in kHopByHop. One walk over the few
// fields a message has, where erasing each name would look every one up.
bool carries_hop_by_hop(const http::fields& fields) {
  return std::any_of(fields.begin(), fields.end(),
                     [](const auto& field) { return listed_in(kHopByHop, field.name_string()); });
}

}  // namespace

bool never_a_trailer(std::string_view name) {
  return listed_in(kHopByHop, name) || listed_in(kNeverTrailers, name);
}

bool is_header_name(std::string_view text) noexcept {
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

std::size_t field_lines(const http::fields& fields) noexcept {
  return static_cast<std::size_t>(std::distance(fields.begin(), fields.end()));
}

void strip_hop_by_hop(http::fields& fields) {
  // "connection" is itself in kHopByHop, so a message that passes this test has no Connection
  // tokens to follow either.
  if (!carries_hop_by_hop(fields)) return;
  // Headers of one name sit next to each other in the field list, and erasing other
  // headers leaves the Connection elements in place, so the walk stays valid while the
  // headers they name are erased. A token naming Connection itself is left to the fixed
  // list below.
  for (auto it = fields.find(http::field::connection);
       it != fields.end() && it->name() == http::field::connection; ++it) {
    for_each_token(it->value(), [&](std::string_view token) {
      // "close" and "keep-alive" are connection options, not field names; a Keep-Alive field still
      // goes with the fixed list. The name test also drops empty tokens.
      if (!is_header_name(token) || core::ascii_iequals(token, "close") ||
          core::ascii_iequals(token, "keep-alive") || core::ascii_iequals(token, "connection")) {
        return;
      }
      fields.erase(token);
    });
  }
  for (auto name : kHopByHop) fields.erase(name);
}

bool lists_token(const http::fields& fields, http::field name, std::string_view token) {
  bool listed = false;
  for (auto [it, end] = fields.equal_range(name); it != end; ++it) {
    for_each_token(it->value(), [&](std::string_view element) {
      listed = listed || core::ascii_iequals(element, token);
    });
  }
  return listed;
}

void remove_token(http::fields& fields, http::field name, std::string_view token) {
  // Without a match the lines stay exactly as they were; only a real removal merges them into one.
  if (!lists_token(fields, name, token)) return;
  std::string kept;
  for (auto [it, end] = fields.equal_range(name); it != end; ++it) {
    for_each_token(it->value(), [&](std::string_view element) {
      // Lines "gzip, br" and "deflate" with token "br" leave `kept` as "gzip, deflate".
      if (element.empty() || core::ascii_iequals(element, token)) return;
      if (!kept.empty()) kept += ", ";
      kept += element;
    });
  }
  // `kept` owns copies of the elements, so the lines they came from can go before the new one is
  // set. When nothing is kept, this erase is the whole result.
  fields.erase(name);
  if (!kept.empty()) fields.set(name, kept);
}

std::string joined_list(const http::fields& fields, http::field name) {
  std::string joined;
  for (auto [it, end] = fields.equal_range(name); it != end; ++it) {
    // Values are joined whole, without splitting or trimming their elements. An empty first line
    // adds no separator: "" and "a" give "a".
    if (!joined.empty()) joined += ", ";
    joined += it->value();
  }
  return joined;
}

void remove_set_cookie(http::fields& fields) { fields.erase(http::field::set_cookie); }

std::string_view framing_error(const http::fields& fields) {
  if (connection_names_framing_header(fields)) {
    return "Connection names Content-Length or Transfer-Encoding";
  }
  auto [length_begin, length_end] = fields.equal_range(http::field::content_length);
  auto [coding_begin, coding_end] = fields.equal_range(http::field::transfer_encoding);
  bool has_length = length_begin != length_end;
  bool has_coding = coding_begin != coding_end;
  if (has_length && has_coding) return "both Content-Length and Transfer-Encoding";
  if (has_length) {
    // A list is refused even when its values agree, as in "5, 5". std::next is valid here because
    // has_length proves there is at least one line.
    if (std::next(length_begin) != length_end ||
        length_begin->value().find(',') != std::string_view::npos) {
      return "repeated Content-Length";
    }
    return {};
  }
  if (!has_coding) return {};
  // Counts elements over all Transfer-Encoding lines, empty ones included. "Chunked" passes with a
  // count of 1; "gzip, chunked", "chunked" sent twice and "chunked," each count 2 and are refused;
  // an empty value counts 1 but clears only_chunked.
  int codings = 0;
  bool only_chunked = true;
  for (auto it = coding_begin; it != coding_end; ++it) {
    for_each_token(it->value(), [&](std::string_view token) {
      ++codings;
      if (!core::ascii_iequals(token, "chunked")) only_chunked = false;
    });
  }
  if (codings != 1 || !only_chunked) return "Transfer-Encoding other than chunked";
  return {};
}

std::string_view request_head_refusal(const http::request_header<>& head) {
  auto [host, end] = head.equal_range(http::field::host);
  // The test against `end` comes first because std::next must not step past an empty range.
  if (host != end && std::next(host) != end) return "more than one Host header";
  auto target = head.target();
  if (!core::is_valid_utf8(core::as_bytes({target.data(), target.size()}))) {
    return "request target not valid UTF-8";
  }
  return {};
}

std::optional<Refusal> head_refusal(const http::request_header<>& head) {
  // Beast stores the version as major * 10 + minor, so 11 is HTTP/1.1.
  if (head.version() != 10 && head.version() != 11) {
    return Refusal{505, "unsupported HTTP version"};
  }
  // Exactly kMaxHeaderLines lines still pass. The text spells the number out, so it has to change
  // together with the constant.
  if (field_lines(head) > kMaxHeaderLines) return Refusal{431, "more than 100 header lines"};
  if (auto framing = framing_error(head); !framing.empty()) {
    return Refusal{400, core::concat("ambiguous request framing: ", framing)};
  }
  if (auto refusal = request_head_refusal(head); !refusal.empty()) {
    return Refusal{400, std::string(refusal)};
  }
  return std::nullopt;
}

std::expected<http::fields, std::string> passable_trailers(const http::fields& trailers,
                                                           bool request) {
  http::fields passed;
  for (const auto& field : trailers) {
    std::string_view name = field.name_string();
    std::string_view value = field.value();
    // Runs before the name filter, so a reference in a field that would be dropped anyway still
    // refuses the whole section. Response trailers skip this test.
    if (request && inject::contains_reference(value)) {
      return std::unexpected(std::string("request trailer carries a credential reference"));
    }
    if (never_a_trailer(name)) continue;
    // insert, unlike set, keeps repeated names as separate lines. The name is passed as text too,
    // since a field Beast does not know has only field::unknown as its enum value.
    passed.insert(field.name(), name, value);
  }
  return passed;
}

std::expected<std::string, std::string> last_chunk_with_trailers(const http::fields& trailers,
                                                                 bool request) {
  auto passed = passable_trailers(trailers, request);
  if (!passed) return std::unexpected(std::move(passed.error()));
  // A zero-size chunk ends the data, then come the trailer lines and a blank line. With no trailer
  // passed on, the result is "0\r\n\r\n"; with "X-Sum: 1" it is "0\r\nX-Sum: 1\r\n\r\n".
  std::string section = "0\r\n";
  for (const auto& field : *passed) {
    section.append(field.name_string()).append(": ").append(field.value()).append("\r\n");
  }
  section += "\r\n";
  return section;
}

}  // namespace tarnvale::server

/*
 * Maps the decoded fields of a HEADERS block onto an HTTP/1.1 request head, and those of a
 * trailing block onto trailers. For a request, each field is counted against the head limit first,
 * then has its value checked, then goes to the pseudo-header or the regular path. A failed check
 * is stored rather than returned, so the caller may keep adding fields and learns the outcome from
 * finish(). Checks that compare fields or need the whole block wait until finish(), which then
 * assembles the head. Trailers share the field checks and the cost formula but keep their own
 * state.
 */
#include "src/server/h2_head.hpp"

#include <array>
#include <utility>

#include "libs/core/text.hpp"
#include "src/server/message_parser.hpp"
#include "src/server/upstream.hpp"

namespace tarnvale::server {
namespace {

// What one field costs against the head limit: its name and value, and the ": " and line
// end it would take as an HTTP/1.1 line.
constexpr std::size_t kFieldOverhead = 4;

constexpr std::array<std::string_view, 5> kConnectionSpecific = {
    "connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade"};

// is_path_text: visible ASCII or bytes of UTF-8 sequences (checked whole by head_refusal):
// nothing that would end or split an HTTP/1.1 request line.
bool is_path_text(std::string_view path) noexcept {
  for (char c : path) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and fall under the 0x20
    // test, so it is compared unsigned.
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) return false;
  }
  return true;
}

bool is_origin_form(std::string_view path, std::string_view method) noexcept {
  if (path == "*") return method == "OPTIONS";
  return path.starts_with('/');
}

}  // namespace

bool is_connection_specific(std::string_view name) noexcept {
  for (auto listed : kConnectionSpecific) {
    if (core::ascii_iequals(name, listed)) return true;
  }
  return false;
}

bool is_h2_field_name(std::string_view name) noexcept {
  if (!is_header_name(name)) return false;
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') return false;
  }
  return true;
}

bool is_h2_field_value(std::string_view value) noexcept {
  // The explicit length 3 keeps the NUL in the searched set; built from the bare literal, the view
  // would end before it.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

void H2HeadBuilder::refuse(unsigned status, std::string_view reason, bool bomb) {
  // The first reason stands. Only check_size replaces it, by assigning refusal_ directly.
  if (refusal_) return;
  refusal_ = H2HeadRefusal{status, std::string(reason), bomb};
}

bool H2HeadBuilder::check_size(std::string_view name, std::string_view value) {
  // Counted before any other check, refused fields included: name "a" with value "bc" adds 1 + 2 +
  // 4 = 7. A total equal to kHeadLimit still passes.
  decoded_ += name.size() + value.size() + kFieldOverhead;
  if (decoded_ > kHeadLimit) {
    // Also past a refusal for another reason: a block that references one table entry
    // thousands of times must be seen for what it is.
    if (!refusal_ || !refusal_->bomb) {
      refusal_ = H2HeadRefusal{431, "request head larger than the limit", true};
    }
    return false;
  }
  if (refusal_) return false;
  if (name.size() > kMaxFieldSize || value.size() > kMaxFieldSize) {
    refuse(431, "request header field larger than the limit");
    return false;
  }
  return true;
}

void H2HeadBuilder::add(std::string_view name, std::string_view value) {
  if (!check_size(name, value)) return;
  if (!is_h2_field_value(value)) return refuse(0, "field value with CR, LF or NUL");
  if (name.starts_with(':')) return add_pseudo(name, value);
  add_regular(name, value);
}

void H2HeadBuilder::add_pseudo(std::string_view name, std::string_view value) {
  if (regular_seen_) return refuse(0, "pseudo-header after a regular field");
  std::optional<std::string>* slot = nullptr;
  if (name == ":method") {
    slot = &method_;
  } else if (name == ":scheme") {
    slot = &scheme_;
  } else if (name == ":authority") {
    slot = &authority_;
  } else if (name == ":path") {
    slot = &path_;
  } else {
    return refuse(0, "unknown pseudo-header");
  }
  // A filled slot means the name was seen. Since empty values are refused below, finish() can take
  // any filled slot as non-empty.
  if (*slot) return refuse(0, "repeated pseudo-header");
  if (value.empty()) return refuse(0, "empty pseudo-header");
  slot->emplace(value);
}

void H2HeadBuilder::add_regular(std::string_view name, std::string_view value) {
  regular_seen_ = true;
  if (!is_h2_field_name(name)) return refuse(0, "field name not a lower-case token");
  if (is_connection_specific(name)) return refuse(0, "connection-specific field");
  if (name == "te" && !core::ascii_iequals(value, "trailers")) {
    return refuse(0, "te other than trailers");
  }
  // Each "host" and each cookie crumb counts here, before they are set apart; pseudo-headers do
  // not.
  if (++fields_ > kMaxHeaderLines) return refuse(431, "more than 100 header lines");
  if (name == "host") {
    if (host_) return refuse(400, "more than one Host header");
    host_.emplace(value);
    return;
  }
  if (name == "cookie") {
    // The crumbs of one cookie field (RFC 9113 section 8.2.3) are one field again.
    if (!cookie_.empty()) cookie_ += "; ";
    cookie_ += value;
    // check_size saw each crumb alone, so the joined value, separators included, needs its own
    // test: "a=1" and "b=2" make the 8 bytes "a=1; b=2".
    if (cookie_.size() > kMaxFieldSize) refuse(431, "request header field larger than the limit");
    return;
  }
  head_.insert(name, value);
}

std::expected<http::request_header<>, H2HeadRefusal> H2HeadBuilder::finish() {
  // Moves the stored reason out, so a refusal can be read from finish() only once.
  if (refusal_) return std::unexpected(std::move(*refusal_));
  if (!method_ || !scheme_ || !path_) {
    return std::unexpected(H2HeadRefusal{0, "missing :method, :scheme or :path"});
  }
  if (*method_ == "CONNECT") return std::unexpected(H2HeadRefusal{0, "CONNECT inside a tunnel"});
  if (!is_header_name(*method_)) return std::unexpected(H2HeadRefusal{0, "method not a token"});
  if (!core::ascii_iequals(*scheme_, "https")) {
    return std::unexpected(H2HeadRefusal{0, "scheme other than https"});
  }
  if (!is_path_text(*path_) || !is_origin_form(*path_, *method_)) {
    return std::unexpected(H2HeadRefusal{0, "path not in origin form"});
  }
  if (authority_ && authority_->find('@') != std::string::npos) {
    return std::unexpected(H2HeadRefusal{0, "authority with user information"});
  }
  // A comparison of text, apart from letter case: "Example.com" matches "example.com", but
  // "example.com:443" does not.
  if (authority_ && host_ && !core::ascii_iequals(*authority_, *host_)) {
    return std::unexpected(H2HeadRefusal{400, "more than one Host header"});
  }
  const auto& host = authority_ ? authority_ : host_;
  // Host first, where an HTTP/1.1 agent puts it; the other fields in their order.
  http::request_header<> head;
  head.version(11);
  head.method_string(*method_);
  head.target(*path_);
  if (host) head.insert(http::field::host, *host);
  for (const auto& field : head_) head.insert(field.name_string(), field.value());
  // The joined cookie goes last, wherever its crumbs stood in the block.
  if (!cookie_.empty()) head.insert(http::field::cookie, cookie_);
  if (auto refusal = head_refusal(head)) {
    return std::unexpected(H2HeadRefusal{refusal->status, std::move(refusal->reason)});
  }
  return head;
}

std::expected<http::request_header<>, H2HeadRefusal> map_h2_request_head(
    std::span<const H2HeadField> fields) {
  H2HeadBuilder builder;
  // Goes on after a refusal, so that a block past the head limit is still reported as a bomb.
  for (const auto& field : fields) builder.add(field.name, field.value);
  return builder.finish();
}

void H2TrailerBuilder::add(std::string_view name, std::string_view value) {
  decoded_ += name.size() + value.size() + kFieldOverhead;
  if (refusal_) return;
  if (decoded_ > kHeadLimit || name.size() > kMaxFieldSize || value.size() > kMaxFieldSize ||
      ++count_ > kMaxHeaderLines) {
    // A pseudo-header needs no test of its own in this chain: its colon is not a token character,
    // so the name check refuses it.
    refusal_ = "trailers larger than the limit";
  } else if (!is_h2_field_name(name) || !is_h2_field_value(value)) {
    refusal_ = "malformed trailer field";
  } else if (is_connection_specific(name)) {
    refusal_ = "connection-specific trailer field";
  } else {
    fields_.insert(name, value);
  }
}

std::expected<void, std::string> H2TrailerBuilder::result() const {
  // Copies the reason, so it can be asked repeatedly. Fields accepted before a refusal stay in
  // fields_, so check this before using them.
  if (refusal_) return std::unexpected(*refusal_);
  return {};
}

}  // namespace tarnvale::server

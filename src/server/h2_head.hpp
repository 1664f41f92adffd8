#pragma once
// The request head of an HTTP/2 stream as the exchange reads it: the name/value pairs of a
// HEADERS block (HPACK already undone) mapped onto the HTTP/1.1 request head that every
// exchange serves, or refused. A pure mapping: no I/O, no session.
//
// The mapping: ":method" and ":path" become the method and the target (origin form, or
// "*" for OPTIONS), ":scheme" must be "https", ":authority" becomes the Host the
// exchange's Host check reads (without one, a "host" field is the Host). Regular fields
// keep their order; "cookie" fields, which HTTP/2 may split, are joined with "; " into one.
// The head is HTTP/1.1 and goes through head_refusal like a head read over HTTP/1.1.
//
// Refused with a reset of the stream (PROTOCOL_ERROR, the answer to a malformed request):
// a pseudo-header after a regular field, a repeated, unknown or empty one, a missing
// ":method", ":scheme" or ":path"; CONNECT (extended CONNECT is never offered); a scheme
// other than https; a path that is not origin form (or "*" for OPTIONS) or holds a control
// character or blank; an authority with user information; a method that is not a token; a
// field name that is empty, not a token or holds an upper-case letter; a value with CR, LF
// or NUL; the connection-specific fields connection, keep-alive, proxy-connection,
// transfer-encoding and upgrade; "te" with any value but "trailers".
// Refused with an answer on the stream, as HTTP/1.1 answers the same head: 431 for a name
// or value longer than kMaxFieldSize, a head of more than kHeadLimit decoded bytes (each
// field counted as name, value and four bytes, as an HTTP/1.1 line), or more than
// kMaxHeaderLines fields; 400 for a "host" that names another authority than ":authority"
// (two Host lines over HTTP/1.1) or a second "host", and for what head_refusal refuses.
//
// nghttp2 checks most of the malformed cases before a field reaches us (pseudo-header order
// and duplicates, unknown pseudo-headers, upper-case names, connection-specific fields,
// "te", the characters of values, a repeated or non-numeric content-length, content-length
// against the DATA received) and silently drops fields whose name is not a token. The
// mapping checks them again so that it stands on its own: it is fuzzed without nghttp2.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>

#include "src/server/headers.hpp"

namespace tarnvale::server {

// H2HeadField: one decoded field of a HEADERS block.
struct H2HeadField {
  std::string_view name;
  std::string_view value;
};

// H2HeadRefusal: why a HEADERS block is not served: `status` is the answer written on the
// stream (400 or 431), 0 when the stream is reset with PROTOCOL_ERROR instead. `bomb`
// marks a block whose decoded size passed the head limit: the session also sends GOAWAY.
struct H2HeadRefusal {
  unsigned status = 0;
  std::string reason;
  bool bomb = false;
};

// H2HeadBuilder: the mapping, fed one field at a time as the session decodes them.
class H2HeadBuilder {
 public:
  // add: the next field of the block. After a refusal the rest are only counted.
  void add(std::string_view name, std::string_view value);
  // refused: the block is refused whatever follows.
  bool refused() const noexcept { return refusal_.has_value(); }
  // finish: the head once the block has ended, or why it is refused.
  std::expected<http::request_header<>, H2HeadRefusal> finish();

 private:
  void add_pseudo(std::string_view name, std::string_view value);
  void add_regular(std::string_view name, std::string_view value);
  void refuse(unsigned status, std::string_view reason, bool bomb = false);
  bool check_size(std::string_view name, std::string_view value);

  http::request_header<> head_;
  std::optional<std::string> method_, scheme_, authority_, path_, host_;
  std::string cookie_;
  bool regular_seen_ = false;
  std::size_t fields_ = 0;
  std::size_t decoded_ = 0;
  std::optional<H2HeadRefusal> refusal_;
};

// map_h2_request_head: H2HeadBuilder over a whole block.
std::expected<http::request_header<>, H2HeadRefusal> map_h2_request_head(
    std::span<const H2HeadField> fields);

// H2TrailerBuilder: the fields of a trailing HEADERS block as trailers (http::fields),
// with the limits of a head; a pseudo-header, a name that is not a lower-case token, a
// value with CR, LF or NUL, or a connection-specific field refuses them (the stream is
// reset).
class H2TrailerBuilder {
 public:
  void add(std::string_view name, std::string_view value);
  // trailers: the fields, or why they are refused.
  std::expected<void, std::string> result() const;
  http::fields& fields() noexcept { return fields_; }

 private:
  http::fields fields_;
  std::size_t count_ = 0;
  std::size_t decoded_ = 0;
  std::optional<std::string> refusal_;
};

// is_connection_specific: a field HTTP/2 forbids (RFC 9113 section 8.2.2): connection,
// keep-alive, proxy-connection, transfer-encoding, upgrade, in any letter case.
bool is_connection_specific(std::string_view name) noexcept;

// is_h2_field_name: a non-empty token without upper-case letters.
bool is_h2_field_name(std::string_view name) noexcept;

// is_h2_field_value: no CR, LF or NUL.
bool is_h2_field_value(std::string_view value) noexcept;

}  // namespace tarnvale::server

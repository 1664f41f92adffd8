#pragma once
// Header hygiene and request framing for the messages that cross a tunnel.
//
// Hop-by-hop headers describe one connection, not the message, so they never pass from
// the agent's connection to the upstream one or back. Request framing is checked before
// anything is injected or forwarded: an upstream connection is pooled and shared by every
// tunnel, so a request whose length the proxy and the upstream could read differently
// must never reach it.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

namespace tarnvale::server {

namespace http = boost::beast::http;

// A message head, and a trailer section, may carry at most this many field lines.
inline constexpr std::size_t kMaxHeaderLines = 100;

// strip_hop_by_hop: removes, in place, every header named by a token of any Connection
// header (tokens split at commas and trimmed; empty tokens, "close", "keep-alive" in any
// letter case and tokens that are not valid header names are ignored), then every
// "connection", "keep-alive", "proxy-authenticate", "proxy-authorization",
// "proxy-connection", "te", "trailers", "transfer-encoding" and "upgrade" header. A
// "Trailer" header stays.
void strip_hop_by_hop(http::fields& fields);

// lists_token: true when a `name` header of `fields` (all of them; values split at commas,
// elements trimmed) has an element equal to `token` in any letter case.
bool lists_token(const http::fields& fields, http::field name, std::string_view token);

// remove_token: takes every element equal to `token` (in any letter case) out of the
// `name` list of `fields`, keeping the other elements, in order, on one line; no line is
// left when none remains.
void remove_token(http::fields& fields, http::field name, std::string_view token);

// joined_list: the values of every `name` line of `fields`, in order, joined with ", ": the
// one list that a list field split over several lines stands for (RFC 9110 section 5.3).
// Empty when there is no such line.
std::string joined_list(const http::fields& fields, http::field name);

// remove_set_cookie: removes every "set-cookie" header.
void remove_set_cookie(http::fields& fields);

// framing_error: why the body length of a message head is ambiguous, or an empty view
// when it is not. Refused: a Connection header naming Content-Length or Transfer-Encoding
// (hop-by-hop hygiene would remove the very header that delimits the body), Content-Length
// together with Transfer-Encoding, more than one Content-Length header or a list of
// values in one, and a Transfer-Encoding that is anything other than the single coding
// "chunked" (a coding the proxy removes while relaying would reach the other side as
// undeclared bytes). Used for requests and responses alike.
std::string_view framing_error(const http::fields& fields);

// request_head_refusal: why a well-framed request head is still not served, or an empty
// view. A second Host line could route the injected credential to another tenant behind a
// front end that reads the last one ("more than one Host header"); a target that is not
// UTF-8 cannot be named to the vault or in a log line ("request target not valid UTF-8").
std::string_view request_head_refusal(const http::request_header<>& head);

// Refusal: a request head the proxy will not serve: the status it answers and why (for
// the log line that ends the agent's connection).
struct Refusal {
  unsigned status;
  std::string reason;
};

// head_refusal: why a request head just read is not served, or nullopt. In order: an HTTP
// version other than 1.0 and 1.1 (505), more than kMaxHeaderLines field lines (431), an
// ambiguous framing (400, "ambiguous request framing: " and framing_error's text), then
// request_head_refusal (400). A pure function of the head, shared by every session that
// reads requests.
std::optional<Refusal> head_refusal(const http::request_header<>& head);

// passable_trailers: the fields of `trailers` that may travel as trailers, in order:
// without the fields that must never travel as trailers (hop-by-hop ones, framing and
// routing: Content-Length, Host, Trailer; Content-Encoding and Set-Cookie). A request
// trailer holding a credential reference is refused with the reason: the head has gone
// upstream already, so the message must be cut off instead.
std::expected<http::fields, std::string> passable_trailers(const http::fields& trailers,
                                                           bool request);

// last_chunk_with_trailers: the last chunk of a chunked body carrying the passable_trailers
// of `trailers` ("0", the trailer lines, a blank line); fails like passable_trailers.
std::expected<std::string, std::string> last_chunk_with_trailers(const http::fields& trailers,
                                                                 bool request);

// never_a_trailer: a field that never travels as a trailer: the hop-by-hop ones, framing
// and routing (Content-Length, Host, Trailer), Set-Cookie and Content-Encoding.
bool never_a_trailer(std::string_view name);

// field_lines: how many field lines `fields` holds (a name repeated counts each time).
std::size_t field_lines(const http::fields& fields) noexcept;

// is_header_name: true when `text` is a non-empty RFC 9110 token.
bool is_header_name(std::string_view text) noexcept;

}  // namespace tarnvale::server

#pragma once
// Header hygiene and request framing for the messages that cross a tunnel.
//
// Hop-by-hop headers describe one connection, not the message, so they never pass from
// the agent's connection to the upstream one or back. Request framing is checked before
// anything is injected or forwarded: an upstream connection is pooled and shared by every
// tunnel, so a request whose length the proxy and the upstream could read differently
// must never reach it.

#include <string_view>

#include <boost/beast/http/fields.hpp>

namespace tarnvale::server {

namespace http = boost::beast::http;

// strip_hop_by_hop: removes, in place, every header named by a token of any Connection
// header (tokens split at commas and trimmed; empty tokens, "close", "keep-alive" in any
// letter case and tokens that are not valid header names are ignored), then every
// "connection", "keep-alive", "proxy-authenticate", "proxy-authorization",
// "proxy-connection", "te", "trailers", "transfer-encoding" and "upgrade" header. A
// "Trailer" header stays.
void strip_hop_by_hop(http::fields& fields);

// remove_set_cookie: removes every "set-cookie" header.
void remove_set_cookie(http::fields& fields);

// request_framing_error: why the body length of a request head is ambiguous, or an empty
// view when it is not. Refused: Content-Length together with Transfer-Encoding, more
// than one Content-Length header or a list of values in one, and a Transfer-Encoding
// that is anything other than the single coding "chunked" (a coding the proxy removes
// while relaying would reach the upstream as undeclared bytes).
std::string_view request_framing_error(const http::fields& fields);

// is_header_name: true when `text` is a non-empty RFC 9110 token.
bool is_header_name(std::string_view text) noexcept;

}  // namespace tarnvale::server

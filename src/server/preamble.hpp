#pragma once
// The CONNECT preamble: the plain-text head every client connection starts with, and the
// proxy credential it carries.
//
// Head framing: the head runs from the first byte up to and including the first CR LF
// CR LF; every line ends in CR LF, and no CR or LF stands alone anywhere in it. It must
// be UTF-8. The request line is "CONNECT <target> ..." (the version is not examined);
// of the header lines only Proxy-Authorization is read, the last one winning. Bytes that
// arrive after the blank line are early bytes (typically a TLS ClientHello sent without
// waiting for the reply) and are handed on untouched.
//
// Parsing (scan_connect_preamble) is a pure function over the bytes read so far; the
// reader (read_connect_preamble) only feeds it, under one deadline for the whole head.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/core/bytes.hpp"
#include "libs/core/secret.hpp"
#include "src/common/proxy_error.hpp"

namespace tarnvale::server {

namespace asio = boost::asio;

// The whole head must arrive within this time.
inline constexpr std::chrono::seconds kPreambleReadTimeout{10};
// At most this many bytes are taken from the socket per read.
inline constexpr std::size_t kPreambleReadChunk = 512;
// A buffer holding more than this many bytes without a terminator is refused. A head whose
// terminator arrives in the read that crosses the limit is still accepted, so at most
// kPreambleHeadLimit + kPreambleReadChunk bytes are ever held.
inline constexpr std::size_t kPreambleHeadLimit = 8192;
inline constexpr std::uint16_t kDefaultConnectPort = 443;
// The user name of the Basic proxy credential.
inline constexpr std::string_view kProxyUser = "tarnvale";

// ConnectRequest: a parsed CONNECT head. Owned by the connection task.
struct ConnectRequest {
  // The target host as the client wrote it, without the brackets of an IPv6 literal and
  // without user information (everything up to the target's last "@"); may be empty.
  std::string host;
  // The target port; kDefaultConnectPort when absent or not a valid port.
  std::uint16_t port = kDefaultConnectPort;
  // The trimmed value of the last Proxy-Authorization line, absent if there was none.
  // It is the proxy's secret when it is right, so it is held in a wiping buffer.
  std::optional<core::SecretBytes> proxy_authorization;
  // Every byte after the blank line ending the head; the TLS server reads these first.
  core::Bytes early_bytes;
  // Why the target names no tunnel although the head is well formed, or empty: it carries
  // user information (typically the proxy URL with its token pasted as the target, so that
  // part is kept nowhere), or white space other than ASCII ends it (its writer meant the
  // text after it as part of the host).
  std::string_view target_refusal;
};

inline constexpr std::string_view kTargetUserinfo =
    "CONNECT target carries user information (not logged) before the host";
inline constexpr std::string_view kTargetUnicodeSpace =
    "CONNECT target ends in white space other than ASCII";

struct ConnectTarget {
  std::string host;
  std::uint16_t port = kDefaultConnectPort;
};

// parse_connect_target: splits a CONNECT target into host and port. "[h]" or "[h]:p" give
// h (a port only after "]:"); a target with exactly one ":" splits there; a target with
// no ":" or with two or more is all host. A port is decimal digits with an optional
// leading "+" and a value up to 65535 (leading zeros allowed); anything else, or
// nothing, means port 443.
ConnectTarget parse_connect_target(std::string_view target);

// is_connect_host: true when a CONNECT host (brackets already removed) is an IP literal
// as the network guard reads one, or a host name of ASCII letters, digits, "-", "_" and
// "." that the URL parser reads whole (not an IPv4 literal with trailing dots, nor a name
// that begins with a dotted-quad such as "1.2.3.4.example.com"). Anything else could mean one host
// to the guard and the destination binding and another to the URL parser and the connector
// ("127.0.0.1/", "attacker.example/.api.example.com", an "@", "?", "#", "\" or NUL), so
// such a tunnel is refused before it opens.
bool is_connect_host(std::string_view host);

// ScanResult: a complete request, nullopt when more bytes are needed, or the TR-5071
// error that ends the connection.
using ScanResult = std::expected<std::optional<ConnectRequest>, common::ProxyError>;

// scan_connect_preamble: examines everything read so far. Incomplete while no terminator
// is present and at most kPreambleHeadLimit bytes are held; "CONNECT preamble too large"
// beyond that. A complete head is checked for framing ("CONNECT preamble not strictly
// CRLF-framed"), UTF-8 ("CONNECT preamble not valid UTF-8"), method ("only CONNECT is
// supported") and target ("CONNECT missing target"), in that order. A target that parses
// but names no tunnel (user information, Unicode white space around it) is returned with
// its target_refusal set, so that the credential is judged first.
ScanResult scan_connect_preamble(core::ByteView received);

// read_error_detail: the TR-5071 detail of a failed read ("client closed before CONNECT"
// for end of stream, else "read CONNECT: " and the error text).
std::string read_error_detail(const boost::system::error_code& ec);

namespace detail {

// read_until_scanned: reads chunks of at most kPreambleReadChunk bytes into `buffer`
// (sized kPreambleHeadLimit + kPreambleReadChunk) until scan_connect_preamble decides.
template <class AsyncReadStream>
asio::awaitable<std::expected<ConnectRequest, common::ProxyError>> read_until_scanned(
    AsyncReadStream& client, core::SecretBytes& buffer) {
  std::size_t filled = 0;
  for (;;) {
    auto [ec, n] =
        co_await client.async_read_some(asio::buffer(buffer.data() + filled, kPreambleReadChunk),
                                        asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(common::ProxyError::connection(read_error_detail(ec)));
    filled += n;
    auto scanned = scan_connect_preamble(core::ByteView(buffer.data(), filled));
    if (!scanned) co_return std::unexpected(std::move(scanned.error()));
    if (*scanned) co_return std::move(**scanned);
  }
}

}  // namespace detail

// read_connect_preamble: reads and parses the CONNECT head from `client`, which it never
// writes to. Fails with TR-5071: "CONNECT read timed out" when `limit` passes first, or
// any detail of read_error_detail and scan_connect_preamble. Works on any stream with
// async_read_some whose operations honour cancellation (TCP and local sockets do).
template <class AsyncReadStream>
asio::awaitable<std::expected<ConnectRequest, common::ProxyError>> read_connect_preamble(
    AsyncReadStream& client, std::chrono::steady_clock::duration limit = kPreambleReadTimeout) {
  using namespace asio::experimental::awaitable_operators;
  // Fixed size, so it never reallocates: the credential in it is wiped once, at the end.
  core::SecretBytes buffer(kPreambleHeadLimit + kPreambleReadChunk);
  asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (detail::read_until_scanned(client, buffer) ||
                           deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) {
    co_return std::unexpected(common::ProxyError::connection("CONNECT read timed out"));
  }
  co_return std::move(std::get<0>(outcome));
}

// expected_proxy_credential: the only Proxy-Authorization value the proxy accepts:
// "Basic " and the standard base64 (padded) of "tarnvale:" followed by `token`.
core::SecretBytes expected_proxy_credential(core::ByteView token);

// check_proxy_authorization: true only when `presented` exists and equals `expected`
// byte for byte, with the same length. The comparison always covers the longer of the
// two (the shorter one read as zeros past its end) and decides once at the end, so its
// time does not depend on where the texts differ.
bool check_proxy_authorization(const std::optional<core::SecretBytes>& presented,
                               core::ByteView expected);

}  // namespace tarnvale::server

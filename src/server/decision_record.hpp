#pragma once
// The pieces of the decision log's records that the server takes from its connections:
// peer addresses, request paths, the injection report and the byte counts of a tunnel's
// TLS connection. The records themselves are src/audit's.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <openssl/ssl.h>

#include "src/audit/record.hpp"
#include "src/inject/injection.hpp"

namespace tarnvale::server {

// endpoint_text: "address:port", an IPv6 address in brackets.
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

// peer_text: endpoint_text of the socket's peer, or "" once the peer is unknown (the
// connection already closed).
std::string peer_text(const boost::asio::ip::tcp::socket& socket);

// whole_ms: `duration` in whole milliseconds, as the records give times.
std::chrono::milliseconds whole_ms(std::chrono::steady_clock::duration duration);

// logged_path: the request target's path without its query (queries carry secrets).
std::string logged_path(std::string_view target);

// injected_credentials: the injection report in the log's terms.
std::vector<audit::InjectedCredential> injected_credentials(const inject::Injections& injected);

// WireBytes: bytes that crossed a TLS connection, as TLS records, in each direction.
struct WireBytes {
  std::uint64_t in = 0;
  std::uint64_t out = 0;
};

// wire_bytes: what `ssl` has read from and written to its transport so far.
WireBytes wire_bytes(SSL* ssl);

}  // namespace tarnvale::server

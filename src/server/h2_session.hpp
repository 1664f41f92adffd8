#pragma once
// The HTTP/2 session of one agent connection inside a tunnel (ALPN chose "h2"): nghttp2's
// server session, a pure state machine, driven over the tunnel's TLS stream. A reader loop
// feeds what arrives to nghttp2_session_mem_recv; a writer drains nghttp2_session_mem_send
// into TLS writes of up to one record, woken whenever frames are ready. Every stream whose
// request head is complete becomes one serve_exchange, running concurrently with the
// others on the connection's strand, through an H2AgentBody and an H2AgentReply
// (h2_agent.hpp). The session knows nothing of injection, forwarding or scrubbing.
//
// Limits: SETTINGS_MAX_CONCURRENT_STREAMS 100, and no more than 100 exchanges in flight
// (a stream the agent reset keeps its place until its exchange has ended; streams beyond
// are refused with REFUSED_STREAM); at most kVaultExchangesPerConnection injections of one
// connection at a time (the others wait); a stream window of kInitialStreamWindow until the
// stream's exchange first reads its body and of kStreamWindow from then on, and a
// connection window of kConnectionWindow, given back only once the exchanges have read the
// bytes, so a connection never has more than kConnectionWindow of request bodies waiting to
// be read. The bodies its exchanges hold whole for injection share kHeldBytesPerConnection
// (HeldBudget): an exchange whose body finds no room waits for it, first come, first served,
// within the body's idle limit (its stream has only the small window meanwhile), and is
// answered 503 when the limit passes. So one connection holds at most kConnectionWindow
// plus kHeldBytesPerConnection of request bodies, however many streams it opens. With no
// stream open for the tunnel's header-read limit the session says GOAWAY (NO_ERROR) and
// closes.
//
// Attacks are answered with GOAWAY and the end of the connection, never of another one:
// nghttp2 (1.52 as Debian builds it) limits CONTINUATION frames per block (8), queued
// SETTINGS and PING acknowledgements (1000, for an agent that does not read), SETTINGS
// entries per frame (32), resets (a token bucket; see below), and detects window overflow
// and stream-id misuse itself. The session adds token buckets of its own for SETTINGS,
// PING and PRIORITY frames, for empty DATA frames that do not end a stream, and for streams
// the agent resets (rapid reset), and counts a head's decoded bytes against the head limit
// (an HPACK table entry referenced thousands of times), answering 431 and GOAWAY.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "src/common/proxy_error.hpp"
#include "src/server/h1_agent.hpp"
#include "src/server/tunnel.hpp"

namespace tarnvale::server {

inline constexpr std::uint32_t kMaxConcurrentStreams = 100;
inline constexpr std::int32_t kStreamWindow = 1 << 20;
inline constexpr std::int32_t kConnectionWindow = 16 << 20;
inline constexpr std::size_t kVaultExchangesPerConnection = 8;
inline constexpr std::int32_t kInitialStreamWindow = 64 << 10;
inline constexpr std::size_t kHeldBytesPerConnection = kConnectionWindow;
// Streams that wait (for room to hold their bodies, say) never fill more than half the
// connection's window, which nghttp2 gives back in halves: the streams that read go on.
static_assert(kMaxConcurrentStreams * std::size_t{kInitialStreamWindow} <= kConnectionWindow / 2);

// H2SessionEnd: how an HTTP/2 session ended, for the tunnel's record: the requests it
// served, the reason (one of audit::tunnel_end), and when the proxy sent GOAWAY for a
// violation, its error code's name and a short reason.
struct H2SessionEnd {
  std::uint64_t requests = 0;
  std::string_view reason = audit::tunnel_end::kError;
  std::string_view goaway;
  std::string goaway_reason;
};

// serve_h2_session: serves HTTP/2 on `tls` (its handshake done, "h2" selected) until the
// agent leaves, the idle limit passes with no stream open, or a violation; fills `end`.
// Returns an error ("serve tunnel: HTTP/2 " ...) for a connection ended by a violation or an
// I/O failure; every stream's exchange has ended before it returns.
asio::awaitable<std::expected<void, common::ProxyError>> serve_h2_session(
    TunnelStream& tls, const TunnelTarget& target, const TunnelContext& context, H2SessionEnd& end);

// h2_error_name: the name of an HTTP/2 error code ("PROTOCOL_ERROR", ...).
std::string_view h2_error_name(std::uint32_t code) noexcept;

}  // namespace tarnvale::server

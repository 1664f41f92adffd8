#pragma once
// The I/O idioms every connection of the proxy shares: the completion token, the text of
// an I/O error, how a peer's leaving shows, the close_notify a departing peer is handed,
// and the size of one TLS record.

#include <chrono>
#include <cstddef>
#include <string>

#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include "src/server/timed_stream.hpp"
#include <boost/system/error_code.hpp>

namespace tarnvale::server {

namespace asio = boost::asio;
namespace beast = boost::beast;

// Completions arrive as (error_code, value...) tuples: no I/O error throws inside a
// coroutine.
inline constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// The most plaintext one TLS record carries.
inline constexpr std::size_t kTlsRecordSize = 16 * 1024;
// The most one piece of a relayed body or joined connection carries: four full records,
// which the TLS stream reads and writes in one operation of the layer below.
inline constexpr std::size_t kRelayPieceSize = 4 * kTlsRecordSize;
// The piece of a body that has shown itself large (kBulkAfter bytes in full pieces): every
// operation moves four times as much, so a download costs a quarter of the wake-ups.
inline constexpr std::size_t kBulkPieceSize = 4 * kRelayPieceSize;
inline constexpr std::size_t kBulkAfter = 4 * kRelayPieceSize;

// kWholeWrites: the completion condition of an asio::async_write that hands the stream all
// that is left in each call, where the default hands at most 64 KiB: a TLS stream joins
// what one call gives it into full records and bounds each call itself.
inline constexpr struct WholeWrites {
  std::size_t operator()(const boost::system::error_code& ec, std::size_t) const noexcept {
    return ec ? 0 : static_cast<std::size_t>(-1);
  }
} kWholeWrites{};

// io_text: "timed out" when a stream's expiry ended the operation, else the error's text.
std::string io_text(const boost::system::error_code& ec);

// peer_closed: how a read or write fails once the peer has closed or reset its side: end
// of stream (with or without close_notify), a reset, a broken pipe.
bool peer_closed(const boost::system::error_code& ec);

// send_close_notify: hands the peer of `tls` a close_notify without waiting for its own,
// within `limit` on `tcp` (the stream under `tls`).
template <class TlsStream>
asio::awaitable<void> send_close_notify(TlsStream& tls, TimedStream& tcp,
                                        std::chrono::steady_clock::duration limit) {
  SSL* ssl = tls.native_handle();
  SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
  tcp.expires_after(limit);
  co_await tls.async_shutdown(kUseTuple);
}

}  // namespace tarnvale::server

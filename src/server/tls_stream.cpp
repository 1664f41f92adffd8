/*
 * Connects OpenSSL to memory buffers through a custom BIO, so nothing here touches a socket.
 * OpenSSL takes ciphertext from `in` and appends its output to the vector `sink` points at; the
 * caller moves those bytes to and from the layer below. After a failed SSL call, ssl_error picks
 * the error from the flags left in the same buffers. The BIO holds a bare pointer to them, so they
 * must keep their address while it is in use.
 */
#include "src/server/tls_stream.hpp"

#include <algorithm>
#include <climits>

namespace tarnvale::server::tls_detail {
namespace {

CipherBuffers& buffers_of(BIO* bio) { return *static_cast<CipherBuffers*>(BIO_get_data(bio)); }

// cipher_read: hands OpenSSL the ciphertext read so far; asks it to retry later when none
// is left, or tells it the stream ended.
int cipher_read(BIO* bio, char* into, int size) {
  auto& b = buffers_of(bio);
  BIO_clear_retry_flags(bio);
  if (size <= 0) return 0;
  const auto n = std::min(b.in_size(), static_cast<std::size_t>(size));
  if (n == 0) {
    if (b.in_eof) return 0;
    // The retry flag is what makes SSL_get_error report SSL_ERROR_WANT_READ instead of a failure.
    BIO_set_retry_read(bio);
    return -1;
  }
  std::memcpy(into, b.in.get() + b.in_begin, n);
  b.in_begin += n;
  if (b.in_begin == b.in_end) b.in_begin = b.in_end = 0;
  return static_cast<int>(n);
}

// cipher_write: keeps what OpenSSL writes for the operation that made it to send.
int cipher_write(BIO* bio, const char* from, int size) {
  auto& b = buffers_of(bio);
  BIO_clear_retry_flags(bio);
  if (size <= 0) return 0;
  // Only output made by reads is limited: with 65530 bytes held, 10 more would pass 65536 and are
  // refused.
  if (b.sink == &b.control && b.control.size() + static_cast<std::size_t>(size) > kControlLimit) {
    // Refused without a retry: OpenSSL fails the read, and the stream with it.
    b.control_overflow = true;
    return -1;
  }
  b.sink->insert(b.sink->end(), from, from + size);
  return size;
}

long cipher_ctrl(BIO* bio, int command, long, void*) {
  auto& b = buffers_of(bio);
  switch (command) {
    case BIO_CTRL_FLUSH:
      // The bytes still wait in the buffers, but OpenSSL takes a result of 0 as a failed flush.
      return 1;
    case BIO_CTRL_PENDING:
      return static_cast<long>(std::min<std::size_t>(b.in_size(), LONG_MAX));
    case BIO_CTRL_WPENDING:
      return static_cast<long>(std::min<std::size_t>(b.out.size() + b.control.size(), LONG_MAX));
    case BIO_CTRL_EOF:
      return b.in_eof && b.in_size() == 0 ? 1 : 0;
    default:
      return 0;
  }
}

int cipher_create(BIO* bio) {
  // OpenSSL refuses to read or write a BIO that is not marked initialised.
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* cipher_method() {
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tarnvale cipher");
    BIO_meth_set_write(m, cipher_write);
    BIO_meth_set_read(m, cipher_read);
    BIO_meth_set_ctrl(m, cipher_ctrl);
    BIO_meth_set_create(m, cipher_create);
    return m;
  }();
  return method;
}

}  // namespace

asio::mutable_buffer CipherBuffers::in_space() {
  const bool grow = in && in_filled && in_capacity < std::end(kInCapacities)[-1];
  if (!in || grow) {
    // upper_bound finds the next larger step: 4096 grows to 83968, then to 280576, the last.
    const auto capacity =
        !in ? kInCapacities[0]
            : *std::upper_bound(std::begin(kInCapacities), std::end(kInCapacities), in_capacity);
    auto larger = std::make_unique_for_overwrite<char[]>(capacity);
    if (in) std::memcpy(larger.get(), in.get() + in_begin, in_size());
    in_end = in_size();
    in_begin = 0;
    in = std::move(larger);
    in_capacity = capacity;
  }
  const auto wanted = std::min(kCipherReadSize, in_capacity);
  if (in_begin == in_end) {
    in_begin = in_end = 0;
  } else if (in_capacity - in_end < wanted) {
    // Unread bytes move to the front to make room. In the largest buffer, a leftover of up to
    // 18432 bytes still leaves the full 256 KiB.
    std::memmove(in.get(), in.get() + in_begin, in_size());
    in_end -= in_begin;
    in_begin = 0;
  }
  in_offered = std::min(wanted, in_capacity - in_end);
  return asio::buffer(in.get() + in_end, in_offered);
}

void CipherBuffers::release() noexcept {
  if (in && in_size() == 0) {
    in.reset();
    in_capacity = in_begin = in_end = 0;
    // The next read then starts again from the smallest buffer.
    in_filled = false;
  }
  // Swapping with an empty vector gives the memory back, which clear() would not.
  if (out.empty()) std::vector<char>().swap(out);
  if (control.empty()) std::vector<char>().swap(control);
}

BIO* make_bio(CipherBuffers& buffers) {
  BIO* bio = BIO_new(cipher_method());
  if (!bio) throw boost::system::system_error(asio::error::no_memory, "BIO_new");
  BIO_set_data(bio, &buffers);
  return bio;
}

boost::system::error_code ssl_error(SSL* ssl, int code, const CipherBuffers& buffers) {
  if (code == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  // Checked before the OpenSSL code, because the refused write surfaces there only as a general
  // failure.
  if (buffers.control_overflow) {
    ERR_clear_error();
    return asio::error::no_buffer_space;
  }
  if (buffers.in_eof) {
    // The layer below ended: cleanly only after the peer's close_notify.
    ERR_clear_error();
    if (SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN) return asio::error::eof;
    return asio::ssl::error::stream_truncated;
  }
  if (code == SSL_ERROR_SSL) {
    // Takes the oldest queued error; the rest are dropped so that they don't colour a later call.
    const auto error = ERR_get_error();
    ERR_clear_error();
    if (error != 0) return {static_cast<int>(error), asio::error::get_ssl_category()};
  }
  return asio::ssl::error::unspecified_system_error;
}

}  // namespace tarnvale::server::tls_detail

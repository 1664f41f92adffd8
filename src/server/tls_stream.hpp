#pragma once
// TlsStream: TLS over a byte stream (the tunnel's PrefixedStream, an upstream's TCP
// stream), built for relaying bulk bytes: the ciphertext moves through buffers of the
// stream's own, so that
//   - a read takes what the peer has sent, up to 256 KiB of ciphertext per read of the
//     layer below (into a buffer that grows only while reads fill it), and decrypts as
//     many records as fit the caller's buffer;
//   - a write turns up to 256 KiB of plaintext into full 16 KiB records (a sequence of
//     several buffers, such as a chunk and its framing, is joined first, so it makes one
//     record, not one per buffer) and hands them to the layer below in one write.
// Every operation on the layer below is an ordinary async_read_some/async_write of it, so
// the expiry of a TimedStream underneath bounds them as before.
//
// One read and one write (or handshake, or shutdown) may be outstanding at once, as on
// asio::ssl::stream. TLS output a read makes (a KeyUpdate answer) waits for the next write,
// which sends it first, as TLS 1.3 allows. Errors are those of asio::ssl::stream: eof after
// the peer's close_notify, asio::ssl::error::stream_truncated when the connection ended
// without one, errors of the layer below as they came, OpenSSL's in the SSL category.

#include <cstddef>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <boost/asio/append.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include "libs/core/secret.hpp"

namespace tarnvale::server {

namespace asio = boost::asio;

namespace tls_detail {

// The most ciphertext one read of the layer below takes, and the most plaintext one write
// turns into records.
inline constexpr std::size_t kCipherReadSize = 256 * 1024;
inline constexpr std::size_t kPlainWriteSize = 256 * 1024;
// The most TLS output reads may leave for the next write (KeyUpdate answers, alerts: a few
// dozen bytes each). A peer that makes it grow past this while this side only reads is
// flooding it, and the read fails with no_buffer_space.
inline constexpr std::size_t kControlLimit = 64 * 1024;
// Room for one whole record besides a full read: a record cut by a read is kept.
inline constexpr std::size_t kRecordRoom = 16 * 1024 + 2048;
// A stream starts reading into a small buffer (a waiting connection holds little) and
// takes a larger one each time a read has filled the one it has: the peer is sending in
// bulk.
inline constexpr std::size_t kInCapacities[] = {4 * 1024, 64 * 1024 + kRecordRoom,
                                                kCipherReadSize + kRecordRoom};

// CipherBuffers: the ciphertext on its way between OpenSSL and the layer below. `in`
// holds what was read and not yet taken by OpenSSL; `out` what OpenSSL wrote and the
// layer below has not yet been handed; `control` what a read made OpenSSL write (sent
// before the next write's records). OpenSSL reaches them through a BIO of this type.
struct CipherBuffers {
  std::unique_ptr<char[]> in;
  std::size_t in_capacity = 0;
  std::size_t in_begin = 0;
  std::size_t in_end = 0;
  std::size_t in_offered = 0;  // the room the last read was given
  bool in_filled = false;      // ... and it filled it
  bool in_eof = false;
  std::vector<char> out;
  std::vector<char> control;
  bool control_overflow = false;   // a read's output would have passed kControlLimit
  std::vector<char>* sink = &out;  // where OpenSSL's output goes during the current call

  std::size_t in_size() const noexcept { return in_end - in_begin; }
  // in_space: room for the next read of the layer below (allocated on first use).
  asio::mutable_buffer in_space();
  void commit_in(std::size_t n) noexcept {
    in_end += n;
    in_filled = n == in_offered;
  }
  // release: frees the buffers that hold nothing.
  void release() noexcept;
};

// make_bio: a BIO over `buffers` for SSL_set_bio.
BIO* make_bio(CipherBuffers& buffers);

// ssl_error: the error of a failed SSL call `result` on `ssl` given SSL_get_error's `code`,
// with the same meaning as asio::ssl::stream's.
boost::system::error_code ssl_error(SSL* ssl, int code, const CipherBuffers& buffers);

// clear_errors: empties this thread's OpenSSL error queue before an SSL call, so that
// SSL_get_error reads that call's errors only. Only a queue that holds any is cleared
// (clearing walks every slot of it, and the queue is nearly always empty here).
inline void clear_errors() noexcept {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

// nothing_to_decrypt: an SSL_read now could only ask for more input: no ciphertext is
// waiting for OpenSSL, OpenSSL holds no record or plaintext, and neither the layer below
// nor the peer has ended the stream (those a read must still report).
inline bool nothing_to_decrypt(SSL* ssl, const CipherBuffers& buffers) noexcept {
  return buffers.in_size() == 0 && !buffers.in_eof && SSL_is_init_finished(ssl) == 1 &&
         SSL_has_pending(ssl) == 0 && (SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN) == 0;
}

// first_buffer: the first non-empty buffer of a sequence (an empty one when none).
template <class Sequence>
auto first_buffer(const Sequence& buffers) {
  using Buffer = std::remove_cvref_t<decltype(*asio::buffer_sequence_begin(buffers))>;
  for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
       ++it) {
    Buffer b(*it);
    if (b.size() != 0) return b;
  }
  return Buffer{};
}

}  // namespace tls_detail

template <class NextLayer>
class TlsStream {
 public:
  using next_layer_type = std::remove_reference_t<NextLayer>;
  using executor_type = typename next_layer_type::executor_type;
  using handshake_type = asio::ssl::stream_base::handshake_type;

  // TlsStream: TLS by `context` over the layer made from `arg`.
  template <class Arg>
  TlsStream(Arg&& arg, asio::ssl::context& context)
      : next_(std::forward<Arg>(arg)), state_(std::make_unique<State>()) {
    state_->ssl = SSL_new(context.native_handle());
    if (!state_->ssl) throw boost::system::system_error(asio::error::no_memory, "SSL_new");
    SSL_set_mode(state_->ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    BIO* bio = tls_detail::make_bio(state_->buffers);
    SSL_set_bio(state_->ssl, bio, bio);
  }
  TlsStream(TlsStream&&) noexcept = default;
  TlsStream& operator=(TlsStream&&) noexcept = default;

  SSL* native_handle() noexcept { return state_->ssl; }
  next_layer_type& next_layer() noexcept { return next_; }
  const next_layer_type& next_layer() const noexcept { return next_; }
  executor_type get_executor() noexcept { return next_.get_executor(); }

  // holds_input: bytes of the peer were read and not yet handed out (decrypted or not).
  bool holds_input() const noexcept {
    return state_->buffers.in_size() > 0 || SSL_has_pending(state_->ssl) == 1;
  }

  // release_buffers: frees the ciphertext buffers while they are empty (an idle
  // connection); the next operation takes them again.
  void release_buffers() noexcept {
    state_->buffers.release();
    decltype(state_->joined)().swap(state_->joined);
  }

  // async_handshake: the TLS handshake as `type`; void(error_code).
  template <class Token>
  auto async_handshake(handshake_type type, Token&& token) {
    if (type == asio::ssl::stream_base::client) {
      SSL_set_connect_state(state_->ssl);
    } else {
      SSL_set_accept_state(state_->ssl);
    }
    return asio::async_compose<Token, void(boost::system::error_code)>(
        ControlOp{this, &SSL_do_handshake}, token, next_);
  }

  // async_shutdown: sends close_notify and, unless it came already, waits for the peer's;
  // void(error_code).
  template <class Token>
  auto async_shutdown(Token&& token) {
    return asio::async_compose<Token, void(boost::system::error_code)>(
        ControlOp{this, &SSL_shutdown}, token, next_);
  }

  // async_read_some: decrypts into the first non-empty buffer of `buffers` what has
  // arrived (at least one byte, waiting for it when nothing has);
  // void(error_code, std::size_t).
  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        ReadOp{this, tls_detail::first_buffer(buffers)}, token, next_);
  }

  // async_write_some: encrypts up to 256 KiB of `buffers` and hands the records to the layer
  // below, completing once it took them; void(error_code, std::size_t).
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    auto taken = take_plaintext(buffers);
    return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        WriteOp{this, taken.first, taken.second}, token, next_);
  }

 private:
  struct State {
    SSL* ssl = nullptr;
    tls_detail::CipherBuffers buffers;
    // Plaintext of a write of several buffers, joined: heads and bodies with injected
    // values among them, so the block is wiped when it goes.
    std::vector<char, core::WipingAllocator<char>> joined;
    ~State() {
      if (ssl) SSL_free(ssl);
    }
  };

  // take_plaintext: the bytes the next write sends: the first buffer alone when it is the
  // only one with bytes, else the buffers joined, up to 256 KiB. One pass over the
  // sequence: stepping through a composed sequence costs more than copying its bytes.
  // The joined block only grows (it goes back with the other buffers when the stream is
  // idle), and bytes go in by memcpy: the wiping allocator would have a vector copy them
  // one at a time.
  template <class ConstBufferSequence>
  std::pair<asio::const_buffer, bool> take_plaintext(const ConstBufferSequence& buffers) {
    constexpr std::size_t limit = tls_detail::kPlainWriteSize;
    constexpr std::size_t kJoinSlack = 64;
    auto& joined = state_->joined;
    auto room_for = [&joined](std::size_t bytes) {
      if (joined.size() < bytes) {
        joined.resize(std::max(bytes, std::min(2 * joined.size(), tls_detail::kPlainWriteSize)));
      }
    };
    asio::const_buffer first;
    bool joining = false;
    std::size_t size = 0;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && size < limit; ++it) {
      asio::const_buffer piece(*it);
      if (piece.size() == 0) continue;
      if (first.size() == 0) {
        first = piece;
        size = std::min(piece.size(), limit);
        continue;
      }
      const auto n = std::min(piece.size(), limit - size);
      if (!joining) {
        joining = true;
        // Room for the first two and a little more (a chunk's size line, its data and its
        // line end), so a bulk piece is copied once.
        room_for(size + n + kJoinSlack);
        std::memcpy(joined.data(), first.data(), size);
      }
      room_for(size + n);
      std::memcpy(joined.data() + size, piece.data(), n);
      size += n;
    }
    if (!joining) return {asio::buffer(first, limit), false};
    return {asio::const_buffer(joined.data(), size), true};
  }

  // prepare_output: the output of the next SSL call goes to `out`, after what a read left.
  void prepare_output() {
    auto& b = state_->buffers;
    if (!b.control.empty()) {
      b.out.insert(b.out.end(), b.control.begin(), b.control.end());
      b.control.clear();
    }
    b.sink = &b.out;
  }

  struct ReadOp {
    TlsStream* self_stream;
    asio::mutable_buffer into;
    std::size_t total = 0;
    enum { kStart, kReading, kDone } state = kStart;
    boost::system::error_code done_ec{};

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      auto& s = *self_stream->state_;
      if (state == kDone) return self.complete(done_ec, total);
      if (state == kReading) {
        if (ec == asio::error::eof) {
          s.buffers.in_eof = true;
        } else if (ec) {
          return self.complete(ec, 0);
        } else {
          s.buffers.commit_in(n);
        }
      }
      const bool resumed = state == kReading;
      if (into.size() == 0) return finish(self, resumed, {});
      for (;;) {
        auto code = decrypt(s);
        if (code == SSL_ERROR_NONE) return finish(self, resumed, {});
        if (code == SSL_ERROR_WANT_READ && total > 0) return finish(self, resumed, {});
        if (code == SSL_ERROR_WANT_READ && !s.buffers.in_eof) {
          state = kReading;
          return self_stream->next_.async_read_some(s.buffers.in_space(), std::move(self));
        }
        if (total > 0) return finish(self, resumed, {});
        return finish(self, resumed, tls_detail::ssl_error(s.ssl, code, s.buffers));
      }
    }

    // decrypt: SSL_read until `into` is full (SSL_ERROR_NONE) or no whole record is left.
    int decrypt(State& s) {
      s.buffers.sink = &s.buffers.control;
      while (total < into.size()) {
        if (tls_detail::nothing_to_decrypt(s.ssl, s.buffers)) return SSL_ERROR_WANT_READ;
        tls_detail::clear_errors();
        std::size_t got = 0;
        if (SSL_read_ex(s.ssl, static_cast<char*>(into.data()) + total, into.size() - total,
                        &got) == 1) {
          total += got;
          continue;
        }
        return SSL_get_error(s.ssl, 0);
      }
      return SSL_ERROR_NONE;
    }

    template <class Self>
    void finish(Self& self, bool resumed, boost::system::error_code ec) {
      if (resumed) return self.complete(ec, total);
      // Never complete inside the initiating call.
      state = kDone;
      done_ec = ec;
      asio::post(std::move(self));
    }
  };

  struct WriteOp {
    TlsStream* self_stream;
    asio::const_buffer plaintext;
    bool joined;
    enum { kStart, kFlushing, kDone } state = kStart;
    boost::system::error_code done_ec{};
    std::size_t done_n = 0;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t = 0) {
      auto& s = *self_stream->state_;
      if (state == kDone) return self.complete(done_ec, done_n);
      if (state == kFlushing) {
        s.buffers.out.clear();
        return self.complete(ec, ec ? 0 : plaintext.size());
      }
      if (plaintext.size() == 0) return post_done(self, {}, 0);
      self_stream->prepare_output();
      std::size_t written = 0;
      tls_detail::clear_errors();
      if (SSL_write_ex(s.ssl, plaintext.data(), plaintext.size(), &written) != 1) {
        s.buffers.out.clear();
        return post_done(self, tls_detail::ssl_error(s.ssl, SSL_get_error(s.ssl, 0), s.buffers), 0);
      }
      state = kFlushing;
      asio::async_write(self_stream->next_, asio::buffer(s.buffers.out), std::move(self));
    }

    template <class Self>
    void post_done(Self& self, boost::system::error_code ec, std::size_t n) {
      state = kDone;
      done_ec = ec;
      done_n = n;
      asio::post(std::move(self));
    }
  };

  // ControlOp: a handshake or a shutdown: the SSL call again until it succeeds or fails,
  // reading what it waits for and flushing what it wrote (an alert too, before its error).
  struct ControlOp {
    TlsStream* self_stream;
    int (*call)(SSL*);
    enum { kStart, kReading, kFlushing, kDone } state = kStart;
    boost::system::error_code done_ec{};
    int result = 0;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      auto& s = *self_stream->state_;
      if (state == kDone) return self.complete(done_ec);
      if (state == kReading) {
        if (ec == asio::error::eof) {
          s.buffers.in_eof = true;
        } else if (ec) {
          return self.complete(ec);
        } else {
          s.buffers.commit_in(n);
        }
      } else if (state == kFlushing) {
        s.buffers.out.clear();
        if (ec) return self.complete(ec);
        if (done_ec || result == 1) return self.complete(done_ec);
      }
      const bool resumed = state != kStart;
      self_stream->prepare_output();
      tls_detail::clear_errors();
      result = call(s.ssl);
      const int code = result == 1 ? SSL_ERROR_NONE : SSL_get_error(s.ssl, result);
      // A shutdown that sent its close_notify (0) waits for the peer's like a read.
      const bool wants_read = code == SSL_ERROR_WANT_READ || (result == 0 && call == &SSL_shutdown);
      const bool failed = code != SSL_ERROR_NONE && !wants_read;
      if (failed || (wants_read && s.buffers.in_eof)) {
        done_ec = tls_detail::ssl_error(s.ssl, code, s.buffers);
      }
      if (!s.buffers.out.empty()) {
        state = kFlushing;
        return asio::async_write(self_stream->next_, asio::buffer(s.buffers.out), std::move(self));
      }
      if (code == SSL_ERROR_NONE || done_ec) return finish(self, resumed, done_ec);
      state = kReading;
      self_stream->next_.async_read_some(s.buffers.in_space(), std::move(self));
    }

    template <class Self>
    void finish(Self& self, bool resumed, boost::system::error_code ec) {
      if (resumed) return self.complete(ec);
      state = kDone;
      done_ec = ec;
      asio::post(std::move(self));
    }
  };

  NextLayer next_;
  // On the heap, so the BIO's pointer to the buffers survives a move of the stream.
  std::unique_ptr<State> state_;
};

}  // namespace tarnvale::server

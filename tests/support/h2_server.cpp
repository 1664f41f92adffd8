#include "tests/support/h2_server.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tarnvale::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// select_h2: the server's ALPN choice: "h2" when offered, else no protocol at all.
int select_h2(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
              unsigned int inlen, void*) {
  for (unsigned int at = 0; at < inlen;) {
    const unsigned int length = in[at];
    if (at + 1 + length > inlen) break;
    if (std::string_view(reinterpret_cast<const char*>(in + at + 1), length) == "h2") {
      *out = in + at + 1;
      *outlen = static_cast<unsigned char>(length);
      return SSL_TLSEXT_ERR_OK;
    }
    at += 1 + length;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

std::vector<nghttp2_nv> to_nv(const H2Fields& fields) {
  std::vector<nghttp2_nv> nva;
  for (const auto& [name, value] : fields) {
    nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                   reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                   value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  return nva;
}

}  // namespace

std::optional<std::string> H2Received::header(std::string_view name) const {
  for (const auto* list : {&pseudo, &headers}) {
    for (const auto& [key, value] : *list) {
      if (key == name) return value;
    }
  }
  return std::nullopt;
}

struct TestH2Server::Impl {
  Impl(const TestCa& ca, const TestCa::LeafParams& spec, Handler handler)
      : tls(asio::ssl::context::tls_server), handler(std::move(handler)) {
    auto leaf = ca.issue(spec);
    check(SSL_CTX_use_certificate(tls.native_handle(), leaf.certificate.get()) == 1, "use cert");
    check(SSL_CTX_use_PrivateKey(tls.native_handle(), leaf.key.get()) == 1, "use key");
    for (const auto& certificate : ca.chain()) {
      check(SSL_CTX_add1_chain_cert(tls.native_handle(), certificate.get()) == 1, "chain cert");
    }
    SSL_CTX_set_alpn_select_cb(tls.native_handle(), select_h2, nullptr);
  }

  // Connection: one client connection and its server session.
  struct Connection : std::enable_shared_from_this<Connection> {
    struct Stream {
      H2Received request;
      H2Answer answer;
      std::size_t sent = 0;
      bool head_done = false;
    };

    Connection(Impl& server, tcp::socket socket, int number)
        : server(server), stream(std::move(socket), server.tls), wake(server.io), number(number) {}
    ~Connection() {
      if (session) nghttp2_session_del(session);
    }

    asio::awaitable<void> run() {
      auto self = shared_from_this();
      auto [handshake] = co_await stream.async_handshake(asio::ssl::stream_base::server, kUseTuple);
      if (handshake) co_return;
      start_session();
      asio::co_spawn(server.io, write_loop(self), asio::detached);
      std::array<std::uint8_t, 16384> buffer;
      for (;;) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), kUseTuple);
        if (ec || closed) break;
        if (nghttp2_session_mem_recv(session, buffer.data(), n) < 0) break;
        wake.cancel();
      }
      close();
    }

    void start_session() {
      nghttp2_session_callbacks* callbacks = nullptr;
      nghttp2_session_callbacks_new(&callbacks);
      nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
      nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
      nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
      nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
      nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
      nghttp2_option* option = nullptr;
      nghttp2_option_new(&option);
      // Room for the oversized heads the tests send.
      nghttp2_option_set_max_send_header_block_length(option, 1 << 20);
      nghttp2_session_server_new2(&session, callbacks, this, option);
      nghttp2_option_del(option);
      nghttp2_session_callbacks_del(callbacks);
      nghttp2_settings_entry settings{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100};
      nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, &settings, 1);
    }

    static asio::awaitable<void> write_loop(std::shared_ptr<Connection> self) {
      std::string batch;
      while (!self->closed) {
        batch.clear();
        for (;;) {
          const std::uint8_t* data = nullptr;
          auto n = nghttp2_session_mem_send(self->session, &data);
          if (n <= 0) break;
          batch.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        }
        if (batch.empty()) {
          if (self->close_after_flush || (!nghttp2_session_want_read(self->session) &&
                                          !nghttp2_session_want_write(self->session))) {
            self->close();
            break;
          }
          self->wake.expires_at(std::chrono::steady_clock::time_point::max());
          co_await self->wake.async_wait(kUseTuple);
          continue;
        }
        auto [ec, n] = co_await asio::async_write(self->stream, asio::buffer(batch), kUseTuple);
        if (ec) {
          self->close();
          break;
        }
      }
    }

    void close() {
      if (closed) return;
      closed = true;
      boost::system::error_code ignored;
      stream.next_layer().close(ignored);
      wake.cancel();
    }

    void complete(std::int32_t id) {
      auto it = streams.find(id);
      if (it == streams.end()) return;
      it->second.request.connection = number;
      it->second.request.stream = id;
      {
        std::lock_guard lock(server.mutex);
        server.requests.push_back(it->second.request);
      }
      it->second.answer = server.handler(it->second.request);
      const auto delay = it->second.answer.delay;
      if (delay.count() == 0) {
        answer(id);
        return;
      }
      auto timer = std::make_shared<asio::steady_timer>(server.io, delay);
      timer->async_wait([self = shared_from_this(), timer, id](auto) {
        self->answer(id);
        self->wake.cancel();
      });
    }

    void answer(std::int32_t id) {
      auto it = streams.find(id);
      if (it == streams.end() || closed) return;
      auto& answer = it->second.answer;
      switch (answer.action) {
        case H2Answer::Action::kStall:
          return;
        case H2Answer::Action::kFlood:
          for (int i = 0; i < answer.flood; ++i) {
            nghttp2_submit_window_update(session, NGHTTP2_FLAG_NONE, 0, 1);
          }
          return;
        case H2Answer::Action::kGoAway:
          nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, answer.last_stream, NGHTTP2_NO_ERROR,
                                nullptr, 0);
          close_after_flush = true;
          return;
        case H2Answer::Action::kRespond:
          break;
      }
      auto nva = to_nv(answer.head);
      nghttp2_data_provider body{};
      body.source.ptr = &it->second;
      body.read_callback = read_body;
      const bool has_data = !answer.body.empty() || !answer.trailers.empty();
      nghttp2_submit_response(session, id, nva.data(), nva.size(), has_data ? &body : nullptr);
    }

    static ssize_t read_body(nghttp2_session* session, std::int32_t id, std::uint8_t* buffer,
                             std::size_t length, std::uint32_t* flags, nghttp2_data_source* source,
                             void* user) {
      auto& self = *static_cast<Connection*>(user);
      auto& entry = *static_cast<Stream*>(source->ptr);
      const auto& body = entry.answer.body;
      const auto n = std::min(length, body.size() - entry.sent);
      std::memcpy(buffer, body.data() + entry.sent, n);
      entry.sent += n;
      self.server.body_bytes += n;
      if (entry.sent == body.size()) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        if (!entry.answer.trailers.empty()) {
          *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
          auto nva = to_nv(entry.answer.trailers);
          nghttp2_submit_trailer(session, id, nva.data(), nva.size());
        }
      }
      return static_cast<ssize_t>(n);
    }

    static Connection& of(void* user) { return *static_cast<Connection*>(user); }

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
      auto& self = of(user);
      if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
      self.streams.emplace(frame->hd.stream_id, Stream{});
      const int open = static_cast<int>(self.streams.size());
      int most = self.server.most_concurrent.load();
      while (open > most && !self.server.most_concurrent.compare_exchange_weak(most, open)) {
      }
      return 0;
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                         std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                         std::uint8_t, void* user) {
      auto it = of(user).streams.find(frame->hd.stream_id);
      if (it == of(user).streams.end()) return 0;
      std::string key(reinterpret_cast<const char*>(name), namelen);
      std::string text(reinterpret_cast<const char*>(value), valuelen);
      auto& request = it->second.request;
      auto& list = it->second.head_done   ? request.trailers
                   : key.starts_with(':') ? request.pseudo
                                          : request.headers;
      list.emplace_back(std::move(key), std::move(text));
      return 0;
    }

    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
      auto& self = of(user);
      auto it = self.streams.find(frame->hd.stream_id);
      if (it == self.streams.end()) return 0;
      if (frame->hd.type == NGHTTP2_HEADERS) it->second.head_done = true;
      if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
          (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
        self.complete(frame->hd.stream_id);
      }
      return 0;
    }

    static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id,
                             const std::uint8_t* data, std::size_t len, void* user) {
      auto it = of(user).streams.find(id);
      if (it != of(user).streams.end()) {
        it->second.request.body.append(reinterpret_cast<const char*>(data), len);
      }
      return 0;
    }

    static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
      of(user).streams.erase(id);
      return 0;
    }

    Impl& server;
    asio::ssl::stream<tcp::socket> stream;
    asio::steady_timer wake;
    int number;
    nghttp2_session* session = nullptr;
    std::map<std::int32_t, Stream> streams;
    bool close_after_flush = false;
    bool closed = false;
  };

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kUseTuple);
      if (ec) co_return;
      const int number = ++accepted;
      auto connection = std::make_shared<Connection>(*this, std::move(socket), number);
      asio::co_spawn(io, connection->run(), asio::detached);
    }
  }

  asio::ssl::context tls;
  Handler handler;
  std::atomic<int> accepted{0};
  std::atomic<int> most_concurrent{0};
  std::atomic<std::size_t> body_bytes{0};
  mutable std::mutex mutex;
  std::vector<H2Received> requests;
  std::thread thread;
  // Destroyed just after the acceptor: its shutdown destroys the suspended connection
  // frames while everything they use still exists.
  asio::io_context io;
  tcp::acceptor acceptor{io};
};

TestH2Server::TestH2Server(const TestCa& ca, const TestCa::LeafParams& leaf, Handler handler)
    : impl_(std::make_shared<Impl>(ca, leaf, std::move(handler))) {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

TestH2Server::~TestH2Server() {
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t TestH2Server::port() const { return impl_->acceptor.local_endpoint().port(); }

int TestH2Server::accepted() const { return impl_->accepted.load(); }

int TestH2Server::most_concurrent() const { return impl_->most_concurrent.load(); }

std::size_t TestH2Server::body_bytes_sent() const { return impl_->body_bytes.load(); }

std::vector<H2Received> TestH2Server::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

}  // namespace tarnvale::testing

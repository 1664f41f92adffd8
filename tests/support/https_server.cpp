#include "tests/support/https_server.hpp"

#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

namespace tarnvale::testing {
namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

struct TestHttpsServer::Impl {
  asio::io_context io;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  Handler handler;
  std::atomic<int> accepted{0};
  std::thread thread;

  asio::awaitable<void> serve(tcp::socket socket) {
    ssl::stream<tcp::socket> stream(std::move(socket), tls);
    auto [hs] = co_await stream.async_handshake(ssl::stream_base::server,
                                                asio::as_tuple(asio::use_awaitable));
    if (hs) co_return;
    std::string data;
    ReceivedRequest request;
    std::size_t head_end;
    for (;;) {
      head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos) break;
      char buf[4096];
      auto [ec, n] =
          co_await stream.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      data.append(buf, n);
    }
    request.head = data.substr(0, head_end + 4);
    std::size_t length = 0;
    std::string lower = request.head;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (auto pos = lower.find("\r\ncontent-length:"); pos != std::string::npos) {
      length = std::stoul(lower.substr(pos + 17));
    }
    request.body = data.substr(head_end + 4);
    while (request.body.size() < length) {
      char buf[4096];
      auto [ec, n] =
          co_await stream.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      request.body.append(buf, n);
    }
    auto response = handler(request);
    if (!response) {
      // Hold the connection open without answering until the server stops.
      asio::steady_timer forever(stream.get_executor(), std::chrono::hours(1));
      co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    co_await asio::async_write(stream, asio::buffer(*response),
                               asio::as_tuple(asio::use_awaitable));
    co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++accepted;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }
};

TestHttpsServer::TestHttpsServer(const TestPki& pki, Handler handler)
    : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->tls.use_certificate_chain_file(pki.server_cert.string());
  impl_->tls.use_private_key_file(pki.server_key.string(), ssl::context::pem);
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

TestHttpsServer::~TestHttpsServer() {
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t TestHttpsServer::port() const { return impl_->acceptor.local_endpoint().port(); }

int TestHttpsServer::accepted() const { return impl_->accepted.load(); }

std::string http_response(const std::string& status, const std::string& body,
                          const std::string& extra_headers) {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
}

}  // namespace tarnvale::testing

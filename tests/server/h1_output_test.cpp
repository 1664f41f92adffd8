// The bytes of an outgoing HTTP/1.1 message: its head as a request or a response, its body's
// pieces by length or in chunks, the head held for the first piece, the last chunk with
// trailers. Beast's serializer writes the same messages as the reference.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "src/server/h1_output.hpp"

namespace tarnvale::server {
namespace {

namespace beast = boost::beast;

std::string text_of(const H1Output::Buffers& buffers) {
  std::string out;
  for (const auto& part : buffers) out.append(static_cast<const char*>(part.data()), part.size());
  EXPECT_EQ(out.size(), buffers.bytes());
  return out;
}

struct Piece {
  std::string bytes;
  bool more;
};

// through_output: the message's bytes as H1Output writes them, the head held for the first
// piece.
template <class Message>
std::string through_output(const Message& message, const std::vector<Piece>& pieces) {
  H1Output output;
  output.start(message.base(), message.chunked());
  std::string out;
  for (const auto& piece : pieces) out += text_of(output.next(piece.bytes, piece.more));
  return out;
}

// through_beast: the same message written by beast's serializer: the head alone when the
// first piece is empty and more follows, else with that piece.
template <bool isRequest>
std::string through_beast(http::message<isRequest, http::buffer_body> message,
                          const std::vector<Piece>& pieces) {
  http::serializer<isRequest, http::buffer_body> serializer(message);
  std::string out;
  auto write = [&](auto done) {
    while (!done()) {
      beast::error_code ec;
      std::size_t taken = 0;
      serializer.next(ec, [&](beast::error_code&, const auto& buffers) {
        for (auto part : beast::buffers_range_ref(buffers)) {
          out.append(static_cast<const char*>(part.data()), part.size());
          taken += part.size();
        }
      });
      if (ec == http::error::need_buffer) return;
      EXPECT_FALSE(ec) << ec.message();
      if (ec) return;
      serializer.consume(taken);
    }
  };
  for (const auto& piece : pieces) {
    message.body().data = piece.bytes.empty() ? nullptr : const_cast<char*>(piece.bytes.data());
    message.body().size = piece.bytes.size();
    message.body().more = piece.more;
    if (!serializer.is_header_done() && piece.bytes.empty() && piece.more) {
      serializer.split(true);
      write([&] { return serializer.is_header_done(); });
      serializer.split(false);
    } else {
      write([&] { return serializer.is_done(); });
    }
  }
  return out;
}

TEST(H1Output, WritesHeadsAndBodiesAsBeastDoes) {
  http::request<http::buffer_body> get{http::verb::get, "/path?q=1", 11};
  get.set(http::field::host, "api.example");
  get.insert("X-Custom", "a value");
  http::request<http::buffer_body> unknown_method{http::verb::unknown, "/", 10};
  unknown_method.method_string("PURGE");
  http::request<http::buffer_body> chunked_post{http::verb::post, "/upload", 11};
  chunked_post.chunked(true);
  http::response<http::buffer_body> ok{http::status::ok, 11};
  ok.set(http::field::content_length, "5");
  http::response<http::buffer_body> own_reason{http::status::not_found, 11};
  own_reason.reason("Gone Fishing");
  http::response<http::buffer_body> unlisted_code{static_cast<http::status>(599), 10};
  http::response<http::buffer_body> chunked_reply{http::status::ok, 11};
  chunked_reply.chunked(true);

  const std::vector<Piece> head_only{{"", true}};
  const std::vector<Piece> whole{{"hello", false}};
  const std::vector<Piece> streamed{
      {"hello", true}, {"", true}, {std::string(300, 'x'), true}, {"tail", false}};
  const std::vector<Piece> ended_empty{{"some", true}, {"", false}};

  for (const auto& pieces : {head_only, whole, streamed, ended_empty}) {
    EXPECT_EQ(through_output(get, pieces), through_beast(get, pieces));
    EXPECT_EQ(through_output(unknown_method, pieces), through_beast(unknown_method, pieces));
    EXPECT_EQ(through_output(chunked_post, pieces), through_beast(chunked_post, pieces));
    EXPECT_EQ(through_output(ok, pieces), through_beast(ok, pieces));
    EXPECT_EQ(through_output(own_reason, pieces), through_beast(own_reason, pieces));
    EXPECT_EQ(through_output(unlisted_code, pieces), through_beast(unlisted_code, pieces));
    EXPECT_EQ(through_output(chunked_reply, pieces), through_beast(chunked_reply, pieces));
  }
  EXPECT_EQ(through_output(chunked_reply, streamed),
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
            "5\r\nhello\r\n12c\r\n" +
                std::string(300, 'x') + "\r\n4\r\ntail\r\n0\r\n\r\n");
}

TEST(H1Output, TheHeadGoesOutOnceInFrontOfWhatFollows) {
  http::response<http::buffer_body> reply{http::status::ok, 11};
  reply.chunked(true);
  H1Output output;
  output.start(reply.base(), reply.chunked());
  EXPECT_TRUE(output.head_pending());
  // The last chunk with trailers, when no piece came before it, carries the head.
  EXPECT_EQ(text_of(output.end_with("0\r\nX-Sum: 1\r\n\r\n")),
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-Sum: 1\r\n\r\n");
  EXPECT_FALSE(output.head_pending());
  EXPECT_EQ(text_of(output.next(std::string("ab"), false)), "2\r\nab\r\n0\r\n\r\n");

  // The head's bytes are taken at the start: a later change to the message is not in them.
  http::request<http::buffer_body> request{http::verb::get, "/", 11};
  H1Output later;
  later.start(request.base(), false);
  request.set(http::field::host, "late.example");
  EXPECT_EQ(text_of(later.next({}, true)), "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(later.next({}, true).bytes(), 0u);
}

}  // namespace
}  // namespace tarnvale::server

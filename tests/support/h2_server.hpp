#pragma once
// TestH2Server: an HTTPS server on 127.0.0.1 for tests that speaks HTTP/2 (nghttp2's server
// session) to a client that offers "h2" by ALPN, on a thread of its own. Each request, once
// whole, goes to the handler, whose answer says what to send: any head fields (a malformed
// one among them), a body, trailers, or a GOAWAY instead.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/test_ca.hpp"

namespace tarnvale::testing {

using H2Fields = std::vector<std::pair<std::string, std::string>>;

// H2Received: one request as the server read it.
struct H2Received {
  int connection = 0;  // 1, 2, ... in the order connections were accepted
  std::int32_t stream = 0;
  H2Fields pseudo;  // :method, :scheme, :authority, :path as sent
  H2Fields headers;
  std::string body;
  H2Fields trailers;
  // header: the first field of `name` (pseudo-fields included).
  std::optional<std::string> header(std::string_view name) const;
};

// H2Answer: what the server does with a request: answer it; say GOAWAY and close; hold
// it unanswered; or send `flood` WINDOW_UPDATE frames of one byte and then hold it.
struct H2Answer {
  enum class Action { kRespond, kGoAway, kStall, kFlood };
  Action action = Action::kRespond;
  H2Fields head = {{":status", "200"}};  // sent as given, in order, unchecked
  std::string body;
  H2Fields trailers;
  std::chrono::milliseconds delay{0};  // before answering
  // kGoAway: the last stream id the GOAWAY names; the connection closes after it.
  std::int32_t last_stream = 0;
  int flood = 0;
};

class TestH2Server {
 public:
  using Handler = std::function<H2Answer(const H2Received&)>;

  TestH2Server(const TestCa& ca, const TestCa::LeafParams& leaf, Handler handler);
  ~TestH2Server();
  TestH2Server(const TestH2Server&) = delete;
  TestH2Server& operator=(const TestH2Server&) = delete;

  std::uint16_t port() const;
  // accepted: TCP connections accepted so far.
  int accepted() const;
  // most_concurrent: the most requests open at once on one connection so far.
  int most_concurrent() const;
  // body_bytes_sent: response body bytes nghttp2 has taken so far (it takes them only as
  // the client's flow-control windows allow).
  std::size_t body_bytes_sent() const;
  std::vector<H2Received> requests() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarnvale::testing

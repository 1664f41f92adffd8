#pragma once
// TestHttpsServer: a small HTTPS/1.1 server on 127.0.0.1 for tests. Each connection reads
// one request (head and Content-Length body) and writes back the raw bytes the handler
// returns, then closes. A handler that returns nothing leaves the client waiting until the
// server is destroyed (a peer that never answers).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/test_pki.hpp"

namespace tarnvale::testing {

struct ReceivedRequest {
  std::string head;  // request line and headers, up to and including the blank line
  std::string body;
};

class TestHttpsServer {
 public:
  using Handler = std::function<std::optional<std::string>(const ReceivedRequest&)>;

  TestHttpsServer(const TestPki& pki, Handler handler);
  ~TestHttpsServer();
  TestHttpsServer(const TestHttpsServer&) = delete;
  TestHttpsServer& operator=(const TestHttpsServer&) = delete;

  std::uint16_t port() const;
  // accepted: the number of TCP connections accepted so far.
  int accepted() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// http_response: raw bytes of a response with the given status line tail, extra header
// lines (each ending in CRLF) and body; Content-Length is added.
std::string http_response(const std::string& status, const std::string& body,
                          const std::string& extra_headers = "");

}  // namespace tarnvale::testing

#pragma once
// H2Client: an nghttp2 client session over a test Agent's TLS stream (ALPN "h2"), for the
// HTTP/2 session's tests: requests are submitted, then frames are exchanged until every
// stream has closed (or the connection ended), and each stream's response is kept.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nghttp2/nghttp2.h>

#include "tests/server/tunnel_fixture.hpp"

namespace tarnvale::testing {

using H2Fields = std::vector<std::pair<std::string, std::string>>;

// H2Response: what came back on one stream.
struct H2Response {
  int status = 0;
  H2Fields headers;
  std::string body;
  H2Fields trailers;
  bool closed = false;
  std::uint32_t error = 0;  // the stream's close code (RST_STREAM's, else NO_ERROR)
  std::optional<std::string> header(std::string_view name) const;
};

class H2Client {
 public:
  // H2Client: the preface and an empty SETTINGS frame are sent with the first request.
  explicit H2Client(Agent& agent);
  ~H2Client();

  // submit: a request with `fields` (pseudo-headers included, in order); `body` is sent as
  // DATA (END_STREAM on the HEADERS frame without one), `trailers` after it.
  std::int32_t submit(const H2Fields& fields, std::optional<std::string> body = std::nullopt,
                      H2Fields trailers = {});
  // get: a GET of `path` on `authority`.
  std::int32_t get(std::string_view authority, std::string_view path, H2Fields extra = {});
  // run: exchanges frames until every stream submitted has closed or the connection ends;
  // false when it ended first.
  bool run();
  // flush: writes what is pending.
  void flush();
  // exchange_until_quiet: exchanges frames until the proxy sends nothing for `quiet`.
  void exchange_until_quiet(std::chrono::milliseconds quiet);
  // body_bytes_sent: request body bytes nghttp2 has taken into DATA frames so far (it takes
  // them only as the proxy's flow-control windows allow).
  std::size_t body_bytes_sent() const;
  // reset: RST_STREAM (CANCEL) on stream `id`, written at once.
  void reset(std::int32_t id);
  // wait_closed: exchanges frames until the proxy ends the connection.
  void wait_closed();

  H2Response& response(std::int32_t id) { return responses_[id]; }
  bool goaway() const noexcept { return goaway_; }
  std::uint32_t goaway_code() const noexcept { return goaway_code_; }
  nghttp2_session* session() { return session_; }

 private:
  struct Upload {
    std::string body;
    std::size_t sent = 0;
    H2Fields trailers;
  };
  static int on_header(nghttp2_session*, const nghttp2_frame*, const std::uint8_t*, std::size_t,
                       const std::uint8_t*, std::size_t, std::uint8_t, void*);
  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t, const std::uint8_t*, std::size_t,
                     void*);
  static int on_close(nghttp2_session*, std::int32_t, std::uint32_t, void*);
  static int on_frame(nghttp2_session*, const nghttp2_frame*, void*);
  static ssize_t read_upload(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t,
                             std::uint32_t*, nghttp2_data_source*, void*);

  Agent& agent_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, H2Response> responses_;
  std::map<std::int32_t, std::unique_ptr<Upload>> uploads_;
  int open_ = 0;
  bool goaway_ = false;
  std::uint32_t goaway_code_ = 0;
};

// h2_fields_contain: the fields hold `name` with `value`.
bool h2_fields_contain(const H2Fields& fields, std::string_view name, std::string_view value);

}  // namespace tarnvale::testing

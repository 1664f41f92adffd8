/*
 * Builds a gateway timeout reply and checks its status, headers and body: the 27 characters of
 * text gain one line feed, hence the length of 28.
 */
#include <gtest/gtest.h>

#include <sstream>

#include <boost/beast/http/write.hpp>

#include "src/server/error_response.hpp"

namespace tarnvale::server {
namespace {

TEST(ErrorResponse, PlainTextBodyWithOneLineFeed) {
  auto response = error_response(http::status::gateway_timeout, "TR-5070: upstream timed out");
  response.prepare_payload();
  EXPECT_EQ(response.result_int(), 504);
  EXPECT_EQ(response[http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(response.body(), "TR-5070: upstream timed out\n");
  EXPECT_EQ(response[http::field::content_length], "28");
  int headers = 0;
  // Counting the fields makes the test fail if another header is added.
  for (const auto& field : response.base()) {
    (void)field;
    ++headers;
  }
  EXPECT_EQ(headers, 2);  // content-type, and the length the server prepares
}

}  // namespace
}  // namespace tarnvale::server

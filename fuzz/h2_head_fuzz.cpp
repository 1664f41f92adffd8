// The mapping of an HTTP/2 HEADERS block onto the request head an exchange serves, under
// blocks built to hurt it: pseudo-headers in any order, repeated, unknown or empty; names in
// upper case, with blanks, or connection-specific; values with CR, LF and NUL; host and
// :authority that differ; cookie crumbs; runs of fields past the line limit and values up
// to past the field limit. The input drives a generator; the fields go through
// map_h2_request_head, the session's one decision over a block (nghttp2's own checks are
// not in front of it here).
//
// Properties: a head that is accepted is HTTP/1.1, has a method that is a token and a
// target in origin form (or "*" for OPTIONS) without blanks or control characters, a Host
// equal to :authority when the block had one (else to its host field), no connection-
// specific field, "te" only as "trailers", no name or value over the field limit, no value
// with CR, LF or NUL, at most the line limit of fields and no more decoded bytes than the
// head limit. A refusal is a reset (0), 400 or 431, and a block over the head limit is
// always refused with 431 as a bomb.

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "libs/core/text.hpp"
#include "src/server/h2_head.hpp"
#include "src/server/message_parser.hpp"
#include "src/server/upstream.hpp"

using namespace tarnvale;
namespace http = boost::beast::http;

namespace {

constexpr std::array<std::string_view, 18> kNames = {
    ":method", ":scheme", ":authority", ":path",          ":protocol",         ":status",
    "host",    "cookie",  "te",         "connection",     "transfer-encoding", "upgrade",
    "Host",    "x-a",     "keep-alive", "content-length", "proxy-connection",  "a b"};

constexpr std::array<std::string_view, 14> kValues = {
    "GET",  "CONNECT",   "OPTIONS",        "https",    "http",        "/",      "*",
    "/p?q", "a.example", "b.example:8443", "trailers", "u@a.example", "a\r\nb", "h2c"};

std::string field_text(FuzzedDataProvider& input, bool name) {
  switch (input.ConsumeIntegralInRange(0, 5)) {
    case 0:
      return std::string(input.ConsumeIntegralInRange<std::size_t>(0, 70'000),
                         input.ConsumeIntegralInRange<char>(' ', '~'));
    case 1:
      return input.ConsumeRandomLengthString(24);
    default:
      return std::string(name ? input.PickValueInArray(kNames) : input.PickValueInArray(kValues));
  }
}

// expect: a property of the mapping; `what` says which.
void expect(bool holds, const char* what) {
  (void)what;
  fuzz::check(holds);
}

bool no_control(std::string_view text) {
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  std::vector<std::string> texts;
  const int count = input.ConsumeIntegralInRange(0, 130);
  texts.reserve(static_cast<std::size_t>(count) * 2);
  std::vector<server::H2HeadField> fields;
  std::size_t decoded = 0;
  std::optional<std::string> authority, host;
  for (int i = 0; i < count; ++i) {
    texts.push_back(field_text(input, true));
    std::string_view name = texts.back();
    texts.push_back(field_text(input, false));
    std::string_view value = texts.back();
    fields.push_back({name, value});
    decoded += name.size() + value.size() + 4;
    if (name == ":authority" && !authority) authority = std::string(value);
    if (name == "host" && !host) host = std::string(value);
  }

  auto head = server::map_h2_request_head(fields);
  if (!head) {
    const auto& refusal = head.error();
    expect(refusal.status == 0 || refusal.status == 400 || refusal.status == 431,
           "a refusal is a reset, 400 or 431");
    if (decoded > server::kHeadLimit) {
      expect(refusal.status == 431 && refusal.bomb, "over the head limit is a 431 bomb");
    }
    return 0;
  }
  expect(decoded <= server::kHeadLimit, "an accepted head is within the head limit");
  expect(head->version() == 11, "an accepted head is HTTP/1.1");
  expect(server::is_header_name(head->method_string()), "the method is a token");
  auto target = head->target();
  expect(no_control(target), "the target has no blank or control character");
  expect(target.starts_with('/') || (target == "*" && head->method_string() == "OPTIONS"),
         "the target is in origin form");
  const auto& expected_host = authority ? authority : host;
  auto found = head->find(http::field::host);
  expect((found == head->end()) == !expected_host, "a Host exactly when one was named");
  if (expected_host) {
    expect(found->value() == *expected_host, "the Host is :authority, else host");
  }
  expect(server::field_lines(*head) <= server::kMaxHeaderLines, "within the line limit");
  for (const auto& field : *head) {
    auto name = field.name_string();
    auto value = field.value();
    expect(!server::is_connection_specific(name), "no connection-specific field");
    expect(!core::ascii_iequals(name, "te") || core::ascii_iequals(value, "trailers"),
           "te only as trailers");
    expect(name.size() <= server::kMaxFieldSize && value.size() <= server::kMaxFieldSize,
           "no field over the field limit");
    expect(server::is_h2_field_value(value), "no CR, LF or NUL in a value");
  }
  return 0;
}

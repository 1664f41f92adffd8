// The tunnel's request parser and head rules under heads built to hurt them: request lines
// naming HTTP versions other than 1.0 and 1.1, runs of field lines past the line limit,
// header names and values up to 128 KiB, Connection headers nominating framing and
// hop-by-hop fields, repeated Host, Content-Length and Transfer-Encoding lines, chunked
// bodies with trailers. The input drives a generator (sizes are numbers, so small inputs
// make large heads); the bytes are fed to the parser in pieces, as a socket would deliver
// them, and a head read whole goes through head_refusal, the tunnel's one decision over it.
// The parser itself refuses every version but 1.0 and 1.1, so head_refusal's version rule
// is reached by handing it one head in eight with a version from 0.0 to 9.9 set instead, as
// a session that builds its heads otherwise could.
//
// Properties: the parser never throws (a throw from inside a read ends the process) and
// keeps no field larger than the field store holds, nor more trailer lines than the line
// limit; a head of another version is never served: head_refusal answers it 505, and a head
// of a served version with more lines than the limit 431, whatever else either holds; a head
// that passes has a served version and at most the line limit, and keeps its Content-Length
// through hop-by-hop hygiene, so it is forwarded with the framing the proxy read; the last
// chunk written for any trailers carries no hop-by-hop, framing or routing field and no
// credential reference.

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <optional>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>

#include "fuzz/fuzz_support.hpp"
#include "libs/core/text.hpp"
#include "src/inject/references.hpp"
#include "src/server/headers.hpp"
#include "src/server/message_parser.hpp"
#include "src/server/upstream.hpp"

using namespace tarnvale;
namespace http = boost::beast::http;

namespace {

constexpr std::size_t kMaxGenerated = 128 * 1024;

constexpr std::array<std::string_view, 14> kNames = {
    "Host",       "Connection", "Content-Length", "Transfer-Encoding", "Upgrade",
    "Trailer",    "TE",         "Keep-Alive",     "Proxy-Connection",  "Authorization",
    "Set-Cookie", "X-Custom",   "content-length", "transfer-encoding"};

constexpr std::array<std::string_view, 10> kConnectionTokens = {
    "close", "keep-alive", "content-length", "Transfer-Encoding", "upgrade", "X-Custom", "host",
    "",      "te",         "connection"};

constexpr std::array<std::string_view, 8> kValues = {
    "chunked", "5", "0", "gzip, chunked", "localhost", "tarnvale://Svc/key", "5, 5", "Chunked"};

// The versions a request line names: the two the tunnel serves, most often, and others.
constexpr std::array<std::string_view, 7> kVersions = {"1.1", "1.1", "1.0", "0.9",
                                                       "1.2", "2.0", "9.9"};

// A message and what the generator knows of its head whatever the rest of the input holds.
struct Generated {
  std::string text;
  unsigned version = 11;        // as the request line names it (major * 10 + minor)
  std::size_t plain_lines = 0;  // the head's first field lines, all one plain field
  // The version set on the head read whole before head_refusal sees it, if any.
  std::optional<unsigned> handed_version;
};

bool is_served(unsigned version) { return version == 10 || version == 11; }

// big_text: `size` bytes of one repeated byte, or of the input's own bytes.
std::string big_text(FuzzedDataProvider& input, std::size_t size) {
  if (input.ConsumeBool()) return std::string(size, input.ConsumeIntegralInRange<char>('!', '~'));
  auto piece = input.ConsumeRandomLengthString(64);
  if (piece.empty()) piece = "v";
  std::string out;
  out.reserve(size);
  while (out.size() < size) out += piece;
  out.resize(size);
  return out;
}

std::string header_name(FuzzedDataProvider& input) {
  switch (input.ConsumeIntegralInRange(0, 3)) {
    case 0:
      return big_text(input, input.ConsumeIntegralInRange<std::size_t>(1, kMaxGenerated));
    case 1:
      return input.ConsumeRandomLengthString(16);
    default:
      return std::string(input.PickValueInArray(kNames));
  }
}

std::string header_value(FuzzedDataProvider& input, std::string_view name) {
  if (boost::beast::iequals(name, "connection") && input.ConsumeBool()) {
    std::string tokens;
    for (int n = input.ConsumeIntegralInRange(1, 4); n > 0; --n) {
      if (!tokens.empty()) tokens += input.ConsumeBool() ? ", " : ",";
      tokens += input.PickValueInArray(kConnectionTokens);
    }
    return tokens;
  }
  switch (input.ConsumeIntegralInRange(0, 3)) {
    case 0:
      return big_text(input, input.ConsumeIntegralInRange<std::size_t>(0, kMaxGenerated));
    case 1:
      return input.ConsumeRandomLengthString(32);
    default:
      return std::string(input.PickValueInArray(kValues));
  }
}

// plain_run: a count of plain field lines, often none, up to a little past the line limit.
std::size_t plain_run(FuzzedDataProvider& input) {
  if (!input.ConsumeBool()) return 0;
  return input.ConsumeIntegralInRange<std::size_t>(0, server::kMaxHeaderLines + 20);
}

void append_fields(FuzzedDataProvider& input, std::string& text, int most) {
  for (int n = input.ConsumeIntegralInRange(0, most); n > 0; --n) {
    auto name = header_name(input);
    text += name + ": " + header_value(input, name) + "\r\n";
  }
}

Generated generate_message(FuzzedDataProvider& input) {
  Generated message;
  const auto version = input.PickValueInArray(kVersions);
  message.version = static_cast<unsigned>((version[0] - '0') * 10 + (version[2] - '0'));
  if (input.ConsumeIntegralInRange(0, 7) == 7) {  // short inputs keep the parsed version
    message.handed_version = input.ConsumeIntegralInRange<unsigned>(0, 99);
  }
  message.text = core::concat(input.ConsumeBool() ? "POST" : "GET", " /a HTTP/", version, "\r\n");
  // The plain run comes right after the request line, where no generated byte can end the
  // head before it: a head that parses holds at least these lines.
  message.plain_lines = plain_run(input);
  for (auto n = message.plain_lines; n > 0; --n) message.text += "X-Line: 1\r\n";
  append_fields(input, message.text, 12);
  message.text += "\r\n";
  if (input.ConsumeBool()) {  // a chunked body with trailers, whatever the head said
    message.text += "3\r\nabc\r\n0\r\n";
    for (auto n = plain_run(input); n > 0; --n) message.text += "X-Trailer: 1\r\n";
    append_fields(input, message.text, 4);
    message.text += "\r\n";
  }
  message.text += input.ConsumeRemainingBytesAsString();
  return message;
}

std::size_t count_of(const http::fields& fields, http::field name) {
  std::size_t count = 0;
  for (auto [it, end] = fields.equal_range(name); it != end; ++it) ++count;
  return count;
}

void check_field_sizes(const http::fields& fields) {
  for (const auto& field : fields) {
    fuzz::check(field.name_string().size() <= server::kMaxFieldSize);
    fuzz::check(field.value().size() <= server::kMaxFieldSize);
  }
}

// check_head_rules: what the tunnel does with a head it has read whole.
void check_head_rules(const server::RequestParser& parser, const Generated& message) {
  const http::request_header<>& read = parser.get();
  check_field_sizes(read);
  std::optional<http::request_header<>> handed;
  if (message.handed_version) {
    handed.emplace(read);
    handed->version(*message.handed_version);
  }
  const auto& head = handed ? *handed : read;
  const auto refusal = server::head_refusal(head);
  if (!is_served(message.handed_version.value_or(message.version))) {
    fuzz::check(refusal && refusal->status == 505);
    return;
  }
  if (message.plain_lines > server::kMaxHeaderLines) {
    fuzz::check(refusal && refusal->status == 431);
    return;
  }
  if (refusal) return;
  fuzz::check(is_served(head.version()));
  fuzz::check(server::field_lines(head) <= server::kMaxHeaderLines);
  const auto lengths = count_of(head, http::field::content_length);
  http::fields stripped = head;
  server::strip_hop_by_hop(stripped);
  fuzz::check(count_of(stripped, http::field::content_length) == lengths);
  fuzz::check(count_of(stripped, http::field::transfer_encoding) == 0);
}

void check_trailers(const server::RequestParser& parser) {
  check_field_sizes(parser.trailers());
  fuzz::check(server::field_lines(parser.trailers()) <= server::kMaxHeaderLines);
  auto last = server::last_chunk_with_trailers(parser.trailers(), true);
  if (!last) return;
  fuzz::check(last->starts_with("0\r\n") && last->ends_with("\r\n\r\n"));
  fuzz::check(!inject::contains_reference(*last));
  std::string_view lines(*last);
  lines.remove_prefix(3);
  for (auto end = lines.find("\r\n"); end != 0 && end != std::string_view::npos;
       end = lines.find("\r\n")) {
    auto name = lines.substr(0, lines.find(':'));
    for (auto never : {"host", "content-length", "transfer-encoding", "connection", "trailer"}) {
      fuzz::check(!boost::beast::iequals(name, never));
    }
    lines.remove_prefix(end + 2);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const auto piece = input.ConsumeIntegralInRange<std::size_t>(1, 70000);
  const auto message = generate_message(input);

  server::RequestParser parser;
  parser.header_limit(server::kHeadLimit);
  parser.body_limit(boost::none);
  std::array<char, 512> body_buffer;
  std::string_view rest = message.text;
  bool head_checked = false;
  while (!rest.empty() && !parser.is_done()) {
    if (parser.is_header_done()) {
      if (!head_checked) check_head_rules(parser, message);
      head_checked = true;
      parser.get().body().data = body_buffer.data();
      parser.get().body().size = body_buffer.size();
    }
    boost::beast::error_code ec;
    auto used = parser.put(boost::asio::buffer(rest.data(), std::min(piece, rest.size())), ec);
    if (ec == http::error::need_buffer) ec = {};
    if (ec && ec != http::error::need_more) return 0;
    if (used == 0 && ec == http::error::need_more) {
      if (piece >= rest.size()) return 0;  // the message ends before the parser can finish
      // Beast wants the whole head in one buffer: feed it a larger piece next time.
      auto whole = std::min(rest.size(), server::kHeadLimit + 2);
      used = parser.put(boost::asio::buffer(rest.data(), whole), ec);
      if (ec == http::error::need_buffer) ec = {};
      if (ec && ec != http::error::need_more) return 0;
      if (used == 0) return 0;
    }
    rest.remove_prefix(used);
  }
  if (parser.is_header_done() && !head_checked) check_head_rules(parser, message);
  if (parser.is_done()) check_trailers(parser);
  return 0;
}

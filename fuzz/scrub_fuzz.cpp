// The response scrubber. The first byte picks the mode.
//
// Scrubbing (bits 0x80 and 0x40 clear): patterns are cut out of the body itself (so matches,
// overlaps and near-matches are common), the body is streamed through StreamScrubber in
// pieces whose sizes the input picks, and the result must equal replace_all over the whole
// body with the same counts; count_matches counts what scrub_header_value replaces. No
// pattern may survive replace_all or scrub_header_value, unless it holds a byte of the
// replacements' frame ('<', '>') or is a lone digit: a replacement could re-create those.
//
// Decoding (bit 0x40 set, 0x80 clear): the rest is a coded body for the coding the second
// byte picks, fed in pieces; every decoded piece is within its bound, and corrupt input is an
// error, never a crash.
//
// Responses (bit 0x80 set): the rest drives a generator of responses to a request that
// received up to three values: header and trailer names and values, a reason phrase and a
// body made of the values' forms and other bytes, codings (identity, gzip, deflate, br, zstd,
// an unknown one) split over Content-Encoding lines among the other fields, the body coded
// with them in order (or corrupted). It goes through ResponseScrub as the tunnel drives it:
// clean_head, receive / next_piece / finish in pieces, clean_trailers. Either the response is
// refused with TR-5076, exactly when a coding cannot be undone or there are more than
// kMaxContentCodings, and the refusal's text carries no form of a value; or no form of a
// value is in anything the agent receives (names, values, reason, trailers, and the body,
// which arrives decoded: no Content-Encoding is left, and an intact body comes out as
// replace_all over the decoded body). Every value holds a digit and no fixed text of the
// generator does, so only a replacement ("<0>" .. "<2>") can re-create a form, as above.
//
// Messages (bits 0x80 and 0x40 clear, 0x20 set): the rest drives a generator of gRPC-framed
// bodies for up to three values: messages whose payloads are the values' forms and other
// bytes, uncompressed or compressed in the body's message coding (gzip or deflate), some
// with grpc-web's trailer bit, a limit on the message size, and sometimes a corrupted byte
// or raw bytes instead. They go through LengthPrefixedScrubber in pieces the input sizes.
// Whatever it accepts comes out well framed (only allowed flags, never the compressed bit,
// lengths that add up to the output) with no form of a value of kMinBodyPatternSize bytes
// or more in any payload (unless it holds the mask byte). An intact body is accepted exactly
// when every message, compressed and decoded, is within the limit; its messages then come
// out one for one, each as replace_all's masked payload over the plain one (so an
// uncompressed message keeps its length), with the same count of masks.
//
// Layout of the first two modes: mode, chunk seed, then per pattern a two-byte offset and a
// length byte, then the body.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "libs/core/text.hpp"
#include "src/common/proxy_error.hpp"
#include "src/scrub/decoder.hpp"
#include "src/scrub/length_prefixed.hpp"
#include "src/scrub/stream_scrubber.hpp"
#include "src/server/headers.hpp"
#include "src/server/response_scrub.hpp"
#include "tests/support/codings.hpp"

using namespace tarnvale;
namespace http = boost::beast::http;

namespace {

constexpr std::size_t kMaxPatterns = 6;
constexpr std::size_t kHeadSize = 2 + 3 * kMaxPatterns;

// may_be_recreated: a replacement ("<0>" .. "<5>") could hold the pattern or a part of it
// that joins with the text around it.
bool may_be_recreated(std::string_view pattern) {
  return pattern.find_first_of("<>") != std::string_view::npos ||
         (pattern.size() == 1 && pattern[0] >= '0' && pattern[0] <= '9');
}

void check_scrubbing(const std::uint8_t* head, std::string_view body) {
  if (body.empty()) return;
  scrub::PatternSet set;
  const std::size_t count = 1 + head[0] % kMaxPatterns;
  std::vector<std::string> values;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* p = head + 2 + 3 * i;
    std::size_t offset = (std::size_t{p[0]} << 8 | p[1]) % body.size();
    std::size_t length = 1 + p[2] % 40;
    values.emplace_back(body.substr(offset, length));
    set.add(core::as_bytes(values.back()), "<" + std::to_string(i) + ">", std::to_string(i % 3));
  }

  scrub::Matches whole;
  const auto reference = scrub::replace_all(set, body, whole);

  std::minstd_rand random(head[1] + 1u);
  scrub::StreamScrubber scrubber(set);
  std::string streamed;
  std::string_view rest = body;
  while (!rest.empty()) {
    std::size_t size = std::min<std::size_t>(rest.size(), 1 + random() % 48);
    scrubber.feed(rest.substr(0, size), streamed);
    rest.remove_prefix(size);
  }
  scrubber.finish(streamed);
  fuzz::check(streamed == reference);
  fuzz::check(scrubber.matches().total == whole.total);
  fuzz::check(scrubber.matches().per_name == whole.per_name);

  scrub::Matches header;
  const auto header_value = scrub::scrub_header_value(set, body, header);
  scrub::Matches counted;
  fuzz::check(scrub::count_matches(set, body, counted) == header.total);
  fuzz::check(counted.per_name == header.per_name);
  for (const auto& pattern : set.patterns()) {
    std::string_view bytes = pattern.bytes.text();
    if (may_be_recreated(bytes)) continue;
    fuzz::check(header_value.find(bytes) == std::string::npos);
    if (bytes.size() >= scrub::kMinBodyPatternSize)
      fuzz::check(reference.find(bytes) == std::string::npos);
  }
}

void check_decoding(const std::uint8_t* head, std::string_view coded) {
  static constexpr std::array<std::string_view, 5> kCodings = {"gzip", "deflate", "br", "zstd",
                                                               "gzip, br"};
  auto decoder = scrub::ContentDecoder::for_encoding(kCodings[head[1] % kCodings.size()]);
  fuzz::check(decoder && *decoder != nullptr);
  std::minstd_rand random(head[2] + 1u);
  while (!coded.empty()) {
    std::size_t size = std::min<std::size_t>(coded.size(), 1 + random() % 512);
    (*decoder)->input(coded.substr(0, size));
    coded.remove_prefix(size);
    while (true) {
      auto piece = (*decoder)->next();
      if (!piece) return;
      if (piece->empty()) break;
      fuzz::check(piece->size() <= scrub::kDecodedPieceSize);
    }
  }
  (void)(*decoder)->finish();
}

// ---- Responses through ResponseScrub ----

constexpr std::size_t kMaxValues = 3;

// Codings as an upstream may name them; the last is one the proxy cannot undo.
constexpr std::array<std::string_view, 8> kCodings = {"identity", "gzip", "deflate", "br",
                                                      "zstd",     "GZIP", "x-gzip",  "compress"};
constexpr std::array<std::string_view, 6> kFieldNames = {
    "Content-Type", "Cache-Control", "Set-Cookie", "Trailer", "Vary", "Location"};

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_value_byte(char c) {
  auto b = static_cast<unsigned char>(c);
  return b == '\t' || (b >= 0x20 && b != 0x7f);
}

bool holds_digit(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Generator: the values of one request and what the upstream answers.
class Generator {
 public:
  explicit Generator(FuzzedDataProvider& input) : input_(input) {
    const std::size_t count = input_.ConsumeIntegralInRange<std::size_t>(1, kMaxValues);
    for (std::size_t i = 0; i < count; ++i) {
      auto value = input_.ConsumeRandomLengthString(24);
      if (input_.ConsumeBool()) std::erase_if(value, [](char c) { return !is_token_char(c); });
      if (!holds_digit(value)) value += static_cast<char>('0' + i);
      const std::string replacement = "<" + std::to_string(i) + ">";
      const std::string name = i % 2 == 0 ? "Svc/key" : "Api/token";
      values_.push_back({core::SecretBytes(core::as_bytes(value)), replacement, name});
      patterns_.add(core::as_bytes(value), replacement, name);
    }
  }

  const std::vector<inject::InjectedValue>& values() const { return values_; }
  const scrub::PatternSet& patterns() const { return patterns_; }

  // text: pieces that are forms of the values or other bytes.
  std::string text(std::size_t max_pieces) {
    std::string out;
    for (auto n = input_.ConsumeIntegralInRange<std::size_t>(0, max_pieces); n > 0; --n) {
      if (input_.ConsumeBool()) {
        const auto& all = patterns_.patterns();
        out += all[input_.ConsumeIntegralInRange<std::size_t>(0, all.size() - 1)].bytes.text();
      } else {
        out += input_.ConsumeRandomLengthString(16);
      }
    }
    return out;
  }
  std::string value_text() {
    auto out = text(4);
    std::erase_if(out, [](char c) { return !is_value_byte(c); });
    return out;
  }
  std::string field_name() {
    if (input_.ConsumeBool()) return std::string(input_.PickValueInArray(kFieldNames));
    auto out = "X-" + text(3);
    std::erase_if(out, [](char c) { return !is_token_char(c); });
    return out;
  }
  // coding_line: one Content-Encoding line of one to three codings, also appended to `all`.
  std::string coding_line(std::vector<std::string_view>& all) {
    std::string line;
    for (auto n = input_.ConsumeIntegralInRange(1, 3); n > 0; --n) {
      auto coding = input_.PickValueInArray(kCodings);
      if (!line.empty()) line += input_.ConsumeBool() ? ", " : ",";
      line += coding;
      all.push_back(coding);
    }
    return line;
  }
  // fields: up to `max` fields, and with `codings` Content-Encoding lines among them.
  void fields(http::fields& into, std::size_t max, std::vector<std::string_view>* codings) {
    for (auto n = input_.ConsumeIntegralInRange<std::size_t>(0, max); n > 0; --n) {
      if (codings != nullptr && input_.ConsumeBool()) {
        into.insert(http::field::content_encoding, coding_line(*codings));
      } else {
        into.insert(field_name(), value_text());
      }
    }
  }

 private:
  FuzzedDataProvider& input_;
  std::vector<inject::InjectedValue> values_;
  scrub::PatternSet patterns_;
};

// check_no_form: no form of a value of `min_size` bytes or more is in `text`, unless a
// replacement could re-create it.
void check_no_form(const scrub::PatternSet& patterns, std::string_view text,
                   std::size_t min_size = 1) {
  for (const auto& pattern : patterns.patterns()) {
    std::string_view bytes = pattern.bytes.text();
    if (bytes.size() < min_size || may_be_recreated(bytes)) continue;
    fuzz::check(text.find(bytes) == std::string_view::npos);
  }
}

void check_fields(const scrub::PatternSet& patterns, const http::fields& fields) {
  for (const auto& field : fields) {
    check_no_form(patterns, field.name_string());
    check_no_form(patterns, field.value());
  }
}

// undoable: every coding listed can be undone and there are no more than the decoder takes.
bool undoable(const std::vector<std::string_view>& codings) {
  std::size_t count = 0;
  for (auto coding : codings) {
    if (core::ascii_iequals(coding, "identity")) continue;
    if (core::ascii_iequals(coding, "compress")) return false;
    ++count;
  }
  return count <= scrub::kMaxContentCodings;
}

std::string coded_as(const std::vector<std::string_view>& codings, std::string body) {
  for (auto coding : codings) body = testing::encode_as(coding, body);
  return body;
}

// received_body: what the agent is sent of `coded`, fed in pieces the input sizes; false
// when the relay would fail (a corrupt coded body). Each piece starts empty, as the relay's
// does: next_piece only fills `out` up to its bound.
bool received_body(server::ResponseScrub& scrub, FuzzedDataProvider& input, std::string_view coded,
                   std::string& out) {
  std::string piece;
  while (!coded.empty()) {
    auto size = std::min(coded.size(), input.ConsumeIntegralInRange<std::size_t>(1, 700));
    scrub.receive(coded.substr(0, size));
    coded.remove_prefix(size);
    for (;;) {
      piece.clear();
      auto more = scrub.next_piece(piece);
      if (!more) return false;
      out += piece;
      if (!*more) break;
    }
  }
  return scrub.finish(out).has_value();
}

void check_response(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  Generator generate(input);
  const auto& patterns = generate.patterns();
  http::response_header<> head;
  head.result(http::status::ok);
  head.reason(generate.value_text());
  std::vector<std::string_view> codings;
  generate.fields(head, 10, &codings);
  const bool has_body = input.ConsumeIntegralInRange(0, 3) != 0;
  const std::string plain = generate.text(12);
  std::string coded = coded_as(codings, plain);
  const bool corrupt = input.ConsumeIntegralInRange(0, 7) == 0;
  if (corrupt && !coded.empty()) {
    coded[input.ConsumeIntegralInRange<std::size_t>(0, coded.size() - 1)] ^= '\x5a';
  }
  http::fields trailers;
  generate.fields(trailers, 3, nullptr);

  server::ResponseScrub scrub(generate.values());
  auto cleaned = scrub.clean_head(head, has_body);
  if (!cleaned) {
    fuzz::check(cleaned.error().code == common::codes::kResponseUnscannable);
    fuzz::check(has_body && !undoable(codings));
    check_no_form(patterns, cleaned.error().detail);
    return;
  }
  fuzz::check(!has_body || undoable(codings));
  check_no_form(patterns, head.reason());
  check_fields(patterns, head);
  if (has_body) {
    fuzz::check(head.find(http::field::content_encoding) == head.end());
    std::string out;
    const bool relayed = received_body(scrub, input, coded, out);
    check_no_form(patterns, out, scrub::kMinBodyPatternSize);
    if (!relayed) return;
    if (!corrupt) {
      scrub::Matches matches;
      fuzz::check(out == scrub::replace_all(patterns, plain, matches));
    }
  }
  if (!scrub.clean_trailers(trailers)) return;
  check_fields(patterns, trailers);
  fuzz::check(scrub.matched_names().empty() == (scrub.replacements() == 0));
}

// ---- gRPC-framed messages through LengthPrefixedScrubber ----

struct Framed {
  std::uint8_t flags;
  std::string_view payload;
};

// messages_of: the messages of a well-framed body; nullopt when a prefix or a payload is
// cut short.
std::optional<std::vector<Framed>> messages_of(std::string_view body) {
  std::vector<Framed> messages;
  while (!body.empty()) {
    if (body.size() < scrub::kMessagePrefixSize) return std::nullopt;
    std::size_t length = 0;
    for (std::size_t i = 1; i < scrub::kMessagePrefixSize; ++i)
      length = length << 8 | static_cast<std::uint8_t>(body[i]);
    if (body.size() - scrub::kMessagePrefixSize < length) return std::nullopt;
    messages.push_back(
        {static_cast<std::uint8_t>(body[0]), body.substr(scrub::kMessagePrefixSize, length)});
    body.remove_prefix(scrub::kMessagePrefixSize + length);
  }
  return messages;
}

std::string framed(std::uint8_t flags, std::string_view payload) {
  std::string out(1, static_cast<char>(flags));
  for (int shift = 24; shift >= 0; shift -= 8)
    out += static_cast<char>((payload.size() >> shift) & 0xff);
  return out.append(payload);
}

// scrub_messages: what `scrubber` makes of `body` fed in pieces the input sizes; false when
// it refused the body.
bool scrub_messages(scrub::LengthPrefixedScrubber& scrubber, FuzzedDataProvider& input,
                    std::string_view body, std::string& out) {
  while (!body.empty() || scrubber.holds_output()) {
    auto size = std::min(body.size(), input.ConsumeIntegralInRange<std::size_t>(1, 300));
    auto taken = scrubber.feed(body.substr(0, size), out);
    if (!taken) return false;
    fuzz::check(*taken <= size);
    body.remove_prefix(*taken);
  }
  return scrubber.finish(out).has_value();
}

void check_messages(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  Generator generate(input);
  const auto& patterns = generate.patterns();
  const bool gzip = input.ConsumeBool();
  const bool web = input.ConsumeBool();
  scrub::MessageFraming framing{
      gzip ? "gzip" : "Deflate", static_cast<std::uint8_t>(web ? 0x80 : 0),
      input.ConsumeBool() ? input.ConsumeIntegralInRange<std::size_t>(0, 400)
                          : scrub::kDefaultMaxMessageSize};
  std::vector<std::string> plain;
  std::vector<std::uint8_t> flags;
  std::string body;
  bool within = true;
  for (auto n = input.ConsumeIntegralInRange(0, 6); n > 0; --n) {
    plain.push_back(generate.text(8));
    const bool compressed = input.ConsumeBool();
    flags.push_back(static_cast<std::uint8_t>((compressed ? scrub::kCompressedFlag : 0) |
                                              (web && input.ConsumeBool() ? 0x80 : 0)));
    const auto payload = !compressed ? plain.back()
                         : gzip      ? testing::gzip(plain.back())
                                     : testing::zlib_wrapped(plain.back());
    within = within && payload.size() <= framing.max_message &&
             plain.back().size() <= framing.max_message;
    body += framed(flags.back(), payload);
  }
  const auto damage = input.ConsumeIntegralInRange(0, 7);
  const bool intact = damage > 1;
  if (damage == 0 && !body.empty()) {
    body[input.ConsumeIntegralInRange<std::size_t>(0, body.size() - 1)] ^= '\x5a';
  } else if (damage == 1) {
    body = input.ConsumeRandomLengthString(400);
  }

  scrub::LengthPrefixedScrubber scrubber(patterns, framing);
  std::string out;
  const bool accepted = scrub_messages(scrubber, input, body, out);
  if (intact) fuzz::check(accepted == within);
  if (!accepted) return;
  auto messages = messages_of(out);
  fuzz::check(messages.has_value());
  for (const auto& message : *messages) {
    fuzz::check((message.flags & ~framing.other_flags) == 0);
    for (const auto& pattern : patterns.patterns()) {
      std::string_view bytes = pattern.bytes.text();
      if (bytes.size() < scrub::kMinBodyPatternSize || bytes.find(scrub::kMaskByte) != bytes.npos)
        continue;
      fuzz::check(message.payload.find(bytes) == std::string_view::npos);
    }
  }
  if (!intact) return;
  fuzz::check(messages->size() == plain.size());
  scrub::Matches matches;
  for (std::size_t i = 0; i < plain.size(); ++i) {
    fuzz::check((*messages)[i].flags == (flags[i] & ~scrub::kCompressedFlag));
    fuzz::check((*messages)[i].payload ==
                scrub::replace_all(patterns, plain[i], matches, scrub::ReplaceWith::kMask));
  }
  fuzz::check(scrubber.matches().total == matches.total);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 0 && (data[0] & 0x80)) {
    check_response(data + 1, size - 1);
    return 0;
  }
  if (size > 0 && (data[0] & 0xe0) == 0x20) {
    check_messages(data + 1, size - 1);
    return 0;
  }
  if (size < kHeadSize) return 0;
  auto rest = fuzz::text_of(data + kHeadSize, size - kHeadSize);
  if (data[0] & 0x40)
    check_decoding(data, rest);
  else
    check_scrubbing(data, rest);
  return 0;
}

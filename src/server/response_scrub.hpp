#pragma once
// ResponseScrub: the cleaning of the response to a request into which the proxy wrote
// secrets, so that an upstream that echoes a request header (an echo endpoint, an error
// page that quotes Authorization) cannot hand a secret to the agent. Each value written
// (in its raw, percent-encoded and JSON-escaped forms) is replaced by what the agent wrote
// for it: in every header value, in the reason phrase, in trailers, and in the body while
// it streams, after its content codings (gzip, deflate, br, zstd) are undone; a header or
// trailer whose name carries one is dropped. Only the
// bytes at the end of a piece that could still begin a match are held back, so an event
// stream keeps its timing. Values shorter than scrub::kMinBodyPatternSize are looked for in
// the head only.
//
// A body that records its own lengths is masked instead (scrub::kMaskByte repeated, as
// long as the value), chosen by the response's media type: a protobuf message
// (application/protobuf, application/x-protobuf) is masked whole; gRPC messages
// (application/grpc, application/grpc-web and their "+" subtypes) one by one through their
// length prefixes (grpc-web's trailer message too), a compressed message (in the
// response's grpc-encoding, gzip or deflate) decoded and passed on uncompressed. Head and
// trailers still get the references.
//
// It is the body transform of relay_body for such a response; the agent's copy is framed
// by the agent's side (chunked, or by closing for an HTTP/1.0 agent), since replacing
// changes its length.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

#include "src/common/proxy_error.hpp"
#include "src/inject/injection.hpp"
#include "src/scrub/decoder.hpp"
#include "src/scrub/length_prefixed.hpp"
#include "src/scrub/patterns.hpp"
#include "src/scrub/stream_scrubber.hpp"
#include "src/server/body_relay.hpp"
#include "src/server/net_io.hpp"

namespace tarnvale::server {

// The cleaned bytes one write to the agent carries at most (plus one slice's growth).
inline constexpr std::size_t kCleanedPieceSize = kRelayPieceSize;
// The body bytes the scrubber is given at once.
inline constexpr std::size_t kScrubSlice = 256;

// ask_for_uncoded_response: asks the upstream for a response the scrubber need not decode:
// Accept-Encoding: identity, and for a gRPC request (its Content-Type) also
// grpc-accept-encoding: identity. For a request that received a secret.
void ask_for_uncoded_response(http::request_header<>& head);

class ResponseScrub final : public BodyTransform {
 public:
  // ResponseScrub: looks for each of `values` (the values of one request, whole header
  // values before the field values inside them).
  explicit ResponseScrub(const std::vector<inject::InjectedValue>& values);
  ResponseScrub(const ResponseScrub&) = delete;
  ResponseScrub& operator=(const ResponseScrub&) = delete;

  // clean_head: replaces the values in the reason phrase and in every header value except
  // the framing ones (Content-Length, Transfer-Encoding), and drops every field whose name
  // carries one (except the framing fields and Content-Encoding, which the proxy reads),
  // each value in the name counted as a replacement. With `has_body`, the body is to be
  // cleaned too: the codings of all its Content-Encoding lines, joined in order, are made
  // ready to be undone, the body's cleaning (references or masks) is chosen by its
  // Content-Type, and Content-Encoding and Content-Length are removed. Fails with
  // TR-5076 (the detail names a coding that cannot be undone or the first past
  // kMaxContentCodings, or a header that would outgrow its limit); the head, its
  // Content-Encoding lines still in place, must then not be written.
  std::expected<void, common::ProxyError> clean_head(http::response_header<>& head, bool has_body);

  // receive: the next body bytes as the destination sent them; they must stay valid until
  // next_piece returns false.
  void receive(std::span<const char> received) override;
  // next_piece: appends to `out` the cleaned bytes of what was received, stopping once
  // this call appended kCleanedPieceSize bytes or more; false once the received bytes are
  // used up.
  // Fails on a corrupt coded body, and for gRPC messages on what LengthPrefixedScrubber
  // refuses (an oversized, undecodable or ill-flagged message). The body is fed to the
  // scrubber in slices of
  // kScrubSlice bytes, so what one call appends stays bounded however many values a slice
  // holds and however long the text that replaces them (a replacement is the agent's own
  // header text, up to a header's limit).
  std::expected<bool, std::string> next_piece(std::string& out) override;
  // finish: the body ended: appends what was held back. Fails when the coded body is
  // incomplete, or a gRPC body ended inside a message.
  std::expected<void, std::string> finish(std::string& out) override;
  // clean_trailers: clean_head's rule for the fields after a chunked body.
  std::expected<void, std::string> clean_trailers(http::fields& trailers) override;

  // replacements: how many values were replaced, head and body together, masks and a value
  // in the name of a dropped field included.
  std::uint64_t replacements() const noexcept;
  // matched_names: the "Title/field" names with at least one replacement, in the order
  // the values were given.
  std::vector<std::string> matched_names() const;

 private:
  std::expected<void, std::string> clean_fields(http::fields& fields);
  // next_input: the next decoded piece, or what was received when nothing is coded; empty
  // once it is used up.
  std::expected<std::string_view, std::string> next_input();
  // scrub_slice: hands `slice` to the body's scrubber; how many of its bytes it took.
  std::expected<std::size_t, std::string> scrub_slice(std::string_view slice, std::string& out);
  bool holds_output() const noexcept { return messages_ && messages_->holds_output(); }
  const scrub::Matches* body_matches() const noexcept;

  scrub::PatternSet patterns_;
  scrub::Matches head_matches_;
  std::optional<scrub::StreamScrubber> body_;              // a body scanned as one text
  std::optional<scrub::LengthPrefixedScrubber> messages_;  // or gRPC messages
  std::unique_ptr<scrub::ContentDecoder> decoder_;
  std::span<const char> pending_;
  std::string_view feeding_;  // the rest of the current input, not yet scrubbed
};

}  // namespace tarnvale::server

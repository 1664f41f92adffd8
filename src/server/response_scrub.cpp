#include "src/server/response_scrub.hpp"

#include <utility>

#include "libs/core/text.hpp"
#include "src/common/sanitize.hpp"
#include "src/inject/header_value.hpp"
#include "src/server/headers.hpp"

namespace tarnvale::server {
namespace {

using common::ProxyError;

constexpr std::string_view kTooLong =
    "a header value with its secrets replaced by their references would exceed 65533 bytes";
static_assert(inject::kMaxHeaderValueSize == 65533);

ProxyError unscannable(std::string_view detail) {
  return ProxyError{common::codes::kResponseUnscannable, std::string(detail)};
}

// is_framing: a field that frames the message; the proxy reads it, so it is never rewritten.
bool is_framing(const http::fields::value_type& field) {
  return field.name() == http::field::content_length ||
         field.name() == http::field::transfer_encoding;
}

// keeps_name: a field the proxy reads itself, so it is never dropped for its name: the
// framing fields, and Content-Encoding, every line of which must be read so that no coding
// leaves the head with its body undecoded. Their names are the fixed words, in some letter
// case, so they can only hold a value that is part of such a word.
bool keeps_name(const http::fields::value_type& field) {
  return is_framing(field) || field.name() == http::field::content_encoding;
}

// BodyCleaning: how a body is cleaned, by its media type.
enum class BodyCleaning { kReferences, kMaskWhole, kMaskMessages, kMaskWebMessages };

// grpc-web's flag bit of the message that carries the trailers.
constexpr std::uint8_t kGrpcWebTrailersFlag = 0x80;

// is_type_or_subtype: `media` is `type` or `type` followed by "+" and a suffix.
bool is_type_or_subtype(std::string_view media, std::string_view type) {
  return media == type ||
         (media.starts_with(type) && media.size() > type.size() && media[type.size()] == '+');
}

// cleaning_for: the cleaning of a body whose Content-Type is `content_type` (its media type,
// ASCII case ignored, parameters after ';' ignored).
BodyCleaning cleaning_for(std::string_view content_type) {
  const auto media =
      core::ascii_lowercase(core::trim_white_space(content_type.substr(0, content_type.find(';'))));
  if (media == "application/protobuf" || media == "application/x-protobuf")
    return BodyCleaning::kMaskWhole;
  if (is_type_or_subtype(media, "application/grpc")) return BodyCleaning::kMaskMessages;
  if (is_type_or_subtype(media, "application/grpc-web")) return BodyCleaning::kMaskWebMessages;
  return BodyCleaning::kReferences;
}

void add_counts(const scrub::Matches& from, std::vector<std::uint64_t>& into) {
  if (into.size() < from.per_name.size()) into.resize(from.per_name.size());
  for (std::size_t i = 0; i < from.per_name.size(); ++i) into[i] += from.per_name[i];
}

}  // namespace

void ask_for_uncoded_response(http::request_header<>& head) {
  head.set(http::field::accept_encoding, "identity");
  const auto cleaning = cleaning_for(inject::to_std(head[http::field::content_type]));
  if (cleaning == BodyCleaning::kMaskMessages || cleaning == BodyCleaning::kMaskWebMessages)
    head.set("grpc-accept-encoding", "identity");
}

ResponseScrub::ResponseScrub(const std::vector<inject::InjectedValue>& values) {
  std::vector<scrub::PatternSet::Value> listed;
  listed.reserve(values.size());
  for (const auto& value : values)
    listed.push_back({value.value.view(), value.shown_as, value.name});
  patterns_.add(listed);
}

std::expected<void, ProxyError> ResponseScrub::clean_head(http::response_header<>& head,
                                                          bool has_body) {
  auto reason = scrub::scrub_header_value_within(patterns_, inject::to_std(head.reason()),
                                                 inject::kMaxHeaderValueSize, head_matches_);
  if (!reason) return std::unexpected(unscannable(kTooLong));
  if (auto cleaned = clean_fields(head); !cleaned)
    return std::unexpected(unscannable(cleaned.error()));
  head.reason(*reason);
  if (!has_body) return {};
  // The codings are all of the Content-Encoding lines: reading only the first would relay
  // a body coded by a later line unscanned. They are read from the cleaned values, so a
  // refusal never quotes a secret.
  auto decoder =
      scrub::ContentDecoder::for_encoding(joined_list(head, http::field::content_encoding));
  if (!decoder) {
    return std::unexpected(unscannable(core::concat("response content coding '", decoder.error(),
                                                    "' cannot be scanned for secrets")));
  }
  decoder_ = std::move(*decoder);
  head.erase(http::field::content_encoding);
  head.erase(http::field::content_length);
  const auto cleaning = cleaning_for(inject::to_std(head[http::field::content_type]));
  if (cleaning == BodyCleaning::kReferences || cleaning == BodyCleaning::kMaskWhole) {
    body_.emplace(patterns_, cleaning == BodyCleaning::kMaskWhole
                                 ? scrub::ReplaceWith::kMask
                                 : scrub::ReplaceWith::kReplacement);
    return {};
  }
  scrub::MessageFraming framing;
  framing.coding = inject::to_std(head["grpc-encoding"]);
  if (cleaning == BodyCleaning::kMaskWebMessages) framing.other_flags = kGrpcWebTrailersFlag;
  messages_.emplace(patterns_, std::move(framing));
  return {};
}

std::expected<void, std::string> ResponseScrub::clean_fields(http::fields& fields) {
  std::vector<std::pair<std::string, std::string>> cleaned;
  bool changed = false;
  for (const auto& field : fields) {
    auto name = inject::to_std(field.name_string());
    // A name cannot hold a reference in the value's place (':' and '/' are not allowed in
    // a name), so the field goes whole.
    if (!keeps_name(field) && scrub::count_matches(patterns_, name, head_matches_) > 0) {
      changed = true;
      continue;
    }
    auto value = inject::to_std(field.value());
    auto text = is_framing(field)
                    ? std::optional<std::string>(value)
                    : scrub::scrub_header_value_within(patterns_, value,
                                                       inject::kMaxHeaderValueSize, head_matches_);
    if (!text) return std::unexpected(std::string(kTooLong));
    changed = changed || *text != value;
    cleaned.emplace_back(std::string(name), std::move(*text));
  }
  if (!changed) return {};
  for (auto it = fields.begin(); it != fields.end();) it = fields.erase(it);
  for (const auto& [name, value] : cleaned) fields.insert(name, value);
  return {};
}

std::expected<void, std::string> ResponseScrub::clean_trailers(http::fields& trailers) {
  return clean_fields(trailers);
}

void ResponseScrub::receive(std::span<const char> received) {
  pending_ = received;
  if (decoder_) decoder_->input(received);
}

std::expected<std::string_view, std::string> ResponseScrub::next_input() {
  if (decoder_) return decoder_->next();
  std::string_view received(pending_.data(), pending_.size());
  pending_ = {};
  return received;
}

std::expected<std::size_t, std::string> ResponseScrub::scrub_slice(std::string_view slice,
                                                                   std::string& out) {
  if (!messages_) {
    body_->feed(slice, out);
    return slice.size();
  }
  auto taken = messages_->feed(slice, out);
  if (!taken) return std::unexpected(common::sanitize_for_log(taken.error()));
  return taken;
}

std::expected<bool, std::string> ResponseScrub::next_piece(std::string& out) {
  bool progressed = false;
  const std::size_t start = out.size();
  while (out.size() - start < kCleanedPieceSize) {
    if (feeding_.empty() && !holds_output()) {
      auto input = next_input();
      if (!input) return std::unexpected(std::move(input.error()));
      if (input->empty()) return progressed;
      feeding_ = *input;
    }
    auto taken = scrub_slice(feeding_.substr(0, kScrubSlice), out);
    if (!taken) return std::unexpected(std::move(taken.error()));
    feeding_.remove_prefix(*taken);
    progressed = true;
  }
  return true;
}

std::expected<void, std::string> ResponseScrub::finish(std::string& out) {
  if (decoder_) {
    if (auto ended = decoder_->finish(); !ended) return std::unexpected(std::move(ended.error()));
  }
  if (!messages_) {
    body_->finish(out);
    return {};
  }
  auto ended = messages_->finish(out);
  if (!ended) return std::unexpected(common::sanitize_for_log(ended.error()));
  return {};
}

const scrub::Matches* ResponseScrub::body_matches() const noexcept {
  if (body_) return &body_->matches();
  if (messages_) return &messages_->matches();
  return nullptr;
}

std::uint64_t ResponseScrub::replacements() const noexcept {
  const auto* body = body_matches();
  return head_matches_.total + (body ? body->total : 0);
}

std::vector<std::string> ResponseScrub::matched_names() const {
  std::vector<std::uint64_t> counts;
  add_counts(head_matches_, counts);
  if (const auto* body = body_matches()) add_counts(*body, counts);
  std::vector<std::string> names;
  const auto& all = patterns_.names();
  for (std::size_t i = 0; i < counts.size() && i < all.size(); ++i) {
    if (counts[i] > 0) names.push_back(all[i]);
  }
  return names;
}

}  // namespace tarnvale::server

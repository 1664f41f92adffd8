#include "src/server/response_scrub.hpp"

#include <utility>

#include "libs/core/text.hpp"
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

void add_counts(const scrub::Matches& from, std::vector<std::uint64_t>& into) {
  if (into.size() < from.per_name.size()) into.resize(from.per_name.size());
  for (std::size_t i = 0; i < from.per_name.size(); ++i) into[i] += from.per_name[i];
}

}  // namespace

ResponseScrub::ResponseScrub(const std::vector<inject::InjectedValue>& values) {
  for (const auto& value : values) patterns_.add(value.value.view(), value.shown_as, value.name);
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
  body_.emplace(patterns_);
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

std::expected<bool, std::string> ResponseScrub::next_piece(std::string& out) {
  bool progressed = false;
  while (out.size() < kCleanedPieceSize) {
    if (feeding_.empty()) {
      auto input = next_input();
      if (!input) return std::unexpected(std::move(input.error()));
      if (input->empty()) return progressed;
      feeding_ = *input;
    }
    auto slice = feeding_.substr(0, kScrubSlice);
    feeding_.remove_prefix(slice.size());
    body_->feed(slice, out);
    progressed = true;
  }
  return true;
}

std::expected<void, std::string> ResponseScrub::finish(std::string& out) {
  if (decoder_) {
    if (auto ended = decoder_->finish(); !ended) return std::unexpected(std::move(ended.error()));
  }
  body_->finish(out);
  return {};
}

std::uint64_t ResponseScrub::replacements() const noexcept {
  return head_matches_.total + (body_ ? body_->matches().total : 0);
}

std::vector<std::string> ResponseScrub::matched_names() const {
  std::vector<std::uint64_t> counts;
  add_counts(head_matches_, counts);
  if (body_) add_counts(body_->matches(), counts);
  std::vector<std::string> names;
  const auto& all = patterns_.names();
  for (std::size_t i = 0; i < counts.size() && i < all.size(); ++i) {
    if (counts[i] > 0) names.push_back(all[i]);
  }
  return names;
}

}  // namespace tarnvale::server

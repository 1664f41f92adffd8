#include "src/server/request_body.hpp"

#include <algorithm>

#include "src/inject/place_injection.hpp"
#include "src/inject/places.hpp"
#include "src/server/headers.hpp"

namespace tarnvale::server {
namespace {

// rewritable: a body injection reads whole: one of the rewritable types, not coded, and not
// announced longer than the limit.
bool rewritable(const http::request_header<>& head, const BodyFraming& framing) {
  if (inject::request_body_type(head).kind == inject::BodyKind::kOther) return false;
  if (head.find(http::field::content_encoding) != head.end()) return false;
  return framing.chunked || (framing.length && *framing.length <= inject::kMaxHeldBodySize);
}

}  // namespace

InjectableBody::~InjectableBody() = default;

asio::awaitable<std::expected<void, RelayFailure>> InjectableBody::hold(
    http::request_header<>& head, std::span<char> chunk, const BodyLimits& limits) {
  const auto framing = agent_.framing();
  if (agent_.done() || !rewritable(head, framing)) co_return std::expected<void, RelayFailure>{};
  DeadlineBody deadline(limits);
  if (lists_token(head, http::field::expect, "100-continue")) {
    co_await agent_.send_continue(deadline);
    continued_ = true;
    remove_token(head, http::field::expect, "100-continue");
  }
  if (framing.length) bytes_.reserve(static_cast<std::size_t>(*framing.length));
  while (!agent_.done() && bytes_.size() <= inject::kMaxHeldBodySize) {
    auto read = co_await agent_.read(chunk, deadline);
    if (!read) co_return std::unexpected(std::move(read.error()));
    bytes_.append({chunk.data(), *read});
  }
  whole_ = agent_.done() && bytes_.size() <= inject::kMaxHeldBodySize;
  // What streams on is watched from its first byte.
  if (!whole_) scanner_.scan({bytes_.data(), bytes_.size()});
  co_return std::expected<void, RelayFailure>{};
}

bool InjectableBody::done() const { return given_ >= bytes_.size() && agent_.done(); }

asio::awaitable<std::expected<std::size_t, RelayFailure>> InjectableBody::read(
    std::span<char> into, DeadlineBody& deadline) {
  if (given_ < bytes_.size()) {
    const std::size_t n = std::min(into.size(), bytes_.size() - given_);
    std::copy_n(bytes_.data() + given_, n, into.data());
    given_ += n;
    deadline.progress();
    co_return n;
  }
  auto read = co_await agent_.read(into, deadline);
  if (!read) co_return read;
  if (scanner_.scan(into.first(*read))) {
    co_return std::unexpected(RelayFailure{true, false, std::string(kBodyReferenceText)});
  }
  co_return read;
}

BodyFraming InjectableBody::framing() const {
  auto framing = agent_.framing();
  if (whole_ && !framing.chunked) framing.length = bytes_.size();
  return framing;
}

asio::awaitable<void> InjectableBody::send_continue(DeadlineBody& deadline) {
  if (continued_) co_return;
  continued_ = true;
  co_await agent_.send_continue(deadline);
}

}  // namespace tarnvale::server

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
  // The room comes before the agent is told to go on: a body the proxy cannot take yet is
  // not asked for.
  constexpr std::size_t kMost = inject::kMaxHeldBodySize + 1;
  const std::size_t wanted = framing.length ? static_cast<std::size_t>(*framing.length) : kMost;
  auto room = co_await agent_.hold_room(wanted, deadline);
  if (!room) {
    no_room_ = room.error().deadline;
    co_return std::unexpected(std::move(room.error()));
  }
  room_ = std::move(*room);
  if (lists_token(head, http::field::expect, "100-continue")) {
    co_await agent_.send_continue(deadline);
    continued_ = true;
    remove_token(head, http::field::expect, "100-continue");
  }
  if (framing.length) bytes_.reserve(wanted);
  // One byte past the limit tells a body too large to hold; no more is read for it.
  while (!agent_.done() && bytes_.size() < kMost) {
    auto into = chunk.first(std::min(chunk.size(), kMost - bytes_.size()));
    auto read = co_await agent_.read(into, deadline);
    if (!read) co_return std::unexpected(std::move(read.error()));
    bytes_.append({into.data(), *read});
  }
  whole_ = agent_.done() && bytes_.size() <= inject::kMaxHeldBodySize;
  room_.resize(bytes_.size());
  // What streams on is watched from its first byte.
  if (!whole_) scanner_.scan({bytes_.data(), bytes_.size()});
  co_return std::expected<void, RelayFailure>{};
}

bool InjectableBody::done() const { return given_ >= held_size() && agent_.done(); }

asio::awaitable<std::expected<std::size_t, RelayFailure>> InjectableBody::read(
    std::span<char> into, DeadlineBody& deadline) {
  if (given_ < held_size()) {
    const std::size_t n = std::min(into.size(), bytes_.size() - given_);
    std::copy_n(bytes_.data() + given_, n, into.data());
    given_ += n;
    // All of it has gone up: the body, and the secrets in it, need not wait for the
    // response, nor its room.
    if (given_ == bytes_.size()) {
      bytes_.release();
      room_.release();
      released_ = true;
    }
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
  if (whole_ && !framing.chunked) framing.length = held_size();
  return framing;
}

asio::awaitable<void> InjectableBody::send_continue(DeadlineBody& deadline) {
  if (continued_) co_return;
  continued_ = true;
  co_await agent_.send_continue(deadline);
}

}  // namespace tarnvale::server

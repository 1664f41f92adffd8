#pragma once
// InjectableBody: the agent's request body as the exchange forwards it when references may
// stand in bodies. A form, JSON or multipart body without a content coding and of at most
// inject::kMaxHeldBodySize bytes is read whole before the vault is asked, so that injection
// can rewrite it, and goes up re-framed: with its new length, or chunked again when the
// agent chunked it. Every other body streams through as it comes, watched for the reference
// scheme: once the scheme shows, the read fails, so the request going up is cut off before
// its end and the upstream never sees a complete request.
//
// A body is held in room its session grants (AgentBody::hold_room), taken before it is read
// and given back, with the body itself, as soon as all of it has gone up; the body is a
// core::SecretText, wiped when it goes, since injection writes secrets into it.
//
// It is an AgentBody over the session's own, so forwarding reads it like any other.

#include <cstddef>
#include <expected>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>

#include "libs/core/secret.hpp"
#include "src/inject/reference_scanner.hpp"
#include "src/server/agent_stream.hpp"

namespace tarnvale::server {

// The text of the failure that cuts a streamed body off.
inline constexpr std::string_view kBodyReferenceText =
    "request body carries a credential reference";

class InjectableBody final : public AgentBody {
 public:
  explicit InjectableBody(AgentBody& agent) noexcept : agent_(agent) {}
  ~InjectableBody() override;
  InjectableBody(const InjectableBody&) = delete;
  InjectableBody& operator=(const InjectableBody&) = delete;

  // hold: reads the body whole when `head` makes it one injection rewrites, reading
  // through `chunk` within `limits`. An agent that expects 100-continue is told to go on
  // first, and the expectation, met here, is taken off `head`: the body follows the request
  // up at once, so the upstream has nothing to answer or wait for. A chunked body that
  // outgrows the limit keeps what was read (one byte past the limit at most) and streams on
  // after it. Room for the body is taken first (its length, or the limit and one byte for
  // chunks); no_room() tells when the deadline passed waiting for it. Fails with the
  // agent's failure; afterwards cut() tells whether what was read already holds the scheme.
  asio::awaitable<std::expected<void, RelayFailure>> hold(http::request_header<>& head,
                                                          std::span<char> chunk,
                                                          const BodyLimits& limits);
  // held: the body read whole, for injection to rewrite in place; null when it streams.
  core::SecretText* held() noexcept { return whole_ ? &bytes_ : nullptr; }
  // recount: the held body was rewritten; its room counts what it holds now.
  void recount() noexcept { room_.resize(bytes_.size()); }
  // cut: the scheme showed in a body that streams.
  bool cut() const noexcept { return scanner_.found(); }
  // no_room: the hold failed for want of room to hold the body.
  bool no_room() const noexcept { return no_room_; }

  bool done() const override;
  asio::awaitable<std::expected<std::size_t, RelayFailure>> read(std::span<char> into,
                                                                 DeadlineBody& deadline) override;
  http::fields& trailers() override { return agent_.trailers(); }
  BodyFraming framing() const override;
  asio::awaitable<void> send_continue(DeadlineBody& deadline) override;
  asio::awaitable<bool> watch_departure() override { return agent_.watch_departure(); }
  void stop_watching() override { agent_.stop_watching(); }

 private:
  // held_size: what was held, also once it has gone up.
  std::size_t held_size() const noexcept { return released_ ? given_ : bytes_.size(); }

  AgentBody& agent_;
  // The body held whole, or the part read before it streamed on. Once injected it holds
  // secrets, so every block it lets go of is wiped.
  core::SecretText bytes_;
  HeldRoom room_;
  std::size_t given_ = 0;  // bytes of bytes_ already handed on
  bool released_ = false;  // all of bytes_ went up, and bytes_ and room_ with it
  bool whole_ = false;
  bool no_room_ = false;
  bool continued_ = false;  // the agent was told to go on
  inject::ReferenceScanner scanner_;
};

}  // namespace tarnvale::server

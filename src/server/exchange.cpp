#include "src/server/exchange.hpp"

#include <memory>
#include <span>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/core/secret.hpp"
#include "libs/core/text.hpp"
#include "src/common/log.hpp"
#include "src/common/runtime.hpp"
#include "src/common/sanitize.hpp"
#include "src/server/agent_identity.hpp"
#include "src/server/error_response.hpp"
#include "src/server/forward.hpp"
#include "src/server/net_io.hpp"
#include "src/server/preamble.hpp"
#include "src/server/request_body.hpp"
#include "src/server/request_target.hpp"
#include "src/server/response_scrub.hpp"
#include "src/server/websocket.hpp"

namespace tarnvale::server {
namespace {

using Clock = std::chrono::steady_clock;
using common::ProxyError;

// carries_body: a final response with this status, to a request with this method, has a
// body to relay.
bool carries_body(unsigned status, bool head_request) {
  return !head_request && status >= 200 && status != 204 && status != 304;
}

// relay_error: how a relayed body's failure ends the exchange: a body the scrubber could not
// take is unscannable (TR-5076), any other failure ends the agent's connection.
ProxyError relay_error(const RelayFailure& failure) {
  if (failure.unscannable) return ProxyError{common::codes::kResponseUnscannable, failure.text};
  return tunnel_error(failure.text);
}

// A response body at least this long is relayed on a worker that relays no other large
// body, when its own does (relay_on_spare_worker).
constexpr std::uint64_t kLargeBody = 4ull << 20;

// relay_on_spare_worker: relays `source` to `sink` as relay_body does, on another worker
// when `relay` says so: the two connections move to that worker for the relay, so that
// its thread polls them and runs the relay, and move back to the caller's after it. A
// connection that cannot be moved is closed by the move; the relay then fails on it as on
// any closed connection.
asio::awaitable<std::expected<void, RelayFailure>> relay_on_spare_worker(
    const common::IoWorkers::BulkRelay& relay, TimedStream& agent, TimedStream& upstream,
    BodySource& source, BodySink& sink, std::span<char> chunk, DeadlineBody& deadline,
    BodyTransform* transform) {
  const auto home = co_await asio::this_coro::executor;
  const bool moved = agent.move_to(relay.executor()) && upstream.move_to(relay.executor());
  std::expected<void, RelayFailure> relayed;
  if (moved) {
    // Named locals: g++ 12 mishandles temporaries inside a co_await expression.
    auto relaying = relay_body(source, sink, chunk, deadline, transform);
    auto spawned = asio::co_spawn(relay.executor(), std::move(relaying), asio::use_awaitable);
    relayed = co_await std::move(spawned);
  } else {
    relayed = co_await relay_body(source, sink, chunk, deadline, transform);
  }
  agent.move_to(home);
  upstream.move_to(home);
  co_return relayed;
}

// LocalAnswer: a reply of the proxy's own and the decision it stands for.
struct LocalAnswer {
  http::status status;
  std::string text;
  audit::Decision decision;
  std::string_view code;
};

// RelayChunk: the buffer a body of the exchange moves through, taken when the body first
// needs it and sized for it: a body of a known length under one piece gets just that, so a
// small exchange holds little.
class RelayChunk {
 public:
  std::span<char> get(std::optional<std::uint64_t> length) {
    const std::size_t wanted =
        length ? static_cast<std::size_t>(std::clamp<std::uint64_t>(*length, 1, kRelayPieceSize))
               : kRelayPieceSize;
    if (span_.size() < wanted) {
      storage_ = std::make_unique_for_overwrite<char[]>(wanted);
      span_ = std::span<char>(storage_.get(), wanted);
    }
    return span_;
  }
  // wipe: overwrites what the buffer held.
  void wipe() noexcept {
    core::wipe({reinterpret_cast<std::uint8_t*>(span_.data()), span_.size()});
  }

 private:
  std::unique_ptr<char[]> storage_;
  std::span<char> span_;
};

class Exchange {
 public:
  Exchange(http::request_header<>& head, AgentBody& body, AgentReply& reply,
           const TunnelContext& context, const ExchangeScope& scope)
      : head_(head), body_(body), reply_(reply), context_(context), scope_(scope) {}
  // The relay chunks of a request that received secrets carried them (its body on the way
  // up, its response before cleaning), so they are wiped before they are freed.
  ~Exchange() {
    if (!secrets_written_) return;
    request_chunk_.wipe();
    response_chunk_.wipe();
  }

  asio::awaitable<ExchangeResult> run() {
    head_request_ = head_.method() == http::verb::head;
    result_.close = is_websocket_upgrade(head_, !body_.done());
    result_.path = logged_path(head_.target());
    if (context_.audit) record_ = start_record();
    if (auto refused = check_host()) co_return co_await answer(*refused);
    build_request_urls(scope_.target.authority, head_.target(), forward_url_, match_url_);
    const auto framing = body_.framing();
    const std::span<char> relay_chunk =
        request_chunk_.get(body_.done() ? std::optional<std::uint64_t>(0) : framing.length);
    if (context_.places == inject::InjectPlaces::kAll) {
      if (auto refused = co_await hold_body(relay_chunk)) co_return co_await answer(*refused);
    }
    if (auto refused = co_await inject()) co_return co_await answer(*refused);
    // The forward URL carries what injection wrote into the target; the match URL and the
    // logged path keep what the agent wrote, so no secret reaches a log line or a record.
    build_forward_url(scope_.target.authority, head_.target(), forward_url_);
    AgentBody& going_up = body_to_forward();
    const bool offer_h2 = scope_.stream != 0;
    auto forwarded = co_await forward_upstream(
        head_, going_up, relay_chunk, forward_url_, match_url_, scope_.target.authority,
        *context_.upstream, offer_h2, context_.durations.forward);
    if (!forwarded) co_return co_await forward_failed(forwarded.error());
    co_return co_await relay(**forwarded);
  }

 private:
  // check_host: the refusal of a Host that names another host than the tunnel.
  std::optional<LocalAnswer> check_host() const {
    auto host = host_to_check(head_);
    if (!host || host_matches(*host, scope_.target.authority)) return std::nullopt;
    common::log_line(core::concat(
        common::codes::kUpstream, ": request Host ",
        common::sanitize_for_log(parse_connect_target(hide_userinfo(*host)).host),
        " does not match CONNECT target ", common::sanitize_for_log(scope_.target.authority)));
    return LocalAnswer{
        http::status::bad_gateway,
        core::concat(common::codes::kUpstream, ": request Host does not match CONNECT target"),
        audit::Decision::kRefused, common::codes::kUpstream};
  }

  // inject: writes the credentials into the head, or the refusal of injection. A vault
  // that could not be asked is a failure; every other refusal is a decision. A named
  // agent's request uses only what its policy allows (403 for the rest).
  asio::awaitable<std::optional<LocalAnswer>> inject() {
    const auto injecting = Clock::now();
    core::SecretText* held = injectable_ ? injectable_->held() : nullptr;
    std::optional<AgentUse> policy;
    if (scope_.target.agent != agents::kSeedAgentName) {
      std::shared_ptr<const agents::AgentTable> table;
      if (context_.agents) table = co_await context_.agents->current();
      policy.emplace(std::move(table), scope_.target.agent, head_.method_string(), result_.path);
    }
    const inject::UsePolicy* use = policy ? &*policy : nullptr;
    auto injected =
        co_await context_.inject(head_, held, context_.places, scope_.target_host, match_url_, use);
    result_.decided.vault = Clock::now() - injecting;
    if (!injected) {
      const auto code = injected.error().code;
      auto text = common::sanitize_for_log(core::concat(code, ": ", injected.error().detail));
      common::log_line(
          core::concat(text, ": injection failed for ", common::sanitize_for_log(match_url_)));
      const bool by_policy = code == common::codes::kAgentPolicyRefused;
      co_return LocalAnswer{by_policy ? http::status::forbidden : http::status::bad_gateway,
                            std::move(text),
                            code == common::codes::kVaultExchange ? audit::Decision::kFailed
                                                                  : audit::Decision::kRefused,
                            code};
    }
    result_.decided.injected = std::move(injected->injections);
    result_.decided.values = std::move(injected->values);
    secrets_written_ = !result_.decided.values.empty();
    if (injectable_) injectable_->recount();
    // A response that must be searched for the secret had better not arrive compressed.
    if (!result_.decided.values.empty()) ask_for_uncoded_response(head_);
    co_return std::nullopt;
  }

  // hold_body: reads a body that injection may rewrite before the vault is asked; the
  // answer when the agent's body fails or what was read already carries a reference that
  // will not be rewritten.
  asio::awaitable<std::optional<LocalAnswer>> hold_body(std::span<char> chunk) {
    injectable_.emplace(body_);
    auto held = co_await injectable_->hold(head_, chunk, context_.durations.forward.body);
    if (!held && injectable_->no_room()) co_return no_room_answer(held.error());
    if (!held) co_return body_failure_answer(held.error());
    if (injectable_->cut()) co_return body_reference_refusal();
    co_return std::nullopt;
  }

  AgentBody& body_to_forward() {
    if (injectable_) return *injectable_;
    return body_;
  }

  LocalAnswer body_reference_refusal() const {
    auto text = core::concat(common::codes::kUnresolvedReference, ": ", kBodyReferenceText,
                             "; the request was cut off before its end");
    common::log_line(core::concat(text, ": ", common::sanitize_for_log(match_url_)));
    return LocalAnswer{http::status::bad_gateway, std::move(text), audit::Decision::kRefused,
                       common::codes::kUnresolvedReference};
  }

  // no_room_answer: the body waited its idle limit for room to be held in (its connection
  // holds as much of other bodies as it may): the proxy is busy, and the request may be sent
  // again.
  LocalAnswer no_room_answer(const RelayFailure& failure) const {
    const auto code = failure.text.starts_with(common::codes::kBodyDeadline)
                          ? common::codes::kBodyDeadline
                          : common::codes::kBodyIdle;
    auto text = core::concat(code,
                             ": request body found no room to be held for injection in time: "
                             "the connection holds as much of other request bodies as it may");
    common::log_line(core::concat(text, ": ", common::sanitize_for_log(match_url_)));
    return LocalAnswer{http::status::service_unavailable, std::move(text), audit::Decision::kFailed,
                       code};
  }

  LocalAnswer body_failure_answer(const RelayFailure& failure) const {
    std::string_view code = common::codes::kConnection;
    if (failure.deadline) {
      code = failure.text.starts_with(common::codes::kBodyDeadline) ? common::codes::kBodyDeadline
                                                                    : common::codes::kBodyIdle;
    }
    auto text = common::sanitize_for_log(failure.text);
    common::log_line(
        core::concat(code, ": request body of ", common::sanitize_for_log(match_url_), ": ", text));
    return LocalAnswer{http::status::bad_gateway, std::move(text), audit::Decision::kFailed, code};
  }

  // Coroutines here take their arguments by reference to named objects: g++ 12 destroys
  // a temporary written inside a co_await expression twice.
  asio::awaitable<ExchangeResult> forward_failed(ForwardFailure& failure) {
    if (injectable_ && injectable_->cut()) {
      auto refused = body_reference_refusal();
      co_return co_await answer(refused);
    }
    if (!failure.agent_left) {
      LocalAnswer local{failure.status, std::move(failure.text), audit::Decision::kFailed,
                        failure.code};
      co_return co_await answer(local);
    }
    // Nobody is left to answer: the record keeps status 0, and the connection ends.
    decide(audit::Decision::kFailed, failure.code);
    result_.agent_left = true;
    note_scrubbed();
    finish_record();
    co_return std::move(result_);
  }

  // answer: the proxy's own reply, with the decision it stands for.
  asio::awaitable<ExchangeResult> answer(LocalAnswer& local) {
    decide(local.decision, local.code);
    if (record_) record_->status = static_cast<unsigned>(local.status);
    DeadlineBody deadline(context_.durations.forward.body);
    auto response = error_response(local.status, local.text);
    auto written = co_await reply_.local_reply(std::move(response), result_.close, deadline);
    note_scrubbed();
    finish_record();
    if (!written) result_.failure = std::move(written.error());
    co_return std::move(result_);
  }

  // relay: the upstream's answer, cleaned of the values written into the request when
  // there are any: a WebSocket's 101 (the session joins the connections after it), or a
  // response and its body.
  asio::awaitable<ExchangeResult> relay(UpstreamResponse& upstream) {
    if (record_) {
      record_->ttfb = whole_ms(Clock::now() - started_);
      record_->upstream = upstream.peer();
    }
    // The values written into the request stay with it until its response is clean of them.
    if (!result_.decided.values.empty()) {
      scrub_.emplace(result_.decided.values);
      if (auto refused = clean_response_head(upstream)) co_return co_await answer(*refused);
    }
    if (record_) record_->status = upstream.head().result_int();
    if (upstream.upgrade == UpgradeOutcome::kAccepted)
      co_return co_await switch_protocols(upstream);
    auto relayed = co_await relay_response(upstream);
    if (!relayed && reply_.head_held()) {
      // Nothing of the response reached the agent: it is told why by a reply of our own.
      auto refused = unrelayed_answer(relayed.error(), "nothing of the response was relayed");
      co_return co_await answer(refused);
    }
    if (!relayed && result_.decided.decision == audit::Decision::kForwarded) {
      decide(audit::Decision::kFailed, relayed.error().code);
    }
    note_scrubbed();
    finish_record();
    if (!relayed) result_.failure = std::move(relayed.error());
    co_return std::move(result_);
  }

  // unrelayed_answer: the 502 that replaces a response which failed before anything of it
  // reached the agent, with its log line ending in `unrelayed`.
  LocalAnswer unrelayed_answer(const ProxyError& failure, std::string_view unrelayed) const {
    auto text = common::sanitize_for_log(common::display(failure));
    common::log_line(
        core::concat(text, ": upstream ", common::sanitize_for_log(match_url_), "; ", unrelayed));
    return LocalAnswer{http::status::bad_gateway, std::move(text), audit::Decision::kFailed,
                       failure.code};
  }

  // clean_response_head: cleans the upstream's head of the values written into its
  // request; when that cannot be done, the 502 that replaces it, with its log line.
  std::optional<LocalAnswer> clean_response_head(UpstreamResponse& upstream) {
    auto& head = upstream.head();
    const bool has_body = upstream.upgrade != UpgradeOutcome::kAccepted &&
                          carries_body(head.result_int(), head_request_);
    auto cleaned = scrub_->clean_head(head, has_body);
    if (cleaned) return std::nullopt;
    return unrelayed_answer(cleaned.error(), "nothing of the response body was relayed");
  }

  // switch_protocols: the request's line is written when the handshake is answered; the
  // session after it is the WebSocket's own.
  asio::awaitable<ExchangeResult> switch_protocols(UpstreamResponse& upstream) {
    note_scrubbed();
    finish_record();
    result_.close = false;
    const auto idle = context_.durations.websocket_idle;
    DeadlineBody deadline(BodyLimits{idle, idle});
    const ResponseFraming framing{false, std::nullopt, true};
    auto written = co_await reply_.write_head(std::move(upstream.head()), framing, false, deadline);
    if (!written) {
      result_.failure = std::move(written.error());
      co_return std::move(result_);
    }
    result_.websocket = upstream.take_connection();
    co_return std::move(result_);
  }

  // relay_response: writes the upstream head and streams its body, whichever protocol
  // brought them; the upstream side is finished (its connection pooled again when it may
  // be) only when the response was relayed whole.
  asio::awaitable<std::expected<void, ProxyError>> relay_response(UpstreamResponse& upstream) {
    auto& response = upstream.head();
    ResponseFraming framing{carries_body(response.result_int(), head_request_), std::nullopt,
                            false};
    // The agent's copy keeps the upstream's length unless cleaning may change it.
    if (auto length = upstream.declared_length(); framing.has_body && length && !scrub_) {
      framing.length = *length;
    }
    framing.ends_with_head = framing.has_body && upstream.body().done();
    framing.body_read_whole = framing.has_body && upstream.body().read_whole();
    DeadlineBody deadline(context_.durations.forward.body);
    auto written =
        co_await reply_.write_head(std::move(response), framing, result_.close, deadline);
    if (!written) co_return written;
    if (framing.has_body) {
      BodyTransform* transform = scrub_ ? &*scrub_ : nullptr;
      const auto chunk = response_chunk_.get(upstream.declared_length());
      auto relayed = co_await relay_response_body(upstream, chunk, deadline, transform);
      if (!relayed) co_return std::unexpected(relay_error(relayed.error()));
    }
    upstream.finish();
    co_return std::expected<void, ProxyError>{};
  }

  // relay_response_body: the body's relay, on a spare worker when it is large, this
  // worker already relays another large body and both connections may move: downloads
  // started together on connections packed onto one worker get a thread each.
  asio::awaitable<std::expected<void, RelayFailure>> relay_response_body(UpstreamResponse& upstream,
                                                                         std::span<char> chunk,
                                                                         DeadlineBody& deadline,
                                                                         BodyTransform* transform) {
    auto* agent = reply_.movable_connection();
    auto* upstream_tcp = upstream.movable_connection();
    const auto length = upstream.declared_length();
    const bool large = context_.workers && agent && upstream_tcp && length && *length >= kLargeBody;
    if (!large) co_return co_await relay_body(upstream.body(), reply_, chunk, deadline, transform);
    const auto home = co_await asio::this_coro::executor;
    const auto relay = context_.workers->begin_bulk_relay(home);
    if (!relay || !relay->moves()) {
      co_return co_await relay_body(upstream.body(), reply_, chunk, deadline, transform);
    }
    co_return co_await relay_on_spare_worker(*relay, *agent, *upstream_tcp, upstream.body(), reply_,
                                             chunk, deadline, transform);
  }

  void decide(audit::Decision decision, std::string_view code) {
    result_.decided.decision = decision;
    result_.decided.code = code;
  }

  // note_scrubbed: for a request that received a secret, the line that tells which
  // secrets its response carried back (names and counts only) and the record's count. A
  // response refused for want of scanning reached the agent as a 502, or cut off.
  void note_scrubbed() {
    if (result_.decided.values.empty()) return;
    const bool relayed = scrub_ && result_.decided.code != common::codes::kResponseUnscannable;
    if (record_) record_->scrubbed = relayed ? scrub_->replacements() : 0;
    if (relayed) log_scrubbed(*scrub_);
  }

  void log_scrubbed(const ResponseScrub& scrub) const {
    const auto replaced = scrub.replacements();
    if (replaced == 0) return;
    std::string names;
    for (const auto& name : scrub.matched_names()) {
      names += core::concat(names.empty() ? "" : ", ", name);
    }
    common::log_line(
        core::concat(common::codes::kSecretsScrubbed, ": response from ",
                     common::sanitize_for_log(scope_.target.authority), " carried ", replaced,
                     replaced == 1 ? " injected value" : " injected values",
                     ", replaced by their references: ", common::sanitize_for_log(names)));
  }

  // start_record: taken before forwarding, which rewrites the target.
  audit::RequestRecord start_record() const {
    audit::RequestRecord record;
    record.id = core::concat(scope_.target.connection, ".", scope_.number);
    record.stream = scope_.stream;
    record.client = scope_.target.client;
    record.agent = scope_.target.agent;
    record.method = std::string(head_.method_string());
    record.host = scope_.target.host;
    record.port = scope_.target.port;
    record.path = result_.path;
    return record;
  }

  void finish_record() {
    if (!record_) return;
    const auto& decided = result_.decided;
    record_->decision = decided.decision;
    record_->code = decided.code;
    record_->injected = injected_credentials(decided.injected);
    record_->vault = whole_ms(decided.vault);
    record_->total = whole_ms(Clock::now() - started_);
    auto bytes = reply_.bytes();
    record_->bytes_up = bytes.in;
    record_->bytes_down = bytes.out;
    context_.audit->submit(audit::encode(*record_));
  }

  http::request_header<>& head_;
  AgentBody& body_;
  AgentReply& reply_;
  const TunnelContext& context_;
  const ExchangeScope& scope_;
  const Clock::time_point started_ = Clock::now();
  bool head_request_ = false;
  bool secrets_written_ = false;
  std::string forward_url_;
  std::string match_url_;
  std::optional<InjectableBody> injectable_;
  std::optional<ResponseScrub> scrub_;
  // The buffers the request's and the response's bodies move through, apart: an HTTP/2
  // request body may still be going up while the response comes down.
  RelayChunk request_chunk_;
  RelayChunk response_chunk_;
  std::optional<audit::RequestRecord> record_;
  ExchangeResult result_;
};

}  // namespace

asio::awaitable<ExchangeResult> serve_exchange(http::request_header<>& head, AgentBody& body,
                                               AgentReply& reply, const TunnelContext& context,
                                               const ExchangeScope& scope) {
  Exchange exchange(head, body, reply, context, scope);
  co_return co_await exchange.run();
}

}  // namespace tarnvale::server

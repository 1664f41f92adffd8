/*
 * Carries one request to the vault gate and back: the JSON arguments are normalised, encoded with
 * a newly minted token, sealed into a Noise handshake message and posted as base64 text, and the
 * answer is opened with the state the first message left behind. The steps of exchange rely on
 * this order, and the first failure ends the call with an error that names its step. gate_call
 * only moves this blocking work to a thread pool and awaits it. The key and the URL are settled
 * once, in create, so a malformed key is reported before a client exists.
 */
#include "src/vault/gate_client.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <utility>

#include "libs/core/codec.hpp"
#include "libs/core/primitives.hpp"
#include "libs/core/text.hpp"
#include "libs/core/token.hpp"
#include "libs/core/wire.hpp"
#include "libs/noise/handshake.hpp"
#include "src/common/runtime.hpp"

#ifndef TARNVALE_GATE_PUBKEY_DEFAULT
#error "TARNVALE_GATE_PUBKEY_DEFAULT must be set by the build"
#endif

namespace tarnvale::vault {
namespace {

using common::ProxyError;
using core::CliError;
using nlohmann::json;

// The parser reports the root at depth 0 and a scalar inside n containers at depth n, so a scalar
// within 128 nested arrays passes and one within 129 is refused.
constexpr std::size_t kMaxArgsDepth = 128;

ProxyError gate_error(std::string detail) {
  return ProxyError{common::codes::kVaultExchange, std::move(detail)};
}

// via_cli: a failure of the request's preparation or of the reply's content, reported as
// the display of a CliError TR-2047.
ProxyError via_cli(std::string detail) {
  // The CliError's display becomes the detail text only; the code the caller sees is still that of
  // gate_error.
  return gate_error(core::display(CliError{core::errors::kVaultError, std::move(detail)}));
}

// prepare_content: the request content as a generic value whose objects keep their
// members sorted, or nothing for JSON null. The arguments are written out and read back
// so that what is sent is exactly what a reader of the text would see.
std::expected<std::optional<json>, std::string> prepare_content(const json& args) {
  // Null yields a successful result holding an empty optional, which is not the same as an empty
  // object: {} remains content.
  if (args.is_null()) return std::optional<json>();
  try {
    // dump throws on a string that is not valid UTF-8, which the catch below turns into an error,
    // and writes a non-finite number as null.
    std::string text = args.dump();
    json::parser_callback_t limit_depth = [](int depth, json::parse_event_t, json&) {
      if (static_cast<std::size_t>(depth) > kMaxArgsDepth) {
        // Throwing abandons the whole parse; returning false would silently drop the deep value
        // and let altered arguments through.
        throw std::invalid_argument("arguments nested deeper than 128 levels");
      }
      return true;
    };
    return std::optional<json>(json::parse(text, limit_depth));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::string trim_blanks(std::string_view text) {
  auto is_blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  // Only the ends are trimmed, so "QUJD\r\n" becomes "QUJD" while blanks inside the text stay.
  return std::string(text);
}

std::string utf8_error_text(std::string_view body) {
  auto offset = core::utf8_error_offset(core::as_bytes(body));
  return core::concat("invalid utf-8 sequence from index ", offset.value_or(0));
}

}  // namespace

std::string_view default_gate_public_key() noexcept { return TARNVALE_GATE_PUBKEY_DEFAULT; }

std::string gate_public_key_setting() {
  // getenv needs a terminated string, hence the copy of the view. A variable set to the empty text
  // still counts as set and replaces the default.
  const char* value = std::getenv(std::string(kGatePubkeyEnv).c_str());
  return value != nullptr ? std::string(value) : std::string(default_gate_public_key());
}

std::expected<GatePublicKey, ProxyError> parse_gate_public_key(std::string_view hex) {
  auto bytes = core::hex_decode(hex);
  if (!bytes)
    return std::unexpected(ProxyError{common::codes::kConfigInvalid, "gate pubkey not hex"});
  // This check also protects the copy below, whose target holds exactly 32 bytes: 64 hex digits
  // fit, 66 would write past its end.
  if (bytes->size() != 32) {
    return std::unexpected(ProxyError{common::codes::kConfigInvalid, "gate pubkey not 32 bytes"});
  }
  GatePublicKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  // The build's placeholder default: no exchange could ever succeed with it, so say what
  // to set instead of failing every request later.
  if (std::all_of(key.begin(), key.end(), [](std::uint8_t b) { return b == 0; })) {
    return std::unexpected(
        ProxyError{common::codes::kConfigInvalid,
                   "gate pubkey is the all-zero placeholder; set TARNVALE_PROXY_GATE_PUBKEY"});
  }
  return key;
}

std::string gate_url_for(std::string_view vault_url) {
  while (vault_url.ends_with('/')) vault_url.remove_suffix(1);
  return std::string(vault_url) + "/gate";
}

// The configuration values are copied, but the pool is kept by reference and must outlive the
// client.
GateClient::GateClient(const core::LoadedConfig& config, const GatePublicKey& key,
                       boost::asio::thread_pool& blocking, std::chrono::milliseconds timeout)
    : gate_url_(gate_url_for(config.vault_url)),
      gate_public_key_(key),
      vault_id_(config.vault_id),
      agent_id_(config.agent_id),
      l2_(config.l2),
      blocking_(blocking),
      timeout_(timeout),
      tls_(std::make_shared<GateTls>()) {}

std::expected<std::shared_ptr<const GateClient>, ProxyError> GateClient::create(
    const core::LoadedConfig& config, std::string_view gate_pubkey_hex,
    boost::asio::thread_pool& blocking, std::chrono::milliseconds timeout) {
  auto key = parse_gate_public_key(gate_pubkey_hex);
  if (!key) return std::unexpected(key.error());
  // The constructor is private, so make_shared cannot reach it. Shared ownership from the start is
  // what lets gate_call use shared_from_this.
  return std::shared_ptr<const GateClient>(new GateClient(config, *key, blocking, timeout));
}

boost::asio::awaitable<std::expected<json, ProxyError>> GateClient::gate_call(std::string action,
                                                                              json args) const {
  // The job is a named local: g++ 12 mishandles lambda temporaries in co_await expressions.
  auto job = [self = shared_from_this(), action = std::move(action), args = std::move(args)] {
    // The job owns the client pointer, the action and the arguments, so they remain valid on the
    // pool thread whatever the caller releases meanwhile.
    return self->exchange(action, args);
  };
  auto outcome = co_await common::run_blocking(blocking_, std::move(job));
  // Two results are nested here: the outer one fails when the job itself did not complete, the
  // inner one is exchange's own answer and is passed on as it is.
  if (!outcome) co_return std::unexpected(gate_error("gate task: " + outcome.error().what));
  co_return std::move(*outcome);
}

std::expected<json, ProxyError> GateClient::exchange(std::string_view action,
                                                     const json& args) const {
  auto token = core::mint_wire_token(vault_id_, agent_id_, l2_);
  if (!token) return std::unexpected(gate_error("mint wire token: " + core::debug(token.error())));

  auto keys = noise::InitiatorKeys::draw();
  if (!keys) return std::unexpected(via_cli("rng: " + keys.error()));

  auto content = prepare_content(args);
  if (!content) return std::unexpected(via_cli("encode args: " + content.error()));

  auto payload = core::encode_request(action, token->text(), *content);
  if (!payload) return std::unexpected(via_cli("encode request: " + core::debug(payload.error())));

  // The keys are moved in because they serve a single handshake; the result holds the message to
  // send and the pending state needed to read the answer.
  auto message1 = noise::write_message_1(gate_public_key_, *payload, std::move(*keys));
  if (!message1) {
    return std::unexpected(via_cli("handshake msg1: " + core::debug(message1.error())));
  }

  auto reply = post_gate(*tls_, gate_url_, core::base64_encode(message1->message), timeout_);
  if (!reply) {
    switch (reply.error().kind) {
      // The transport leaves the text empty for this kind, so the message is built from the cap
      // here.
      case GateTransportError::Kind::BodyTooLarge:
        return std::unexpected(
            gate_error(core::concat("gate reply exceeds ", kGateBodyCap, "-byte cap")));
      case GateTransportError::Kind::Read:
        return std::unexpected(gate_error("read reply: " + reply.error().text));
      case GateTransportError::Kind::Transport:
        break;
    }
    return std::unexpected(gate_error("POST /gate: " + reply.error().text));
  }
  // Redirects with a location were already followed by post_gate, so a 302 seen here had none and
  // is refused like a 404.
  if (reply->status < 200 || reply->status > 299) {
    return std::unexpected(
        gate_error(core::concat("gate refused handshake (HTTP ", reply->status, ")")));
  }
  if (!core::is_valid_utf8(core::as_bytes(reply->body))) {
    return std::unexpected(gate_error("reply not UTF-8: " + utf8_error_text(reply->body)));
  }
  auto message2 = core::base64_decode(trim_blanks(reply->body));
  if (!message2) return std::unexpected(via_cli("msg2 not base64: " + message2.error()));

  // Moving the pending state out uses it up: message1 cannot open a second answer.
  auto reply_payload = noise::read_message_2(std::move(message1->pending), *message2);
  if (!reply_payload) {
    return std::unexpected(via_cli("open msg2: " + core::debug(reply_payload.error())));
  }
  auto decoded = core::decode_reply(*reply_payload);
  if (!decoded) return std::unexpected(via_cli("decode reply: " + core::debug(decoded.error())));
  auto result = core::evaluate_reply(std::move(*decoded));
  // This error is already displayed in full, so it goes straight to gate_error; via_cli would wrap
  // it in a second CliError.
  if (!result) return std::unexpected(gate_error(core::display(result.error())));
  return std::move(*result);
}

}  // namespace tarnvale::vault

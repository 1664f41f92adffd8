#pragma once
// What the gate answers, once a request has been opened: the agent's token is checked
// against this gate and its enrolled agents, then the action is served from the vault.
//
// Served actions:
//   system.ping   result "pong"
//   search.query  content {"q": title, "exact": true}; result: the list of entries whose
//                 title equals q exactly
//   ext.match     content {"url": url}; result: the list of entries whose urls bind the
//                 URL's host
// An entry in a result: {"entry_id", "title", "type"?, "data": {"title", "type"?, "urls",
// "notes"?, "fields": [{"label", "value", "tier", "kind"?}]}}. A tier-2 value is sent as
// standard base64 of aead_seal(field_key(agent's L2 key, label), value), sealed afresh for
// every reply; every other value is sent as written in the vault file.
//
// Refusals travel as {"ok": false, "error": {"code", "message"}} with these codes:

#include <string_view>
#include <vector>

#include "libs/core/bytes.hpp"
#include "libs/core/wire.hpp"
#include "tools/devgate/gate_state.hpp"
#include "tools/devgate/vault_file.hpp"

namespace tarnvale::devgate {

inline constexpr std::string_view kCodeBadRequest = "BAD_REQUEST";
inline constexpr std::string_view kCodeTokenRejected = "TOKEN_REJECTED";
inline constexpr std::string_view kCodeUnknownAgent = "UNKNOWN_AGENT";
inline constexpr std::string_view kCodeUnsupportedAction = "UNSUPPORTED_ACTION";
inline constexpr std::string_view kCodeBadArguments = "BAD_ARGUMENTS";
inline constexpr std::string_view kCodeGateUnavailable = "GATE_UNAVAILABLE";
inline constexpr std::string_view kCodeResultTooLarge = "RESULT_TOO_LARGE";

// GateData: what the gate serves from, fixed while it runs. Agents are read from the
// state directory on every request, so agents enrolled while serving are known at once.
struct GateData {
  GateState state;
  std::vector<VaultEntry> vault;
};

// error_reply: {"ok": false, "error": {"code": code, "message": message}}.
core::Reply error_reply(std::string_view code, std::string_view message);

// answer_request: the reply to one opened request. Never fails: every refusal is a reply.
// `note` receives a short account for the log (action, agent, outcome; never a secret).
core::Reply answer_request(const GateData& gate, const core::GateRequest& request,
                           std::string& note);

// entry_json: one vault entry as sent to the agent whose L2 key is `l2`.
std::expected<nlohmann::json, std::string> entry_json(const VaultEntry& entry, core::ByteView l2);

}  // namespace tarnvale::devgate

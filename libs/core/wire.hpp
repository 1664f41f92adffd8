#pragma once
// The records that travel inside the handshake payloads of a gate exchange: the request
// (action, agent token, arguments) and the reply (a result or an error).
//
// Payload framing, the same in both directions:
//   offset 0   1 byte   format byte 0x10 (high four bits 1, low four bits 0)
//   offset 1   rest     the record's JSON text, UTF-8
//
// Request record, members in this order, "cred" and "content" left out when absent:
//   {"action": string, "cred": string, "content": any JSON value}
// Reply record:
//   {"ok": boolean, "result": any JSON value or null, "error": {"code": string,
//    "message": string} or null}
// Either record may also arrive positionally, as an array of its members in that order
// with optional members left off at the end ([true], [false, null, ["C", "M"]]). Unknown
// members and missing required members are rejected; so is a key given twice in any
// object, the records' own and every object inside "content" or "result".
//
// JSON text as written here is compact (no blanks or line breaks between tokens). The
// members of every object inside "content" and "result" appear sorted by the bytes of
// their keys. Strings escape '"' and '\' with a backslash, U+0008, U+0009, U+000A, U+000C
// and U+000D as \b \t \n \f \r, every other character below U+0020 as \u00xx (lower-case
// hex); everything else, "/" and non-ASCII included, is written as raw UTF-8.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "libs/core/bytes.hpp"
#include "libs/core/errors.hpp"
#include "libs/core/secret.hpp"

namespace tarnvale::core {

inline constexpr std::uint8_t kPayloadFormat = 0x10;
inline constexpr std::size_t kMaxPayloadLen = 8388608;  // bytes, format byte included
inline constexpr std::size_t kJsonNestingLimit = 128;   // arrays and objects, outermost included

// The vault protocol's action vocabulary. Names are compared exactly (case-sensitive).
inline constexpr std::array<std::string_view, 74> kActions{
    "system.ping",
    "system.glass",
    "entry.list",
    "entry.get",
    "entry.revisions",
    "entry.create",
    "entry.update",
    "entry.upsert",
    "entry.delete",
    "scope.list",
    "scope.resolve",
    "scope.set",
    "search.query",
    "search.similar",
    "search.related",
    "search.clusters",
    "ext.totp",
    "ext.match",
    "ext.alternates",
    "ext.worked",
    "audit.list",
    "audit.verify",
    "audit.anchor_status",
    "agent.create",
    "agent.list",
    "agent.update",
    "agent.delete",
    "agent.unlock",
    "backup.list",
    "backup.create",
    "backup.restore",
    "task.list",
    "task.report",
    "control.meta_apply",
    "control.task_apply",
    "repl.push",
    "telemetry.push",
    "alert.raise",
    "event.report",
    "audit.anchor",
    "recovery.store_key",
    "recovery.store_verification",
    "recovery.release_key",
    "mail.probe",
    "mail.test",
    "mail.drill",
    "content.push",
    "failover.promote",
    "corporate.push",
    "system.health",
    "failover.maintenance",
    "failover.alert",
    "failover.failback",
    "fleet.reachable",
    "entry.set_scopes",
    "entry.batch_create",
    "wl3.fetch",
    "wl3.lookup",
    "wl3.put",
    "auth.login_begin",
    "auth.login_complete",
    "auth.discover_begin",
    "auth.discover_complete",
    "auth.register_begin",
    "auth.register_complete",
    "vault.assign",
    "webauthn.credentials",
    "webauthn.revoke_credential",
    "ops.maintenance.register",
    "ops.incident.open",
    "ops.incident.close",
    "central.whois",
    "central.push",
    "telemetry.forward",
};

// is_known_action: whether `name` is exactly one of kActions.
bool is_known_action(std::string_view name) noexcept;

struct ReplyError {
  std::string code;
  std::string message;
};

// Reply: the vault's answer. A null "result" or "error" is held as absent.
struct Reply {
  bool ok = false;
  std::optional<nlohmann::json> result;
  std::optional<ReplyError> error;
};

// GateRequest: a request as the gate reads it. A null "cred" or "content" is held as
// absent. The credential is a bearer secret and stays in a wiping buffer.
struct GateRequest {
  std::string action;
  std::optional<SecretBytes> cred;
  std::optional<nlohmann::json> content;
};

// --- The proxy's side: writing requests, reading replies. ---

// encode_request: the request payload (format byte and JSON text). Fails with TR-0004
// when `action` is not in kActions or `credential` is given but empty or without the
// "trt_" prefix; TR-0005 when the content cannot be serialised (a string that is not
// UTF-8, a binary value, nesting deeper than kJsonNestingLimit). The payload carries the
// credential, so it comes back in a wiping buffer.
std::expected<SecretBytes, TarnvaleError> encode_request(
    std::string_view action, std::optional<std::string_view> credential,
    const std::optional<nlohmann::json>& content);

// decode_reply: reads a reply payload. TR-0004 when longer than kMaxPayloadLen, TR-0010
// when empty, TR-0004 for a format byte other than 0x10, and TR-0004 for anything that is
// not exactly one Reply (syntax, nesting deeper than kJsonNestingLimit, text after the
// value other than JSON white space, unknown or missing members, a key repeated in any
// object, wrong types).
std::expected<Reply, TarnvaleError> decode_reply(ByteView payload);

// evaluate_reply: the result of a successful reply (JSON null when absent; any error
// member is ignored), or TR-2047 with the detail "gate error <code>: <message>", where a
// missing error reads as code "UNKNOWN" and message "no detail".
std::expected<nlohmann::json, CliError> evaluate_reply(Reply reply);

// --- The gate's side (development gate and tests): reading requests, writing replies. ---

// decode_request: reads a request payload with the same framing, limits and strictness as
// decode_reply (TR-0004 / TR-0010). The action is not checked against kActions: answering
// an unknown action is the gate's business.
std::expected<GateRequest, TarnvaleError> decode_request(ByteView payload);

// encode_reply: the reply payload, members in the order ok, result, error, absent ones
// left out. TR-0005 when the result cannot be serialised (as encode_request).
std::expected<SecretBytes, TarnvaleError> encode_reply(const Reply& reply);

}  // namespace tarnvale::core

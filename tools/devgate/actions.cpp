/*
 * Turns one opened request into one reply: the agents are read from disk, the request's token is
 * checked against them, and the action goes to its handler while a log note is built along the
 * way. The inner steps return either their value or a finished refusal as the error of a
 * std::expected, so a failure passes up unchanged and becomes the reply. Handlers pick entries by
 * pointer into the gate's vault; these become JSON last, with tier-2 values sealed under the L2
 * key of the agent that asked.
 */
#include "tools/devgate/actions.hpp"

#include <openssl/crypto.h>

#include "libs/core/codec.hpp"
#include "libs/core/primitives.hpp"
#include "libs/core/text.hpp"
#include "libs/core/token.hpp"
#include "src/common/sanitize.hpp"
#include "tools/devgate/host_binding.hpp"

namespace tarnvale::devgate {
namespace {

using nlohmann::json;

core::Reply ok_reply(json result) {
  core::Reply reply;
  reply.ok = true;
  reply.result = std::move(result);
  return reply;
}

// Authorised: the agent a valid token names, or the refusal to send instead.
std::expected<const Agent*, core::Reply> authorise(const GateData& gate,
                                                   const core::GateRequest& request,
                                                   const std::vector<Agent>& agents) {
  if (!request.cred) return std::unexpected(error_reply(kCodeTokenRejected, "missing token"));
  auto identity = core::verify_wire_token(request.cred->text(), gate.state.vault_id);
  if (!identity) return std::unexpected(error_reply(kCodeTokenRejected, identity.error().detail));
  // The result points into `agents`, so the caller must keep that vector alive and unchanged while
  // it uses the agent.
  const Agent* agent = find_agent(agents, identity->agent_id);
  if (agent == nullptr) {
    return std::unexpected(error_reply(kCodeUnknownAgent, "agent is not enrolled at this gate"));
  }
  // The envelope's L1 key must be the first bytes of the L2 key enrolled for this agent.
  if (identity->l1.size() != core::kL1Len ||
      CRYPTO_memcmp(identity->l1.data(), agent->l2.data(), core::kL1Len) != 0) {
    return std::unexpected(error_reply(kCodeTokenRejected, "token key does not match the agent"));
  }
  return agent;
}

// One entry that cannot be sealed refuses the whole request, so the agent does not receive a list
// with silent gaps. No entries at all gives [], which is a success.
std::expected<json, core::Reply> entries_result(const std::vector<const VaultEntry*>& entries,
                                                core::ByteView l2) {
  json list = json::array();
  for (const VaultEntry* entry : entries) {
    auto item = entry_json(*entry, l2);
    if (!item) return std::unexpected(error_reply(kCodeGateUnavailable, item.error()));
    list.push_back(std::move(*item));
  }
  return list;
}

// The pointer leads into `content` itself and lasts only as long as it does. Null covers absent
// content, content that is not an object, a missing member and one that is not a string, so a
// non-null result also proves that `content` is an object.
const std::string* string_member(const std::optional<json>& content, const char* name) {
  if (!content || !content->is_object()) return nullptr;
  auto it = content->find(name);
  if (it == content->end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

std::expected<json, core::Reply> search_query(const GateData& gate,
                                              const std::optional<json>& content,
                                              core::ByteView l2) {
  const std::string* q = string_member(content, "q");
  if (q == nullptr) {
    return std::unexpected(error_reply(kCodeBadArguments, "search.query needs a string \"q\""));
  }
  // `content` may be dereferenced here because `q` was found in it. `exact` must be the JSON value
  // true: leaving it out, false, 1 and "true" are all refused.
  auto exact = content->find("exact");
  if (exact == content->end() || *exact != true) {
    return std::unexpected(
        error_reply(kCodeBadArguments, "only exact title search (\"exact\": true) is served"));
  }
  std::vector<const VaultEntry*> found;
  for (const auto& entry : gate.vault) {
    if (entry.title == *q) found.push_back(&entry);
  }
  return entries_result(found, l2);
}

std::expected<json, core::Reply> ext_match(const GateData& gate, const std::optional<json>& content,
                                           core::ByteView l2) {
  const std::string* url = string_member(content, "url");
  if (url == nullptr) {
    return std::unexpected(error_reply(kCodeBadArguments, "ext.match needs a string \"url\""));
  }
  std::vector<const VaultEntry*> found;
  // A URL from which no host can be taken matches nothing: the reply is an empty list, not a
  // refusal.
  if (auto host = url_host(*url)) {
    for (const auto& entry : gate.vault) {
      if (urls_bind_host(entry.urls, *host)) found.push_back(&entry);
    }
  }
  return entries_result(found, l2);
}

std::expected<json, core::Reply> serve_action(const GateData& gate,
                                              const core::GateRequest& request,
                                              const Agent& agent) {
  // Actions match by their exact names. Even a ping arrives here only after authorise has accepted
  // the token.
  if (request.action == "system.ping") return json("pong");
  if (request.action == "search.query") return search_query(gate, request.content, agent.l2);
  if (request.action == "ext.match") return ext_match(gate, request.content, agent.l2);
  return std::unexpected(error_reply(
      kCodeUnsupportedAction,
      core::concat("action \"", request.action, "\" is not served by the development gate")));
}

std::string outcome_note(const core::Reply& reply) {
  if (reply.ok) {
    if (reply.result && reply.result->is_array()) {
      return core::concat("ok, ", reply.result->size(), " entries");
    }
    return "ok";
  }
  return core::concat(reply.error->code, ": ", reply.error->message);
}

}  // namespace

core::Reply error_reply(std::string_view code, std::string_view message) {
  core::Reply reply;
  reply.ok = false;
  reply.error = core::ReplyError{std::string(code), std::string(message)};
  return reply;
}

std::expected<json, std::string> entry_json(const VaultEntry& entry, core::ByteView l2) {
  json fields = json::array();
  for (const auto& field : entry.fields) {
    json item = {{"label", field.label}, {"tier", field.tier}};
    if (field.kind) item["kind"] = *field.kind;
    if (field.tier == 2) {
      // The label goes into the key, so it must be sent exactly as used here for the agent to
      // derive the same key.
      auto key = core::field_key(l2, field.label);
      auto sealed = core::aead_seal(key, core::as_bytes(field.value));
      if (!sealed) return std::unexpected(core::concat("sealing field: ", sealed.error().tech_msg));
      item["value"] = core::base64_encode(*sealed);
    } else {
      item["value"] = field.value;
    }
    fields.push_back(std::move(item));
  }
  json data = {{"title", entry.title}, {"urls", entry.urls}, {"fields", std::move(fields)}};
  if (entry.type) data["type"] = *entry.type;
  if (entry.notes) data["notes"] = *entry.notes;
  json out = {{"entry_id", entry.entry_id}, {"title", entry.title}, {"data", std::move(data)}};
  if (entry.type) out["type"] = *entry.type;
  return out;
}

core::Reply answer_request(const GateData& gate, const core::GateRequest& request,
                           std::string& note) {
  // Set before the checks, so a refusal is logged with its action too. A request without a token
  // leaves "search.query refused: TOKEN_REJECTED: missing token"; a served one names the agent's
  // id in hex and ends in, say, "ok, 2 entries".
  note = common::sanitize_for_log(request.action);
  auto agents = load_agents(gate.state.dir);
  if (!agents) {
    // The cause goes to the log alone; the agent gets a general message.
    note += " refused: " + common::sanitize_for_log(agents.error());
    return error_reply(kCodeGateUnavailable, "the gate cannot read its agents");
  }
  auto agent = authorise(gate, request, *agents);
  if (!agent) {
    note += " refused: " + common::sanitize_for_log(outcome_note(agent.error()));
    return std::move(agent.error());
  }
  note += core::concat(" agent ", core::hex_encode((*agent)->agent_id), " ");
  auto result = serve_action(gate, request, **agent);
  core::Reply reply = result ? ok_reply(std::move(*result)) : std::move(result.error());
  note += common::sanitize_for_log(outcome_note(reply));
  return reply;
}

}  // namespace tarnvale::devgate

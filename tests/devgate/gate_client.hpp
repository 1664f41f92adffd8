#pragma once
// A small gate client for the tests: the initiator's side of one exchange (token, request,
// handshake) over a real HTTPS POST with libcurl, trusting only the gate's own CA.

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "libs/core/bytes.hpp"
#include "libs/core/wire.hpp"

namespace tarnvale::testing {

struct HttpResult {
  long status = 0;  // 0 when the transfer failed
  std::string body;
  std::string curl_error;  // empty on success
};

// https_post: POSTs `body` to `url`, verifying the server against `ca_file`.
HttpResult https_post(const std::string& url, const std::string& body,
                      const std::filesystem::path& ca_file);

struct AgentIdentity {
  core::Bytes vault_id;
  core::Bytes agent_id;
  core::Bytes l2;
};

// ExchangeResult: the decoded reply, or where the exchange stopped.
struct ExchangeResult {
  std::optional<core::Reply> reply;
  HttpResult http;
  std::string failure;
};

// exchange: one full gate exchange with `token` as the credential (nullopt: mint one for
// `agent`), `action` and `content`, against the gate at `url` with static key `gate_key`.
ExchangeResult exchange(const std::string& url, const std::filesystem::path& ca_file,
                        core::ByteView gate_key, const std::string& token,
                        const std::string& action, const std::optional<nlohmann::json>& content);

// mint_token: a fresh wire token for `agent`.
std::string mint_token(const AgentIdentity& agent);

}  // namespace tarnvale::testing

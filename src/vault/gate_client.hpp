#pragma once
// GateClient: the proxy's client of the vault gate. One gate_call is one complete vault
// exchange: a fresh agent token, a fresh Noise IK handshake whose first message carries
// the request, one HTTPS POST over a new connection, and the reply opened from the gate's
// answering message. Keys, token and handshake state belong to one call and are wiped at
// its end; what calls share is the TLS client context (trust read once, the gate's TLS
// session resumed by the next connection), never a connection.
//
// Every failure reaches the caller as ProxyError TR-5050. Failures of the HTTP transport
// and of the reply's size or encoding carry their context text directly ("POST /gate: ",
// "gate refused handshake (HTTP ", "gate reply exceeds ", "read reply: ",
// "reply not UTF-8: ", "mint wire token: ", "gate task: "); failures of the request's
// preparation and of the reply's content carry the display of a CliError TR-2047 ("rng: ",
// "encode args: ", "encode request: ", "handshake msg1: ", "msg2 not base64: ",
// "open msg2: ", "decode reply: ", "gate error ").

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "libs/core/config.hpp"
#include "libs/core/secret.hpp"
#include "src/common/proxy_error.hpp"
#include "src/vault/gate_transport.hpp"

namespace tarnvale::vault {

using GatePublicKey = std::array<std::uint8_t, 32>;

// The environment variable that overrides the built-in gate public key.
inline constexpr std::string_view kGatePubkeyEnv = "TARNVALE_PROXY_GATE_PUBKEY";

// default_gate_public_key: the deployment's gate key, a build setting (64 hex digits).
std::string_view default_gate_public_key() noexcept;

// gate_public_key_setting: TARNVALE_PROXY_GATE_PUBKEY when set, else the built-in default.
std::string gate_public_key_setting();

// parse_gate_public_key: decodes the setting. TR-5002 "gate pubkey not hex" or
// "gate pubkey not 32 bytes".
std::expected<GatePublicKey, common::ProxyError> parse_gate_public_key(std::string_view hex);

// gate_url_for: the vault URL with every trailing "/" removed, followed by "/gate".
std::string gate_url_for(std::string_view vault_url);

class GateClient : public std::enable_shared_from_this<GateClient> {
 public:
  // create: builds the client from the loaded configuration and the gate public key
  // setting (TR-5002 when the setting is malformed). `blocking` runs every exchange;
  // `timeout` is the single deadline of one HTTP exchange.
  static std::expected<std::shared_ptr<const GateClient>, common::ProxyError> create(
      const core::LoadedConfig& config, std::string_view gate_pubkey_hex,
      boost::asio::thread_pool& blocking, std::chrono::milliseconds timeout = kGateTimeout);

  // gate_call: runs one exchange for `action` with `args` (JSON null: no content) on the
  // blocking pool and returns the reply's result (JSON null when it has none).
  boost::asio::awaitable<std::expected<nlohmann::json, common::ProxyError>> gate_call(
      std::string action, nlohmann::json args) const;

  // exchange: the blocking body of gate_call, for callers already off the I/O threads.
  std::expected<nlohmann::json, common::ProxyError> exchange(std::string_view action,
                                                             const nlohmann::json& args) const;

  const std::string& gate_url() const noexcept { return gate_url_; }
  // l2: the agent's L2 key, used only to open tier-2 fields; never sent.
  const core::SecretBytes& l2() const noexcept { return l2_; }
  boost::asio::thread_pool& blocking() const noexcept { return blocking_; }
  // tls: the TLS client context shared by this client's exchanges.
  GateTls& tls() const noexcept { return *tls_; }

 private:
  GateClient(const core::LoadedConfig& config, const GatePublicKey& key,
             boost::asio::thread_pool& blocking, std::chrono::milliseconds timeout);

  std::string gate_url_;
  GatePublicKey gate_public_key_;
  core::Bytes vault_id_;
  core::Bytes agent_id_;
  core::SecretBytes l2_;
  boost::asio::thread_pool& blocking_;
  std::chrono::milliseconds timeout_;
  std::shared_ptr<GateTls> tls_;
};

}  // namespace tarnvale::vault

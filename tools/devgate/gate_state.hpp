#pragma once
// The gate's state directory. `init_state` creates it whole (the files are written into a
// fresh sibling directory that is then renamed into place, so a state directory is
// complete or absent); everything else only reads it, apart from `add_agent`.
//
// Files (mode):
//   gate-key      (0600) the gate's static X25519 private key: 64 hex digits, line feed
//   gate-pubkey   (0644) its public key, the same way (for the proxy's gate key setting)
//   vault-id      (0644) this gate's 32-byte vault identifier: 64 hex digits, line feed
//   ca-cert.pem   (0644) the gate's own CA certificate, the file a client trusts
//   tls-cert.pem  (0644) the server certificate for 127.0.0.1, ::1 and localhost, then the CA
//   tls-key.pem   (0600) the server certificate's private key
//   agents        (0600) one line per enrolled agent: agent id (32 hex digits), one blank,
//                        L2 key (32 hex digits), line feed

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "libs/core/bytes.hpp"
#include "libs/core/secret.hpp"
#include "libs/noise/x25519.hpp"

namespace tarnvale::devgate {

inline constexpr const char* kGateKeyFile = "gate-key";
inline constexpr const char* kGatePubkeyFile = "gate-pubkey";
inline constexpr const char* kVaultIdFile = "vault-id";
inline constexpr const char* kCaCertFile = "ca-cert.pem";
inline constexpr const char* kTlsCertFile = "tls-cert.pem";
inline constexpr const char* kTlsKeyFile = "tls-key.pem";
inline constexpr const char* kAgentsFile = "agents";

inline constexpr std::size_t kVaultIdLen = 32;
inline constexpr std::size_t kAgentIdLen = 16;
inline constexpr std::size_t kL2Len = 16;
// Largest agents file read (about 100,000 agents); a larger one is refused.
inline constexpr std::size_t kAgentsFileCap = 8u << 20;

struct GateState {
  std::filesystem::path dir;
  noise::KeyPair static_pair;  // the gate's Noise key, turned into a handle once
  core::Bytes vault_id;        // 32 bytes

  const noise::PublicKey& static_public() const noexcept { return static_pair.public_key(); }
  std::filesystem::path file(const char* name) const { return dir / name; }
};

struct InitOutcome {
  GateState state;
  bool created = false;  // false: the directory already held a state, which was loaded
};

// init_state: creates a fresh state in `dir` (which may exist if it is empty), or loads
// the state already there. Fails when `dir` holds anything else, and on any I/O or
// key-generation failure, leaving `dir` as it was.
std::expected<InitOutcome, std::string> init_state(const std::filesystem::path& dir);

// load_state: reads and checks the keys of the state in `dir`; the certificate files must
// be present.
std::expected<GateState, std::string> load_state(const std::filesystem::path& dir);

struct Agent {
  core::Bytes agent_id;  // 16 bytes
  core::SecretBytes l2;  // 16 bytes
};

// load_agents: the enrolled agents of the state in `dir`, in enrollment order. A line that
// is not two hex values of the right lengths fails the whole read, with its line number.
std::expected<std::vector<Agent>, std::string> load_agents(const std::filesystem::path& dir);

// add_agent: appends `agent` to the agents file (rewritten whole through a temporary file;
// a concurrent enrollment fails rather than losing either agent).
std::expected<void, std::string> add_agent(const std::filesystem::path& dir, const Agent& agent);

// find_agent: the agent with `agent_id`, or nullptr.
const Agent* find_agent(const std::vector<Agent>& agents, core::ByteView agent_id);

}  // namespace tarnvale::devgate

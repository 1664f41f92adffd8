#pragma once
// The IK handshake, initiator side: one round trip with the vault's gate, whose static
// public key the initiator knows in advance. No transport phase follows: after message 2
// the state is destroyed and the next request starts a new handshake with new keys.
//
// Every exchange starts with InitializeSymmetric(kProtocolName), MixHash(kPrologue) and
// MixHash(responder static public key).
//
// Message 1 (initiator -> responder), tokens e, es, s, ss; p = payload length:
//   offset 0    32 bytes      initiator ephemeral public key
//   offset 32   48 bytes      initiator static public key, encrypted (32) || tag (16)
//   offset 80   p + 16 bytes  request payload, encrypted (p) || tag (16)
// Message 2 (responder -> initiator), tokens e, ee, se; r = reply payload length:
//   offset 0    32 bytes      responder ephemeral public key
//   offset 32   r + 16 bytes  reply payload, encrypted (r) || tag (16)
//
// The initiator's static key is drawn fresh for each exchange like the ephemeral one, so
// the gate cannot recognise the proxy by it; the agent token inside the payload says who
// is asking.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "libs/core/bytes.hpp"
#include "libs/core/errors.hpp"
#include "libs/core/secret.hpp"
#include "libs/noise/symmetric_state.hpp"
#include "libs/noise/x25519.hpp"

namespace tarnvale::noise {

inline constexpr std::string_view kProtocolName = "Noise_IK_25519_AESGCM_SHA256";
inline constexpr std::string_view kPrologue = "tarnvale-noise-v1";
inline constexpr std::size_t kMessage1Overhead = 32 + 48 + 16;  // 96
inline constexpr std::size_t kMessage2MinLen = 32 + 16;         // 48

class InitiatorKeys;
namespace testing {
InitiatorKeys fixed_initiator_keys(core::ByteView static_private, core::ByteView ephemeral_private);
}  // namespace testing

// InitiatorKeys: the initiator's static key `s` and ephemeral key `e` for one exchange.
// Outside tests the only way to obtain them is draw(), so every exchange runs on fresh
// keys. Both are wiped when released.
class InitiatorKeys {
 public:
  // draw: 2 x 32 fresh bytes from the operating system's random source, or that source's
  // error text.
  static std::expected<InitiatorKeys, std::string> draw();

  const core::SecretBytes& static_private() const noexcept { return s_; }
  const core::SecretBytes& ephemeral_private() const noexcept { return e_; }

 private:
  InitiatorKeys(core::SecretBytes s, core::SecretBytes e) noexcept
      : s_(std::move(s)), e_(std::move(e)) {}
  friend InitiatorKeys testing::fixed_initiator_keys(core::ByteView, core::ByteView);

  core::SecretBytes s_;
  core::SecretBytes e_;
};

// InitiatorPending: what the initiator holds between message 1 and message 2: the state and
// the exchange's two key pairs, each turned into an OpenSSL handle once for both of its DH.
// Move-only; read_message_2 consumes it, and its secrets are wiped wherever it is dropped.
struct InitiatorPending {
  SymmetricState state;
  KeyPair static_pair;
  KeyPair ephemeral_pair;
};

struct Message1 {
  core::Bytes message;  // payload length + 96 bytes
  InitiatorPending pending;
};

// write_message_1: message 1 carrying `payload` to the responder whose static public key
// is `responder_static` (32 bytes), with the program's prologue and the given fresh keys.
// Fails with TR-0005 when a key is malformed, when the responder key is a low-order point
// (every secret of the handshake would be public) or if the cipher fails.
std::expected<Message1, core::TarnvaleError> write_message_1(core::ByteView responder_static,
                                                             core::ByteView payload,
                                                             InitiatorKeys keys);

// read_message_2: opens message 2 and returns the reply payload; `pending` is consumed and
// wiped on every path. TR-0010 when the message is shorter than 48 bytes, TR-0003 when it
// does not authenticate (a changed ephemeral key changes the derived keys, so that too
// ends as a tag failure; a low-order ephemeral key is refused the same way), TR-0005 for
// a broken invariant.
std::expected<core::SecretBytes, core::TarnvaleError> read_message_2(InitiatorPending pending,
                                                                     core::ByteView message);

}  // namespace tarnvale::noise

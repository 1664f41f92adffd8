/*
 * Answers an IK handshake in two halves: message 1 is opened token by token, then the state and
 * the two initiator keys it leaves behind move into the half that writes message 2. The order of
 * hashes and key mixes must match the initiator's, since each tag covers the running hash. The
 * public functions and their testing twins share the same two helpers and differ only in where the
 * prologue and the private keys come from.
 */
#include "libs/noise/responder.hpp"

#include "libs/noise/handshake.hpp"
#include "libs/noise/ik_detail.hpp"
#include "libs/noise/testing.hpp"

namespace tarnvale::noise {
namespace {

using core::errors::kCiphertextTruncated;
using core::errors::kDecryptFailed;
using core::errors::kInternal;

constexpr std::size_t kEncryptedStaticLen = kKeyLen + kAeadTagLen;  // 48

// `bytes` must hold no more than 32 bytes, because the copy has no bound of its own; the callers
// pass a 32-byte slice and the 48-byte static field less its 16-byte tag.
PublicKey to_public_key(core::ByteView bytes) {
  PublicKey out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// read_message_1_with: tokens e, es, s, ss, then the payload, under `prologue`.
std::expected<OpenedMessage1, core::TarnvaleError> read_message_1_with(core::ByteView prologue,
                                                                       const KeyPair& static_pair,
                                                                       core::ByteView message) {
  // With 96 bytes present the slices below stay in range: 0..31, 32..79 and 80 onward, the last
  // being a bare 16-byte tag when the payload is empty.
  if (message.size() < kMessage1Overhead) return std::unexpected(kCiphertextTruncated);

  SymmetricState state = detail::begin_ik(prologue, static_pair.public_key());
  PublicKey initiator_ephemeral = to_public_key(message.first(kKeyLen));
  state.mix_hash(initiator_ephemeral);
  // es: the key comes from the network, so a refused exchange is reported like a bad tag. The
  // result yields the cipher key that opens the static key next.
  if (auto ok = detail::mix_dh(state, static_pair, initiator_ephemeral, kDecryptFailed); !ok) {
    return std::unexpected(ok.error());
  }
  auto initiator_static = state.decrypt_and_hash(message.subspan(kKeyLen, kEncryptedStaticLen));
  if (!initiator_static) return std::unexpected(initiator_static.error());
  // ss: possible only now that the sender's static key is decrypted. It replaces the cipher key
  // and resets the nonce, so the payload's tag depends on both static keys.
  if (auto ok = detail::mix_dh(state, static_pair, *initiator_static, kDecryptFailed); !ok) {
    return std::unexpected(ok.error());
  }
  // For a 106-byte message this is 106 - 80 = 26 bytes: 10 of payload and the tag.
  auto payload = state.decrypt_and_hash(message.subspan(kKeyLen + kEncryptedStaticLen));
  if (!payload) return std::unexpected(payload.error());

  PublicKey sender = to_public_key(*initiator_static);
  return OpenedMessage1{std::move(*payload), sender,
                        ResponderPending{std::move(state), initiator_ephemeral, sender}};
}

// write_message_2_with: tokens e, ee, se, then the payload, under `ephemeral`.
std::expected<core::Bytes, core::TarnvaleError> write_message_2_with(ResponderPending pending,
                                                                     core::ByteView payload,
                                                                     const KeyPair& ephemeral) {
  const PublicKey& ephemeral_public = ephemeral.public_key();
  SymmetricState& state = pending.state;

  state.mix_hash(ephemeral_public);
  // Both peer keys already produced non-zero secrets in message 1, so a refusal here is a
  // broken invariant, not the peer's fault.
  if (auto ok = detail::mix_dh(state, ephemeral, pending.initiator_ephemeral, kInternal); !ok) {
    return std::unexpected(ok.error());
  }
  // se: the initiator needs its static private key to reach the same secret, so its ephemeral key
  // alone does not open the reply.
  if (auto ok = detail::mix_dh(state, ephemeral, pending.initiator_static, kInternal); !ok) {
    return std::unexpected(ok.error());
  }
  auto encrypted_payload = state.encrypt_and_hash(payload);
  if (!encrypted_payload) return std::unexpected(encrypted_payload.error());

  core::Bytes message(ephemeral_public.begin(), ephemeral_public.end());
  message.insert(message.end(), encrypted_payload->begin(), encrypted_payload->end());
  return message;
}

}  // namespace

std::expected<OpenedMessage1, core::TarnvaleError> read_message_1(const KeyPair& responder_static,
                                                                  core::ByteView message) {
  return read_message_1_with(core::as_bytes(kPrologue), responder_static, message);
}

std::expected<core::Bytes, core::TarnvaleError> write_message_2(ResponderPending pending,
                                                                core::ByteView payload) {
  auto ephemeral = KeyPair::generate();
  if (!ephemeral) return std::unexpected(kInternal);
  return write_message_2_with(std::move(pending), payload, *ephemeral);
}

namespace testing {

std::expected<OpenedMessage1, core::TarnvaleError> read_message_1(
    core::ByteView prologue, const core::SecretBytes& responder_static_private,
    core::ByteView message) {
  auto static_pair = KeyPair::from_private(responder_static_private);
  if (!static_pair) return std::unexpected(static_pair.error());
  return read_message_1_with(prologue, *static_pair, message);
}

std::expected<core::Bytes, core::TarnvaleError> write_message_2(
    ResponderPending pending, core::ByteView payload, const core::SecretBytes& ephemeral_private) {
  auto ephemeral = KeyPair::from_private(ephemeral_private);
  if (!ephemeral) return std::unexpected(ephemeral.error());
  return write_message_2_with(std::move(pending), payload, *ephemeral);
}

}  // namespace testing
}  // namespace tarnvale::noise

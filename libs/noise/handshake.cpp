#include "libs/noise/handshake.hpp"

#include "libs/noise/ik_detail.hpp"
#include "libs/noise/testing.hpp"

namespace tarnvale::noise {
namespace {

using core::errors::kCiphertextTruncated;
using core::errors::kDecryptFailed;
using core::errors::kInternal;

void append(core::Bytes& out, core::ByteView bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// write_message_1_with: tokens e, es, s, ss, then the payload, under `prologue`.
std::expected<Message1, core::TarnvaleError> write_message_1_with(core::ByteView prologue,
                                                                  core::ByteView responder_static,
                                                                  core::ByteView payload,
                                                                  InitiatorKeys keys) {
  if (responder_static.size() != kKeyLen) return std::unexpected(kInternal);
  auto e = KeyPair::from_private(keys.ephemeral_private());
  if (!e) return std::unexpected(e.error());
  auto s = KeyPair::from_private(keys.static_private());
  if (!s) return std::unexpected(s.error());

  SymmetricState state = detail::begin_ik(prologue, responder_static);
  core::Bytes message;
  message.reserve(payload.size() + kMessage1Overhead);

  append(message, e->public_key());
  state.mix_hash(e->public_key());
  if (auto ok = detail::mix_dh(state, *e, responder_static, kInternal); !ok) {
    return std::unexpected(ok.error());
  }
  auto encrypted_static = state.encrypt_and_hash(s->public_key());
  if (!encrypted_static) return std::unexpected(encrypted_static.error());
  append(message, *encrypted_static);
  if (auto ok = detail::mix_dh(state, *s, responder_static, kInternal); !ok) {
    return std::unexpected(ok.error());
  }
  auto encrypted_payload = state.encrypt_and_hash(payload);
  if (!encrypted_payload) return std::unexpected(encrypted_payload.error());
  append(message, *encrypted_payload);

  return Message1{std::move(message),
                  InitiatorPending{std::move(state), std::move(*s), std::move(*e)}};
}

}  // namespace

std::expected<InitiatorKeys, std::string> InitiatorKeys::draw() {
  auto s = random_private_key();
  if (!s) return std::unexpected(s.error());
  auto e = random_private_key();
  if (!e) return std::unexpected(e.error());
  return InitiatorKeys(std::move(*s), std::move(*e));
}

std::expected<Message1, core::TarnvaleError> write_message_1(core::ByteView responder_static,
                                                             core::ByteView payload,
                                                             InitiatorKeys keys) {
  return write_message_1_with(core::as_bytes(kPrologue), responder_static, payload,
                              std::move(keys));
}

std::expected<core::SecretBytes, core::TarnvaleError> read_message_2(InitiatorPending pending,
                                                                     core::ByteView message) {
  if (message.size() < kMessage2MinLen) return std::unexpected(kCiphertextTruncated);
  SymmetricState& state = pending.state;
  core::ByteView responder_ephemeral = message.first(kKeyLen);

  state.mix_hash(responder_ephemeral);
  if (auto ok = detail::mix_dh(state, pending.ephemeral_pair, responder_ephemeral, kDecryptFailed);
      !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = detail::mix_dh(state, pending.static_pair, responder_ephemeral, kDecryptFailed);
      !ok) {
    return std::unexpected(ok.error());
  }
  return state.decrypt_and_hash(message.subspan(kKeyLen));
}

namespace testing {

InitiatorKeys fixed_initiator_keys(core::ByteView static_private,
                                   core::ByteView ephemeral_private) {
  return InitiatorKeys(core::SecretBytes(static_private), core::SecretBytes(ephemeral_private));
}

std::expected<Message1, core::TarnvaleError> write_message_1(core::ByteView prologue,
                                                             core::ByteView responder_static,
                                                             core::ByteView payload,
                                                             InitiatorKeys keys) {
  return write_message_1_with(prologue, responder_static, payload, std::move(keys));
}

}  // namespace testing
}  // namespace tarnvale::noise

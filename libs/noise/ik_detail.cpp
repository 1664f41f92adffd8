/*
 * Gives both handshake roles one shared way to start the transcript and to fold each
 * Diffie-Hellman result into the chaining key, so that their keys agree.
 */
#include "libs/noise/ik_detail.hpp"

#include "libs/noise/handshake.hpp"
#include "libs/noise/x25519.hpp"

namespace tarnvale::noise::detail {

SymmetricState begin_ik(core::ByteView prologue, core::ByteView responder_static_public) {
  SymmetricState state(kProtocolName);
  // A peer that hashes these two in another order fails at the first tag.
  state.mix_hash(prologue);
  state.mix_hash(responder_static_public);
  return state;
}

std::expected<void, core::TarnvaleError> mix_dh(SymmetricState& state, const KeyPair& own,
                                                core::ByteView public_key,
                                                const core::TarnvaleError& on_failure) {
  auto shared = own.dh(public_key);
  if (!shared) return std::unexpected(on_failure);
  state.mix_key(*shared);
  return {};
}

}  // namespace tarnvale::noise::detail

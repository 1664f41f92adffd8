#pragma once
// Steps shared by the two roles of the IK handshake. Internal to libs/noise.

#include <expected>

#include "libs/core/bytes.hpp"
#include "libs/core/errors.hpp"
#include "libs/core/secret.hpp"
#include "libs/noise/symmetric_state.hpp"
#include "libs/noise/x25519.hpp"

namespace tarnvale::noise::detail {

// begin_ik: InitializeSymmetric(protocol name), MixHash(prologue), MixHash(responder's
// static public key): the state both roles start from.
SymmetricState begin_ik(core::ByteView prologue, core::ByteView responder_static_public);

// mix_dh: MixKey(X25519(own private key, public_key)); the shared secret is wiped before
// returning. A refused Diffie-Hellman fails with `on_failure` and leaves the state as it
// was.
std::expected<void, core::TarnvaleError> mix_dh(SymmetricState& state, const KeyPair& own,
                                                core::ByteView public_key,
                                                const core::TarnvaleError& on_failure);

}  // namespace tarnvale::noise::detail

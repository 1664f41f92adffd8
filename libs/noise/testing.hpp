#pragma once
// Test-only entry points of the handshake: they take the prologue and the private keys
// that production code never chooses, so the handshake can be checked byte for byte
// against published vectors. Production code calls write_message_1 / read_message_1 /
// write_message_2 of handshake.hpp and responder.hpp, which fix the prologue and draw
// fresh keys.

#include <expected>

#include "libs/core/bytes.hpp"
#include "libs/core/errors.hpp"
#include "libs/core/secret.hpp"
#include "libs/noise/handshake.hpp"
#include "libs/noise/responder.hpp"

namespace tarnvale::noise::testing {

// fixed_initiator_keys: the given static and ephemeral private keys (copied; any length,
// a wrong one makes write_message_1 fail with TR-0005).
InitiatorKeys fixed_initiator_keys(core::ByteView static_private, core::ByteView ephemeral_private);

// write_message_1: as noise::write_message_1, with the given prologue.
std::expected<Message1, core::TarnvaleError> write_message_1(core::ByteView prologue,
                                                             core::ByteView responder_static,
                                                             core::ByteView payload,
                                                             InitiatorKeys keys);

// read_message_1: as noise::read_message_1, with the given prologue and the static key as
// raw bytes (TR-0005 when it is malformed).
std::expected<OpenedMessage1, core::TarnvaleError> read_message_1(
    core::ByteView prologue, const core::SecretBytes& responder_static_private,
    core::ByteView message);

// write_message_2: as noise::write_message_2, with the given ephemeral private key.
std::expected<core::Bytes, core::TarnvaleError> write_message_2(
    ResponderPending pending, core::ByteView payload, const core::SecretBytes& ephemeral_private);

}  // namespace tarnvale::noise::testing

#pragma once
// The responder role of the IK handshake: the gate's side, reading message 1 and writing
// message 2 with the same protocol name and prologue as the initiator (layouts in
// handshake.hpp). The proxy itself never answers a handshake; the development gate and
// the tests use this side.

#include <expected>

#include "libs/core/bytes.hpp"
#include "libs/core/errors.hpp"
#include "libs/core/secret.hpp"
#include "libs/noise/symmetric_state.hpp"
#include "libs/noise/x25519.hpp"

namespace tarnvale::noise {

// ResponderPending: what the responder holds between reading message 1 and writing
// message 2. Move-only; its secrets are wiped wherever it is dropped.
struct ResponderPending {
  SymmetricState state;
  PublicKey initiator_ephemeral;
  PublicKey initiator_static;
};

struct OpenedMessage1 {
  core::SecretBytes payload;   // the initiator's request payload
  PublicKey initiator_static;  // the initiator's static public key, as it sent it
  ResponderPending pending;
};

// read_message_1: opens message 1 with the responder's static key pair (made once, for every
// exchange the responder answers) and the program's prologue. TR-0010 when shorter than 96
// bytes, TR-0003 when it does not authenticate (a low-order key inside it is refused the
// same way).
std::expected<OpenedMessage1, core::TarnvaleError> read_message_1(const KeyPair& responder_static,
                                                                  core::ByteView message);

// write_message_2: message 2 carrying `payload`, under a fresh ephemeral key; `pending` is
// consumed and wiped. TR-0005 if the random source or the cipher fails.
std::expected<core::Bytes, core::TarnvaleError> write_message_2(ResponderPending pending,
                                                                core::ByteView payload);

}  // namespace tarnvale::noise

#pragma once
// Enrollment of an agent: a fresh agent identifier and L2 key, recorded in the gate's
// state, handed to the operator as an enrollment blob and a separate enrollment key.
//
//   key  = 32 random bytes, written as base64url without padding
//   blob = base64url without padding of aead_seal(key, JSON), where JSON is
//          {"agent_id":"<32 hex>","l2":"<32 hex>","vault_id":"<64 hex>","pop":"<gate host>"}
// The gate host is what a client puts after "https://" to reach this gate, for example
// "127.0.0.1:8443".

#include <expected>
#include <string>
#include <string_view>

#include "libs/core/bytes.hpp"
#include "libs/core/secret.hpp"
#include "tools/devgate/gate_state.hpp"

namespace tarnvale::devgate {

struct Enrollment {
  core::Bytes agent_id;
  std::string blob;            // base64url
  core::SecretBytes key_text;  // base64url of the 32-byte enrollment key
};

// check_gate_host: empty when `host` is a usable "host[:port]" text (letters, digits and
// ".-_:[]" only, 1 to 255 characters), else what is wrong with it.
std::string check_gate_host(std::string_view host);

// seal_enrollment: the blob and key texts for the given members, under a fresh key.
std::expected<Enrollment, std::string> seal_enrollment(core::ByteView vault_id,
                                                       core::ByteView agent_id, core::ByteView l2,
                                                       std::string_view host);

// enroll_agent: draws a new agent, records it in the state directory, and seals its
// enrollment for `host`. Nothing is recorded when `host` is refused.
std::expected<Enrollment, std::string> enroll_agent(const GateState& state, std::string_view host);

}  // namespace tarnvale::devgate

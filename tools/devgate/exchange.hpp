#pragma once
// One gate exchange on the gate's side, from the HTTP request body to the HTTP response:
//   body      standard base64 of handshake message 1 (surrounding white space allowed)
//   message 1 opened as the IK responder with the gate's static key
//   payload   a request record, answered by answer_request
//   reply     a reply record, sent back as standard base64 of handshake message 2
// A body that is not base64 or a message 1 that does not open cannot be answered inside
// the handshake; it gets status 400 and a plain-text reason instead.

#include <cstddef>
#include <string>
#include <string_view>

#include "tools/devgate/actions.hpp"

namespace tarnvale::devgate {

// The largest reply payload whose message 2, base64-encoded, still fits the 1,048,576
// bytes a client reads: 4 * ceil((r + 48) / 3) <= 1048576.
inline constexpr std::size_t kMaxReplyPayload = 786384;

struct GateAnswer {
  unsigned status = 200;  // 200, or 400 / 500 with a plain-text body
  std::string body;
  std::string note;  // for the log line; holds no secret
};

// answer_gate: the complete answer to one POST /gate body. Runs the handshake and the
// key derivations: call it on the blocking pool.
GateAnswer answer_gate(const GateData& gate, std::string_view body);

}  // namespace tarnvale::devgate

/*
 * Answers one request body by running both handshake messages around a single request. answer_gate
 * decodes and opens message 1, lets answer_request produce the reply, and seals that reply as
 * message 2 with the pending handshake. Once message 1 has opened, a bad request is reported
 * inside the encrypted reply with status 200. Plain-text answers are left for failures outside the
 * handshake.
 */
#include "tools/devgate/exchange.hpp"

#include "libs/core/codec.hpp"
#include "libs/core/text.hpp"
#include "libs/noise/responder.hpp"

namespace tarnvale::devgate {
namespace {

std::string_view trim_white(std::string_view text) {
  constexpr std::string_view kWhite = " \t\r\n\f\v";
  auto first = text.find_first_not_of(kWhite);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kWhite) - first + 1);
}

GateAnswer refuse(unsigned status, std::string reason) {
  // Members are initialized left to right, so the body is copied from `reason` before the note
  // takes the string over.
  return GateAnswer{status, reason + "\n", std::move(reason)};
}

// reply_payload: the encoded reply, or a small error reply when it would not fit.
std::expected<core::SecretBytes, core::TarnvaleError> reply_payload(const core::Reply& reply,
                                                                    std::string& note) {
  auto payload = core::encode_reply(reply);
  // At the limit, 786384 + 48 = 786432 bytes make 262144 groups of three, so 1048576 characters.
  // One more payload byte would need another group and give 1048580.
  if (payload && payload->size() <= kMaxReplyPayload) return payload;
  // Appended, so what answer_request noted about the action stays in the log line.
  note += payload ? " (result too large)" : " (result not serialisable)";
  return core::encode_reply(
      error_reply(kCodeResultTooLarge, payload ? "the result does not fit in one reply"
                                               : "the result cannot be encoded"));
}

}  // namespace

GateAnswer answer_gate(const GateData& gate, std::string_view body) {
  auto message1 = core::base64_decode(trim_white(body));
  if (!message1) return refuse(400, "request body is not base64: " + message1.error());
  auto opened = noise::read_message_1(gate.state.static_pair, *message1);
  if (!opened) {
    return refuse(400, core::concat("handshake message 1 did not open: ", opened.error().code));
  }

  std::string note;
  core::Reply reply;
  if (auto request = core::decode_request(opened->payload)) {
    reply = answer_request(gate, *request, note);
  } else {
    // An undecodable request still gets a reply record, so the client can read the error through
    // the handshake.
    note = core::concat("undecodable request: ", request.error().code);
    reply = error_reply(kCodeBadRequest, "the request is not a valid request record");
  }
  auto payload = reply_payload(reply, note);
  if (!payload) return refuse(500, core::concat("cannot encode the reply: ", payload.error().code));
  // The pending handshake is moved in and must not be used again afterwards.
  auto message2 = noise::write_message_2(std::move(opened->pending), *payload);
  if (!message2) return refuse(500, core::concat("handshake message 2: ", message2.error().code));
  return GateAnswer{200, core::base64_encode(*message2), std::move(note)};
}

}  // namespace tarnvale::devgate

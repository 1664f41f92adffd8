/*
 * Creates an agent's identity and packs it for the operator as a sealed blob plus the key that
 * opens it. enroll_agent draws the random id and L2 key, has seal_enrollment build and encrypt the
 * JSON, and only then records the agent in the state directory. That order means a refused host or
 * a failed seal leaves the agents file as it was. Key material is moved through SecretBytes, and
 * the plain strings the encoders return are wiped once copied.
 */
#include "tools/devgate/enroll.hpp"

#include <algorithm>

#include "libs/core/codec.hpp"
#include "libs/core/primitives.hpp"
#include "libs/core/text.hpp"

namespace tarnvale::devgate {
namespace {

constexpr std::size_t kEnrollmentKeyLen = 32;
constexpr std::size_t kMaxHostLen = 255;

// Compares ASCII ranges directly, so the locale has no influence. Brackets and colons are there
// for IPv6 hosts such as "[::1]:8443"; quotes, backslashes, slashes and blanks are not admitted.
bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_' || c == ':' || c == '[' || c == ']';
}

// append: copies `text` into `out` at `at` and wipes nothing (the caller's buffers do).
std::uint8_t* append(std::uint8_t* at, std::string_view text) {
  return std::copy(text.begin(), text.end(), at);
}

}  // namespace

// The length is tested before the characters, so an overlong host is refused without being
// scanned. An empty result means the host passed.
std::string check_gate_host(std::string_view host) {
  if (host.empty()) return "the gate host is empty";
  if (host.size() > kMaxHostLen)
    return core::concat("the gate host is longer than ", kMaxHostLen, " characters");
  if (!std::ranges::all_of(host, is_host_char)) {
    return "the gate host may hold only letters, digits and .-_:[] (host or host:port)";
  }
  return {};
}

std::expected<Enrollment, std::string> seal_enrollment(core::ByteView vault_id,
                                                       core::ByteView agent_id, core::ByteView l2,
                                                       std::string_view host) {
  if (auto bad = check_gate_host(host); !bad.empty()) return std::unexpected(bad);
  // The JSON holds the L2 key in hex, so it is built in a wiping buffer. The host needs no
  // escaping: check_gate_host admits no character JSON would escape.
  std::string agent_hex = core::hex_encode(agent_id);
  std::string vault_hex = core::hex_encode(vault_id);
  // Two hex digits per byte: a 16-byte L2 key takes 32.
  core::SecretBytes l2_hex(l2.size() * 2);
  {
    std::string hex = core::hex_encode(l2);
    std::copy(hex.begin(), hex.end(), l2_hex.data());
    core::wipe({reinterpret_cast<std::uint8_t*>(hex.data()), hex.size()});
  }
  constexpr std::string_view kParts[] = {R"({"agent_id":")", R"(","l2":")", R"(","vault_id":")",
                                         R"(","pop":")", R"("})"};
  std::size_t length = agent_hex.size() + l2_hex.size() + vault_hex.size() + host.size();
  for (auto part : kParts) length += part.size();
  core::SecretBytes json(length);
  auto* at = append(json.data(), kParts[0]);
  at = append(at, agent_hex);
  at = append(at, kParts[1]);
  at = append(at, l2_hex.text());
  at = append(at, kParts[2]);
  at = append(at, vault_hex);
  at = append(at, kParts[3]);
  at = append(at, host);
  append(at, kParts[4]);

  // A new key is drawn for each call, so no two enrollments share one by design.
  core::SecretBytes key(kEnrollmentKeyLen);
  if (auto ok = core::random_fill(key.span()); !ok)
    return std::unexpected("random source: " + ok.error());
  auto sealed = core::aead_seal(key, json);
  if (!sealed) return std::unexpected(core::concat("sealing the blob: ", sealed.error().tech_msg));

  Enrollment out;
  out.agent_id = core::Bytes(agent_id.begin(), agent_id.end());
  out.blob = core::base64url_encode(*sealed);
  // 32 bytes become 43 base64url characters. The encoder returns a plain string, which does not
  // clear its memory, hence the copy and the wipe.
  std::string key_text = core::base64url_encode(key);
  out.key_text = core::SecretBytes(core::as_bytes(key_text));
  core::wipe({reinterpret_cast<std::uint8_t*>(key_text.data()), key_text.size()});
  return out;
}

std::expected<Enrollment, std::string> enroll_agent(const GateState& state, std::string_view host) {
  // seal_enrollment checks the host again for its other callers; checking here first avoids
  // drawing keys for a host that will be refused.
  if (auto bad = check_gate_host(host); !bad.empty()) return std::unexpected(bad);
  Agent agent{core::Bytes(kAgentIdLen), core::SecretBytes(kL2Len)};
  if (auto ok = core::random_fill(agent.agent_id); !ok)
    return std::unexpected("random source: " + ok.error());
  if (auto ok = core::random_fill(agent.l2.span()); !ok)
    return std::unexpected("random source: " + ok.error());
  auto sealed = seal_enrollment(state.vault_id, agent.agent_id, agent.l2, host);
  if (!sealed) return sealed;
  // If recording fails, the sealed blob is dropped, so the operator does not receive an enrollment
  // the gate does not know.
  if (auto added = add_agent(state.dir, agent); !added) return std::unexpected(added.error());
  return sealed;
}

}  // namespace tarnvale::devgate

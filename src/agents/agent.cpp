/*
 * Checks agent names and tokens, makes new tokens and looks agents up by name. Names are tested
 * byte by byte against a small ASCII set, and outside text is sanitized and shortened before an
 * error quotes it. Lookups return pointers into the caller's list, which stop being valid once
 * that list is reallocated or the agent is erased.
 */
#include "src/agents/agent.hpp"

#include <algorithm>
#include <cstring>

#include "libs/core/codec.hpp"
#include "libs/core/primitives.hpp"
#include "libs/core/text.hpp"
#include "src/common/sanitize.hpp"

namespace tarnvale::agents {
namespace {

namespace codes = common::codes;

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// shown_name: outside text as an error may quote it: sanitized and cut short.
std::string shown_name(std::string_view name) {
  // A 64-byte name is quoted without a cut; one of 65 bytes keeps its first 64 and gains "...".
  if (name.size() <= kMaxAgentNameLength) return common::sanitize_for_log(name);
  return common::sanitize_for_log(name.substr(0, kMaxAgentNameLength)) + "...";
}

}  // namespace

bool is_agent_name(std::string_view name) noexcept {
  return !name.empty() && name.size() <= kMaxAgentNameLength && name != kSeedAgentName &&
         std::all_of(name.begin(), name.end(), is_name_char);
}

std::expected<void, common::ProxyError> check_agent_name(std::string_view name) {
  if (is_agent_name(name)) return {};
  // The seed's name has the right length and characters, so the general message below would
  // mislead; it gets its own reason.
  if (name == kSeedAgentName) {
    return std::unexpected(common::ProxyError{
        codes::kAgentNameInvalid,
        "'tarnvale' is the seed agent, whose token is proxy-auth; choose another name"});
  }
  return std::unexpected(
      common::ProxyError{codes::kAgentNameInvalid,
                         core::concat("agent name '", shown_name(name), "' is not 1 to ",
                                      kMaxAgentNameLength, " of a-z, 0-9, '.', '_' and '-'")});
}

bool is_agent_token(std::string_view text) noexcept {
  return text.size() == kTokenLength && std::all_of(text.begin(), text.end(), is_hex_digit);
}

std::expected<core::SecretBytes, common::ProxyError> new_agent_token() {
  core::SecretBytes raw(kTokenRandomBytes);
  if (auto ok = core::random_fill(raw.span()); !ok) {
    return std::unexpected(common::ProxyError{codes::kConfigWrite, "csprng: " + ok.error()});
  }
  std::string hex = core::hex_encode(raw);
  core::SecretBytes token(core::as_bytes(hex));
  // `hex` is a plain string that is not wiped on release, so the digits are cleared here once the
  // token holds them.
  core::wipe({reinterpret_cast<std::uint8_t*>(hex.data()), hex.size()});
  return token;
}

Agent* find_agent(AgentList& agents, std::string_view name) noexcept {
  auto it = std::find_if(agents.begin(), agents.end(),
                         [&](const Agent& agent) { return agent.name == name; });
  return it == agents.end() ? nullptr : &*it;
}

const Agent* find_agent(const AgentList& agents, std::string_view name) noexcept {
  // The cast is sound because the other overload only reads the list, and the result is const
  // again on return.
  return find_agent(const_cast<AgentList&>(agents), name);
}

common::ProxyError unknown_agent(std::string_view name, std::string_view where) {
  return common::ProxyError{codes::kAgentUnknown,
                            core::concat("no agent named '", shown_name(name), "' in ", where)};
}

}  // namespace tarnvale::agents

#pragma once
// A named agent: its name, its proxy token and its policy. The seed agent ("tarnvale", the
// token in proxy-auth) is not one of them: it is always there and may use every credential.
//
// Names: 1 to kMaxAgentNameLength of a-z, 0-9, ".", "_" and "-", never the seed's name, so
// a name is its own text in a URL's user part, a file and a log line. Tokens: 32 random
// bytes written as 64 hex digits, the same form as proxy-auth's.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "libs/core/secret.hpp"
#include "src/agents/policy.hpp"
#include "src/common/proxy_error.hpp"

namespace tarnvale::agents {

inline constexpr std::string_view kSeedAgentName = "tarnvale";
inline constexpr std::size_t kMaxAgentNameLength = 64;
inline constexpr std::size_t kTokenLength = 64;
inline constexpr std::size_t kTokenRandomBytes = 32;

struct Agent {
  std::string name;
  core::SecretBytes token;  // the 64 hex digits, as text
  std::vector<Rule> rules;
};

// AgentList: agents in name order, each name once.
using AgentList = std::vector<Agent>;

// is_agent_name: 1 to 64 of a-z, 0-9, ".", "_" and "-", and not "tarnvale".
bool is_agent_name(std::string_view name) noexcept;

// check_agent_name: nothing for an agent name; TR-5018 naming the text (sanitized, cut to
// its first 64 bytes) and what a name is, or that "tarnvale" is the seed's.
std::expected<void, common::ProxyError> check_agent_name(std::string_view name);

// is_agent_token: exactly 64 hex digits (either case).
bool is_agent_token(std::string_view text) noexcept;

// new_agent_token: 32 fresh random bytes as 64 lower-case hex digits; TR-5003 when the
// random source fails.
std::expected<core::SecretBytes, common::ProxyError> new_agent_token();

// find_agent: the agent of `agents` named `name`, or null.
Agent* find_agent(AgentList& agents, std::string_view name) noexcept;
const Agent* find_agent(const AgentList& agents, std::string_view name) noexcept;

// unknown_agent: TR-5019 "no agent named '<name>' in <where>".
common::ProxyError unknown_agent(std::string_view name, std::string_view where);

}  // namespace tarnvale::agents

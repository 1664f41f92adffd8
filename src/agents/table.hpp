#pragma once
// AgentTable: the named agents of one reading of the agents file, looked up by name in
// constant time, immutable once built (shared by every connection of a running proxy).
//
// Authentication is the proxy credential's check for named agents: the token presented for
// a name is compared with the agent's token in constant time. A name that belongs to no
// agent is compared with a decoy token of the same length, so an unknown name costs the
// same comparison as a known name with a wrong token, and the caller answers both alike.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

#include "libs/core/bytes.hpp"
#include "libs/core/secret.hpp"
#include "src/agents/agent.hpp"

namespace tarnvale::agents {

// tokens_equal: `presented` and `expected` hold the same bytes and the same length. The
// comparison covers the longer of the two (the shorter read as zeros past its end) and
// decides once at the end, so its time depends on the lengths only.
bool tokens_equal(core::ByteView presented, core::ByteView expected);

class AgentTable {
 public:
  // AgentTable: no named agents.
  AgentTable();
  // AgentTable(agents): `agents`, each name once (a later agent of the same name is
  // dropped; the file's reader never gives two).
  explicit AgentTable(AgentList agents);

  // find: the agent named `name`, or null; valid while the table lives.
  const Agent* find(std::string_view name) const noexcept;

  // authenticate: the agent named `name` when `token` equals its token, else null. Does the
  // same comparison work whether or not `name` names an agent.
  const Agent* authenticate(std::string_view name, core::ByteView token) const;

  std::size_t size() const noexcept { return agents_.size(); }

 private:
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const noexcept {
      return std::hash<std::string_view>{}(name);
    }
  };

  std::unordered_map<std::string, Agent, NameHash, std::equal_to<>> agents_;
  // A random token no agent has, compared against for names without an agent.
  core::SecretBytes decoy_;
};

}  // namespace tarnvale::agents

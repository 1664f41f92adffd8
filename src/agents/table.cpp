#include "src/agents/table.hpp"

#include <algorithm>
#include <cstring>

#include <openssl/crypto.h>

#include "libs/core/primitives.hpp"

namespace tarnvale::agents {
namespace {

// decoy_token: kTokenLength random bytes. The decoy is never a valid token text (its bytes
// are not hex digits but for chance), and it is compared only to be refused.
core::SecretBytes decoy_token() {
  core::SecretBytes decoy(kTokenLength);
  core::random_bytes(decoy.span());
  return decoy;
}

}  // namespace

bool tokens_equal(core::ByteView presented, core::ByteView expected) {
  // Both sides are copied into zero-padded buffers of the longer length so that one
  // constant-time comparison covers every byte; a length difference is folded in as a flag.
  const std::size_t length = std::max(presented.size(), expected.size());
  core::SecretBytes left(length), right(length);
  if (!presented.empty()) std::memcpy(left.data(), presented.data(), presented.size());
  if (!expected.empty()) std::memcpy(right.data(), expected.data(), expected.size());
  unsigned differ = presented.size() != expected.size() ? 1u : 0u;
  differ |= length == 0
                ? 0u
                : static_cast<unsigned>(CRYPTO_memcmp(left.data(), right.data(), length) != 0);
  return differ == 0;
}

AgentTable::AgentTable() : decoy_(decoy_token()) {}

AgentTable::AgentTable(AgentList agents) : decoy_(decoy_token()) {
  agents_.reserve(agents.size());
  for (auto& agent : agents) {
    std::string name = agent.name;
    agents_.try_emplace(std::move(name), std::move(agent));
  }
}

const Agent* AgentTable::find(std::string_view name) const noexcept {
  auto it = agents_.find(name);
  return it == agents_.end() ? nullptr : &it->second;
}

const Agent* AgentTable::authenticate(std::string_view name, core::ByteView token) const {
  const Agent* agent = find(name);
  const core::ByteView expected = agent ? agent->token.view() : decoy_.view();
  const bool equal = tokens_equal(token, expected);
  return agent != nullptr && equal ? agent : nullptr;
}

}  // namespace tarnvale::agents

#include "src/server/agent_identity.hpp"

#include <span>

#include "libs/core/codec.hpp"
#include "libs/core/text.hpp"
#include "src/agents/agent.hpp"
#include "src/server/preamble.hpp"

namespace tarnvale::server {
namespace {

using common::ProxyError;

constexpr std::string_view kBasicScheme = "Basic ";

// BasicPair: the decoded "user:password" of a Basic credential, wiped with the object.
class BasicPair {
 public:
  explicit BasicPair(const std::optional<core::SecretBytes>& presented) {
    if (!presented) return;
    const std::string_view text = presented->text();
    if (text.size() < kBasicScheme.size() ||
        !core::ascii_iequals(text.substr(0, kBasicScheme.size()), kBasicScheme)) {
      return;
    }
    auto decoded = core::base64_decode(text.substr(kBasicScheme.size()));
    if (!decoded) return;
    pair_ = core::SecretBytes(*decoded);
    core::wipe(*decoded);
    colon_ = pair_.text().find(':');
  }

  // user, token: the halves around the first ":"; both empty when there is none.
  std::string_view user() const {
    return colon_ == std::string_view::npos ? std::string_view() : pair_.text().substr(0, colon_);
  }
  core::ByteView token() const {
    if (colon_ == std::string_view::npos) return {};
    return pair_.view().subspan(colon_ + 1);
  }

 private:
  core::SecretBytes pair_;
  std::size_t colon_ = std::string_view::npos;
};

// shown: outside text as a refusal quotes it, cut at `limit` bytes.
std::string shown(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  return core::concat(text.substr(0, limit), "...");
}

}  // namespace

ProxyIdentity authenticate_proxy_credential(const std::optional<core::SecretBytes>& presented,
                                            core::ByteView seed_credential,
                                            const agents::AgentTable& agents) {
  const bool seed = check_proxy_authorization(presented, seed_credential);
  const BasicPair pair(presented);
  const agents::Agent* named = agents.authenticate(pair.user(), pair.token());
  if (seed) return {std::string(agents::kSeedAgentName), {}};
  if (named != nullptr) return {named->name, {}};
  const bool known = pair.user() == agents::kSeedAgentName || agents.find(pair.user()) != nullptr;
  return {{}, known ? std::string(pair.user()) : std::string()};
}

AgentUse::AgentUse(std::shared_ptr<const agents::AgentTable> table, std::string agent,
                   std::string_view method, std::string_view path)
    : table_(std::move(table)),
      found_(table_ ? table_->find(agent) : nullptr),
      agent_(std::move(agent)),
      method_(method),
      path_(agents::policy_path(path)),
      shown_path_(shown(path, agents::kMaxPathLength)) {}

std::expected<void, ProxyError> AgentUse::allows(std::string_view title) const {
  const std::span<const agents::Rule> rules =
      found_ ? std::span<const agents::Rule>(found_->rules) : std::span<const agents::Rule>();
  const auto refusal = agents::evaluate(rules, title, method_, path_);
  if (refusal == agents::Refusal::kNone) return {};
  std::string why;
  switch (refusal) {
    case agents::Refusal::kMethod:
      why = core::concat(" for a ", method_, " request");
      break;
    case agents::Refusal::kPath:
      why = core::concat(" for the path ", shown_path_);
      break;
    default:
      why = ": no rule of the agent names this title";
      break;
  }
  return std::unexpected(ProxyError{common::codes::kAgentPolicyRefused,
                                    core::concat("agent '", agent_, "' may not use '",
                                                 shown(title, agents::kMaxTitleLength), "'", why)});
}

}  // namespace tarnvale::server

#pragma once
// Who an agent is and what it may use: the proxy credential of a CONNECT checked as the
// seed's and as a named agent's, and the use policy of one request of a named agent.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "libs/core/bytes.hpp"
#include "libs/core/secret.hpp"
#include "src/agents/table.hpp"
#include "src/common/proxy_error.hpp"
#include "src/inject/inject.hpp"

namespace tarnvale::server {

// ProxyIdentity: what a CONNECT's credential proved.
struct ProxyIdentity {
  // The agent the credential proved ("tarnvale" for the seed's token); empty for none.
  std::string agent;
  // For a credential that proved none: the agent its user name names when one has that
  // name (the seed included), for the decision log; empty otherwise, so that a name no
  // agent has (possibly a token typed in the wrong place) is never kept.
  std::string named;
};

// authenticate_proxy_credential: `presented` (the trimmed Proxy-Authorization value, absent
// when there was none) checked as the seed's credential (compared whole with
// `seed_credential`, "Basic " and the base64 of "tarnvale:<token>") and as a named agent's
// ("Basic " and the base64 of "<name>:<token>", the name looked up in `agents`, the token
// compared with its token). Both checks run for every credential, each in constant time,
// and a name without an agent is compared with a decoy token: an unknown name and a known
// name with a wrong token cost the same work and get the same answer.
ProxyIdentity authenticate_proxy_credential(const std::optional<core::SecretBytes>& presented,
                                            core::ByteView seed_credential,
                                            const agents::AgentTable& agents);

// AgentUse: the use policy of one request of the named agent `agent`, by its rules in
// `table` (none when the table has no such agent any more: it may use nothing). `path` is
// the request's path as the agent wrote it, without the query. A refusal is TR-5039 naming
// the agent, the title and what was refused: no rule names the title, a method or a path
// outside the rules that do.
class AgentUse final : public inject::UsePolicy {
 public:
  AgentUse(std::shared_ptr<const agents::AgentTable> table, std::string agent,
           std::string_view method, std::string_view path);

  std::expected<void, common::ProxyError> allows(std::string_view title) const override;

 private:
  std::shared_ptr<const agents::AgentTable> table_;
  const agents::Agent* found_;
  std::string agent_;
  std::string method_;
  std::string path_;        // as the rules compare it
  std::string shown_path_;  // as the agent wrote it
};

}  // namespace tarnvale::server

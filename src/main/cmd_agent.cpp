// `agent`: the named agents of this installation, kept in proxy-agents.json next to the
// executable (agents_file.hpp). `add` and `rotate` print the new token, once: it is the
// agent's credential to the proxy, and no other command shows it (`env --agent` and
// `run --agent` hand it to an agent in its proxy URL).

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

#include "libs/core/secret.hpp"
#include "libs/core/text.hpp"
#include "src/agents/agents_file.hpp"
#include "src/common/log.hpp"
#include "src/common/runtime.hpp"
#include "src/main/commands.hpp"
#include "src/main/sidecar.hpp"

namespace tarnvale::cli {
namespace {

namespace fs = std::filesystem;
using common::ProxyError;
namespace codes = common::codes;
using Changed = std::expected<void, ProxyError>;

enum class Verb { kAdd, kList, kRemove, kRotate, kAllow, kDeny };

// AgentRequest: one `agent` command as its arguments give it.
struct AgentRequest {
  Verb verb = Verb::kList;
  std::string name;
  std::vector<agents::Rule> rules;
};

// Usage: the arguments are not an `agent` command.
struct Usage {};

using Parsed = std::variant<AgentRequest, Usage, ProxyError>;

ProxyError rule_error(std::string_view detail) {
  return ProxyError{codes::kAgentRuleInvalid, std::string(detail)};
}

// read_rule: one RULE argument, or TR-5021 with the reason.
std::expected<agents::Rule, ProxyError> read_rule(std::string_view text) {
  auto rule = agents::parse_rule(text);
  if (!rule) return std::unexpected(rule_error("RULE: " + rule.error()));
  return std::move(*rule);
}

// add_rules: the "--allow RULE..." groups after `agent add NAME`: each "--allow" (or
// "--allow=RULE") followed by one or more rules up to the next option.
Parsed add_rules(AgentRequest request, std::span<const std::string> words) {
  constexpr std::string_view kAllow = "--allow";
  for (std::size_t at = 0; at < words.size();) {
    std::vector<std::string_view> texts;
    if (words[at].starts_with("--allow=")) {
      texts.push_back(std::string_view(words[at]).substr(kAllow.size() + 1));
      ++at;
    } else if (words[at] == kAllow) {
      for (++at; at < words.size() && !words[at].starts_with("--"); ++at)
        texts.push_back(words[at]);
      if (texts.empty()) return Usage{};
    } else {
      return Usage{};
    }
    for (auto text : texts) {
      auto rule = read_rule(text);
      if (!rule) return rule.error();
      if (std::find(request.rules.begin(), request.rules.end(), *rule) == request.rules.end())
        request.rules.push_back(std::move(*rule));
    }
  }
  if (request.rules.size() > agents::kMaxRulesPerAgent) {
    return rule_error(core::concat("an agent has at most ", agents::kMaxRulesPerAgent, " rules"));
  }
  return request;
}

// parse_agent_arguments: the words after `agent`.
Parsed parse_agent_arguments(std::span<const std::string> words) {
  if (words.empty()) return Usage{};
  constexpr std::pair<std::string_view, Verb> kVerbs[] = {
      {"add", Verb::kAdd},       {"list", Verb::kList},   {"remove", Verb::kRemove},
      {"rotate", Verb::kRotate}, {"allow", Verb::kAllow}, {"deny", Verb::kDeny},
  };
  auto verb = std::find_if(std::begin(kVerbs), std::end(kVerbs),
                           [&](const auto& known) { return known.first == words[0]; });
  if (verb == std::end(kVerbs)) return Usage{};
  AgentRequest request{verb->second, {}, {}};
  if (request.verb == Verb::kList) return words.size() == 1 ? Parsed(request) : Parsed(Usage{});
  if (words.size() < 2) return Usage{};
  request.name = words[1];
  if (auto valid = agents::check_agent_name(request.name); !valid) return valid.error();
  const auto rest = words.subspan(2);
  switch (request.verb) {
    case Verb::kAdd:
      return add_rules(std::move(request), rest);
    case Verb::kAllow:
    case Verb::kDeny: {
      if (rest.size() != 1) return Usage{};
      auto rule = read_rule(rest[0]);
      if (!rule) return rule.error();
      request.rules.push_back(std::move(*rule));
      return request;
    }
    default:
      return rest.empty() ? Parsed(request) : Parsed(Usage{});
  }
}

// Outcome: what a change leaves to print: the new token of `add` and `rotate`.
struct Outcome {
  core::SecretBytes token;
};

std::string rule_text(const agents::Rule& rule) { return agents::rule_json(rule).dump(); }

// apply: `request`'s change to `list`; the token it drew goes to `outcome`.
Changed apply(const AgentRequest& request, agents::AgentList& list, const fs::path& file,
              Outcome& outcome) {
  if (request.verb == Verb::kAdd) {
    if (agents::find_agent(list, request.name) != nullptr) {
      return std::unexpected(ProxyError{
          codes::kAgentExists,
          core::concat("agent '", request.name, "' exists already; a new token: ", kProgramName,
                       " agent rotate ", request.name)});
    }
    if (list.size() >= agents::kMaxAgents) {
      return std::unexpected(ProxyError{
          codes::kAgentsFileInvalid,
          core::concat(file.string(), " holds ", agents::kMaxAgents, " agents, the most it may")});
    }
    auto token = agents::new_agent_token();
    if (!token) return std::unexpected(token.error());
    outcome.token = *token;
    list.push_back(agents::Agent{request.name, std::move(*token), request.rules});
    return {};
  }
  agents::Agent* agent = agents::find_agent(list, request.name);
  if (agent == nullptr) return std::unexpected(agents::unknown_agent(request.name, file.string()));
  switch (request.verb) {
    case Verb::kRemove:
      list.erase(list.begin() + (agent - list.data()));
      return {};
    case Verb::kRotate: {
      auto token = agents::new_agent_token();
      if (!token) return std::unexpected(token.error());
      outcome.token = *token;
      agent->token = std::move(*token);
      return {};
    }
    case Verb::kAllow: {
      const auto& rule = request.rules.front();
      if (std::find(agent->rules.begin(), agent->rules.end(), rule) != agent->rules.end())
        return {};
      if (agent->rules.size() >= agents::kMaxRulesPerAgent) {
        return std::unexpected(
            rule_error(core::concat("agent '", request.name, "' has ", agents::kMaxRulesPerAgent,
                                    " rules, the most it may")));
      }
      agent->rules.push_back(rule);
      return {};
    }
    case Verb::kDeny: {
      auto found = std::find(agent->rules.begin(), agent->rules.end(), request.rules.front());
      if (found == agent->rules.end()) {
        return std::unexpected(rule_error(core::concat("agent '", request.name, "' has no rule ",
                                                       rule_text(request.rules.front()))));
      }
      agent->rules.erase(found);
      return {};
    }
    default:
      return {};
  }
}

// list_text: one line per agent: its name, a tab and its rules as one JSON array.
std::expected<std::string, ProxyError> list_text(const fs::path& file) {
  auto loaded = agents::read_agents_file(file);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  std::string text;
  for (const auto& agent : loaded->agents) {
    text += core::concat(agent.name, "\t", agents::rules_text(agent.rules), "\n");
  }
  return text;
}

// run_request: the command's file work (blocking: the lock may be waited for); the text
// to print.
std::expected<std::string, ProxyError> run_request(const AgentRequest& request,
                                                   const fs::path& directory) {
  const fs::path file = directory / agents::kAgentsFileName;
  if (request.verb == Verb::kList) return list_text(file);
  Outcome outcome;
  auto change = [&](agents::AgentList& list) { return apply(request, list, file, outcome); };
  if (auto written = agents::update_agents_file(directory, change); !written)
    return std::unexpected(std::move(written.error()));
  if (outcome.token.empty()) return std::string();
  return core::concat(outcome.token.text(), "\n");
}

}  // namespace

asio::awaitable<StatusResult> agent_command(CommandContext ctx) {
  auto parsed = parse_agent_arguments(ctx.arguments);
  if (std::holds_alternative<Usage>(parsed)) {
    write_usage();
    co_return kUsageStatus;
  }
  if (auto* error = std::get_if<ProxyError>(&parsed)) co_return std::unexpected(std::move(*error));
  auto directory = sidecar_directory();
  if (!directory) co_return std::unexpected(directory.error());
  // The job is a named local: g++ 12 mishandles lambda temporaries in co_await expressions.
  auto job = [request = std::get<AgentRequest>(std::move(parsed)), dir = *directory] {
    return run_request(request, dir);
  };
  auto done = co_await common::run_blocking(ctx.blocking, std::move(job));
  if (!done)
    co_return std::unexpected(ProxyError{codes::kFileCreate, "agent job: " + done.error().what});
  if (!*done) co_return std::unexpected(std::move(done->error()));
  common::write_stdout(**done);
  core::wipe({reinterpret_cast<std::uint8_t*>((*done)->data()), (*done)->size()});
  co_return 0;
}

}  // namespace tarnvale::cli

// The agents file and a rule given on the command line. The first byte picks the reader:
//   even: the rest is proxy-agents.json for parse_agents_text; a file it accepts is written
//         out again by agents_text and must read back to the same agents;
//   odd:  the rest is a RULE for parse_rule; a rule it accepts must read back from its own
//         JSON to an equal rule, and policy_path must keep each path prefix as it is.

#include "fuzz/fuzz_support.hpp"
#include "src/agents/agents_file.hpp"
#include "src/agents/policy.hpp"

using namespace tarnvale;

namespace {

void file_round_trip(std::string_view text) {
  auto agents = agents::parse_agents_text(text);
  if (!agents) return;
  auto written = agents::agents_text(*agents);
  auto again = agents::parse_agents_text(written.text());
  fuzz::check(again && again->size() == agents->size());
  for (std::size_t i = 0; i < agents->size(); ++i) {
    const auto& one = (*agents)[i];
    const auto& other = (*again)[i];
    fuzz::check(one.name == other.name && one.token.text() == other.token.text() &&
                one.rules == other.rules && agents::is_agent_name(one.name));
  }
}

void rule_round_trip(std::string_view text) {
  auto rule = agents::parse_rule(text);
  if (!rule) return;
  auto again = agents::parse_rule(agents::rule_json(*rule).dump());
  fuzz::check(again && *again == *rule && !rule->titles.empty());
  for (const auto& path : rule->paths) fuzz::check(agents::policy_path(path) == path);
  (void)agents::evaluate(std::vector<agents::Rule>{*rule}, text, "GET", "/x");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto rest = fuzz::text_of(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    file_round_trip(rest);
  } else {
    rule_round_trip(rest);
  }
  return 0;
}

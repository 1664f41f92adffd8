// The proxy credential's check with 1,000 named agents, as admission runs it for every
// CONNECT: the 407 path must cost the same whether the name is unknown or known with a
// wrong token (the figures of the two should not be told apart), and a lookup must not
// grow with the number of agents; and the cheap check for a changed agents file.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "libs/core/codec.hpp"
#include "src/agents/agents_file.hpp"
#include "src/agents/table.hpp"
#include "src/server/agent_identity.hpp"
#include "src/server/preamble.hpp"

namespace tarnvale::server {
namespace {

const std::string kSeedToken(64, '5');

std::string token_of(std::size_t i) {
  std::string token = std::to_string(i);
  return std::string(agents::kTokenLength - token.size(), 'a') + token;
}

std::string name_of(std::size_t i) { return "agent-" + std::to_string(i); }

const agents::AgentTable& table_of(std::size_t count) {
  static std::map<std::size_t, agents::AgentTable> tables;
  auto found = tables.find(count);
  if (found != tables.end()) return found->second;
  agents::AgentList list;
  for (std::size_t i = 0; i < count; ++i) {
    list.push_back({name_of(i), core::SecretBytes(core::as_bytes(token_of(i))), {}});
  }
  return tables.emplace(count, agents::AgentTable(std::move(list))).first->second;
}

std::optional<core::SecretBytes> basic(const std::string& user, const std::string& token) {
  std::string value = "Basic " + core::base64_encode(core::as_bytes(user + ":" + token));
  return core::SecretBytes(core::as_bytes(value));
}

// The presented credentials: an agent's own, a known name with another agent's token, a
// name no agent has with a token of the same form.
enum Case { kRight, kKnownNameWrongToken, kUnknownName, kSeed };

void BM_ProxyCredential(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(1));
  const auto& table = table_of(count);
  const auto seed = expected_proxy_credential(core::as_bytes(kSeedToken));
  const std::size_t known = count / 2;
  std::optional<core::SecretBytes> presented;
  switch (state.range(0)) {
    case kRight:
      presented = basic(name_of(known), token_of(known));
      break;
    case kKnownNameWrongToken:
      presented = basic(name_of(known), token_of(known + 1));
      break;
    case kUnknownName:
      presented = basic("agent-x" + std::to_string(known), token_of(known));
      break;
    default:
      presented = core::SecretBytes(seed.view());
  }
  for (auto _ : state) {
    auto identity = authenticate_proxy_credential(presented, seed, table);
    benchmark::DoNotOptimize(identity);
  }
}
// case: 0 the agent's own token, 1 a known name with a wrong token, 2 an unknown name, 3 the
// seed's credential.
BENCHMARK(BM_ProxyCredential)
    ->ArgNames({"case", "agents"})
    ->ArgsProduct({{kKnownNameWrongToken, kUnknownName, kRight, kSeed}, {1, 1000}})
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The check each CONNECT makes for a changed agents file: one lstat of a file of 1,000
// agents, compared with the signature of the last reading.
void BM_AgentsFileUnchanged(benchmark::State& state) {
  std::string pattern = (std::filesystem::temp_directory_path() / "tarnvale-bench-XXXXXX");
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  const std::filesystem::path file = std::filesystem::path(pattern) / agents::kAgentsFileName;
  agents::AgentList list;
  for (std::size_t i = 0; i < 1000; ++i) {
    list.push_back({name_of(i), core::SecretBytes(core::as_bytes(token_of(i))), {}});
  }
  if (!agents::write_agents_file(file, list)) std::abort();
  const auto seen = agents::file_signature(file);
  for (auto _ : state) {
    bool unchanged = agents::file_signature(file) == seen;
    benchmark::DoNotOptimize(unchanged);
  }
  std::filesystem::remove_all(pattern);
}
BENCHMARK(BM_AgentsFileUnchanged);

}  // namespace
}  // namespace tarnvale::server

#pragma once
// proxy-agents.json: the named agents of an installation, next to the executable, mode
// 0600 (it holds their tokens).
//
//   {
//     "agents": {
//       "<name>": {"token": "<64 hex digits>", "rules": [<rule>, ...]},
//       ...
//     }
//   }
//
// Read strictly: at most kMaxAgentsFileBytes, one JSON object with exactly these members (an
// unknown or repeated member refuses the whole file), at most kMaxAgents agents, each name as
// is_agent_name, each token as is_agent_token, at most kMaxRulesPerAgent rules of the form in
// policy.hpp. The file is never read through a symbolic link, must be a regular file and may
// not be writable by group or others (anyone who can write it can let an agent use every
// credential). A missing file means no named agents.
//
// Written only whole: a new file of mode 0600 beside it, synced, renamed over it, under an
// exclusive lock of kAgentsLockFileName so that commands run at the same time take turns
// and none loses another's change. Its modification time always moves forward, so a
// reader that compares signatures sees every change, even two within one clock tick.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "libs/core/secret.hpp"
#include "src/agents/agent.hpp"
#include "src/common/proxy_error.hpp"

namespace tarnvale::agents {

inline constexpr std::string_view kAgentsFileName = "proxy-agents.json";
inline constexpr std::string_view kAgentsLockFileName = "proxy-agents.json.lock";
inline constexpr std::size_t kMaxAgentsFileBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kMaxAgents = 10'000;
// How long a command waits for another one's lock before it gives up.
inline constexpr std::chrono::seconds kAgentsLockWait{10};

// parse_agents_text: the agents `text` describes, in name order. Fails with a message that
// names the member or the agent at fault and never quotes a token.
std::expected<AgentList, std::string> parse_agents_text(std::string_view text);

// agents_text: the file's text for `agents` (indented, names in order, a final line
// feed). It holds the tokens, so it comes in a wiping buffer.
core::SecretBytes agents_text(const AgentList& agents);

// FileSignature: what a cheap stat tells of the file at a path (not following a link):
// whether something is there, and its device, inode, size, modification and change times.
// Any rewrite of the file changes it.
struct FileSignature {
  bool exists = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  int error = 0;  // an error of the stat other than "no such file"

  bool operator==(const FileSignature&) const = default;
};

// file_signature: one lstat of `path`; never fails (a failing stat is part of the value).
FileSignature file_signature(const std::filesystem::path& path) noexcept;

// LoadedAgents: a reading of the file and the signature of what was read.
struct LoadedAgents {
  AgentList agents;
  FileSignature signature;
};

// read_agents_file: the agents of the file at `path`; none when it does not exist. TR-5017
// "<path>: <reason>" when it cannot be read or used (a link, not a regular file, writable by
// group or others, over the size limit, parse_agents_text's reasons). Blocking.
std::expected<LoadedAgents, common::ProxyError> read_agents_file(const std::filesystem::path& path);

// write_agents_file: replaces the file at `path` whole with `agents` as described above,
// leaving it as it was on failure. TR-5007 "write <path>: <reason>". Blocking; the caller
// holds the lock.
std::expected<void, common::ProxyError> write_agents_file(const std::filesystem::path& path,
                                                          const AgentList& agents);

// AgentsChange: edits the agents in place, or refuses with the error the command ends with.
using AgentsChange = std::function<std::expected<void, common::ProxyError>(AgentList&)>;

// update_agents_file: under the lock of `directory` (TR-5007 when it cannot be taken
// within kAgentsLockWait), reads the file (TR-5017 leaves it untouched), applies `change`
// and writes the result; a refused change writes nothing. Blocking.
std::expected<void, common::ProxyError> update_agents_file(
    const std::filesystem::path& directory, const AgentsChange& change,
    std::chrono::milliseconds lock_wait = kAgentsLockWait);

}  // namespace tarnvale::agents

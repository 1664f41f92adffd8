/*
 * Keeps a table of named agents in step with a file on disk. Readers load one atomic pointer to an
 * immutable State, which pairs a table with the file signature last examined. When the signature
 * on disk differs, control passes from current through read_on_pool to read_if_changed, which runs
 * on the blocking pool under a mutex. A reading there, good or bad, publishes a new State in a
 * single store; load builds the first one.
 */
#include "src/agents/registry.hpp"

#include "libs/core/text.hpp"
#include "src/common/log.hpp"
#include "src/common/runtime.hpp"
#include "src/common/sanitize.hpp"

namespace tarnvale::agents {
namespace {

namespace fs = std::filesystem;

std::string agents_count(std::size_t count) {
  return core::concat(count, count == 1 ? " named agent" : " named agents");
}

// log_reading: the line of a good reading: how many agents, from where.
void log_reading(const fs::path& path, const FileSignature& signature, std::size_t count) {
  const auto shown = common::sanitize_for_log(path.string());
  if (!signature.exists) {
    common::log_line(core::concat("agents: no named agents (", shown, " does not exist)"));
    return;
  }
  common::log_line(core::concat("agents: ", agents_count(count), " from ", shown));
}

}  // namespace

AgentRegistry::AgentRegistry(fs::path path, boost::asio::thread_pool& blocking,
                             std::shared_ptr<const State> state)
    : path_(std::move(path)), blocking_(blocking), state_(std::move(state)) {}

std::expected<std::shared_ptr<AgentRegistry>, common::ProxyError> AgentRegistry::load(
    fs::path path, boost::asio::thread_pool& blocking) {
  auto loaded = read_agents_file(path);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (loaded->signature.exists) log_reading(path, loaded->signature, loaded->agents.size());
  auto table = std::make_shared<const AgentTable>(std::move(loaded->agents));
  auto state = std::make_shared<const State>(State{std::move(table), loaded->signature});
  return std::make_shared<AgentRegistry>(std::move(path), blocking, std::move(state));
}

boost::asio::awaitable<std::shared_ptr<const AgentTable>> AgentRegistry::current() {
  auto state = state_.load(std::memory_order_acquire);
  // `examined` also covers a version that could not be used, so a broken file costs one failed
  // reading and not one per call.
  if (file_signature(path_) == state->examined) co_return state->table;
  co_return co_await read_on_pool(false);
}

boost::asio::awaitable<std::shared_ptr<const AgentTable>> AgentRegistry::reload() {
  co_return co_await read_on_pool(true);
}

std::shared_ptr<const AgentTable> AgentRegistry::snapshot() const {
  return state_.load(std::memory_order_acquire)->table;
}

// The job holds a shared_ptr to the registry, so the registry must itself be owned by one (load
// sees to that) and stays alive until the job is done.
boost::asio::awaitable<std::shared_ptr<const AgentTable>> AgentRegistry::read_on_pool(bool forced) {
  // The job is a named local: g++ 12 mishandles lambda temporaries in co_await expressions.
  auto job = [self = shared_from_this(), forced] { return self->read_if_changed(forced); };
  auto read = co_await common::run_blocking(blocking_, std::move(job));
  // An unusable file does not arrive here, since read_if_changed answers it with the old table;
  // this branch is for a job that gave no result.
  if (!read) {
    common::log_line(core::concat(common::codes::kAgentsFileInvalid, ": reading ",
                                  common::sanitize_for_log(path_.string()),
                                  " failed: ", common::sanitize_for_log(read.error().what)));
    co_return snapshot();
  }
  co_return std::move(*read);
}

std::shared_ptr<const AgentTable> AgentRegistry::read_if_changed(bool forced) {
  std::lock_guard lock(reading_);
  auto state = state_.load(std::memory_order_acquire);
  // Taken before the read: if the file is replaced in between and the reading fails, the older
  // signature is stored, and the next current sees a difference and tries again.
  const FileSignature seen = file_signature(path_);
  if (!forced && seen == state->examined) return state->table;  // another reader was first
  auto loaded = read_agents_file(path_);
  if (!loaded) {
    common::log_line(core::concat(common::display(loaded.error()), "; keeping the ",
                                  agents_count(state->table->size()), " read before"));
    state_.store(std::make_shared<const State>(State{state->table, seen}),
                 std::memory_order_release);
    return state->table;
  }
  // A file that is still missing is no news (SIGHUP reads it for the decision log's sake).
  if (loaded->signature.exists || state->examined.exists) {
    log_reading(path_, loaded->signature, loaded->agents.size());
  }
  auto table = std::make_shared<const AgentTable>(std::move(loaded->agents));
  // Table and signature go out behind one pointer, so a reader cannot pair a new table with an old
  // signature.
  state_.store(std::make_shared<const State>(State{table, loaded->signature}),
               std::memory_order_release);
  return table;
}

}  // namespace tarnvale::agents

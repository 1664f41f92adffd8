#pragma once
// AgentRegistry: the named agents a running proxy knows, kept as the agents file says
// without a restart.
//
// Readers (each CONNECT, each request of a named agent) call `current`: it compares the
// file's signature (one lstat, cheap enough for an I/O thread) with that of the last
// reading, and only when they differ reads and parses the file on the blocking pool. A
// reading that fails keeps the last good table and writes one TR-5017 line, once per
// version of the file; a good one writes one line with the number of agents. `reload`
// (SIGHUP) reads the file whatever its signature. Readings run one at a time; readers
// that saw the same change while one ran take its result. Tables are immutable and shared:
// a reader holds the one it got for as long as it needs it.

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "src/agents/agents_file.hpp"
#include "src/agents/table.hpp"
#include "src/common/proxy_error.hpp"

namespace tarnvale::agents {

class AgentRegistry : public std::enable_shared_from_this<AgentRegistry> {
 public:
  // load: a registry of the file at `path`, read once now (blocking: call it before serving
  // or off the I/O threads). TR-5017 when the file is there and cannot be used: a proxy does
  // not start with agents it cannot read.
  static std::expected<std::shared_ptr<AgentRegistry>, common::ProxyError> load(
      std::filesystem::path path, boost::asio::thread_pool& blocking);

  // current: the table as the file now says, reading it again (on the blocking pool) only
  // when its signature changed since the last reading. Never fails: a file that cannot be
  // used leaves the last good table in place.
  boost::asio::awaitable<std::shared_ptr<const AgentTable>> current();

  // reload: reads the file again now, whatever its signature, on the blocking pool; the
  // table in force afterwards.
  boost::asio::awaitable<std::shared_ptr<const AgentTable>> reload();

  // snapshot: the table of the last good reading, without looking at the file.
  std::shared_ptr<const AgentTable> snapshot() const;

  const std::filesystem::path& path() const noexcept { return path_; }

  // Built by load; public for make_shared.
  struct State {
    std::shared_ptr<const AgentTable> table;  // the last good reading
    FileSignature examined;                   // the last file version read, good or bad
  };
  AgentRegistry(std::filesystem::path path, boost::asio::thread_pool& blocking,
                std::shared_ptr<const State> state);

 private:
  // read_if_changed: the blocking pool's part of current and reload.
  std::shared_ptr<const AgentTable> read_if_changed(bool forced);
  boost::asio::awaitable<std::shared_ptr<const AgentTable>> read_on_pool(bool forced);

  const std::filesystem::path path_;
  boost::asio::thread_pool& blocking_;
  std::atomic<std::shared_ptr<const State>> state_;
  // Held on the blocking pool only, while one reading runs; never on an I/O thread.
  std::mutex reading_;
};

}  // namespace tarnvale::agents

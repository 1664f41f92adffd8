/*
 * Reads and rewrites the JSON file that holds the agents, their tokens and their rules. Reading
 * opens the file, checks the opened descriptor, loads the bytes into a wiping buffer and walks the
 * parsed JSON from the document down to a single rule; the reason for a bad rule gains its rule
 * number and agent name on the way up. Writing renders the whole list into a temporary file in the
 * same directory and renames that over the old one. An update does both under one lock, taken
 * before the read because the new file is built from what was read.
 */
#include "src/agents/agents_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "libs/core/codec.hpp"
#include "libs/core/json_record.hpp"
#include "libs/core/primitives.hpp"
#include "libs/core/text.hpp"
#include "src/common/sanitize.hpp"

namespace tarnvale::agents {
namespace {

namespace fs = std::filesystem;
using common::ProxyError;
namespace codes = common::codes;
using nlohmann::json;

// The root, the agents, an agent, its rules, a rule, a rule's lists.
constexpr std::size_t kFileNesting = 6;

// The bytes are overwritten in place and the length stays, so the JSON value that owns the string
// remains valid and is destroyed as usual.
void wipe_text(std::string& text) noexcept {
  core::wipe({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
}

// Fd: a file descriptor closed with the object.
class Fd {
 public:
  explicit Fd(int fd) noexcept : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same number twice, and by the second time that number could belong to
  // another open file.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const noexcept { return fd_; }
  // close: closes now; the error of the close, or 0.
  int close() noexcept {
    // The descriptor counts as gone even when the close fails, so the destructor does not close it
    // again. A second call would close -1 and return EBADF.
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

std::string errno_text(int error) { return std::strerror(error); }

// The cast comes before the product so that a narrow time_t cannot overflow it. 2 s and 5 ns give
// 2000000005.
std::int64_t nanoseconds(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

FileSignature signature_of(const struct stat& st) {
  return FileSignature{true,
                       static_cast<std::uint64_t>(st.st_dev),
                       static_cast<std::uint64_t>(st.st_ino),
                       static_cast<std::uint64_t>(st.st_size),
                       nanoseconds(st.st_mtim),
                       nanoseconds(st.st_ctim),
                       0};
}

// in: "<context>: <text>", a reason placed in what it concerns.
std::string in(std::string_view context, std::string_view text) {
  return core::concat(context, ": ", text);
}

// Rules keep the order of the array, and messages count from 1: a bad second entry is reported as
// "rule 2: ...", to which read_agents adds the agent's name. The count is checked before any rule
// is built.
std::expected<std::vector<Rule>, std::string> read_rules(const json& value) {
  if (!value.is_array()) return std::unexpected(std::string("`rules` must be an array"));
  if (value.size() > kMaxRulesPerAgent) {
    return std::unexpected(core::concat("more than ", kMaxRulesPerAgent, " rules"));
  }
  std::vector<Rule> rules;
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto rule = rule_from_json(value[i]);
    if (!rule) return std::unexpected(in(core::concat("rule ", i + 1), rule.error()));
    rules.push_back(std::move(*rule));
  }
  return rules;
}

// read_agent: one agent's record; the token string in `value` is left for the caller to
// wipe.
std::expected<Agent, std::string> read_agent(const std::string& name, const json& value) {
  if (!value.is_object()) return std::unexpected(std::string("must be a JSON object"));
  Agent agent{name, {}, {}};
  bool has_token = false;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (it.key() == "token") {
      // is_string has to stand first, because get_ref throws on a value of another type. Taking a
      // reference also avoids an ordinary string copy of the token, which wipe_tokens would not
      // reach.
      if (!it.value().is_string() || !is_agent_token(it.value().get_ref<const std::string&>())) {
        return std::unexpected(std::string("`token` must be 64 hex digits"));
      }
      // The token is kept as its text, not decoded, so agents_text can write it back unchanged.
      agent.token = core::SecretBytes(core::as_bytes(it.value().get_ref<const std::string&>()));
      has_token = true;
    } else if (it.key() == "rules") {
      auto rules = read_rules(it.value());
      if (!rules) return std::unexpected(std::move(rules.error()));
      agent.rules = std::move(*rules);
    } else {
      return std::unexpected(
          core::concat("unknown member `", it.key(), "`; expected `token`, `rules`"));
    }
  }
  // A missing token shows only once all members are seen. Missing `rules` are accepted and leave
  // the list empty, which evaluate answers with kTitle.
  if (!has_token) return std::unexpected(std::string("missing member `token`"));
  return agent;
}

// wipe_tokens: overwrites every "token" text of the agents object in `document`.
void wipe_tokens(json& agents) noexcept {
  // The shapes are tested again because this also runs on a document that read_document refused. A
  // type error thrown by the JSON library inside this noexcept function would end the process.
  if (!agents.is_object()) return;
  for (auto& [name, record] : agents.items()) {
    if (!record.is_object()) continue;
    auto token = record.find("token");
    if (token != record.end() && token->is_string()) wipe_text(token->get_ref<std::string&>());
  }
}

std::expected<AgentList, std::string> read_agents(const json& agents) {
  if (!agents.is_object()) return std::unexpected(std::string("`agents` must be a JSON object"));
  if (agents.size() > kMaxAgents) {
    return std::unexpected(core::concat("more than ", kMaxAgents, " agents"));
  }
  AgentList list;
  list.reserve(agents.size());
  for (auto it = agents.begin(); it != agents.end(); ++it) {
    // The name is checked before it is quoted in an "agent '...'" message, so a bad name is
    // reported by the check's own detail without that prefix.
    if (auto ok = check_agent_name(it.key()); !ok) return std::unexpected(ok.error().detail);
    auto agent = read_agent(it.key(), it.value());
    if (!agent) return std::unexpected(in(core::concat("agent '", it.key(), "'"), agent.error()));
    list.push_back(std::move(*agent));
  }
  return list;  // an object's members come in name order
}

std::expected<AgentList, std::string> read_document(json& document) {
  if (!document.is_object()) return std::unexpected(std::string("must be a JSON object"));
  for (auto it = document.begin(); it != document.end(); ++it) {
    // Unknown members are looked for before the missing one: {"agent": {}} is reported as unknown
    // member `agent`, which points at the misspelling.
    if (it.key() != "agents") {
      return std::unexpected(core::concat("unknown member `", it.key(), "`; expected `agents`"));
    }
  }
  auto agents = document.find("agents");
  if (agents == document.end()) return std::unexpected(std::string("missing member `agents`"));
  return read_agents(*agents);
}

std::string file_error_prefix(const fs::path& path) {
  return common::sanitize_for_log(path.string());
}

ProxyError file_error(const fs::path& path, std::string_view reason) {
  return ProxyError{codes::kAgentsFileInvalid, core::concat(file_error_prefix(path), ": ", reason)};
}

ProxyError write_error(const fs::path& path, std::string_view reason) {
  return ProxyError{codes::kFileCreate,
                    core::concat("write ", file_error_prefix(path), ": ", reason)};
}

// read_content: the bytes of the open regular file `fd` of `size` bytes, or a reason.
std::expected<core::SecretBytes, std::string> read_content(int fd, std::size_t size) {
  // One byte more than the size tells a file that grew while it was read.
  core::SecretBytes buffer(size + 1);
  // A read may return fewer bytes than asked, so the loop runs until end of file or a full buffer.
  // With a size of 100 the buffer has 101 bytes: an unchanged file stops at 100 with a read of 0,
  // while a 101st byte means it grew.
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    ssize_t n = ::read(fd, buffer.data() + filled, buffer.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_text(errno));
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > size) return std::unexpected(std::string("changed while it was read"));
  // The copy has the exact length, so the parser does not see the spare byte.
  core::SecretBytes content(core::ByteView(buffer.data(), filled));
  return content;
}

// open_for_reading: the file's descriptor, or the reason it is not one to read; -1 with
// `missing` set when nothing is there.
std::expected<int, std::string> open_for_reading(const fs::path& path, bool& missing) {
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, which check_opened then
  // refuses. O_NOFOLLOW makes a link as the last path component fail with ELOOP.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd >= 0) return fd;
  if (errno == ENOENT) {
    // This is a success that carries -1, so the caller must look at `missing` before it uses the
    // descriptor.
    missing = true;
    return -1;
  }
  if (errno == ELOOP) {
    return std::unexpected(std::string("is a symbolic link; agents are never read through one"));
  }
  return std::unexpected(errno_text(errno));
}

// Takes the fstat of the open descriptor, not a stat of the path, so the answers hold for the very
// file that is read even if the path is replaced meanwhile.
std::expected<void, std::string> check_opened(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  // Mode 0600 has neither bit and passes; 0620 leaves the group's write bit and is refused.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::unexpected(std::string("writable by group or others; make it 0600"));
  }
  // This must come before read_content, which allocates a buffer of the size given here.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxAgentsFileBytes) {
    return std::unexpected(core::concat("larger than ", kMaxAgentsFileBytes, " bytes"));
  }
  return {};
}

// lock_directory: the lock file of `directory`, locked exclusively (closing it releases
// the lock), waited for at most `wait`.
std::expected<std::unique_ptr<Fd>, ProxyError> lock_directory(const fs::path& directory,
                                                              std::chrono::milliseconds wait) {
  const fs::path path = directory / kAgentsLockFileName;
  auto failure = [&](std::string_view reason) {
    return ProxyError{codes::kFileCreate,
                      core::concat("lock ", file_error_prefix(path), ": ", reason)};
  };
  // The lock file is created on first use and stays afterwards. What excludes others is the flock
  // on the open descriptor, not the existence of the file.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(failure(errno_text(errno)));
  // From here each return without the lock closes the descriptor. The unique_ptr lets the lock
  // pass to the caller, since an Fd itself cannot be copied.
  auto lock = std::make_unique<Fd>(fd);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    // flock has no timeout of its own, so the lock is polled without blocking. The attempt comes
    // before the deadline test, so a `wait` of 0 still tries once.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return std::unexpected(failure(errno_text(errno)));
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(
          failure(core::concat("held by another command for more than ", wait.count(), " ms")));
    }
    std::this_thread::sleep_for(pause);
    // The pauses run 1, 2, 4, 8, 16 and then 20 ms, so a short hold costs little and a long one is
    // not polled hard.
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

// advance_mtime: gives the new file a modification time after the old one's, so that the
// two never look alike to a reader that compares signatures.
void advance_mtime(int fd, const fs::path& old_path) {
  struct stat now {};
  struct stat old {};
  // Without an old file there is no time to get past, and the new file keeps its own.
  if (::fstat(fd, &now) != 0 || ::lstat(old_path.c_str(), &old) != 0) return;
  // Equal times are not enough and fall through to be moved.
  if (nanoseconds(now.st_mtim) > nanoseconds(old.st_mtim)) return;
  // One nanosecond past the old time: 5 s and 999999999 ns become 6000000000, which splits below
  // into 6 s and 0 ns.
  const std::int64_t later = nanoseconds(old.st_mtim) + 1;
  timespec times[2];
  times[0].tv_sec = 0;
  // UTIME_OMIT leaves the access time as it is; the seconds beside it are ignored.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(later / 1'000'000'000);
  times[1].tv_nsec = static_cast<long>(later % 1'000'000'000);
  ::futimens(fd, times);
}

// A write may take only part of the bytes, so `done` moves on by what was accepted and the rest is
// offered again. An interrupted call is simply repeated.
std::expected<void, std::string> write_all(int fd, core::ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(errno_text(errno));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// The random part keeps names from colliding with a temporary file left by an interrupted run.
std::string temporary_name() {
  std::uint8_t random[8];
  core::random_bytes(random);
  return core::concat(kAgentsFileName, ".tmp-", core::hex_encode(random));
}

// write_temporary: the new file under `temp`, complete and synced.
std::expected<void, std::string> write_temporary(const fs::path& temp, const fs::path& path,
                                                 const core::SecretBytes& text) {
  // O_EXCL refuses a name that already exists, so the tokens go into a newly created file with
  // mode 0600 from the start, not into one with another owner or mode.
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return std::unexpected(errno_text(errno));
  if (auto written = write_all(fd.get(), text.view()); !written) return written;
  // This has to follow the last write, which sets the modification time itself, and precede the
  // fsync, so that the adjusted time is synced too.
  advance_mtime(fd.get(), path);
  if (::fsync(fd.get()) != 0) return std::unexpected(errno_text(errno));
  // Some file systems report a failed write only at close, so its result decides whether the file
  // may be renamed into place.
  if (int error = fd.close(); error != 0) return std::unexpected(errno_text(error));
  return {};
}

// Syncing the directory makes the rename itself last through a crash. Errors are not reported, as
// the new file is already in place by then.
void sync_directory(const fs::path& directory) {
  Fd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

}  // namespace

std::expected<AgentList, std::string> parse_agents_text(std::string_view text) {
  auto document = core::parse_json_document(core::as_bytes(text), kFileNesting);
  if (!document) return std::unexpected(std::move(document.error()));
  auto agents = read_document(*document);
  // The wipe waits until read_document has copied the tokens into the agents, and runs whether or
  // not that succeeded.
  if (auto found = document->find("agents"); found != document->end()) wipe_tokens(*found);
  return agents;
}

core::SecretBytes agents_text(const AgentList& agents) {
  // Written by hand in two passes, measuring then filling one buffer of the exact size, so
  // no growing string leaves a copy of a token in freed memory. Names and tokens need no
  // escaping (their alphabets hold no character JSON escapes); rules are dumped by the JSON
  // library, one per line.
  auto emit = [&](auto&& put) {
    // Both passes must put the same pieces, or the measured size would not fit. An empty list
    // gives "agents": {} on one line, and an agent without rules gets "rules": [].
    put("{\n  \"agents\": {");
    for (std::size_t i = 0; i < agents.size(); ++i) {
      const auto& agent = agents[i];
      put(i == 0 ? "\n    \"" : ",\n    \"");
      put(agent.name);
      put("\": {\n      \"token\": \"");
      put(agent.token.text());
      put("\",\n      \"rules\": [");
      for (std::size_t r = 0; r < agent.rules.size(); ++r) {
        put(r == 0 ? "\n        " : ",\n        ");
        put(rule_json(agent.rules[r]).dump());
      }
      put(agent.rules.empty() ? "]\n    }" : "\n      ]\n    }");
    }
    put(agents.empty() ? "}\n}\n" : "\n  }\n}\n");
  };
  std::size_t size = 0;
  emit([&](std::string_view piece) { size += piece.size(); });
  core::SecretBytes out(size);
  std::size_t at = 0;
  emit([&](std::string_view piece) {
    // An empty piece may carry a null pointer, which memcpy does not accept even for zero bytes.
    if (!piece.empty()) std::memcpy(out.data() + at, piece.data(), piece.size());
    at += piece.size();
  });
  return out;
}

FileSignature file_signature(const fs::path& path) noexcept {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return signature_of(st);
  FileSignature missing;
  // ENOENT leaves the default value. Another error sets `exists` and its number, so a path that
  // cannot be examined does not compare equal to an absent file.
  if (errno != ENOENT) {
    missing.exists = true;
    missing.error = errno;
  }
  return missing;
}

std::expected<LoadedAgents, ProxyError> read_agents_file(const fs::path& path) {
  bool missing = false;
  auto opened = open_for_reading(path, missing);
  if (!opened) return std::unexpected(file_error(path, opened.error()));
  // The default signature equals what file_signature gives for an absent file, so a later
  // comparison sees no change until one appears.
  if (missing) return LoadedAgents{{}, FileSignature{}};
  Fd fd(*opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(file_error(path, errno_text(errno)));
  if (auto ok = check_opened(st); !ok) return std::unexpected(file_error(path, ok.error()));
  auto content = read_content(fd.get(), static_cast<std::size_t>(st.st_size));
  if (!content) return std::unexpected(file_error(path, content.error()));
  auto agents = parse_agents_text(content->text());
  if (!agents) return std::unexpected(file_error(path, agents.error()));
  // The signature comes from the stat taken before the read, so a change made after that stat
  // shows up as a difference at the next comparison.
  return LoadedAgents{std::move(*agents), signature_of(st)};
}

std::expected<void, ProxyError> write_agents_file(const fs::path& path, const AgentList& agents) {
  // The temporary file shares the directory of the target because rename cannot cross file
  // systems.
  const fs::path temp = path.parent_path() / temporary_name();
  auto written = write_temporary(temp, path, agents_text(agents));
  // The rename swaps the files in one step: a reader opens either the old file or the complete new
  // one.
  if (written && ::rename(temp.c_str(), path.c_str()) != 0) {
    written = std::unexpected(errno_text(errno));
  }
  if (!written) {
    ::unlink(temp.c_str());
    return std::unexpected(write_error(path, written.error()));
  }
  sync_directory(path.parent_path());
  return {};
}

std::expected<void, ProxyError> update_agents_file(const fs::path& directory,
                                                   const AgentsChange& change,
                                                   std::chrono::milliseconds lock_wait) {
  // `lock` lives until the function returns, so the read, the change and the rename all happen
  // while it is held.
  auto lock = lock_directory(directory, lock_wait);
  if (!lock) return std::unexpected(std::move(lock.error()));
  const fs::path path = directory / kAgentsFileName;
  auto loaded = read_agents_file(path);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (auto changed = change(loaded->agents); !changed) return changed;
  // `change` may add or rename agents anywhere in the list, and agents_text writes them in the
  // order it gets.
  std::sort(loaded->agents.begin(), loaded->agents.end(),
            [](const Agent& a, const Agent& b) { return a.name < b.name; });
  return write_agents_file(path, loaded->agents);
}

}  // namespace tarnvale::agents

#include "src/main/agent_setup.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "libs/core/secret.hpp"
#include "libs/core/text.hpp"
#include "src/agents/agents_file.hpp"
#include "src/ca/authority.hpp"
#include "src/main/commands.hpp"
#include "src/main/sidecar.hpp"
#include "src/main/trust_bundle.hpp"

extern char** environ;

namespace tarnvale::cli {
namespace fs = std::filesystem;
using common::ProxyError;
namespace codes = common::codes;
using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// DirectoryLock: an exclusive flock on a directory, held for the object's life.
class DirectoryLock {
 public:
  explicit DirectoryLock(int fd) : fd_(fd) {}
  ~DirectoryLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

 private:
  int fd_;
};

std::expected<std::unique_ptr<DirectoryLock>, ProxyError> lock_directory(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  auto failure = [&] {
    return ProxyError{codes::kFileCreate, "lock " + dir.string() + ": " + std::strerror(errno)};
  };
  if (fd < 0) return std::unexpected(failure());
  auto lock = std::make_unique<DirectoryLock>(fd);
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(failure());
  return lock;
}

void wipe_text(std::string& text) {
  core::wipe({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
}

// connect_once: a non-blocking connect to `endpoint`, waited for until `deadline`.
std::expected<void, std::string> connect_once(const tcp::endpoint& endpoint,
                                              Clock::time_point deadline,
                                              std::chrono::milliseconds limit) {
  int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  auto fail = [fd](std::string reason) {
    ::close(fd);
    return std::unexpected(std::move(reason));
  };
  if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0) {
    ::close(fd);
    return {};
  }
  if (errno != EINPROGRESS) return fail(std::strerror(errno));
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return fail("no answer within " + std::to_string(limit.count()) + " ms");
    pollfd waiting{fd, POLLOUT, 0};
    int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return fail(std::strerror(errno));
    if (ready == 0) continue;  // the deadline check above ends the wait
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error != 0) return fail(std::strerror(error));
    ::close(fd);
    return {};
  }
}

// agent_token: the token of `agent`: the seed's from proxy-auth (created when missing), a
// named agent's from the agents file.
std::expected<std::string, ProxyError> agent_token(const fs::path& directory,
                                                   std::string_view agent) {
  if (agent == agents::kSeedAgentName) return load_or_create_proxy_token(directory);
  const fs::path file = directory / agents::kAgentsFileName;
  auto loaded = agents::read_agents_file(file);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  const agents::Agent* found = agents::find_agent(loaded->agents, agent);
  if (found == nullptr) {
    auto unknown = agents::unknown_agent(agent, file.string());
    unknown.detail += core::concat("; add it with: ", kProgramName, " agent add ", agent);
    return std::unexpected(std::move(unknown));
  }
  return std::string(found->token.text());
}

bool is_set_by(std::string_view entry, std::span<const EnvVar> variables) {
  auto equals = entry.find('=');
  std::string_view name = entry.substr(0, equals);
  return std::any_of(variables.begin(), variables.end(),
                     [&](const EnvVar& variable) { return variable.name == name; });
}

}  // namespace

std::expected<std::vector<EnvVar>, ProxyError> prepare_agent_variables(const fs::path& directory,
                                                                       const ListenAddress& listen,
                                                                       std::string_view agent) {
  auto lock = lock_directory(directory);
  if (!lock) return std::unexpected(lock.error());
  auto ca = ca::load_or_create_ca(directory);
  if (!ca) return std::unexpected(ca.error());
  auto token = agent_token(directory, agent);
  if (!token) return std::unexpected(token.error());
  auto bundle =
      ensure_trust_bundle(directory / kTrustBundleFileName, trust_sources_from_environment(),
                          (*ca)->certificate_der(), directory / ca::kCaCertFileName);
  if (!bundle) {
    wipe_text(*token);
    return std::unexpected(bundle.error());
  }
  auto variables = agent_variables(listen, agent, *token, bundle->path);
  wipe_text(*token);
  return variables;
}

std::expected<void, std::string> check_proxy_listening(std::span<const tcp::endpoint> endpoints,
                                                       std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  std::string last_error = "no address";
  for (const auto& endpoint : endpoints) {
    auto connected = connect_once(endpoint, deadline, limit);
    if (connected) return {};
    last_error = connected.error();
  }
  return std::unexpected(last_error);
}

int exec_with_variables(std::span<const std::string> command, std::span<const EnvVar> variables) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!is_set_by(*entry, variables)) entries.emplace_back(*entry);
  }
  for (const auto& variable : variables) {
    entries.push_back(std::string(variable.name) + "=" + variable.value);
  }
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> args(command.begin(), command.end());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  ::execvpe(argv[0], argv.data(), envp.data());
  int error = errno;
  for (auto& entry : entries) wipe_text(entry);
  return error;
}

}  // namespace tarnvale::cli

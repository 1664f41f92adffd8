// init: enrolls this installation against a vault. One sequential flow: path checks,
// the two prompts, the blob, the operator's confirmation of the vault host, then the one
// write of tarnvale.conf. Nothing touches the disk before that write, so every refusal
// leaves the sidecar directory as it was.

#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "libs/core/bytes.hpp"
#include "libs/core/config.hpp"
#include "libs/core/primitives.hpp"
#include "libs/core/secret.hpp"
#include "libs/core/text.hpp"
#include "src/common/log.hpp"
#include "src/common/runtime.hpp"
#include "src/common/sanitize.hpp"
#include "src/main/commands.hpp"
#include "src/main/enrollment.hpp"
#include "src/main/hidden_input.hpp"
#include "src/main/sidecar.hpp"
#include "libs/core/text.hpp"

namespace tarnvale::cli {
namespace {

namespace fs = std::filesystem;
using common::ProxyError;
using common::sanitize_for_log;
using core::concat;
namespace codes = common::codes;

constexpr std::string_view kBlobPrompt = "Paste enrollment blob, then press Enter:";
constexpr std::string_view kKeyPrompt = "Enrollment key:";
constexpr const char* kConfirmVariable = "TARNVALE_PROXY_CONFIRM_VAULT";
constexpr std::string_view kVaultScheme = "https://";

std::expected<fs::path, ProxyError> writable_config_path() {
  if (auto dir = sidecar_directory(); !dir) return std::unexpected(dir.error());
  auto path = config_path();
  if (!path) return std::unexpected(path.error());
  if (auto free = check_config_for_write(*path); !free) return std::unexpected(free.error());
  return path;
}

// read_enrollment: the two prompts, the key presence check and the opened blob.
std::expected<core::Config, ProxyError> read_enrollment() {
  auto blob = prompt_hidden(kBlobPrompt);
  if (!blob) return std::unexpected(blob.error());
  auto key = prompt_hidden(kKeyPrompt);
  if (!key) return std::unexpected(key.error());
  if (core::trim_white_space(key->text()).empty()) {
    return std::unexpected(ProxyError{codes::kEnrollmentRefused, "enrollment key is required"});
  }
  auto config =
      decode_enrollment(core::trim_white_space(blob->text()), core::trim_white_space(key->text()));
  if (!config) {
    return std::unexpected(ProxyError{codes::kEnrollmentRefused,
                                      "bad enrollment blob: " + core::debug(config.error())});
  }
  return std::move(*config);
}

std::expected<void, ProxyError> confirm_interactively(std::string_view shown) {
  write_stderr(concat("\n  This token enrolls the agent against vault:\n\n      ", shown,
                      "\n\n"
                      "  Your key authenticated the blob \u2014 NOT this host. If you did not get\n"
                      "  this blob from your own vault operator, answering yes hands your\n"
                      "  agent's credential resolution to whoever did.\n"
                      "  Enroll against ",
                      shown, "? [yes/no] "));
  auto answer = read_input_line();
  if (!answer) return std::unexpected(ProxyError{codes::kPrompt, "read stdin: " + answer.error()});
  std::string_view word = core::trim_white_space(answer->text());
  if (core::ascii_iequals(word, "yes") || core::ascii_iequals(word, "y")) return {};
  return std::unexpected(ProxyError{
      codes::kEnrollmentRefused,
      concat("enrollment declined; nothing was written. Vault '", shown, "' was not trusted.")});
}

std::expected<void, ProxyError> confirm_from_environment(std::string_view host,
                                                         std::string_view shown) {
  const char* raw = std::getenv(kConfirmVariable);
  if (raw == nullptr || !core::is_valid_utf8(core::as_bytes(raw))) {
    return std::unexpected(ProxyError{
        codes::kEnrollmentRefused,
        concat("refusing to enroll non-interactively without confirming the vault host. This "
               "blob would bind the agent to '",
               shown,
               "', which the key does not vouch for. If that is your vault, re-run with "
               "TARNVALE_PROXY_CONFIRM_VAULT='",
               shown, "'.")});
  }
  std::string_view value = core::trim_white_space(raw);
  if (core::ascii_iequals(value, host)) return {};
  return std::unexpected(ProxyError{
      codes::kEnrollmentRefused,
      concat("refusing to enroll: the token names vault host '", shown,
             "' but TARNVALE_PROXY_CONFIRM_VAULT says '", sanitize_for_log(value), "'. If '", shown,
             "' is genuinely your vault, set TARNVALE_PROXY_CONFIRM_VAULT to it; if it is not, "
             "the token is not from your vault \u2014 do not use it.")});
}

// confirm_vault_host: the key proves only that blob and key belong together; the host
// inside the blob must be vouched for by the operator, on the terminal or in advance
// through the environment when nobody is there to ask. The comparison uses the host
// itself, every message its escaped form.
std::expected<void, ProxyError> confirm_vault_host(const core::Config& config) {
  std::string_view host = config.vault_url;
  if (host.starts_with(kVaultScheme)) host.remove_prefix(kVaultScheme.size());
  std::string shown = sanitize_for_log(host);
  if (is_terminal()) return confirm_interactively(shown);
  return confirm_from_environment(host, shown);
}

void print_result(const core::Config& config, const fs::path& path) {
  common::write_stdout(concat("Enrolled against vault ", sanitize_for_log(config.vault_url), '\n',
                              "Vault ID ", sanitize_for_log(config.vault_id), '\n', "Config ",
                              path.string(), '\n',
                              "Try: tarnvale-proxy ca > ca.pem   then   tarnvale-proxy serve\n"));
}

CommandResult confirm_and_save(const core::Config& config, const fs::path& path) {
  if (auto confirmed = confirm_vault_host(config); !confirmed) {
    return std::unexpected(confirmed.error());
  }
  if (auto saved = core::save_config(path, config); !saved) {
    return std::unexpected(ProxyError{codes::kConfigWrite, core::display(saved.error())});
  }
  print_result(config, path);
  return {};
}

CommandResult run_init() {
  auto path = writable_config_path();
  if (!path) return std::unexpected(path.error());
  auto config = read_enrollment();
  if (!config) return std::unexpected(config.error());
  CommandResult result = confirm_and_save(*config, *path);
  // The L2 key leaves memory with the flow, whatever its outcome.
  core::wipe({reinterpret_cast<std::uint8_t*>(config->l2.data()), config->l2.size()});
  return result;
}

}  // namespace

// The flow blocks on standard input and on stty children, so it runs on the blocking pool
// and leaves the I/O threads free.
asio::awaitable<CommandResult> init_command(CommandContext ctx) {
  auto outcome = co_await common::run_blocking(ctx.blocking, [] { return run_init(); });
  if (!outcome) {
    co_return std::unexpected(
        ProxyError{codes::kEnrollmentRefused, "init task failed: " + outcome.error().what});
  }
  co_return std::move(*outcome);
}

}  // namespace tarnvale::cli

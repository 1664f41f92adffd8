#include "src/main/sidecar.hpp"

#include <system_error>

namespace tarnvale::cli {
namespace fs = std::filesystem;
using common::ProxyError;
namespace codes = common::codes;

namespace {

std::expected<fs::path, std::error_code> executable_path() {
  std::error_code ec;
  fs::path path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec);
  return path;
}

bool is_symlink_entry(const fs::path& path) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(path, ec));
}

bool exists_following_links(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::status(path, ec));
}

}  // namespace

std::expected<fs::path, ProxyError> sidecar_directory() {
  auto exe = executable_path();
  if (!exe) {
    return std::unexpected(ProxyError{codes::kPathRefused,
                                      "cannot resolve own binary path: " + exe.error().message()});
  }
  if (!exe->has_parent_path()) {
    return std::unexpected(
        ProxyError{codes::kPathRefused, "binary path has no parent directory \u2014 refuse"});
  }
  return exe->parent_path();
}

std::expected<fs::path, ProxyError> config_path() {
  auto exe = executable_path();
  if (!exe) {
    return std::unexpected(
        ProxyError{codes::kPathRefused,
                   "cannot resolve own binary path for config: " + exe.error().message()});
  }
  if (!exe->has_parent_path()) {
    return std::unexpected(ProxyError{
        codes::kPathRefused, "binary path has no parent \u2014 refuse to place tarnvale.conf"});
  }
  return exe->parent_path() / kConfigFileName;
}

std::expected<void, ProxyError> check_config_for_read(const fs::path& path) {
  if (is_symlink_entry(path)) {
    return std::unexpected(ProxyError{
        codes::kPathRefused,
        path.string() + " is a symlink \u2014 refuse to follow it (holds the agent key)"});
  }
  if (!exists_following_links(path)) {
    return std::unexpected(
        ProxyError{codes::kConfigMissing, path.string() + " not found. Run: tarnvale-proxy init"});
  }
  return {};
}

std::expected<void, ProxyError> check_config_for_write(const fs::path& path) {
  if (exists_following_links(path)) {
    return std::unexpected(ProxyError{
        codes::kConfigExists, path.string() + " already exists; delete it to re-initialize"});
  }
  if (is_symlink_entry(path)) {
    return std::unexpected(ProxyError{
        codes::kConfigWrite, path.string() + " is a symlink; refusing to write through it"});
  }
  return {};
}

}  // namespace tarnvale::cli

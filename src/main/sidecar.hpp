#pragma once
// The sidecar directory: the directory of the running executable, home of every file the
// program keeps (tarnvale.conf, proxy-auth, proxy-allow-private, ca-cert.pem, ca-key.pem).
// There is no other location: a copy of the executable elsewhere is another installation.

#include <expected>
#include <filesystem>

#include "src/common/proxy_error.hpp"

namespace tarnvale::cli {

inline constexpr std::string_view kConfigFileName = "tarnvale.conf";
inline constexpr std::string_view kProxyAuthFileName = "proxy-auth";
inline constexpr std::string_view kAllowPrivateFileName = "proxy-allow-private";

// sidecar_directory: the absolute directory of the running executable (links of the
// invocation path resolved by the operating system). TR-5009 when it cannot be found.
std::expected<std::filesystem::path, common::ProxyError> sidecar_directory();

// config_path: sidecar_directory() / "tarnvale.conf", with its own TR-5009 texts.
std::expected<std::filesystem::path, common::ProxyError> config_path();

// check_config_for_read: refuses a configuration path that is a symbolic link (TR-5009,
// dangling links included) and reports a missing file (TR-5001).
std::expected<void, common::ProxyError> check_config_for_read(const std::filesystem::path& path);

// check_config_for_write: refuses an existing configuration (TR-5006, following links)
// and a dangling symbolic link in its place (TR-5003).
std::expected<void, common::ProxyError> check_config_for_write(const std::filesystem::path& path);

}  // namespace tarnvale::cli

#include "libs/core/errors.hpp"

#include "libs/core/text.hpp"

#include <array>

namespace tarnvale::core {

std::string_view name(Severity severity) noexcept {
  return severity == Severity::Bug ? "Bug" : "Error";
}

std::string_view name(Component component) noexcept {
  static constexpr std::array<std::string_view, 8> kNames{"Crypto", "Vault", "Cli",   "Browser",
                                                          "Mobile", "Proxy", "Admin", "Sync"};
  auto index = static_cast<std::size_t>(component);
  return index < kNames.size() ? kNames[index] : "Unknown";
}

std::string display(const TarnvaleError& err) {
  std::string out(err.code);
  out += ": ";
  out += err.user_msg;
  return out;
}

std::string debug(const TarnvaleError& err) {
  std::string out = "TarnvaleError { code: ";
  out += quote_debug(err.code);
  out += ", user_msg: ";
  out += quote_debug(err.user_msg);
  out += ", tech_msg: ";
  out += quote_debug(err.tech_msg);
  out += ", resolution: ";
  out += quote_debug(err.resolution);
  out += ", severity: ";
  out += name(err.severity);
  out += ", component: ";
  out += name(err.component);
  out += " }";
  return out;
}

std::string display(const CliError& err) {
  std::string out(err.err.code);
  out += ": ";
  if (err.detail.empty()) {
    out += err.err.user_msg;
  } else {
    out += err.detail;
  }
  return out;
}

std::string debug(const CliError& err) {
  std::string out = "CliError { err: ";
  out += debug(err.err);
  out += ", detail: ";
  out += quote_debug(err.detail);
  out += " }";
  return out;
}

}  // namespace tarnvale::core

#include "src/common/proxy_error.hpp"

#include <utility>

#include "libs/core/text.hpp"
#include "src/common/sanitize.hpp"

namespace tarnvale::common {

ProxyError ProxyError::connection(std::string detail) {
  return ProxyError{codes::kConnection, std::move(detail)};
}

std::string display(const ProxyError& err) {
  std::string out(err.code);
  out += ": ";
  out += err.detail;
  return out;
}

std::string debug(const ProxyError& err) {
  std::string out = "ProxyError { code: ";
  out += core::quote_debug(err.code);
  out += ", detail: ";
  out += core::quote_debug(err.detail);
  out += " }";
  return out;
}

}  // namespace tarnvale::common

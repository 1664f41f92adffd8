#include "src/ca/ossl_util.hpp"

#include <openssl/err.h>

namespace tarnvale::ca {

std::string take_openssl_error(std::string_view fallback) {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(buf);
}

void clear_openssl_errors() noexcept { ERR_clear_error(); }

}  // namespace tarnvale::ca

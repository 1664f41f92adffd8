#include "libs/core/tls_groups.hpp"

#include <openssl/err.h>

namespace tarnvale::core {

bool offer_client_groups(SSL_CTX* ctx) {
  if (SSL_CTX_set1_groups_list(ctx, kClientGroups) == 1) return true;
  ERR_clear_error();
  return false;
}

}  // namespace tarnvale::core

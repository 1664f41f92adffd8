#include "src/server/fixed_replies.hpp"

#include "src/common/proxy_error.hpp"
#include "src/common/sanitize.hpp"

namespace tarnvale::server {

std::string refusal_403_line(std::string_view host) {
  std::string line(common::codes::kUpstream);
  line += ": refusing CONNECT to blocked IP literal ";
  line += common::sanitize_for_log(host);
  return line;
}

}  // namespace tarnvale::server

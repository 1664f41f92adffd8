#include "src/server/agent_stream.hpp"

#include "libs/core/text.hpp"

namespace tarnvale::server {

common::ProxyError tunnel_error(std::string_view text) {
  return common::ProxyError::connection(core::concat("serve tunnel: ", text));
}

}  // namespace tarnvale::server

#include "src/server/agent_stream.hpp"

#include "libs/core/text.hpp"

namespace tarnvale::server {

common::ProxyError tunnel_error(std::string_view text) {
  return common::ProxyError::connection(core::concat("serve tunnel: ", text));
}

asio::awaitable<std::expected<HeldRoom, RelayFailure>> AgentBody::hold_room(std::size_t,
                                                                            DeadlineBody&) {
  co_return HeldRoom{};
}

}  // namespace tarnvale::server

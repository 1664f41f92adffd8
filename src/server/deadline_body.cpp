#include "src/server/deadline_body.hpp"

#include "libs/core/text.hpp"

namespace tarnvale::server {

common::ProxyError DeadlineBody::timeout_error(Clock::time_point now) const {
  if (now >= absolute_deadline_) {
    return common::ProxyError{common::codes::kBodyDeadline, std::string(kBodyAbsoluteDetail)};
  }
  return common::ProxyError{common::codes::kBodyIdle, std::string(kBodyIdleDetail)};
}

RelayFailure relay_failure(bool at_source, const boost::system::error_code& ec,
                           const DeadlineBody& deadline) {
  if (ec == beast::error::timeout) {
    return RelayFailure{at_source, true, common::display(deadline.timeout_error())};
  }
  return RelayFailure{at_source, false,
                      core::concat(at_source ? "read body: " : "write body: ", ec.message())};
}

}  // namespace tarnvale::server

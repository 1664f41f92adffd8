#pragma once
// error_response: the plain-text answer a tunnel gives the agent when a request cannot be
// served (injection refused, upstream unreachable, upstream timed out).

#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

namespace tarnvale::server {

namespace http = boost::beast::http;

// error_response: status `status`, the single header content-type
// "text/plain; charset=utf-8", and the body `text` followed by one line feed. The HTTP
// server adds the length and date headers when it writes the response.
http::response<http::string_body> error_response(http::status status, std::string_view text);

}  // namespace tarnvale::server

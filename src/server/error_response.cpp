#include "src/server/error_response.hpp"

#include <string>

#include <boost/beast/http/field.hpp>

namespace tarnvale::server {

http::response<http::string_body> error_response(http::status status, std::string_view text) {
  http::response<http::string_body> response{status, 11};
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  std::string body(text);
  body += '\n';
  response.body() = std::move(body);
  return response;
}

}  // namespace tarnvale::server

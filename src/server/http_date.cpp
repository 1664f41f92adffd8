/*
 * Keeps the current UTC time as text per thread, formatted again only when the second changes.
 */
#include "src/server/http_date.hpp"

#include <array>
#include <ctime>

namespace tarnvale::server {

std::string_view http_date() {
  // -1 makes a thread's first call format the text.
  thread_local std::time_t formatted_at = -1;
  thread_local std::array<char, 32> text{};
  thread_local std::size_t length = 0;
  std::time_t now = std::time(nullptr);
  if (now != formatted_at) {
    std::tm parts{};
    gmtime_r(&now, &parts);
    length = std::strftime(text.data(), text.size(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
    formatted_at = now;
  }
  return {text.data(), length};
}

}  // namespace tarnvale::server

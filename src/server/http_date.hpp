#pragma once
// http_date: the current time as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"). The text
// is formatted once per second per thread; the view stays valid until the next call on
// the same thread.

#include <string_view>

namespace tarnvale::server {

std::string_view http_date();

}  // namespace tarnvale::server

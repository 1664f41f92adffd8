/*
 * Sorts error codes from plain, TLS and HTTP streams: one function words them, the other tells a
 * departed peer from other failures.
 */
#include "src/server/net_io.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>

namespace tarnvale::server {

std::string io_text(const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) return "timed out";
  return ec.message();
}

bool peer_closed(const boost::system::error_code& ec) {
  // A TLS stream cut off without close_notify gives stream_truncated, not eof.
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == beast::http::error::end_of_stream;
}

}  // namespace tarnvale::server

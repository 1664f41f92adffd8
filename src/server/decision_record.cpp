#include "src/server/decision_record.hpp"

#include "libs/core/text.hpp"
#include "src/server/request_target.hpp"

namespace tarnvale::server {

std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return core::concat("[", address.to_string(), "]:", endpoint.port());
  return core::concat(address.to_string(), ":", endpoint.port());
}

std::string peer_text(const boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  auto peer = socket.remote_endpoint(ec);
  return ec ? std::string() : endpoint_text(peer);
}

std::chrono::milliseconds whole_ms(std::chrono::steady_clock::duration duration) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(duration);
}

std::string logged_path(std::string_view target) {
  return std::string(split_request_target(target).path);
}

std::vector<audit::InjectedCredential> injected_credentials(const inject::Injections& injected) {
  std::vector<audit::InjectedCredential> credentials;
  credentials.reserve(injected.size());
  for (const auto& injection : injected) {
    credentials.push_back({injection.source == inject::Injection::Source::kReference,
                           injection.name, injection.place});
  }
  return credentials;
}

WireBytes wire_bytes(SSL* ssl) {
  // The TLS stream gives OpenSSL one BIO for both directions; its counters are the bytes
  // the TLS engine consumed and produced.
  BIO* transport = SSL_get_rbio(ssl);
  BIO* out = SSL_get_wbio(ssl);
  return WireBytes{transport ? BIO_number_read(transport) : 0, out ? BIO_number_written(out) : 0};
}

}  // namespace tarnvale::server

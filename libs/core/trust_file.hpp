#pragma once
// Reading a PEM trust bundle into an OpenSSL certificate store, with a bound on the file:
// the one reader of trust files for both of the proxy's TLS clients (upstream and gate).

#include <cstdint>
#include <filesystem>

#include <openssl/x509_vfy.h>

namespace tarnvale::core {

// A trust file larger than this is not a certificate bundle; it is skipped unread.
inline constexpr std::uintmax_t kTrustFileLimit = 16 * 1024 * 1024;

// add_trust_file: adds every parsable "CERTIFICATE" block of the PEM file at `path` to
// `store`. A missing, irregular or oversized file adds nothing, and unparsable blocks are
// skipped: an incomplete store only makes handshakes fail.
void add_trust_file(X509_STORE* store, const std::filesystem::path& path);

}  // namespace tarnvale::core

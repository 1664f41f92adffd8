#pragma once
// Building blocks of the certificates the CA makes: keys, the CA certificate with its
// fixed parameters, leaf certificates, and signing. Every function fails with the text of
// the error behind it; the callers add the context.

#include <ctime>
#include <expected>
#include <string>
#include <string_view>

#include "libs/core/ossl.hpp"

namespace tarnvale::ca {

// generate_p256_key: a fresh ECDSA key pair on the P-256 curve.
std::expected<core::EvpPkeyPtr, std::string> generate_p256_key();

// ca_template: an unsigned version-3 CA certificate for `key`: subject O and CN of the CA,
// critical basic constraints CA with path length 0, critical key usage keyCertSign and
// cRLSign, a subject key identifier, a random serial, valid from `now` - 3600 s to
// `now` + 34,300,800 s.
std::expected<core::X509Ptr, std::string> ca_template(EVP_PKEY* key, std::time_t now);

// leaf_template: an unsigned version-3 leaf for `host` and `leaf_key`, issued by `issuer`:
// subject CN `host` alone; one subject alternative name (an iPAddress when `host` is an
// IPv4 or IPv6 literal, otherwise a dNSName, for which `host` must be ASCII); critical key
// usage digitalSignature; extended key usage serverAuth; no basic constraints; key
// identifiers; a random serial; valid from `now` - 60 s to `now` + 86,400 s.
std::expected<core::X509Ptr, std::string> leaf_template(std::string_view host, EVP_PKEY* leaf_key,
                                                        X509* issuer, std::time_t now);

// sign_certificate: signs `cert` with `key`: ECDSA or RSA keys with SHA-256, Ed25519 and
// Ed448 keys with their own scheme.
std::expected<void, std::string> sign_certificate(X509* cert, EVP_PKEY* key);

}  // namespace tarnvale::ca

#pragma once
// The key-exchange groups the proxy's TLS clients offer (to upstreams and to the gate).

#include <openssl/ssl.h>

namespace tarnvale::core {

// X25519 first: its key share costs a twentieth of a P-384 one (0.02 ms against about
// 0.5 ms for each of the key generation and the derivation), and a gate exchange makes a
// new handshake every time. The NIST curves follow so that a server without X25519 still
// agrees, after one retry of the hello. The system's OpenSSL configuration may put P-384
// first; that order would make every exchange pay for it.
inline constexpr const char* kClientGroups = "X25519:P-256:P-384:P-521";

// offer_client_groups: makes `ctx` offer kClientGroups in that order, with its first key
// share for X25519. Returns false (and leaves the context's groups as they were) when the
// library knows none of them.
bool offer_client_groups(SSL_CTX* ctx);

}  // namespace tarnvale::core

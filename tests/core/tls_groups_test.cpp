#include "libs/core/tls_groups.hpp"

#include <string>

#include <gtest/gtest.h>
#include <openssl/obj_mac.h>
#include <openssl/ssl.h>

#include "libs/core/ossl.hpp"
#include "tests/support/test_ca.hpp"

namespace tarnvale::core {
namespace {

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

// agreed_group: runs a TLS 1.3 handshake in memory between a client context made by
// offer_client_groups and a server configured with `server_groups`; returns the group
// they agreed on, or 0 when the handshake did not complete.
long agreed_group(const std::string& server_groups) {
  testing::TestCa ca("groups test CA");
  testing::TestCa::LeafParams params;
  params.dns = {"localhost"};
  auto leaf = ca.issue(params);
  SslCtxPtr server_ctx(SSL_CTX_new(TLS_server_method()));
  SslCtxPtr client_ctx(SSL_CTX_new(TLS_client_method()));
  if (!server_ctx || !client_ctx) return 0;
  SSL_CTX_use_certificate(server_ctx.get(), leaf.certificate.get());
  SSL_CTX_use_PrivateKey(server_ctx.get(), leaf.key.get());
  if (SSL_CTX_set1_groups_list(server_ctx.get(), server_groups.c_str()) != 1) return 0;
  if (!offer_client_groups(client_ctx.get())) return 0;

  SslPtr server(SSL_new(server_ctx.get()));
  SslPtr client(SSL_new(client_ctx.get()));
  BIO* client_side = nullptr;
  BIO* server_side = nullptr;
  BIO_new_bio_pair(&client_side, 0, &server_side, 0);
  SSL_set_bio(client.get(), client_side, client_side);
  SSL_set_bio(server.get(), server_side, server_side);
  SSL_set_connect_state(client.get());
  SSL_set_accept_state(server.get());
  for (int round = 0; round < 10; ++round) {
    const int c = SSL_do_handshake(client.get());
    const int s = SSL_do_handshake(server.get());
    if (c == 1 && s == 1) return SSL_get_negotiated_group(client.get());
  }
  return 0;
}

TEST(ClientGroups, X25519IsAgreedWhereTheServerAllowsItAndANistCurveWhereNot) {
  struct Case {
    const char* server_groups;
    long expected;
  };
  const Case cases[] = {
      // A server whose own order puts P-384 first still takes the client's first share.
      {"P-384:P-521:P-256:X25519", NID_X25519},
      {"X25519", NID_X25519},
      // Without X25519 on the server, the client's later groups still agree.
      {"P-384", NID_secp384r1},
      {"P-256:P-521", NID_X9_62_prime256v1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agreed_group(c.server_groups), c.expected) << c.server_groups;
  }
}

}  // namespace
}  // namespace tarnvale::core

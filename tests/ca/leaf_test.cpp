// Minted leaves: the chain a client's verifier accepts for exactly the host asked for,
// the fixed leaf parameters, the certified key on a real TLS handshake, and the cache.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "libs/core/ossl.hpp"
#include "src/ca/authority.hpp"
#include "tests/ca/ca_checks.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnvale::ca {
namespace {

using std::chrono::seconds;
using tarnvale::testing::TempDir;

class LeafTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto first = load_or_create_ca(dir.path());
    ASSERT_TRUE(first.has_value());
    created = *first;
    auto second = load_or_create_ca(dir.path());
    ASSERT_TRUE(second.has_value());
    loaded = *second;
  }

  TempDir dir;
  std::shared_ptr<const CertificateAuthority> created;  // issuer is the new certificate
  std::shared_ptr<const CertificateAuthority> loaded;   // issuer rebuilt from the key file
};

TEST_F(LeafTest, LeavesVerifyForTheirHostAndCarryTheLeafParameters) {
  struct Case {
    const char* host;
    int san_type;
    const char* other;  // a name the leaf must not be accepted for
  };
  const Case cases[] = {
      {"api.example.com", GEN_DNS, "example.com"},
      {"203.0.113.7", GEN_IPADD, "203.0.113.8"},
      {"2001:db8::1", GEN_IPADD, "2001:db8::2"},
  };
  for (const auto& ca : {created, loaded}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.host);
      bool ip = c.san_type == GEN_IPADD;
      auto now = std::chrono::system_clock::now();
      auto minted = mint_leaf(*ca, c.host, now);
      ASSERT_TRUE(minted.has_value()) << common::display(minted.error());
      X509* leaf = (*minted)->leaf();
      X509* root = ca->certificate();  // parsed from the bytes clients receive

      EXPECT_EQ(testing::verify_for(root, leaf, c.host, ip), X509_V_OK);
      EXPECT_EQ(testing::verify_for(root, leaf, c.other, ip),
                ip ? X509_V_ERR_IP_ADDRESS_MISMATCH : X509_V_ERR_HOSTNAME_MISMATCH);

      X509_NAME* subject = X509_get_subject_name(leaf);
      EXPECT_EQ(X509_NAME_entry_count(subject), 1);
      EXPECT_EQ(testing::name_entry(subject, NID_commonName), c.host);
      core::OsslPtr<GENERAL_NAMES, GENERAL_NAMES_free> names(static_cast<GENERAL_NAMES*>(
          X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr)));
      ASSERT_NE(names, nullptr);
      EXPECT_EQ(sk_GENERAL_NAME_num(names.get()), 1);
      EXPECT_EQ(sk_GENERAL_NAME_value(names.get(), 0)->type, c.san_type);

      EXPECT_EQ(X509_get_key_usage(leaf), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
      EXPECT_EQ(X509_get_extended_key_usage(leaf), static_cast<uint32_t>(XKU_SSL_SERVER));
      EXPECT_EQ(X509_get_ext_by_NID(leaf, NID_basic_constraints, -1), -1);
      std::time_t t = std::chrono::system_clock::to_time_t(now);
      EXPECT_EQ(testing::to_time_t(X509_get0_notBefore(leaf)), t - 60);
      EXPECT_EQ(testing::to_time_t(X509_get0_notAfter(leaf)), t + 86'400);
      EXPECT_EQ(X509_check_private_key(leaf, (*minted)->key()), 1);
      EXPECT_EQ(X509_cmp((*minted)->ca_certificate(), root), 0);
    }
  }
}

TEST_F(LeafTest, NonAsciiNameFailsInLeafParams) {
  auto minted = leaf_for_host(*loaded,
                              "b\xc3\xbc"
                              "cher.example");
  ASSERT_FALSE(minted.has_value());
  EXPECT_EQ(minted.error().code, "TR-5007");
  EXPECT_EQ(minted.error().detail, "leaf params: host name is not ASCII");
  EXPECT_EQ(loaded->cache().size(), 0u);
}

TEST_F(LeafTest, SerialsDifferBetweenLeaves) {
  auto a = mint_leaf(*loaded, "example.com", std::chrono::system_clock::now());
  auto b = mint_leaf(*loaded, "example.com", std::chrono::system_clock::now());
  ASSERT_TRUE(a && b);
  EXPECT_NE(
      ASN1_INTEGER_cmp(X509_get0_serialNumber((*a)->leaf()), X509_get0_serialNumber((*b)->leaf())),
      0);
}

// Drives a server and a client SSL object against each other through a BIO pair.
bool handshake(SSL* client, SSL* server) {
  for (int round = 0; round < 20; ++round) {
    int c = SSL_do_handshake(client);
    int s = SSL_do_handshake(server);
    if (c == 1 && s == 1) return true;
    if (c <= 0 && SSL_get_error(client, c) != SSL_ERROR_WANT_READ) return false;
    if (s <= 0 && SSL_get_error(server, s) != SSL_ERROR_WANT_READ) return false;
  }
  return false;
}

TEST_F(LeafTest, CertifiedKeyServesManyHandshakesWithTheFullChain) {
  auto leaf = leaf_for_host(*loaded, "tls.example");
  ASSERT_TRUE(leaf.has_value());
  core::SslCtxPtr server_ctx(SSL_CTX_new(TLS_server_method()));
  core::SslCtxPtr client_ctx(SSL_CTX_new(TLS_client_method()));
  X509_STORE_add_cert(SSL_CTX_get_cert_store(client_ctx.get()), loaded->certificate());
  SSL_CTX_set_verify(client_ctx.get(), SSL_VERIFY_PEER, nullptr);

  for (int connection = 0; connection < 3; ++connection) {
    SCOPED_TRACE(connection);
    core::SslPtr server(SSL_new(server_ctx.get()));
    core::SslPtr client(SSL_new(client_ctx.get()));
    ASSERT_TRUE((*leaf)->install_on(server.get()).has_value());
    SSL_set1_host(client.get(), "tls.example");
    BIO* client_bio = nullptr;
    BIO* server_bio = nullptr;
    ASSERT_EQ(BIO_new_bio_pair(&client_bio, 0, &server_bio, 0), 1);
    SSL_set_bio(client.get(), client_bio, client_bio);
    SSL_set_bio(server.get(), server_bio, server_bio);
    SSL_set_connect_state(client.get());
    SSL_set_accept_state(server.get());
    ASSERT_TRUE(handshake(client.get(), server.get()))
        << ERR_error_string(ERR_get_error(), nullptr);
    EXPECT_EQ(SSL_get_verify_result(client.get()), X509_V_OK);
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(client.get());
    ASSERT_NE(chain, nullptr);
    ASSERT_EQ(sk_X509_num(chain), 2);
    EXPECT_EQ(X509_cmp(sk_X509_value(chain, 0), (*leaf)->leaf()), 0);
    EXPECT_EQ(X509_cmp(sk_X509_value(chain, 1), loaded->certificate()), 0);
  }
}

TEST_F(LeafTest, CacheReturnsTheSameLeafFor23Hours) {
  auto at = LeafTime::now();
  auto later = [&](seconds s) { return LeafTime{at.wall + s, at.monotonic + s}; };
  auto first = leaf_for_host(*loaded, "example.com", at);
  ASSERT_TRUE(first.has_value());
  auto within = leaf_for_host(*loaded, "example.com", later(seconds(82'799)));
  ASSERT_TRUE(within.has_value());
  EXPECT_EQ(within->get(), first->get());
  // Letter case makes another host.
  auto upper = leaf_for_host(*loaded, "Example.com", later(seconds(1)));
  ASSERT_TRUE(upper.has_value());
  EXPECT_NE(upper->get(), first->get());

  auto expired = leaf_for_host(*loaded, "example.com", later(seconds(82'800)));
  ASSERT_TRUE(expired.has_value());
  EXPECT_NE(expired->get(), first->get());
  // The new leaf is dated from its own minting and replaced the old entry.
  std::time_t t = std::chrono::system_clock::to_time_t(at.wall + seconds(82'800));
  EXPECT_EQ(testing::to_time_t(X509_get0_notBefore((*expired)->leaf())), t - 60);
  auto again = leaf_for_host(*loaded, "example.com", later(seconds(82'801)));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->get(), expired->get());
  EXPECT_EQ(loaded->cache().size(), 2u);
}

TEST_F(LeafTest, The1001stHostEvictsTheFirst) {
  auto at = LeafTime::now();
  std::vector<std::shared_ptr<const CertifiedKey>> leaves;
  for (int i = 0; i <= 1000; ++i) {
    auto leaf = leaf_for_host(*loaded, "h" + std::to_string(i) + ".example", at);
    ASSERT_TRUE(leaf.has_value());
    leaves.push_back(*leaf);
  }
  EXPECT_EQ(loaded->cache().size(), 1000u);
  EXPECT_EQ(loaded->cache().find("h0.example", at.monotonic), nullptr);
  EXPECT_EQ(loaded->cache().find("h1.example", at.monotonic), leaves[1]);
  EXPECT_EQ(loaded->cache().find("h1000.example", at.monotonic), leaves[1000]);
}

TEST_F(LeafTest, EvictionFollowsFirstInsertionNotLastUse) {
  LeafCache cache(2);
  auto t0 = LeafCache::Clock::now();
  auto mint = [&](const char* host) {
    auto leaf = mint_leaf(*loaded, host, std::chrono::system_clock::now());
    EXPECT_TRUE(leaf.has_value());
    return *leaf;
  };
  auto a = mint("a"), b = mint("b"), a2 = mint("a"), c = mint("c");
  cache.insert("a", a, t0);
  cache.insert("b", b, t0);
  // Replacing an expired entry keeps "a" at the front of the insertion order.
  cache.insert("a", a2, t0 + kLeafCacheLifetime);
  cache.insert("c", c, t0 + kLeafCacheLifetime);
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.find("a", t0 + kLeafCacheLifetime), nullptr);
  EXPECT_EQ(cache.find("b", t0), b);
  EXPECT_EQ(cache.find("c", t0 + kLeafCacheLifetime), c);
}

}  // namespace
}  // namespace tarnvale::ca

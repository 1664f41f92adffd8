// Loading and creating the CA files: what a first run writes, what a second run reads, and
// the refusals that leave existing files untouched.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509v3.h>

#include "libs/core/ossl.hpp"
#include "src/ca/authority.hpp"
#include "src/ca/pem.hpp"
#include "tests/ca/ca_checks.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnvale::ca {
namespace {

using tarnvale::testing::file_mode;
using tarnvale::testing::list_dir;
using tarnvale::testing::read_file;
using tarnvale::testing::TempDir;
using tarnvale::testing::write_file;

constexpr std::string_view kCodeLoad = "TR-5008";

std::shared_ptr<const CertificateAuthority> must_load(const std::filesystem::path& dir) {
  auto ca = load_or_create_ca(dir);
  EXPECT_TRUE(ca.has_value()) << (ca ? "" : common::display(ca.error()));
  return ca ? *ca : nullptr;
}

// Every line of a file the proxy writes ends with CR LF, and base64 lines hold 64 symbols.
void expect_written_pem(const std::string& text, const std::string& label) {
  EXPECT_TRUE(text.starts_with("-----BEGIN " + label + "-----\r\n"));
  EXPECT_TRUE(text.ends_with("-----END " + label + "-----\r\n"));
  std::size_t pos = text.find("\r\n") + 2;
  std::size_t body_end = text.rfind("-----END");
  while (pos < body_end) {
    std::size_t end = text.find("\r\n", pos);
    ASSERT_NE(end, std::string::npos);
    std::size_t width = end - pos;
    EXPECT_TRUE(width == 64 || (end + 2 == body_end && width > 0 && width < 64)) << width;
    EXPECT_EQ(text.substr(pos, width).find('\n'), std::string::npos);
    pos = end + 2;
  }
}

class AuthorityTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path cert_path = dir / "ca-cert.pem";
  std::filesystem::path key_path = dir / "ca-key.pem";
};

TEST_F(AuthorityTest, FirstRunWritesBothFilesAndSecondRunLoadsThem) {
  auto created = must_load(dir.path());
  ASSERT_TRUE(created);
  std::string cert_text = read_file(cert_path);
  std::string key_text = read_file(key_path);
  EXPECT_EQ(file_mode(key_path), 0600u);
  EXPECT_EQ(created->certificate_pem(), cert_text);
  expect_written_pem(cert_text, "CERTIFICATE");
  expect_written_pem(key_text, "PRIVATE KEY");

  auto loaded = must_load(dir.path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->certificate_pem(), cert_text);
  EXPECT_EQ(loaded->certificate_der(), created->certificate_der());
  EXPECT_EQ(EVP_PKEY_eq(loaded->key(), created->key()), 1);
  // Nothing was rewritten by the load.
  EXPECT_EQ(read_file(cert_path), cert_text);
  EXPECT_EQ(read_file(key_path), key_text);
}

TEST_F(AuthorityTest, CaCertificateCarriesTheFixedParameters) {
  auto now = std::chrono::system_clock::now();
  auto ca = load_or_create_ca(dir.path(), now);
  ASSERT_TRUE(ca.has_value());
  X509* cert = (*ca)->certificate();
  std::time_t t = std::chrono::system_clock::to_time_t(now);

  X509_NAME* subject = X509_get_subject_name(cert);
  EXPECT_EQ(X509_NAME_entry_count(subject), 2);
  EXPECT_EQ(testing::name_entry(subject, NID_organizationName), "Tarnvale Proxy CA");
  EXPECT_EQ(testing::name_entry(subject, NID_commonName), "Tarnvale Proxy MITM CA");
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(cert)), 0);
  EXPECT_EQ(X509_get_ext_by_NID(cert, NID_subject_alt_name, -1), -1);
  EXPECT_TRUE(X509_get_extension_flags(cert) & EXFLAG_CA);
  EXPECT_EQ(X509_get_pathlen(cert), 0);
  EXPECT_EQ(X509_get_key_usage(cert), static_cast<uint32_t>(KU_KEY_CERT_SIGN | KU_CRL_SIGN));
  EXPECT_EQ(testing::to_time_t(X509_get0_notBefore(cert)), t - 3600);
  EXPECT_EQ(testing::to_time_t(X509_get0_notAfter(cert)), t + 34'300'800);
  EXPECT_EQ(X509_get_signature_nid(cert), NID_ecdsa_with_SHA256);
  EVP_PKEY* key = X509_get0_pubkey(cert);
  char group[32] = {};
  EVP_PKEY_get_group_name(key, group, sizeof group, nullptr);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_verify(cert, key), 1);
  // The key file is PKCS#8 for the certificate's key.
  const std::string key_text = read_file(key_path);
  auto blocks = parse_pem_blocks(key_text);
  ASSERT_TRUE(blocks.has_value());
  auto der = pem_decode_body((*blocks)[0].body);
  ASSERT_TRUE(der.has_value());
  const unsigned char* in = der->data();
  core::OsslPtr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &in, static_cast<long>(der->size())));
  ASSERT_NE(info, nullptr);
  core::EvpPkeyPtr stored(EVP_PKCS82PKEY(info.get()));
  EXPECT_EQ(EVP_PKEY_eq(stored.get(), key), 1);
}

TEST_F(AuthorityTest, CreatesMissingDirectories) {
  auto nested = dir.path() / "a" / "b";
  ASSERT_TRUE(must_load(nested));
  EXPECT_EQ(list_dir(nested), "ca-cert.pem\nca-key.pem\n");
}

TEST_F(AuthorityTest, OneMissingFileMakesBothNew) {
  TempDir other;
  ASSERT_TRUE(must_load(other.path()));
  const std::string old_cert = read_file(other / "ca-cert.pem");
  const std::string old_key = read_file(other / "ca-key.pem");

  struct Case {
    const char* name;
    bool cert;
    bool key;
  };
  for (auto c : {Case{"lone certificate", true, false}, Case{"lone key", false, true}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(cert_path);
    std::filesystem::remove(key_path);
    // A lone key left world-readable must not pass its permissions on to the new key.
    if (c.cert) write_file(cert_path, old_cert);
    if (c.key) write_file(key_path, old_key, 0644);
    auto ca = must_load(dir.path());
    ASSERT_TRUE(ca);
    EXPECT_NE(read_file(cert_path), old_cert);
    EXPECT_NE(read_file(key_path), old_key);
    EXPECT_EQ(read_file(cert_path), ca->certificate_pem());
    EXPECT_EQ(file_mode(key_path), 0600u);
    EXPECT_EQ(list_dir(dir.path()), "ca-cert.pem\nca-key.pem\n");
  }
}

TEST_F(AuthorityTest, UnusableFilesFailWithoutWritingAnything) {
  TempDir good;
  ASSERT_TRUE(must_load(good.path()));
  const std::string cert = read_file(good / "ca-cert.pem");
  const std::string key = read_file(good / "ca-key.pem");
  const std::string cert_path_text = cert_path.string();

  struct Case {
    const char* name;
    std::string cert;
    std::string key;
    std::string detail;  // exact, or a prefix when it ends with ": "
  };
  const Case cases[] = {
      {"no certificate block", key, key, "no certificate in ca-cert.pem"},
      {"empty certificate file", "", key, "no certificate in ca-cert.pem"},
      {"certificate not UTF-8", "\xff" + cert, key, "ca cert not UTF-8: "},
      {"key not UTF-8", cert, key + "\xc3", "ca key not UTF-8: "},
      {"key without a block", cert, "not a key\n", "parse ca key: "},
      {"key block of a certificate", cert,
       "-----BEGIN PRIVATE KEY-----\r\n" + cert.substr(29, 64) +
           "\r\n-----END PRIVATE KEY-----\r\n",
       "parse ca key: "},
      {"unclosed certificate block", cert.substr(0, cert.size() - 27), key, "parse ca cert: "},
      {"certificate block not base64",
       "-----BEGIN CERTIFICATE-----\r\n@@@@\r\n-----END CERTIFICATE-----\r\n", key,
       "parse ca cert: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(cert_path, c.cert);
    write_file(key_path, c.key, 0600);
    auto ca = load_or_create_ca(dir.path());
    ASSERT_FALSE(ca.has_value());
    EXPECT_EQ(ca.error().code, kCodeLoad);
    if (c.detail.ends_with(": ")) {
      EXPECT_TRUE(ca.error().detail.starts_with(c.detail)) << ca.error().detail;
      EXPECT_GT(ca.error().detail.size(), c.detail.size());
    } else {
      EXPECT_EQ(ca.error().detail, c.detail);
    }
    EXPECT_EQ(read_file(cert_path), c.cert);
    EXPECT_EQ(read_file(key_path), c.key);
    EXPECT_EQ(list_dir(dir.path()), "ca-cert.pem\nca-key.pem\n");
  }
}

TEST_F(AuthorityTest, UnreadableFileNamesItsPath) {
  std::filesystem::create_directory(cert_path);  // exists, but cannot be read as a file
  write_file(key_path, "irrelevant", 0600);
  auto ca = load_or_create_ca(dir.path());
  ASSERT_FALSE(ca.has_value());
  EXPECT_EQ(ca.error().code, kCodeLoad);
  EXPECT_EQ(ca.error().detail, "read " + cert_path.string() + ": Is a directory");
  EXPECT_EQ(read_file(key_path), "irrelevant");
}

TEST_F(AuthorityTest, UnwritableDirectoryFailsCreation) {
  auto blocker = dir / "file";
  write_file(blocker, "");
  auto ca = load_or_create_ca(blocker / "sub");
  ASSERT_FALSE(ca.has_value());
  EXPECT_EQ(ca.error().code, "TR-5007");
  EXPECT_TRUE(ca.error().detail.starts_with("create " + (blocker / "sub").string() + ": "))
      << ca.error().detail;
}

TEST_F(AuthorityTest, FailedKeyWriteLeavesNoCertificateBehind) {
  // A directory where the key's temporary file must go makes the key write fail after
  // the certificate was written; a certificate without its key must not stay.
  std::filesystem::create_directories(dir / "ca-key.pem.tmp" / "occupied");
  auto ca = load_or_create_ca(dir.path());
  ASSERT_FALSE(ca.has_value());
  EXPECT_EQ(ca.error().code, "TR-5007");
  EXPECT_EQ(ca.error().detail, "write " + key_path.string() + ": Is a directory");
  EXPECT_FALSE(std::filesystem::exists(cert_path));
  EXPECT_FALSE(std::filesystem::exists(key_path));
}

}  // namespace
}  // namespace tarnvale::ca

#include "tests/support/test_ca.hpp"

#include <cstddef>
#include <cstring>
#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

namespace tarnvale::testing {
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

core::EvpPkeyPtr new_key(int rsa_bits) {
  core::EvpPkeyPtr key(rsa_bits == 0 ? EVP_EC_gen("P-256")
                                     : EVP_RSA_gen(static_cast<unsigned>(rsa_bits)));
  check(key != nullptr, "key generation");
  return key;
}

const EVP_MD* digest_named(const std::string& name) {
  const EVP_MD* digest = EVP_get_digestbyname(name.c_str());
  check(digest != nullptr, "unknown digest");
  return digest;
}

void add_extension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, certificate, nullptr, nullptr, 0);
  core::X509ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  check(extension != nullptr, "X509V3_EXT_conf_nid");
  X509_add_ext(certificate, extension.get(), -1);
}

core::X509Ptr new_certificate(const std::string& common_name, EVP_PKEY* key,
                              std::chrono::seconds not_before, std::chrono::seconds not_after) {
  core::X509Ptr certificate(X509_new());
  X509_set_version(certificate.get(), 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  core::BignumPtr number(BN_bin2bn(serial, sizeof serial, nullptr));
  BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(certificate.get()));
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), not_before.count());
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), not_after.count());
  X509_set_pubkey(certificate.get(), key);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  return certificate;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

TestCa::TestCa(const std::string& name) : key_(new_key(0)) {
  certificate_ = new_certificate(name, key_.get(), -1h, 48h);
  X509_set_issuer_name(certificate_.get(), X509_get_subject_name(certificate_.get()));
  add_extension(certificate_.get(), certificate_.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(certificate_.get(), certificate_.get(), NID_key_usage,
                "critical,keyCertSign,cRLSign");
  check(X509_sign(certificate_.get(), key_.get(), EVP_sha256()) > 0, "sign CA");
}

TestCa::TestCa(const std::string& name, const TestCa& issuer, const CaParams& spec)
    : key_(new_key(spec.rsa_bits)) {
  certificate_ = new_certificate(name, key_.get(), -1h, 48h);
  X509_set_issuer_name(certificate_.get(), X509_get_subject_name(issuer.certificate()));
  add_extension(certificate_.get(), issuer.certificate(), NID_basic_constraints,
                "critical,CA:TRUE");
  add_extension(certificate_.get(), issuer.certificate(), NID_key_usage,
                "critical,keyCertSign,cRLSign");
  check(X509_sign(certificate_.get(), issuer.key_.get(), digest_named(spec.digest)) > 0,
        "sign intermediate CA");
  X509_up_ref(certificate_.get());
  chain_.emplace_back(certificate_.get());
  for (const auto& above : issuer.chain_) {
    X509_up_ref(above.get());
    chain_.emplace_back(above.get());
  }
}

TestCa::Leaf TestCa::issue(const LeafParams& spec) const {
  Leaf leaf{nullptr, new_key(spec.rsa_bits)};
  std::string common_name = spec.dns.empty() ? spec.ips.at(0) : spec.dns.at(0);
  leaf.certificate = new_certificate(common_name, leaf.key.get(), spec.not_before, spec.not_after);
  X509* issuer = spec.self_signed ? leaf.certificate.get() : certificate_.get();
  EVP_PKEY* signer = spec.self_signed ? leaf.key.get() : key_.get();
  X509_set_issuer_name(leaf.certificate.get(), X509_get_subject_name(issuer));
  std::string names;
  for (const auto& dns : spec.dns) names += (names.empty() ? "DNS:" : ",DNS:") + dns;
  for (const auto& ip : spec.ips) names += (names.empty() ? "IP:" : ",IP:") + ip;
  add_extension(leaf.certificate.get(), issuer, NID_subject_alt_name, names);
  if (!spec.extended_key_usage.empty()) {
    add_extension(leaf.certificate.get(), issuer, NID_ext_key_usage, spec.extended_key_usage);
  }
  add_extension(leaf.certificate.get(), issuer, NID_basic_constraints, "CA:FALSE");
  check(X509_sign(leaf.certificate.get(), signer, digest_named(spec.digest)) > 0, "sign leaf");
  return leaf;
}

std::string TestCa::certificate_pem() const { return pem_of(certificate_.get()); }

std::string pem_of(X509* certificate) {
  core::BioPtr bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), certificate) == 1, "PEM_write_bio_X509");
  return bio_text(bio.get());
}

std::string pem_of(EVP_PKEY* key) {
  core::BioPtr bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM_write_bio_PrivateKey");
  return bio_text(bio.get());
}

}  // namespace tarnvale::testing

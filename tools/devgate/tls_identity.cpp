/*
 * Creates a certificate authority and a server certificate signed by it, entirely in memory, and
 * returns them as PEM text. make_tls_identity runs make_certificate twice: first self-signed with
 * the CA key, then for a second key with the CA as issuer, so the CA must be complete before the
 * server certificate is started. Each step returns std::expected, and the first failure is passed
 * up as text. That text usually comes from OpenSSL's error queue, which belongs to the calling
 * thread, so it has to be fetched before other OpenSSL calls disturb it.
 */
#include "tools/devgate/tls_identity.hpp"

#include <array>
#include <cstdint>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "libs/core/ossl.hpp"
#include "libs/core/primitives.hpp"
#include "libs/core/text.hpp"

namespace tarnvale::devgate {
namespace {

using core::OsslPtr;

// Reports the oldest queued error, then empties the queue so that leftovers cannot be blamed for a
// later failure. An empty queue gives code 0 and the plain "failed" text.
std::string openssl_error(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return core::concat(what, " failed");
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return core::concat(what, ": ", buf);
}

std::expected<core::EvpPkeyPtr, std::string> new_p256_key() {
  core::EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return std::unexpected(openssl_error("EC key generation"));
  return key;
}

// random_serial: 16 random bytes read as a positive integer (the top bit cleared).
std::expected<void, std::string> set_random_serial(X509* cert) {
  std::array<std::uint8_t, 16> bytes{};
  if (auto ok = core::random_fill(bytes); !ok)
    return std::unexpected("random source: " + ok.error());
  // With the top bit clear the DER integer needs no extra leading zero byte, and with the low bit
  // set the first byte is not zero, so the serial is always exactly 16 bytes long. For example,
  // 0xfe becomes 0x7e and then 0x7f.
  bytes[0] &= 0x7f;
  bytes[0] |= 0x01;  // never zero
  core::BignumPtr bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
  if (!bn) return std::unexpected(openssl_error("serial"));
  // The result is written into the serial number the certificate already owns, so there is no new
  // object to free.
  if (BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) == nullptr) {
    return std::unexpected(openssl_error("serial"));
  }
  return {};
}

std::expected<core::X509NamePtr, std::string> name_with_cn(const char* common_name) {
  core::X509NamePtr name(X509_NAME_new());
  // The first -1 lets OpenSSL measure the text, so common_name must be NUL-terminated.
  if (!name || X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_ASC,
                                          reinterpret_cast<const unsigned char*>(common_name), -1,
                                          -1, 0) != 1) {
    return std::unexpected(openssl_error("certificate name"));
  }
  return name;
}

// Builds the extension from OpenSSL's configuration syntax. The context supplies the certificates
// that values refer to: "hash" reads the subject's public key and "keyid:always" reads the
// issuer's key identifier, so both must be set before this runs. X509_add_ext stores a copy, which
// leaves ext to be freed here.
std::expected<void, std::string> add_extension(X509* cert, X509* issuer, int nid,
                                               const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  core::X509ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
    return std::unexpected(openssl_error(core::concat("extension ", OBJ_nid2sn(nid))));
  }
  return {};
}

// Inputs of make_certificate. The pointers are borrowed and must stay valid during the call. The
// extension array has a fixed size, so spare slots carry a null value.
struct CertRequest {
  const char* common_name;
  EVP_PKEY* subject_key;
  X509* issuer;          // nullptr: self-signed
  EVP_PKEY* issuer_key;  // signs the certificate
  int days;
  std::array<std::pair<int, const char*>, 5> extensions;
};

// Fills in the certificate and signs it last, because the signature covers everything before it; a
// field changed after X509_sign would make the signature invalid.
std::expected<core::X509Ptr, std::string> make_certificate(const CertRequest& req) {
  core::X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) {
    return std::unexpected(openssl_error("certificate"));
  }
  if (auto ok = set_random_serial(cert.get()); !ok) return std::unexpected(ok.error());
  auto subject = name_with_cn(req.common_name);
  if (!subject) return std::unexpected(subject.error());
  // A self-signed certificate is its own issuer when the extensions are built.
  X509* issuer = req.issuer != nullptr ? req.issuer : cert.get();
  if (X509_set_subject_name(cert.get(), subject->get()) != 1 ||
      X509_set_issuer_name(cert.get(), req.issuer != nullptr ? X509_get_subject_name(req.issuer)
                                                             : subject->get()) != 1 ||
      X509_set_pubkey(cert.get(), req.subject_key) != 1) {
    return std::unexpected(openssl_error("certificate names"));
  }
  // An hour of slack before now keeps a client with a slightly slow clock happy.
  if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) == nullptr ||
      X509_time_adj_ex(X509_getm_notAfter(cert.get()), req.days, 0, nullptr) == nullptr) {
    return std::unexpected(openssl_error("certificate validity"));
  }
  for (const auto& [nid, value] : req.extensions) {
    if (value == nullptr) continue;
    if (auto ok = add_extension(cert.get(), issuer, nid, value); !ok) {
      return std::unexpected(ok.error());
    }
  }
  // X509_sign returns the signature's size on success, not 1, hence the comparison with 0.
  if (X509_sign(cert.get(), req.issuer_key, EVP_sha256()) <= 0) {
    return std::unexpected(openssl_error("certificate signature"));
  }
  return cert;
}

std::expected<std::string, std::string> cert_to_pem(X509* cert) {
  core::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) {
    return std::unexpected(openssl_error("certificate PEM"));
  }
  // The pointer refers to memory owned by the BIO and the text has no terminating NUL, so it is
  // copied by length before the BIO is freed on return.
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

std::expected<core::SecretBytes, std::string> key_to_pem(EVP_PKEY* key) {
  // The memory BIO's buffer is cleansed when it is freed.
  core::BioPtr bio(BIO_new(BIO_s_mem()));
  // No cipher is given, so the PEM text holds the private key unencrypted and must be handled as a
  // secret.
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return std::unexpected(openssl_error("key PEM"));
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return core::SecretBytes(
      core::ByteView(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(len)));
}

}  // namespace

std::expected<TlsIdentity, std::string> make_tls_identity() {
  auto ca_key = new_p256_key();
  if (!ca_key) return std::unexpected(ca_key.error());
  // "pathlen:0" lets this CA sign end certificates but no further CA. Its subject key identifier
  // is needed later: the server certificate's "keyid:always" takes its value from it and fails
  // without one.
  auto ca = make_certificate({"tarnvale-devgate local CA",
                              ca_key->get(),
                              nullptr,
                              ca_key->get(),
                              kCaValidityDays,
                              {{{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                                {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                {NID_subject_key_identifier, "hash"},
                                {NID_undef, nullptr},
                                {NID_undef, nullptr}}}});
  if (!ca) return std::unexpected(ca.error());

  auto server_key = new_p256_key();
  if (!server_key) return std::unexpected(server_key.error());
  // Clients match the address they connect to against the alternative names, so a new listening
  // address has to be added to kServerAltNames. The key only signs handshakes, which
  // digitalSignature covers.
  auto server = make_certificate({"localhost",
                                  server_key->get(),
                                  ca->get(),
                                  ca_key->get(),
                                  kServerValidityDays,
                                  {{{NID_basic_constraints, "critical,CA:FALSE"},
                                    {NID_key_usage, "critical,digitalSignature"},
                                    {NID_ext_key_usage, "serverAuth"},
                                    {NID_subject_alt_name, kServerAltNames},
                                    {NID_authority_key_identifier, "keyid:always"}}}});
  if (!server) return std::unexpected(server.error());

  auto ca_pem = cert_to_pem(ca->get());
  auto server_pem = cert_to_pem(server->get());
  auto key_pem = key_to_pem(server_key->get());
  if (!ca_pem) return std::unexpected(ca_pem.error());
  if (!server_pem) return std::unexpected(server_pem.error());
  if (!key_pem) return std::unexpected(key_pem.error());
  // OpenSSL takes the first certificate of a chain file as the server's own, so the order of this
  // concatenation matters.
  return TlsIdentity{*ca_pem, *server_pem + *ca_pem, std::move(*key_pem)};
}

}  // namespace tarnvale::devgate

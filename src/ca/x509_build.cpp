#include "src/ca/x509_build.hpp"

#include <arpa/inet.h>

#include <array>
#include <climits>
#include <memory>
#include <optional>
#include <vector>

#include <openssl/ec.h>

#include "libs/core/primitives.hpp"
#include "src/ca/ossl_util.hpp"
#include "src/ca/params.hpp"

namespace tarnvale::ca {
namespace {

using Expected = std::expected<void, std::string>;

std::unexpected<std::string> fail(std::string_view fallback) {
  return std::unexpected(take_openssl_error(fallback));
}

// A positive 159-bit random serial: unique per certificate without any stored counter.
Expected set_random_serial(X509* cert) {
  std::array<std::uint8_t, 20> bytes{};
  if (auto ok = core::random_fill(bytes); !ok) return std::unexpected(ok.error());
  bytes[0] = static_cast<std::uint8_t>((bytes[0] & 0x7f) | 0x40);
  core::BignumPtr number(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
  if (!number || BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(cert)) == nullptr) {
    return fail("cannot set the serial number");
  }
  return {};
}

Expected set_validity(X509* cert, std::time_t now, std::chrono::seconds before,
                      std::chrono::seconds after) {
  if (X509_time_adj_ex(X509_getm_notBefore(cert), 0, -static_cast<long>(before.count()), &now) ==
          nullptr ||
      X509_time_adj_ex(X509_getm_notAfter(cert), 0, static_cast<long>(after.count()), &now) ==
          nullptr) {
    return fail("cannot set the validity");
  }
  return {};
}

Expected start_certificate(X509* cert, EVP_PKEY* key) {
  if (X509_set_version(cert, X509_VERSION_3) != 1 || X509_set_pubkey(cert, key) != 1) {
    return fail("cannot set the version or public key");
  }
  return set_random_serial(cert);
}

// add_extension: one extension from OpenSSL's configuration syntax. Only fixed texts of
// this file are passed here; outside text (the host) never is.
Expected add_extension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  core::X509ExtensionPtr ext(X509V3_EXT_nconf_nid(nullptr, ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return fail("cannot add an extension");
  return {};
}

Expected add_name_entry(X509_NAME* name, int nid, std::string_view value) {
  // The value is stored as a UTF8String of exactly these bytes; no length limit from the
  // directory string tables applies, so long host names keep working.
  if (X509_NAME_add_entry_by_NID(name, nid, V_ASN1_UTF8STRING,
                                 reinterpret_cast<const unsigned char*>(value.data()),
                                 static_cast<int>(value.size()), -1, 0) != 1) {
    return fail("cannot add a name entry");
  }
  return {};
}

// ip_literal: the address bytes when `host` is an IPv4 (dotted quad) or IPv6 literal in
// standard text form.
std::optional<std::vector<std::uint8_t>> ip_literal(std::string_view host) {
  std::string text(host);
  if (text.find('\0') != std::string::npos) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  if (inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) {
    return std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 4);
  }
  if (inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1) {
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  }
  return std::nullopt;
}

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) > 0x7f) return false;
  }
  return true;
}

// subject_alt_name: the one entry naming `host`, built as a structure (not through the
// configuration syntax, whose commas and colons a host text could otherwise abuse).
std::expected<GeneralNamesPtr, std::string> subject_alt_name(std::string_view host) {
  GeneralNamePtr entry(GENERAL_NAME_new());
  if (!entry) return fail("cannot allocate a name");
  if (auto address = ip_literal(host)) {
    Asn1OctetStringPtr octets(ASN1_OCTET_STRING_new());
    if (!octets || ASN1_OCTET_STRING_set(octets.get(), address->data(),
                                         static_cast<int>(address->size())) != 1) {
      return fail("cannot encode the address");
    }
    GENERAL_NAME_set0_value(entry.get(), GEN_IPADD, octets.release());
  } else {
    if (!is_ascii(host)) return std::unexpected("host name is not ASCII");
    Asn1Ia5StringPtr name(ASN1_IA5STRING_new());
    if (!name || ASN1_STRING_set(name.get(), host.data(), static_cast<int>(host.size())) != 1) {
      return fail("cannot encode the host name");
    }
    GENERAL_NAME_set0_value(entry.get(), GEN_DNS, name.release());
  }
  GeneralNamesPtr names(GENERAL_NAMES_new());
  if (!names || sk_GENERAL_NAME_push(names.get(), entry.get()) <= 0) {
    return fail("cannot allocate the name list");
  }
  entry.release();  // now owned by `names`
  return names;
}

Expected add_leaf_extensions(X509* leaf, X509* issuer, std::string_view host) {
  auto names = subject_alt_name(host);
  if (!names) return std::unexpected(names.error());
  if (X509_add1_ext_i2d(leaf, NID_subject_alt_name, names->get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return fail("cannot add the subject alternative name");
  }
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, leaf, nullptr, nullptr, 0);
  for (auto [nid, value] :
       {std::pair{NID_key_usage, "critical,digitalSignature"},
        std::pair{NID_ext_key_usage, "serverAuth"}, std::pair{NID_subject_key_identifier, "hash"},
        std::pair{NID_authority_key_identifier, "keyid:always"}}) {
    if (auto ok = add_extension(leaf, &ctx, nid, value); !ok) return ok;
  }
  return {};
}

}  // namespace

// The key is generated through the EC_KEY interface on purpose. OpenSSL 3.0 copies a
// provider-held key into a certificate (X509_set_pubkey) by building a fresh encoder chain and
// a fresh decoder chain on every call, which measured at about three quarters of the cost of a
// whole leaf; a key held as an EC_KEY takes the direct encoding path. The interface is
// deprecated in OpenSSL 3 but supported throughout the 3.x series, and the key behaves as any
// other everywhere else (PEM files, signing, TLS).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
std::expected<core::EvpPkeyPtr, std::string> generate_p256_key() {
  struct EcKeyFree {
    void operator()(EC_KEY* pair) const noexcept { EC_KEY_free(pair); }
  };
  using EcKeyPtr = std::unique_ptr<EC_KEY, EcKeyFree>;
  clear_openssl_errors();
  EcKeyPtr pair(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
  if (!pair || EC_KEY_generate_key(pair.get()) != 1) return fail("key generation failed");
  core::EvpPkeyPtr key(EVP_PKEY_new());
  if (!key || EVP_PKEY_assign_EC_KEY(key.get(), pair.get()) != 1) {
    return fail("key generation failed");
  }
  pair.release();  // the EVP_PKEY owns it now
  return key;
}
#pragma GCC diagnostic pop

std::expected<core::X509Ptr, std::string> ca_template(EVP_PKEY* key, std::time_t now) {
  clear_openssl_errors();
  core::X509Ptr cert(X509_new());
  if (!cert) return fail("cannot allocate a certificate");
  if (auto ok = start_certificate(cert.get(), key); !ok) return std::unexpected(ok.error());
  if (auto ok = set_validity(cert.get(), now, kCaBackdate, kCaLifetime); !ok) {
    return std::unexpected(ok.error());
  }
  X509_NAME* subject = X509_get_subject_name(cert.get());
  if (auto ok = add_name_entry(subject, NID_organizationName, kCaOrganization); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = add_name_entry(subject, NID_commonName, kCaCommonName); !ok) {
    return std::unexpected(ok.error());
  }
  if (X509_set_issuer_name(cert.get(), subject) != 1) return fail("cannot set the issuer");
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                            std::pair{NID_key_usage, "critical,keyCertSign,cRLSign"},
                            std::pair{NID_subject_key_identifier, "hash"}}) {
    if (auto ok = add_extension(cert.get(), &ctx, nid, value); !ok) {
      return std::unexpected(ok.error());
    }
  }
  return cert;
}

std::expected<core::X509Ptr, std::string> leaf_template(std::string_view host, EVP_PKEY* leaf_key,
                                                        X509* issuer, std::time_t now) {
  clear_openssl_errors();
  if (host.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected("host name is too long");
  }
  core::X509Ptr leaf(X509_new());
  if (!leaf) return fail("cannot allocate a certificate");
  if (auto ok = start_certificate(leaf.get(), leaf_key); !ok) return std::unexpected(ok.error());
  if (auto ok = set_validity(leaf.get(), now, kLeafBackdate, kLeafLifetime); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = add_name_entry(X509_get_subject_name(leaf.get()), NID_commonName, host); !ok) {
    return std::unexpected(ok.error());
  }
  if (X509_set_issuer_name(leaf.get(), X509_get_subject_name(issuer)) != 1) {
    return fail("cannot set the issuer");
  }
  if (auto ok = add_leaf_extensions(leaf.get(), issuer, host); !ok) {
    return std::unexpected(ok.error());
  }
  return leaf;
}

std::expected<void, std::string> sign_certificate(X509* cert, EVP_PKEY* key) {
  clear_openssl_errors();
  // Ed25519 and Ed448 sign the message itself and take no separate digest.
  bool digestless = EVP_PKEY_is_a(key, "ED25519") == 1 || EVP_PKEY_is_a(key, "ED448") == 1;
  if (X509_sign(cert, key, digestless ? nullptr : EVP_sha256()) <= 0) {
    return fail("signing failed");
  }
  return {};
}

}  // namespace tarnvale::ca

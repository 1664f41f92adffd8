#pragma once
// Checks shared by the CA tests: OpenSSL's own chain verifier and certificate field readers.

#include <ctime>
#include <string>

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "libs/core/ossl.hpp"

namespace tarnvale::ca::testing {

// verify_for: runs X509_verify_cert on `leaf` with `root` as the only trust anchor, for
// the DNS name or IP literal `name` (as a verifying client would), at the current time.
// Returns the verifier's result code (X509_V_OK on success).
inline int verify_for(X509* root, X509* leaf, const std::string& name, bool ip) {
  core::X509StorePtr store(X509_STORE_new());
  X509_STORE_add_cert(store.get(), root);
  core::X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  X509_STORE_CTX_init(ctx.get(), store.get(), leaf, nullptr);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  if (ip) {
    X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
  }
  if (X509_verify_cert(ctx.get()) == 1) return X509_V_OK;
  int error = X509_STORE_CTX_get_error(ctx.get());
  return error == X509_V_OK ? -1 : error;
}

inline std::time_t to_time_t(const ASN1_TIME* time) {
  std::tm tm{};
  ASN1_TIME_to_tm(time, &tm);
  return timegm(&tm);
}

// name_entry: the text of the first entry `nid` in `name`, or "" when there is none.
inline std::string name_entry(X509_NAME* name, int nid) {
  int index = X509_NAME_get_index_by_NID(name, nid, -1);
  if (index < 0) return "";
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                     static_cast<std::size_t>(ASN1_STRING_length(data)));
}

}  // namespace tarnvale::ca::testing

#include "libs/core/trust_file.hpp"

#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include <openssl/pem.h>

#include "libs/core/ossl.hpp"

namespace tarnvale::core {
namespace {

// add_pem_certificates: adds every parsable "CERTIFICATE" block of `pem` to `store`.
void add_pem_certificates(X509_STORE* store, std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  for (;;) {
    auto begin = pem.find(kBegin);
    if (begin == std::string_view::npos) return;
    auto end = pem.find(kEnd, begin);
    if (end == std::string_view::npos) return;
    std::string_view block = pem.substr(begin, end + kEnd.size() - begin);
    pem.remove_prefix(end + kEnd.size());
    BioPtr bio(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())));
    if (!bio) continue;
    X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    // A certificate already present is reported as an error and is harmless.
    if (certificate) X509_STORE_add_cert(store, certificate.get());
  }
}

}  // namespace

void add_trust_file(X509_STORE* store, const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec) || fs::file_size(path, ec) > kTrustFileLimit || ec) return;
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  // The file may have grown since its size was checked: the read itself stops once it
  // passes the limit, and such a file is skipped like an oversized one.
  std::string pem;
  char chunk[64 * 1024];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    pem.append(chunk, static_cast<std::size_t>(in.gcount()));
    if (pem.size() > kTrustFileLimit) return;
  }
  add_pem_certificates(store, pem);
}

}  // namespace tarnvale::core

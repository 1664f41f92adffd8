#pragma once
// The trust bundle an agent is given in place of its trust store: the machine's trust
// anchors followed by the proxy's CA, in one PEM file (`ca-bundle.pem` next to the
// executable). Variables such as SSL_CERT_FILE or REQUESTS_CA_BUNDLE replace a client's
// trust store instead of adding to it, so pointing them at the proxy's CA alone would break
// every host the agent reaches without the proxy; this bundle keeps those hosts working.
//
// Written form: one CERTIFICATE block per anchor, in the order found, each certificate
// once, then the proxy's CA; CR LF line ends and 64-column base64 lines, as the CA's own
// files. Mode 0644 (the file holds only public certificates).

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "libs/core/bytes.hpp"
#include "src/common/proxy_error.hpp"

namespace tarnvale::cli {

inline constexpr std::string_view kTrustBundleFileName = "ca-bundle.pem";

// The largest source bundle read; the system's bundles are a few hundred KiB.
inline constexpr std::size_t kMaxTrustSourceBytes = 16u << 20;

// TrustSources: where the anchors come from. `file` must be readable (a directory there is
// read in directory form); each of `directories` is a hashed certificate directory (files
// named <8 hex digits>.<n>, the SSL_CERT_DIR form) and is skipped when missing.
struct TrustSources {
  std::filesystem::path file;
  std::vector<std::filesystem::path> directories;
};

// trust_sources_from_environment: SSL_CERT_FILE when set and not empty, else OpenSSL's
// default bundle; SSL_CERT_DIR (':'-separated) when set and not empty, else OpenSSL's
// default directory. These are the anchors OpenSSL-based clients trust on this machine.
TrustSources trust_sources_from_environment();

// TrustBundleOutcome: the bundle's path and whether this call wrote it.
struct TrustBundleOutcome {
  std::filesystem::path path;
  bool written = false;
};

// ensure_trust_bundle: makes `bundle` hold the anchors of `sources` followed by `ca_der`
// (the proxy's CA, which is never repeated even when a source already holds it). The file
// is rewritten when it is missing, when `ca_file` or a source is newer than it, or when its
// content is not what the sources give now (another source than last time); otherwise it is
// left untouched. It is written whole through a temporary file and a rename, so a reader
// sees the old bundle or the new one, never a part.
// Fails with TR-5008 when the source file cannot be read or no source holds a
// certificate, and with TR-5007 when the bundle cannot be written; the bundle in place, if
// any, is left as it was.
std::expected<TrustBundleOutcome, common::ProxyError> ensure_trust_bundle(
    const std::filesystem::path& bundle, const TrustSources& sources, core::ByteView ca_der,
    const std::filesystem::path& ca_file);

}  // namespace tarnvale::cli

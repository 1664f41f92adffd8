#include "src/main/trust_bundle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <system_error>

#include <openssl/x509.h>

#include "libs/core/ossl.hpp"
#include "src/ca/files.hpp"
#include "src/ca/pem.hpp"

namespace tarnvale::cli {
namespace fs = std::filesystem;
using common::ProxyError;
namespace codes = common::codes;

namespace {

// A file of a hashed directory is at most one certificate or a few; anything this large
// is not one.
constexpr std::size_t kMaxDirectoryFileBytes = 1u << 20;

// Anchors: the certificates found so far, each once, in the order found, and the newest
// modification time among the files and directories they came from.
struct Anchors {
  std::vector<core::Bytes> ders;
  std::set<core::Bytes> seen;
  fs::file_time_type newest = fs::file_time_type::min();

  void note_time(const fs::path& path) {
    std::error_code ec;
    auto time = fs::last_write_time(path, ec);
    if (!ec) newest = std::max(newest, time);
  }
};

bool is_certificate_der(const core::Bytes& der) {
  const unsigned char* cursor = der.data();
  core::X509Ptr cert(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
  return cert != nullptr && cursor == der.data() + der.size();
}

// add_pem_certificates: every CERTIFICATE block of `text` that decodes to a certificate;
// other blocks and text between blocks are passed over. Returns how many blocks were
// certificates (repeats included), or the parser's message for a block without its END.
std::expected<std::size_t, std::string> add_pem_certificates(std::string_view text,
                                                             Anchors& anchors) {
  auto blocks = ca::parse_pem_blocks(text);
  if (!blocks) return std::unexpected(blocks.error());
  std::size_t found = 0;
  for (const auto& block : *blocks) {
    if (block.label != "CERTIFICATE") continue;
    auto body = ca::pem_decode_body(block.body);
    if (!body) continue;
    core::Bytes der(body->view().begin(), body->view().end());
    if (!is_certificate_der(der)) continue;
    ++found;
    if (anchors.seen.insert(der).second) anchors.ders.push_back(std::move(der));
  }
  return found;
}

// is_hashed_name: "<8 lower-case hex digits>.<decimal digits>", the names OpenSSL looks up
// in a certificate directory (".r<n>" names are revocation lists and are not read).
bool is_hashed_name(std::string_view name) {
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (name.size() < 10 || name[8] != '.') return false;
  return std::all_of(name.begin(), name.begin() + 8, hex) &&
         std::all_of(name.begin() + 9, name.end(), digit);
}

// add_directory: the certificates of a hashed certificate directory, in name order. Files
// that cannot be read or parsed are passed over, as OpenSSL's own lookup does.
void add_directory(const fs::path& directory, Anchors& anchors) {
  std::error_code ec;
  if (!fs::is_directory(directory, ec)) return;
  std::vector<fs::path> files;
  for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_hashed_name(it->path().filename().string())) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  anchors.note_time(directory);
  for (const auto& file : files) {
    auto content = ca::read_whole_file(file, kMaxDirectoryFileBytes);
    if (!content) continue;
    anchors.note_time(file);
    (void)add_pem_certificates(content->text(), anchors);
  }
}

ProxyError source_error(const fs::path& path, const std::string& what) {
  return ProxyError{codes::kFileLoad, "trust anchors " + path.string() + ": " + what +
                                          "; point SSL_CERT_FILE at a readable PEM bundle"};
}

std::expected<void, ProxyError> add_source_file(const fs::path& file, Anchors& anchors) {
  std::error_code ec;
  if (fs::is_directory(file, ec)) {
    std::size_t before = anchors.ders.size();
    add_directory(file, anchors);
    if (anchors.ders.size() == before) return std::unexpected(source_error(file, "no certificate"));
    return {};
  }
  auto content = ca::read_whole_file(file, kMaxTrustSourceBytes);
  if (!content) return std::unexpected(source_error(file, content.error()));
  anchors.note_time(file);
  auto found = add_pem_certificates(content->text(), anchors);
  if (!found) return std::unexpected(source_error(file, found.error()));
  if (*found == 0) return std::unexpected(source_error(file, "no certificate"));
  return {};
}

std::string bundle_text(const Anchors& anchors, core::ByteView ca_der) {
  std::string text;
  for (const auto& der : anchors.ders) {
    if (std::ranges::equal(der, ca_der)) continue;
    text += ca::pem_encode("CERTIFICATE", der);
  }
  text += ca::pem_encode("CERTIFICATE", ca_der);
  return text;
}

bool is_current(const fs::path& bundle, const std::string& text, fs::file_time_type newest) {
  std::error_code ec;
  auto written = fs::last_write_time(bundle, ec);
  if (ec || written < newest) return false;
  auto content = ca::read_whole_file(bundle, text.size());
  return content && content->text() == text;
}

// write_public_file: `path` holds exactly `text` with mode 0644 afterwards. The bytes go to
// a temporary of a unique name in the same directory (so that two commands writing at once
// never write into one file), are flushed, and the temporary is renamed over `path`.
// Fails with the system's error text; the temporary is removed on every failure.
std::expected<void, std::string> write_public_file(const fs::path& path, std::string_view text) {
  std::string temporary = path.string() + ".XXXXXX";
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  int err = ::fchmod(fd, 0644) == 0 ? 0 : errno;
  for (std::size_t done = 0; err == 0 && done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      err = errno;
    else
      done += static_cast<std::size_t>(n);
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temporary.c_str());
    return std::unexpected(std::string(std::strerror(err)));
  }
  return {};
}

std::vector<fs::path> split_directories(std::string_view list) {
  std::vector<fs::path> directories;
  while (!list.empty()) {
    auto colon = list.find(':');
    auto piece = list.substr(0, colon);
    if (!piece.empty()) directories.emplace_back(std::string(piece));
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return directories;
}

const char* non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

TrustSources trust_sources_from_environment() {
  TrustSources sources;
  const char* file = non_empty_env(X509_get_default_cert_file_env());
  sources.file = file != nullptr ? file : X509_get_default_cert_file();
  const char* dirs = non_empty_env(X509_get_default_cert_dir_env());
  sources.directories = split_directories(dirs != nullptr ? dirs : X509_get_default_cert_dir());
  return sources;
}

std::expected<TrustBundleOutcome, ProxyError> ensure_trust_bundle(const fs::path& bundle,
                                                                  const TrustSources& sources,
                                                                  core::ByteView ca_der,
                                                                  const fs::path& ca_file) {
  Anchors anchors;
  if (auto ok = add_source_file(sources.file, anchors); !ok) return std::unexpected(ok.error());
  for (const auto& directory : sources.directories) add_directory(directory, anchors);
  anchors.note_time(ca_file);

  std::string text = bundle_text(anchors, ca_der);
  if (is_current(bundle, text, anchors.newest)) return TrustBundleOutcome{bundle, false};
  if (auto ok = write_public_file(bundle, text); !ok) {
    return std::unexpected(
        ProxyError{codes::kFileCreate, "write " + bundle.string() + ": " + ok.error()});
  }
  return TrustBundleOutcome{bundle, true};
}

}  // namespace tarnvale::cli

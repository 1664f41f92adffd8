#include "src/vault/gate_transport.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

namespace tarnvale::vault {
namespace {

using CurlPtr = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using CurlList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct ReplySink {
  std::string body;
  bool body_overflow = false;
  std::size_t header_bytes = 0;
  bool header_overflow = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<ReplySink*>(user);
  std::size_t n = size * count;
  if (sink->body.size() + n > kGateBodyCap) {
    sink->body_overflow = true;
    return 0;  // aborts the transfer
  }
  sink->body.append(data, n);
  return n;
}

// Counts the header lines of each response; a status line starts a new response (after
// a redirect or an interim 1xx) and is not counted.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<ReplySink*>(user);
  std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    sink->header_bytes = 0;
    sink->body.clear();
    return n;
  }
  sink->header_bytes += n;
  if (sink->header_bytes > kGateHeaderCap) {
    sink->header_overflow = true;
    return 0;
  }
  return n;
}

using StorePtr = std::shared_ptr<X509_STORE>;

// Where the gate's trust anchors come from: SSL_CERT_FILE when set, else libcurl's built-in
// bundle file and directory. The file's size and modification time are part of the identity,
// so an edited bundle is read again.
struct TrustSource {
  std::string file;
  std::string directory;
  off_t size = -1;
  std::int64_t modified_ns = -1;

  bool operator==(const TrustSource&) const = default;
};

TrustSource trust_source(CURL* h) {
  TrustSource source;
  if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle != nullptr && *bundle != '\0') {
    source.file = bundle;
  } else {
    char* file = nullptr;
    char* directory = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_CAINFO, &file) == CURLE_OK && file != nullptr) {
      source.file = file;
    }
    if (curl_easy_getinfo(h, CURLINFO_CAPATH, &directory) == CURLE_OK && directory != nullptr) {
      source.directory = directory;
    }
  }
  struct stat st {};
  if (!source.file.empty() && ::stat(source.file.c_str(), &st) == 0) {
    source.size = st.st_size;
    source.modified_ns =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  }
  return source;
}

// load_store: the certificates of the source's file, plus its directory searched on demand.
// The flags are the ones libcurl puts on the stores it builds itself, so verification is the
// same as before: trusted certificates first, and an intermediate listed in the bundle may
// anchor a chain.
StorePtr load_store(const TrustSource& source) {
  StorePtr store(X509_STORE_new(), &X509_STORE_free);
  if (!store) return nullptr;
  if (!source.file.empty()) X509_STORE_load_file(store.get(), source.file.c_str());
  if (!source.directory.empty()) X509_STORE_load_path(store.get(), source.directory.c_str());
  X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

// gate_trust: the store for the current source, read once and then shared read-only by every
// exchange. Parsing a full system bundle takes tens of milliseconds of CPU with OpenSSL 3,
// which libcurl would otherwise spend again on every exchange.
StorePtr gate_trust(CURL* h) {
  static std::mutex mutex;
  static TrustSource cached_source;
  static StorePtr cached_store;
  TrustSource source = trust_source(h);
  std::lock_guard lock(mutex);
  if (!cached_store || !(source == cached_source)) {
    cached_store = load_store(source);
    cached_source = std::move(source);
  }
  return cached_store;
}

// Installs the shared store on each TLS context libcurl makes (one per connection, redirects
// included); the context keeps its own reference.
CURLcode install_trust(CURL*, void* ssl_ctx, void* store) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

std::string curl_error_text(CURLcode code, const char* errbuf) {
  std::string text = curl_easy_strerror(code);
  if (errbuf[0] != '\0') {
    text += " (";
    text += errbuf;
    text += ")";
  }
  return text;
}

}  // namespace

std::expected<GateHttpReply, GateTransportError> post_gate(const std::string& url,
                                                           std::string_view body,
                                                           std::chrono::milliseconds timeout) {
  global_init_once();
  CurlPtr curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) {
    return std::unexpected(GateTransportError{GateTransportError::Kind::Transport,
                                              "cannot create an HTTP client handle"});
  }
  char errbuf[CURL_ERROR_SIZE] = {};
  ReplySink sink;
  CurlList headers(curl_slist_append(nullptr, "Content-Type: text/plain"), &curl_slist_free_all);
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kGateMaxRedirects);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  StorePtr trust = gate_trust(h);
  if (!trust) {
    return std::unexpected(GateTransportError{GateTransportError::Kind::Transport,
                                              "cannot create a certificate store"});
  }
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &install_trust);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, trust.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);

  CURLcode code = curl_easy_perform(h);
  if (sink.body_overflow) {
    return std::unexpected(GateTransportError{GateTransportError::Kind::BodyTooLarge, ""});
  }
  if (sink.header_overflow) {
    return std::unexpected(GateTransportError{GateTransportError::Kind::Transport,
                                              "response headers exceed 65536 bytes"});
  }
  if (code != CURLE_OK) {
    // Once the head has arrived, a failing body is a read failure, not a connection one.
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    auto kind =
        (status != 0 && code != CURLE_OPERATION_TIMEDOUT && code != CURLE_TOO_MANY_REDIRECTS)
            ? GateTransportError::Kind::Read
            : GateTransportError::Kind::Transport;
    return std::unexpected(GateTransportError{kind, curl_error_text(code, errbuf)});
  }
  GateHttpReply reply;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.body = std::move(sink.body);
  return reply;
}

}  // namespace tarnvale::vault

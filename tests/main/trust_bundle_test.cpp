// The trust bundle: the sources' anchors kept in order, the proxy's CA once at the end,
// a rewrite only when something changed, and faults that leave the bundle as it was.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "src/ca/authority.hpp"
#include "src/ca/pem.hpp"
#include "src/main/trust_bundle.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_pki.hpp"

namespace tarnvale::cli {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The DER of every CERTIFICATE block of `text`, in order.
std::vector<core::Bytes> certificates_of(const std::string& text) {
  std::vector<core::Bytes> ders;
  auto blocks = ca::parse_pem_blocks(text);
  EXPECT_TRUE(blocks.has_value());
  for (const auto& block : blocks.value_or(std::vector<ca::PemBlock>{})) {
    if (block.label != "CERTIFICATE") continue;
    auto body = ca::pem_decode_body(block.body).value();
    ders.emplace_back(body.view().begin(), body.view().end());
  }
  return ders;
}

class TrustBundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "proxy");
    fs::create_directories(dir / "pki");
    auto pki = testing::make_test_pki(dir / "pki");
    anchor_a = read_file(pki.ca_cert);
    anchor_b = read_file(pki.server_cert);
    a = certificates_of(anchor_a).at(0);
    b = certificates_of(anchor_b).at(0);
    ca = ca::load_or_create_ca(dir / "proxy").value();
  }

  std::expected<TrustBundleOutcome, common::ProxyError> ensure(const fs::path& file,
                                                               std::vector<fs::path> dirs = {}) {
    return ensure_trust_bundle(bundle, TrustSources{file, std::move(dirs)}, ca->certificate_der(),
                               ca_file);
  }

  // set_time: dates `path` `from_now` away from now (nothing for a missing path).
  void set_time(const fs::path& path, std::chrono::seconds from_now) {
    std::error_code ec;
    fs::last_write_time(path, fs::file_time_type::clock::now() + from_now, ec);
  }

  static ino_t inode(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  static constexpr const char* kProxyFiles = "ca-bundle.pem\nca-cert.pem\nca-key.pem\n";

  TempDir dir;
  fs::path bundle = dir / "proxy" / "ca-bundle.pem";
  fs::path ca_file = dir / "proxy" / "ca-cert.pem";
  std::string anchor_a, anchor_b;
  core::Bytes a, b;
  std::shared_ptr<const ca::CertificateAuthority> ca;
};

TEST_F(TrustBundleTest, KeepsEveryAnchorOnceAndAppendsTheCaOnceAtTheEnd) {
  // A system bundle as found in the wild: comments, LF line ends, a repeated anchor, a key
  // block, a block that is no certificate, and the proxy's own CA from an earlier bundle.
  const std::string ca_pem = ca->certificate_pem();
  write_file(dir / "source.pem",
             "# Mozilla roots\n" + anchor_a + "text between blocks\n" + ca_pem + anchor_b +
                 anchor_a + "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n" +
                 "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  auto outcome = ensure(dir / "source.pem");
  ASSERT_TRUE(outcome.has_value()) << display(outcome.error());
  EXPECT_TRUE(outcome->written);
  EXPECT_EQ(outcome->path, bundle);
  EXPECT_EQ(certificates_of(read_file(bundle)),
            (std::vector<core::Bytes>{a, b, ca->certificate_der()}));
  EXPECT_EQ(testing::file_mode(bundle), 0644u);
  EXPECT_EQ(testing::list_dir(dir / "proxy"), kProxyFiles);  // no temporary left

  // The bundle as its own source (an agent that runs `env` again inside the environment it
  // got) gives the same bundle, the CA still once.
  auto again = ensure(bundle);
  ASSERT_TRUE(again.has_value()) << display(again.error());
  EXPECT_FALSE(again->written);
  EXPECT_EQ(certificates_of(read_file(bundle)),
            (std::vector<core::Bytes>{a, b, ca->certificate_der()}));
}

TEST_F(TrustBundleTest, ReadsHashedDirectoriesAsOpenSslLooksThemUp) {
  write_file(dir / "source.pem", anchor_a);
  fs::create_directories(dir / "certs");
  write_file(dir / "certs" / "0a1b2c3d.0", anchor_b);
  write_file(dir / "certs" / "0a1b2c3d.1", anchor_a);  // a repeat, kept once
  write_file(dir / "certs" / "README.pem", ca->certificate_pem() + anchor_b);  // not a hash name
  auto outcome = ensure(dir / "source.pem", {dir / "certs", dir / "missing-dir"});
  ASSERT_TRUE(outcome.has_value()) << display(outcome.error());
  EXPECT_EQ(certificates_of(read_file(bundle)),
            (std::vector<core::Bytes>{a, b, ca->certificate_der()}));

  // A directory given as the source file is read the same way.
  fs::remove(bundle);
  auto from_directory = ensure(dir / "certs");
  ASSERT_TRUE(from_directory.has_value()) << display(from_directory.error());
  EXPECT_EQ(certificates_of(read_file(bundle)),
            (std::vector<core::Bytes>{b, a, ca->certificate_der()}));
}

TEST_F(TrustBundleTest, RewrittenOnlyWhenASourceIsNewerOrGivesOtherAnchors) {
  write_file(dir / "source.pem", anchor_a);
  write_file(dir / "other.pem", anchor_b);
  set_time(dir / "source.pem", std::chrono::seconds(-60));
  set_time(dir / "other.pem", std::chrono::seconds(-60));
  set_time(ca_file, std::chrono::seconds(-60));
  ASSERT_TRUE(ensure(dir / "source.pem").value().written);

  // Each change dates the bundle back first, then gives one source a time after it.
  auto newer = [&](const fs::path& path) {
    return [this, path] {
      set_time(bundle, std::chrono::seconds(-30));
      set_time(path, std::chrono::seconds(-10));
    };
  };
  struct Case {
    const char* name;
    std::function<void()> change;
    fs::path source;
    bool written;
  };
  const Case cases[] = {
      {"nothing changed", [] {}, dir / "source.pem", false},
      {"source newer", newer(dir / "source.pem"), dir / "source.pem", true},
      {"nothing changed since", [] {}, dir / "source.pem", false},
      {"CA newer", newer(ca_file), dir / "source.pem", true},
      {"an older source with other anchors", [] {}, dir / "other.pem", true},
      {"the bundle edited by hand", [&] { write_file(bundle, anchor_a); }, dir / "other.pem", true},
      {"nothing changed at last", [] {}, dir / "other.pem", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    // A rewrite renames a new file into place; an untouched bundle keeps its inode.
    auto before = inode(bundle);
    auto outcome = ensure(c.source);
    ASSERT_TRUE(outcome.has_value()) << display(outcome.error());
    EXPECT_EQ(outcome->written, c.written);
    EXPECT_EQ(inode(bundle) != before, c.written);
    EXPECT_EQ(certificates_of(read_file(bundle)).back(), ca->certificate_der());
  }
  EXPECT_EQ(certificates_of(read_file(bundle)),
            (std::vector<core::Bytes>{b, ca->certificate_der()}));
}

TEST_F(TrustBundleTest, UnusableSourcesFailAndLeaveTheBundleAsItWas) {
  write_file(dir / "source.pem", anchor_a);
  ASSERT_TRUE(ensure(dir / "source.pem").has_value());
  const std::string kept = read_file(bundle);
  write_file(dir / "no-certificate.pem", "just text\n");
  write_file(dir / "cut.pem", anchor_a.substr(0, anchor_a.size() / 2));
  fs::create_directories(dir / "empty-dir");

  const std::pair<fs::path, std::string> cases[] = {
      {dir / "missing.pem", "No such file or directory"},
      {dir / "no-certificate.pem", "no certificate"},
      {dir / "cut.pem", ""},
      {dir / "empty-dir", "no certificate"},
  };
  for (const auto& [source, reason] : cases) {
    SCOPED_TRACE(source.string());
    set_time(source, std::chrono::seconds(60));  // newer: the bundle would be rewritten
    auto outcome = ensure(source);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().code, "TR-5008");
    EXPECT_TRUE(
        outcome.error().detail.starts_with("trust anchors " + source.string() + ": " + reason))
        << outcome.error().detail;
    EXPECT_TRUE(outcome.error().detail.ends_with("; point SSL_CERT_FILE at a readable PEM bundle"));
    EXPECT_EQ(read_file(bundle), kept);
  }
  EXPECT_EQ(testing::list_dir(dir / "proxy"), kProxyFiles);
}

TEST_F(TrustBundleTest, AWriteFailureLeavesNothingBehind) {
  write_file(dir / "source.pem", anchor_a);
  fs::create_directories(bundle);  // a directory where the bundle belongs: rename fails
  auto outcome = ensure(dir / "source.pem");
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().code, "TR-5007");
  EXPECT_TRUE(outcome.error().detail.starts_with("write " + bundle.string() + ": "))
      << outcome.error().detail;
  EXPECT_EQ(testing::list_dir(dir / "proxy"), kProxyFiles);
}

}  // namespace
}  // namespace tarnvale::cli

// The ca command on the real executable: it creates the CA next to itself on first use,
// then prints the stored certificate byte for byte, and stops on unusable files.

#include <gtest/gtest.h>

#include <string>

#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnvale::testing {
namespace {

class CaCommandTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path proxy = copy_proxy_into(dir.path());
  std::filesystem::path cert_path = dir / "ca-cert.pem";
  std::filesystem::path key_path = dir / "ca-key.pem";
};

TEST_F(CaCommandTest, FirstRunCreatesTheCaAndLaterRunsPrintTheSameBytes) {
  auto first = run_process(proxy, {"ca"});
  EXPECT_EQ(first.exit_code, 0);
  EXPECT_EQ(first.err, "");
  EXPECT_TRUE(first.out.starts_with("-----BEGIN CERTIFICATE-----\r\n"));
  EXPECT_EQ(first.out, read_file(cert_path));
  EXPECT_EQ(file_mode(key_path), 0600u);
  const std::string key = read_file(key_path);

  auto second = run_process(proxy, {"ca"});
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_EQ(second.out, first.out);
  EXPECT_EQ(read_file(key_path), key);

  // A certificate file edited by hand (LF line ends, a note before the block) is printed
  // exactly as it is, not re-encoded.
  std::string edited = "my note\n";
  for (char c : first.out) {
    if (c != '\r') edited += c;
  }
  write_file(cert_path, edited);
  auto third = run_process(proxy, {"ca"});
  EXPECT_EQ(third.exit_code, 0);
  EXPECT_EQ(third.out, edited);
}

TEST_F(CaCommandTest, LoneCertificateIsReplacedWithANewPair) {
  ASSERT_EQ(run_process(proxy, {"ca"}).exit_code, 0);
  const std::string old_cert = read_file(cert_path);
  std::filesystem::remove(key_path);

  auto result = run_process(proxy, {"ca"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_NE(result.out, old_cert);
  EXPECT_EQ(result.out, read_file(cert_path));
  EXPECT_EQ(file_mode(key_path), 0600u);
}

TEST_F(CaCommandTest, CertificateFileWithoutCertificateFailsAndKeepsBothFiles) {
  write_file(cert_path, "not a certificate\r\n");
  write_file(key_path, "not a key either\r\n", 0600);
  auto result = run_process(proxy, {"ca"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  // The key is parsed before the certificate, so an unusable key is reported first.
  EXPECT_TRUE(result.err.starts_with("TR-5008: parse ca key: ")) << result.err;

  std::filesystem::create_directory(dir / "fresh");
  ASSERT_EQ(run_process(copy_proxy_into(dir / "fresh"), {"ca"}).exit_code, 0);
  write_file(key_path, read_file(dir / "fresh" / "ca-key.pem"), 0600);
  const std::string key = read_file(key_path);
  result = run_process(proxy, {"ca"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "TR-5008: no certificate in ca-cert.pem\n");
  EXPECT_EQ(read_file(cert_path), "not a certificate\r\n");
  EXPECT_EQ(read_file(key_path), key);
}

}  // namespace
}  // namespace tarnvale::testing

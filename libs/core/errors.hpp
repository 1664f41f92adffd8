#pragma once
// The error catalogue of the cryptographic core, the configuration file, enrollment and
// the vault replies. Each entry is a constant with static texts, so creating, copying or
// returning one never allocates. Context that varies travels in CliError::detail.

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnvale::core {

enum class Severity : std::uint8_t { Error = 0, Bug = 1 };

enum class Component : std::uint8_t {
  Crypto = 0,
  Vault = 1,
  Cli = 2,
  Browser = 3,
  Mobile = 4,
  Proxy = 5,
  Admin = 6,
  Sync = 7,
};

struct TarnvaleError {
  std::string_view code;        // "TR-" and four digits
  std::string_view user_msg;    // one sentence for an end user
  std::string_view tech_msg;    // what exactly failed
  std::string_view resolution;  // what the reader should do
  Severity severity;
  Component component;

  // Two catalogued errors are the same error when their codes are equal.
  friend constexpr bool operator==(const TarnvaleError& a, const TarnvaleError& b) noexcept {
    return a.code == b.code;
  }
};

// display: "<code>: <user_msg>".
std::string display(const TarnvaleError& err);
// debug: `TarnvaleError { code: "...", user_msg: "...", ..., severity: Error, component: Crypto }`.
std::string debug(const TarnvaleError& err);

// CliError: a catalogued error with the concrete circumstance that produced it.
struct CliError {
  TarnvaleError err;
  std::string detail;  // may be empty
};

// display: "<code>: <detail>", or "<code>: <user_msg>" when the detail is empty.
std::string display(const CliError& err);
// debug: `CliError { err: TarnvaleError { ... }, detail: "..." }`.
std::string debug(const CliError& err);

std::string_view name(Severity severity) noexcept;
std::string_view name(Component component) noexcept;

namespace errors {

inline constexpr TarnvaleError kInvalidKeyLength{
    "TR-0001",
    "Encryption key has an invalid length.",
    "Key must be 16 or 32 bytes (use the _l1 API for 8-byte keys)",
    "This usually means a corrupt config file. Re-initialize with a fresh enrollment token.",
    Severity::Error,
    Component::Crypto};

inline constexpr TarnvaleError kBase64Decode{
    "TR-0002",
    "Could not read the encrypted data.",
    "Base64 decoding failed on field ciphertext",
    "The encrypted entry may be corrupt. Re-save the entry from the vault UI.",
    Severity::Error,
    Component::Crypto};

inline constexpr TarnvaleError kDecryptFailed{
    "TR-0003",
    "Could not decrypt. The data may be corrupt or the wrong key was used.",
    "AES-GCM authentication tag did not verify",
    "Verify you are using the correct vault and agent token. If the problem persists, the entry "
    "may need to be re-saved by the vault owner.",
    Severity::Error,
    Component::Crypto};

inline constexpr TarnvaleError kInvalidToken{
    "TR-0004",
    "The token is invalid or corrupt.",
    "Token structure does not match expected TRT format",
    "Re-issue the agent token from the vault UI (Agents page).",
    Severity::Error,
    Component::Crypto};

inline constexpr TarnvaleError kInternal{
    "TR-0005",
    "An unexpected internal error occurred.",
    "Internal invariant violated \u2014 this is a bug in Tarnvale",
    "Report this error code to security@tarnvale.dev.",
    Severity::Bug,
    Component::Crypto};

inline constexpr TarnvaleError kNotUtf8{
    "TR-0006",
    "Decrypted data is not valid text.",
    "UTF-8 validation failed on decrypted plaintext",
    "The entry may have been corrupted. Re-save the entry from the vault UI.",
    Severity::Error,
    Component::Crypto};

inline constexpr TarnvaleError kConfigTruncated{
    "TR-0008",
    "Config file is corrupt or truncated.",
    "TRN1 file shorter than minimum header size (4 + 16 + 12 + 16 = 48 bytes)",
    "Re-initialize: run 'tarnvale-proxy init' or 'tarnvale-cli init' with a fresh enrollment "
    "token.",
    Severity::Error,
    Component::Crypto};

inline constexpr TarnvaleError kConfigBadMagic{
    "TR-0009",
    "Config file is not in Tarnvale format.",
    "TRN1 magic bytes do not match \u2014 expected 'TRN1' header",
    "The config file may have been overwritten. Re-initialize with a fresh enrollment token.",
    Severity::Error,
    Component::Crypto};

inline constexpr TarnvaleError kCiphertextTruncated{
    "TR-0010",
    "Encrypted data is truncated.",
    "AES-GCM ciphertext shorter than nonce(12) + tag(16) = 28 bytes",
    "The encrypted data was corrupted in transit or storage. Re-save the entry.",
    Severity::Error,
    Component::Crypto};

inline constexpr TarnvaleError kEnrollmentInvalid{
    "TR-2001",
    "Enrollment token is invalid.",
    "Token base64/AEAD/length rejection",
    "Copy the token exactly from the vault UI. Generate a new one if needed.",
    Severity::Error,
    Component::Cli};

inline constexpr TarnvaleError kConfigWrite{
    "TR-2002",
    "Could not write the config file.",
    "Sidecar config write failed",
    "Check filesystem permissions on the binary's directory.",
    Severity::Error,
    Component::Cli};

inline constexpr TarnvaleError kConfigMissing{"TR-2003",
                                              "Config file not found.",
                                              "Sidecar config file missing or unreadable",
                                              "Run 'tarnvale-cli init <token>' to initialize.",
                                              Severity::Error,
                                              Component::Cli};

inline constexpr TarnvaleError kConfigCorrupt{
    "TR-2004",
    "Config file is corrupt.",
    "Sidecar config HMAC/AEAD verification failed",
    "Delete the config file and re-initialize with 'tarnvale-cli init <token>'.",
    Severity::Error,
    Component::Cli};

inline constexpr TarnvaleError kVaultError{"TR-2047",
                                           "The vault returned an error.",
                                           "Vault returned non-2xx status",
                                           "Check the vault logs or contact the vault operator.",
                                           Severity::Error,
                                           Component::Cli};

}  // namespace errors
}  // namespace tarnvale::core

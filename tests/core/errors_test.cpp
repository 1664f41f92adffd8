// Display and debug forms of the catalogued errors.

#include <gtest/gtest.h>

#include "libs/core/errors.hpp"

namespace tarnvale::core {
namespace {

// Fixes the two text forms of catalogued errors. display gives a short line of code and message,
// in which an empty detail falls back to the entry's user message; debug writes out the fields in
// quotes. Both work on a bare catalogue entry and on a CliError that wraps one.
TEST(CliErrorDisplay, UsesDetailOrFallsBackToUserMessage) {
  EXPECT_EQ(display(CliError{errors::kConfigMissing, ""}), "TR-2003: Config file not found.");
  EXPECT_EQ(display(CliError{errors::kConfigCorrupt, "config JSON parse: x"}),
            "TR-2004: config JSON parse: x");
  EXPECT_EQ(display(errors::kConfigBadMagic), "TR-0009: Config file is not in Tarnvale format.");
}

TEST(CliErrorDebug, QuotesAndEscapesEveryText) {
  // The detail has a quote, a backslash and a newline; each must come out escaped, so the debug
  // form stays on one line.
  CliError err{errors::kEnrollmentInvalid, "say \"hi\" \\ then\nnext"};
  EXPECT_EQ(debug(err),
            "CliError { err: TarnvaleError { code: \"TR-2001\", user_msg: \"Enrollment token is "
            "invalid.\", tech_msg: \"Token base64/AEAD/length rejection\", resolution: \"Copy the "
            "token exactly from the vault UI. Generate a new one if needed.\", severity: Error, "
            "component: Cli }, detail: \"say \\\"hi\\\" \\\\ then\\nnext\" }");
}

TEST(TarnvaleErrorDebug, ShowsSeverityAndKeepsEmDash) {
  std::string text = debug(errors::kInternal);
  EXPECT_NE(text.find("severity: Bug, component: Crypto"), std::string::npos);
  EXPECT_NE(text.find("Internal invariant violated \xe2\x80\x94 this is a bug in Tarnvale"),
            std::string::npos);
  EXPECT_NE(debug(errors::kConfigBadMagic).find("do not match \xe2\x80\x94 expected 'TRN1'"),
            std::string::npos);
  for (const auto& e : {errors::kInvalidKeyLength, errors::kDecryptFailed, errors::kConfigWrite,
                        errors::kVaultError}) {
    // The trailing comma makes the match cover the whole severity name.
    EXPECT_NE(debug(e).find("severity: Error,"), std::string::npos) << e.code;
  }
}

// Other tests rely on this equality to compare a result's error with a catalogue entry.
TEST(TarnvaleError, SameErrorMeansSameCode) {
  TarnvaleError copy = errors::kDecryptFailed;
  EXPECT_EQ(copy, errors::kDecryptFailed);
  EXPECT_NE(copy, errors::kCiphertextTruncated);
}

}  // namespace
}  // namespace tarnvale::core

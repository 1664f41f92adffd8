#pragma once
// PEM text as the certificate authority writes and reads it.
//
// Written form of one block (every line ends with CR LF):
//   "-----BEGIN <label>-----"
//   the standard, padded base64 of the contents, 64 characters per line (the last line
//   holds the rest)
//   "-----END <label>-----"
//
// Read form: a sequence of blocks. Text outside blocks is ignored; lines may end with LF
// or CR LF; the body lines between BEGIN and END must together be canonical base64.

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/core/bytes.hpp"
#include "libs/core/secret.hpp"

namespace tarnvale::ca {

inline constexpr std::size_t kPemLineWidth = 64;

// pem_encode: one block holding `contents` under `label`, in the written form above.
std::string pem_encode(std::string_view label, core::ByteView contents);

// pem_encode_secret: as pem_encode, built straight into a wiping buffer (for keys).
core::SecretBytes pem_encode_secret(std::string_view label, core::ByteView contents);

// PemBlock: one block found by parse_pem_blocks; both views point into the parsed text.
struct PemBlock {
  std::string_view label;
  std::string_view body;  // the lines between BEGIN and END, line ends included
};

// parse_pem_blocks: every block of `text` in order. Fails with a description when a BEGIN
// line has no matching END line. The bodies are not decoded here.
std::expected<std::vector<PemBlock>, std::string> parse_pem_blocks(std::string_view text);

// pem_decode_body: the contents of a block. Line ends and blank lines are skipped; the
// rest must be canonical standard base64 (the decoder's message otherwise). The result
// and every intermediate copy are wiped when released, so key bodies can pass through.
std::expected<core::SecretBytes, std::string> pem_decode_body(std::string_view body);

}  // namespace tarnvale::ca

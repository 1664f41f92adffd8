#pragma once
// Reading the enrollment secrets from standard input without showing them.
//
// On a terminal, echo is switched off with the system's stty program for exactly the
// duration of one line; when no stty can do that, the program refuses to prompt rather
// than read a visible secret. On a pipe or a redirected file nothing is printed and echo
// is not involved. Every call blocks the calling thread (child process, terminal read).

#include <unistd.h>

#include <array>
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "libs/core/secret.hpp"
#include "src/common/proxy_error.hpp"

namespace tarnvale::cli {

// Longest line one read_input_line call returns, line feed included.
inline constexpr std::size_t kMaxInputLine = 65536;

// The stty programs tried, in this order.
inline constexpr std::array<std::string_view, 2> kSttyCandidates = {"/bin/stty", "/usr/bin/stty"};

// InputSource: the input handle and the stty programs. The defaults are the process's
// standard input and the two fixed system paths; tests substitute their own.
struct InputSource {
  int fd = STDIN_FILENO;
  std::span<const std::string_view> stty_candidates = kSttyCandidates;
};

// is_terminal: the operating system's terminal test on `fd`.
bool is_terminal(int fd = STDIN_FILENO) noexcept;

// read_input_line: the bytes of `fd` up to and including the next line feed, at most
// kMaxInputLine bytes; at end of input what was read (possibly nothing). Nothing after the
// returned line is consumed, so the next call (or another reader) gets it. The error is
// the system error text; input that is not valid UTF-8 is an error too.
std::expected<core::SecretBytes, std::string> read_input_line(int fd = STDIN_FILENO);

// set_terminal_echo: runs the first candidate that is a regular file (links followed) with
// the single argument "echo" (on) or "-echo" (off), `fd` as its standard input and its
// output discarded. True as soon as one ran and exited with status 0; false when none did.
bool set_terminal_echo(bool on, int fd = STDIN_FILENO,
                       std::span<const std::string_view> candidates = kSttyCandidates);

// prompt_hidden: on a terminal, writes `prompt` and a blank to standard error, turns echo
// off, reads one line, turns echo back on (whatever the read gave) and ends the line on
// standard error. Off a terminal it only reads. Returns the line without surrounding white
// space (empty at end of input). TR-5004 when echo cannot be turned off (nothing is read)
// or when reading fails.
std::expected<core::SecretBytes, common::ProxyError> prompt_hidden(std::string_view prompt,
                                                                   const InputSource& source = {});

// write_stderr: writes `text` to standard error as given, without a line end.
void write_stderr(std::string_view text);

}  // namespace tarnvale::cli

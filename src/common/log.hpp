#pragma once
// Diagnostics: one line per event on standard error. Lines from different tasks never
// interleave: each is written whole under one process-wide lock. Writing never fails the
// caller; a line that cannot be written is lost.

#include <string_view>

#include "src/common/proxy_error.hpp"

namespace tarnvale::common {

// log_line: writes `line` and a line feed to standard error, as given. The caller has
// already passed every outside text in it through sanitize_for_log.
void log_line(std::string_view line);

// log_error: writes sanitize_for_log(display(err)) as one line.
void log_error(const ProxyError& err);

// write_stdout: writes `text` to standard output whole, under the same lock (results only).
void write_stdout(std::string_view text);

}  // namespace tarnvale::common

#pragma once
// trim_white_space: `text` without leading and trailing Unicode white space (the ASCII
// blanks and line ends, NEL, NO-BREAK SPACE, the U+2000 spaces, the line and paragraph
// separators, ...). Operators paste blobs and keys from documents and chat windows, which
// bring such characters along; inner characters are never touched.

#include <string_view>

namespace tarnvale::cli {

std::string_view trim_white_space(std::string_view text) noexcept;

}  // namespace tarnvale::cli

#pragma once
// sanitize_for_log: the filter every outside text passes through before a person sees it.
// Control characters (U+0000..U+001F, U+007F) become "\xNN" (two lower-case hex digits);
// C1 controls and the invisible or direction-changing characters (U+0080..U+009F, U+061C,
// U+200B..U+200F, U+202A..U+202E, U+2060..U+2064, U+2066..U+2069, U+FEFF) become
// "\u{NNNN}" (lower-case hex, at least four digits). Everything else is copied unchanged.
// Bytes that are not valid UTF-8 are escaped as "\xNN" too, so the output is always
// valid UTF-8 and never shorter than the input.

#include <string>
#include <string_view>

namespace tarnvale::common {

std::string sanitize_for_log(std::string_view text);

}  // namespace tarnvale::common

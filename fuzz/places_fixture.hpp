#pragma once
// What the two place fuzz targets share: a resolver whose values are full of the bytes that
// would break a place's structure, and the text a place's decoded value becomes when its
// references are replaced by those values as they are (the expected meaning of a rewrite).

#include <array>
#include <string>
#include <string_view>

#include "src/inject/place_text.hpp"
#include "src/inject/places.hpp"

namespace tarnvale::fuzz {

// StructuralValues: each reference gets one of a few fixed UTF-8 values, chosen by its
// field's length; it never refuses.
class StructuralValues final : public inject::PlaceResolver {
 public:
  std::expected<std::string_view, common::ProxyError> value_for(const inject::CredentialRef& ref,
                                                                std::string_view) override {
    static constexpr std::array<std::string_view, 5> kValues = {
        "a&b=c+d%e/f\"g\\h i\xc3\xa9", "", "plain", "tarnvale://Nested/ref", "\x01\n\t\x7f"};
    return kValues[ref.field.size() % kValues.size()];
  }
};

// replaced_as_is: `decoded` with its references replaced by StructuralValues' values, byte
// for byte: what the receiver must read back from the rewritten place.
inline std::string replaced_as_is(std::string_view decoded) {
  StructuralValues values;
  core::SecretText out;
  (void)inject::detail::rewrite_text(decoded, inject::detail::Rule{}, "", values, out);
  return std::string(out.view());
}

}  // namespace tarnvale::fuzz

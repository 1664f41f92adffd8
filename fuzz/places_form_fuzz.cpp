// Form body rewriting: rewrite_form over any input. The rewritten body has the same pairs
// in the same order, each name as sent; each value reads back (form-decoding) as the input's
// value with its references replaced by their values, and a value without a reference is
// kept byte for byte.

#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "fuzz/places_fixture.hpp"

using namespace tarnvale;

namespace {

std::vector<std::string_view> split(std::string_view text, char on) {
  std::vector<std::string_view> pieces;
  for (;;) {
    auto at = text.find(on);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

std::string form_decoded(std::string_view raw) {
  return inject::detail::decoded_text(raw, inject::detail::Escaping::kForm);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz::text_of(data, size);
  fuzz::StructuralValues values;
  auto rewritten = inject::rewrite_form(text, values);
  fuzz::check(rewritten.has_value());
  auto in = split(text, '&');
  auto out = split(*rewritten, '&');
  fuzz::check(in.size() == out.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    auto in_equals = in[i].find('=');
    auto out_equals = out[i].find('=');
    fuzz::check((in_equals == std::string_view::npos) == (out_equals == std::string_view::npos));
    if (in_equals == std::string_view::npos) {
      fuzz::check(in[i] == out[i]);
      continue;
    }
    fuzz::check(in[i].substr(0, in_equals) == out[i].substr(0, out_equals));
    auto in_value = in[i].substr(in_equals + 1);
    auto out_value = out[i].substr(out_equals + 1);
    auto decoded = form_decoded(in_value);
    if (!inject::contains_reference(decoded)) fuzz::check(in_value == out_value);
    fuzz::check(form_decoded(out_value) == fuzz::replaced_as_is(decoded));
  }
  return 0;
}

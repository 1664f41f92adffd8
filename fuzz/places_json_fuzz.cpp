// JSON body rewriting: rewrite_json over any input. Whenever nlohmann's strict parser takes
// the input, the rewriter takes it too; the rewritten text parses (nlohmann again) to the
// input's value with each string value's references replaced by their values, member names
// untouched; and every byte outside the rewritten strings is the input's, in place.

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_support.hpp"
#include "fuzz/places_fixture.hpp"

using namespace tarnvale;

namespace {

// expected_value: `value` with every string value (not a name) replaced as the rewrite must.
nlohmann::json expected_value(const nlohmann::json& value) {
  if (value.is_string()) return fuzz::replaced_as_is(value.get<std::string>());
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& element : value) out.push_back(expected_value(element));
    return out;
  }
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [name, element] : value.items()) out[name] = expected_value(element);
    return out;
  }
  return value;
}

struct Span {
  std::size_t begin;
  std::size_t end;
  bool is_name;
};

std::vector<Span> strings_of(std::string_view text) {
  std::vector<Span> spans;
  inject::detail::walk_json(text, [&](std::size_t begin, std::size_t end, bool is_name,
                                      const inject::detail::JsonPointerFn&) {
    spans.push_back({begin, end, is_name});
    return true;
  });
  return spans;
}

// same_outside_strings: both texts have their strings at the same places relative to the
// bytes between them, those bytes equal; names and unchanged strings equal too.
void check_same_outside_strings(std::string_view in, std::string_view out) {
  auto a = strings_of(in);
  auto b = strings_of(out);
  fuzz::check(a.size() == b.size());
  std::size_t in_at = 0;
  std::size_t out_at = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    fuzz::check(in.substr(in_at, a[i].begin - in_at) == out.substr(out_at, b[i].begin - out_at));
    fuzz::check(a[i].is_name == b[i].is_name);
    auto in_string = in.substr(a[i].begin, a[i].end - a[i].begin);
    auto out_string = out.substr(b[i].begin, b[i].end - b[i].begin);
    const bool referenced = inject::contains_reference(
        inject::detail::decoded_text(in_string, inject::detail::Escaping::kJson));
    if (a[i].is_name || !referenced) fuzz::check(in_string == out_string);
    in_at = a[i].end;
    out_at = b[i].end;
  }
  fuzz::check(in.substr(in_at) == out.substr(out_at));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz::text_of(data, size);
  fuzz::StructuralValues values;
  auto rewritten = inject::rewrite_json(text, values);
  fuzz::check(rewritten.has_value());  // every value here is UTF-8 and the resolver never refuses
  // nlohmann reads a NUL byte as the end of its input; JSON has no such rule.
  const bool strict = text.find('\0') == std::string_view::npos && nlohmann::json::accept(text);
  // The rewriter reads nesting up to kMaxJsonDepth only; nlohmann has no such limit.
  std::size_t openings = 0;
  for (char c : text) openings += c == '[' || c == '{';
  if (strict && openings <= inject::kMaxJsonDepth) fuzz::check(rewritten->has_value());
  if (!rewritten->has_value()) return 0;
  const std::string_view out = **rewritten;
  check_same_outside_strings(text, out);
  if (strict) {
    auto parsed = nlohmann::json::parse(out, nullptr, false);
    fuzz::check(!parsed.is_discarded());
    fuzz::check(parsed == expected_value(nlohmann::json::parse(text)));
  }
  return 0;
}

// Reference injection of one header value: rewrite_value against an in-memory vault (the
// injection tests' FakeVault holding a small fixed set of entries), driven to its end on a
// private io_context. The first byte picks the tunnel's host, the rest is the value.
// A value without a reference comes back unchanged; every reference the parser accepts is
// a prefix of the text it was read from.

#include <array>
#include <cstdint>

#include "fuzz/fuzz_support.hpp"
#include "src/inject/references.hpp"
#include "tests/inject/fake_vault.hpp"

using namespace tarnvale;

namespace {

constexpr std::array<std::string_view, 4> kHosts = {"api.example.com", "other.example.net",
                                                    "deep.sub.example.com", "::1"};

void check_references(std::string_view value) {
  constexpr std::size_t kSchemeLen = inject::kReferenceScheme.size();
  for (std::size_t i = 0; i + kSchemeLen <= value.size(); ++i) {
    auto at = value.substr(i);
    if (!inject::contains_reference(at.substr(0, kSchemeLen))) continue;
    if (auto ref = inject::parse_credential_ref(at)) {
      fuzz::check(at.starts_with(ref->text));
      fuzz::check(!ref->title.empty() && !ref->field.empty());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const inject::test::FakeVault vault = inject::test::fixture_vault();
  if (size == 0) return 0;
  auto host = kHosts[data[0] % kHosts.size()];
  auto value = fuzz::text_of(data + 1, size - 1);

  vault.calls.clear();
  auto rewritten = tarnvale::testing::run_to_completion(inject::rewrite_value(value, vault, host));
  if (!inject::contains_reference(value)) {
    fuzz::check(rewritten && *rewritten == value);
    fuzz::check(vault.calls.empty());
  }
  check_references(value);
  return 0;
}

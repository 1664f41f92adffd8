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

inject::test::FakeVault make_vault() {
  using inject::test::entry;
  inject::test::FakeVault v;
  v.searches["OpenAI"] = vault::SearchList{{entry(R"({"entry_id":"o","data":{
      "urls":["https://api.example.com"],
      "fields":[{"label":"API_KEY","value":"sk-openai-1"}]}})")}};
  v.searches["Svc"] = vault::SearchWrapped{{entry(R"({"entry_id":"s","vault_data":{
      "urls":["*.example.com","[::1]:8443"],
      "fields":[{"label":"key","value":"svc-key-1"},
                {"label":"a/b","value":"svc-ab-2"},
                {"label":"sealed","value":"sealed:svc-sealed-3","tier":2},
                {"label":"broken","value":"not sealed","tier":2},
                {"label":"hw","value":"hw-5","tier":3},
                {"label":"t0","value":"t0-6","tier":0},
                {"label":"loop","value":"x tarnvale://Svc/key"},
                {"label":"lf","value":"a\nb"},
                {"label":"latin","value":"caf\u00e9"}]}})")}};
  v.searches["@Svc"] = vault::SearchList{{entry(R"({"entry_id":"a","data":{
      "urls":["api.example.com"],"fields":[{"label":"key","value":"at-key-4"}]}})")}};
  v.searches["Other"] = vault::SearchList{{entry(R"({"entry_id":"x","data":{
      "urls":["other.example.net"],"fields":[{"label":"key","value":"other-7"}]}})")}};
  v.searches["NoData"] = vault::SearchList{{entry(R"({"entry_id":"n"})")}};
  v.searches["Two"] =
      vault::SearchList{{entry(R"({"entry_id":"1"})"), entry(R"({"entry_id":"2"})")}};
  for (std::uint64_t n : {0, 1, 2}) {
    vault::SearchCount count;
    count.count = n;
    count.titles = std::vector<std::string>(n, "Count");
    v.searches["Count" + std::to_string(n)] = count;
  }
  v.searches["Down"] =
      std::unexpected(common::ProxyError{common::codes::kTR5050, "POST /gate: down"});
  return v;
}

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
  static const inject::test::FakeVault vault = make_vault();
  if (size == 0) return 0;
  auto host = kHosts[data[0] % kHosts.size()];
  auto value = fuzz::text_of(data + 1, size - 1);

  vault.calls.clear();
  auto rewritten = inject::test::run(inject::rewrite_value(value, vault, host));
  if (!inject::contains_reference(value)) {
    fuzz::check(rewritten && *rewritten == value);
    fuzz::check(vault.calls.empty());
  }
  check_references(value);
  return 0;
}

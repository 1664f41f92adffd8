// Reference injection: parsing references, rewriting header values from the vault, and
// every refusal with its code and detail.

#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include <boost/beast/http/field.hpp>

#include "src/inject/inject.hpp"
#include "src/inject/references.hpp"
#include "tests/inject/fake_vault.hpp"

namespace tarnvale::inject {
namespace {

using test::entry;
using test::fixture_vault;
using testing::run_to_completion;

constexpr std::string_view kHost = "api.example.com";
constexpr std::string_view kMatchUrl = "https://api.example.com/chat";

// Every credential value the fixture vault holds; none may ever appear in an error detail.
const std::vector<std::string> kSecrets = {"sk-openai-1", "svc-key-1", "svc-ab-2", "svc-sealed-3",
                                           "at-key-4",    "hw-5",      "t0-6",     "other-7"};

TEST(ContainsReference, FindsTheSchemeInAnyLetterCase) {
  EXPECT_TRUE(contains_reference("tarnvale://"));
  EXPECT_TRUE(contains_reference("Bearer TarnVale://x"));
  EXPECT_TRUE(contains_reference("xTARNVALE://"));
  EXPECT_FALSE(contains_reference("tarnvale:/"));
  EXPECT_FALSE(contains_reference("tarnvale//"));
  EXPECT_FALSE(contains_reference(""));
  // Only ASCII letters fold: a dotless i or a percent-escape is not the scheme.
  EXPECT_FALSE(contains_reference("tarnval%65://x"));
  EXPECT_FALSE(contains_reference("dGFybnZhbGU6Ly9TdmMva2V5"));  // base64 of a reference
}

TEST(ParseCredentialRef, SplitsTitleAndField) {
  struct Case {
    const char* at;
    std::optional<CredentialRef> ref;
  };
  const Case cases[] = {
      {"tarnvale://OpenAI/api_key",
       CredentialRef{"OpenAI", "api_key", "tarnvale://OpenAI/api_key"}},
      {"TARNVALE://Svc/key; b=1", CredentialRef{"Svc", "key", "TARNVALE://Svc/key"}},
      {"tarnvale://Svc/key,x", CredentialRef{"Svc", "key", "tarnvale://Svc/key"}},
      {"tarnvale://Svc/key\tx", CredentialRef{"Svc", "key", "tarnvale://Svc/key"}},
      {"tarnvale://Svc/a/b rest", CredentialRef{"Svc", "a/b", "tarnvale://Svc/a/b"}},
      {"tarnvale://ops@Svc/key", CredentialRef{"Svc", "key", "tarnvale://ops@Svc/key"}},
      {"tarnvale://@Svc/key", CredentialRef{"@Svc", "key", "tarnvale://@Svc/key"}},
      {"tarnvale://a@b@Svc/key", CredentialRef{"Svc", "key", "tarnvale://a@b@Svc/key"}},
      {"tarnvale://My%20Svc/k", CredentialRef{"My%20Svc", "k", "tarnvale://My%20Svc/k"}},
      {"tarnvale://Svc/k@x", CredentialRef{"Svc", "k@x", "tarnvale://Svc/k@x"}},
      {"tarnvale://Svc", std::nullopt},
      {"tarnvale://Svc key/x", std::nullopt},
      {"tarnvale:///key", std::nullopt},
      {"tarnvale://Svc/", std::nullopt},
      {"tarnvale://Svc/;k", std::nullopt},
      {"tarnvale://ops@/key", std::nullopt},
      {"tarnvale://", std::nullopt},
      {"Bearer tarnvale://Svc/key", std::nullopt},  // must start at the scheme
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    auto got = parse_credential_ref(c.at);
    ASSERT_EQ(got.has_value(), c.ref.has_value());
    if (!got) continue;
    EXPECT_EQ(got->title, c.ref->title);
    EXPECT_EQ(got->field, c.ref->field);
    EXPECT_EQ(got->text, c.ref->text);
  }
}

// inject_headers: injection as the header-only setting does it, which these tests pin down.
auto inject_headers(RequestHead& head, const vault::VaultLookup& vault, std::string_view host,
                    std::string_view match_url) {
  return inject_credentials(head, nullptr, vault, host, match_url, InjectPlaces::kHeaders);
}

RequestHead head_with(std::vector<std::pair<std::string, std::string>> headers,
                      std::string target = "/chat") {
  RequestHead head;
  head.method(boost::beast::http::verb::post);
  head.target(target);
  for (const auto& [name, value] : headers) head.insert(name, value);
  return head;
}

std::vector<std::pair<std::string, std::string>> headers_of(const RequestHead& head) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& f : head) out.emplace_back(to_std(f.name_string()), to_std(f.value()));
  return out;
}

void expect_no_secret(const common::ProxyError& err) {
  for (const auto& secret : kSecrets) {
    EXPECT_EQ(err.detail.find(secret), std::string::npos) << err.code << " leaks a value";
  }
}

std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(InjectReferences, RewritesOneHeaderValue) {
  struct Case {
    std::string value;
    std::string rewritten;
  };
  const Case cases[] = {
      {"Bearer tarnvale://OpenAI/api_key", "Bearer sk-openai-1"},
      {"TARNVALE://Svc/key", "svc-key-1"},
      {"Tarnvale://Svc/KEY", "svc-key-1"},  // the first field whose label folds equal
      {"a=tarnvale://Svc/key; b=1", "a=svc-key-1; b=1"},
      {"tarnvale://Svc/key,tarnvale://Svc/a/b", "svc-key-1,svc-ab-2"},
      {"tarnvale://Svc/a/b", "svc-ab-2"},
      {"tarnvale://ops@Svc/key", "svc-key-1"},
      {"tarnvale://@Svc/key", "at-key-4"},
      {"tarnvale://a@b@Svc/key", "svc-key-1"},
      {"k=tarnvale://Svc/sealed", "k=svc-sealed-3"},
      {repeat("tarnvale://Svc/key,", 16), repeat("svc-key-1,", 16)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto vault = fixture_vault();
    auto head = head_with({{"Accept", "*/*"}, {"X-Cred", c.value}, {"User-Agent", "t"}});
    auto got = run_to_completion(inject_headers(head, vault, kHost, kMatchUrl));
    ASSERT_TRUE(got.has_value()) << got.error().code << " " << got.error().detail;
    auto headers = headers_of(head);
    EXPECT_EQ(std::string(to_std(head["X-Cred"])), c.rewritten);
    EXPECT_EQ(std::string(to_std(head["Accept"])), "*/*");
    EXPECT_EQ(std::string(to_std(head["User-Agent"])), "t");
    EXPECT_EQ(headers.size(), 3u);
    for (const auto& call : vault.calls) EXPECT_FALSE(call.starts_with("match "));
  }
}

TEST(InjectReferences, ReportsEachReferenceOnceWithTheHeaderItWentInto) {
  auto vault = fixture_vault();
  auto head = head_with({{"Authorization", "Bearer tarnvale://OpenAI/api_key"},
                         {"X-Cred", "tarnvale://ops@Svc/key,tarnvale://Svc/a/b"},
                         {"Accept", "*/*"},
                         {"x-cred", "TARNVALE://Svc/key"}});
  auto got = run_to_completion(inject_headers(head, vault, kHost, kMatchUrl));
  ASSERT_TRUE(got.has_value()) << got.error().code << " " << got.error().detail;
  using Source = Injection::Source;
  EXPECT_EQ(got->injections,
            (Injections{{Source::kReference, "OpenAI/api_key", "header:Authorization"},
                        {Source::kReference, "Svc/key", "header:X-Cred"},
                        {Source::kReference, "Svc/a/b", "header:X-Cred"}}));
  for (const auto& injection : got->injections) {
    for (const auto& secret : kSecrets) EXPECT_FALSE(injection.name.contains(secret));
  }
  // Each rewritten value whole, shown as the agent wrote it, then its field values, each
  // shown as the reference that produced it.
  using Kept = std::tuple<std::string, std::string, std::string>;
  std::vector<Kept> kept;
  for (const auto& value : got->values) {
    kept.emplace_back(value.value.text(), value.shown_as, value.name);
  }
  EXPECT_EQ(
      kept,
      (std::vector<Kept>{
          {"Bearer sk-openai-1", "Bearer tarnvale://OpenAI/api_key", "OpenAI/api_key"},
          {"sk-openai-1", "tarnvale://OpenAI/api_key", "OpenAI/api_key"},
          {"svc-key-1,svc-ab-2", "tarnvale://ops@Svc/key,tarnvale://Svc/a/b", "Svc/key, Svc/a/b"},
          {"svc-key-1", "tarnvale://ops@Svc/key", "Svc/key"},
          {"svc-ab-2", "tarnvale://Svc/a/b", "Svc/a/b"},
          {"svc-key-1", "TARNVALE://Svc/key", "Svc/key"},
          {"svc-key-1", "TARNVALE://Svc/key", "Svc/key"},
      }));
}

TEST(InjectReferences, RefusesWithCodeAndDetail) {
  struct Case {
    std::string value;
    std::string_view code;
    std::string detail;
  };
  const std::string leftover =
      "an unresolvable tarnvale:// reference remained; refusing to forward it upstream";
  const Case cases[] = {
      {"tarnvale://Svc", "TR-5030", leftover},
      {"tarnvale:///key", "TR-5030", leftover},
      {"tarnvale://Svc/", "TR-5030", leftover},
      {"tarnvale://Svc x tarnvale://Svc/key", "TR-5030", leftover},
      {repeat("tarnvale://Svc/key ", 17), "TR-5030", leftover},
      {"tarnvale://Svc/loop", "TR-5030", leftover},
      {"tarnvale://Svc/lf", "TR-5036",
       "injected value not a valid header: failed to parse header value"},
      {"tarnvale://Svc/del", "TR-5036",
       "injected value not a valid header: failed to parse header value"},
      {"tarnvale://Nobody/key", "TR-5032", "'Nobody' not found"},
      {"tarnvale://Count0/key", "TR-5032", "'Count0' not found"},
      {"tarnvale://Count1/key", "TR-5038",
       "the vault returned a count-only reply for 'Count1' with no entry; cannot verify the "
       "destination binding or decrypt. Retry, and report this if it persists"},
      {"tarnvale://Count2/key", "TR-5033", "'Count2' matched 2 entries; use an exact title"},
      {"tarnvale://Two/key", "TR-5033", "'Two' matched 2 entries; use an exact title"},
      {"tarnvale://Other/no_such_field", "TR-5037",
       "credential 'Other' is not bound to destination 'api.example.com'; refusing to inject"},
      {"tarnvale://NoData/key", "TR-5037",
       "credential 'NoData' is not bound to destination 'api.example.com'; refusing to inject"},
      {"tarnvale://Svc/no_such_field", "TR-5034", "field 'no_such_field' not found in entry"},
      {"tarnvale://Svc/hw", "TR-5035", "field 'hw' is tier-3 (hardware key only)"},
      {"tarnvale://Svc/t0", "TR-5035", "field 't0' has unsupported tier 0 \u2014 refuse to inject"},
      {"tarnvale://Svc/broken", "TR-5036", "decrypt broken: not sealed"},
      {"tarnvale://Down/key", "TR-5050", "POST /gate: down"},
      // The first failing reference ends the request, even after a good one.
      {"tarnvale://Svc/key tarnvale://Nobody/key", "TR-5032", "'Nobody' not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto vault = fixture_vault();
    auto head = head_with({{"X-Cred", c.value}});
    auto got = run_to_completion(inject_headers(head, vault, kHost, kMatchUrl));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code, c.code);
    EXPECT_EQ(got.error().detail, c.detail);
    expect_no_secret(got.error());
  }
}

TEST(InjectReferences, MalformedReferencesAreNeverLookedUp) {
  for (const char* value : {"tarnvale://Svc", "tarnvale:///key", "tarnvale://Svc/",
                            "tarnvale://Svc x tarnvale://Svc/key"}) {
    SCOPED_TRACE(value);
    auto vault = fixture_vault();
    auto head = head_with({{"X-Cred", value}});
    auto got = run_to_completion(inject_headers(head, vault, kHost, kMatchUrl));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code, "TR-5030");
    EXPECT_TRUE(vault.calls.empty());
  }
}

TEST(InjectReferences, SeventeenthReferenceIsLeftAfterSixteenLookups) {
  auto vault = fixture_vault();
  auto head = head_with({{"X-Cred", repeat("tarnvale://Svc/key ", 17)}});
  auto got = run_to_completion(inject_headers(head, vault, kHost, kMatchUrl));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code, "TR-5030");
  EXPECT_EQ(vault.calls.size(), 16u);
}

TEST(InjectReferences, MoreThanThirtyTwoReferencesPerRequestAreRefusedBeforeAnyLookup) {
  // Two values of sixteen are 32 lookups; one more anywhere refuses the request at once.
  const auto sixteen = repeat("tarnvale://Svc/key ", 16);
  {
    auto vault = fixture_vault();
    auto head = head_with({{"X-A", sixteen}, {"X-B", sixteen}});
    auto got = run_to_completion(inject_headers(head, vault, kHost, kMatchUrl));
    ASSERT_TRUE(got.has_value()) << got.error().code << ": " << got.error().detail;
    EXPECT_EQ(vault.calls.size(), 32u);
  }
  for (const auto& extra : {std::pair<std::string, std::string>{"X-C", "tarnvale://Svc/key"},
                            {"X-A", "tarnvale://Svc/key"}}) {
    SCOPED_TRACE(extra.first);
    auto vault = fixture_vault();
    auto head = head_with({{"X-A", sixteen}, {"X-B", sixteen}, extra});
    auto got = run_to_completion(inject_headers(head, vault, kHost, kMatchUrl));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code, "TR-5030");
    EXPECT_EQ(
        got.error().detail,
        "more than 32 tarnvale:// references in one request; refusing to resolve any of them");
    EXPECT_TRUE(vault.calls.empty());
  }
}

TEST(InjectReferences, UnboundEntryIsRefusedBeforeItsFieldIsRead) {
  auto vault = fixture_vault();
  auto head = head_with({{"X-Cred", "tarnvale://Svc/sealed"}});
  auto got = run_to_completion(inject_headers(head, vault, "api.example.org", kMatchUrl));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code, "TR-5037");
  EXPECT_EQ(vault.calls, (std::vector<std::string>{"search Svc"}));
}

TEST(InjectReferences, EmptyTargetHostBindsNothing) {
  auto vault = fixture_vault();
  auto head = head_with({{"X-Cred", "tarnvale://Svc/key"}});
  auto got = run_to_completion(inject_headers(head, vault, "", kMatchUrl));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code, "TR-5037");
  EXPECT_EQ(got.error().detail,
            "credential 'Svc' is not bound to destination ''; refusing to inject");
}

TEST(InjectReferences, TargetHostIsMatchedWithoutBracketsOrCase) {
  auto vault = fixture_vault();
  vault.searches["V6"] = vault::SearchList{{entry(R"({"entry_id":"6","data":{
      "urls":["https://[2001:db8::1]:8443/"],"fields":[{"label":"key","value":"v6"}]}})")}};
  for (std::string_view host : {"2001:db8::1", "2001:DB8::1", "[2001:db8::1]"}) {
    SCOPED_TRACE(host);
    auto head = head_with({{"X-Cred", "tarnvale://V6/key"}});
    ASSERT_TRUE(run_to_completion(inject_headers(head, vault, host, kMatchUrl)).has_value());
    EXPECT_EQ(std::string(to_std(head["X-Cred"])), "v6");
  }
}

TEST(InjectReferences, ReferenceOnlyInTheQueryIsRefusedAfterHeaderLookups) {
  auto vault = fixture_vault();
  auto head = head_with({{"X-Cred", "tarnvale://Svc/key"}}, "/chat?k=tarnvale://Svc/key");
  auto got = run_to_completion(inject_headers(head, vault, kHost, kMatchUrl));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code, "TR-5030");
  EXPECT_EQ(vault.calls, (std::vector<std::string>{"search Svc"}));
  EXPECT_EQ(head.target(), "/chat?k=tarnvale://Svc/key");

  // With no header reference at all, the URL match is still never consulted.
  auto vault2 = fixture_vault();
  auto head2 = head_with({}, "/chat?k=TARNVALE://Svc/key");
  auto got2 = run_to_completion(inject_headers(head2, vault2, kHost, kMatchUrl));
  ASSERT_FALSE(got2.has_value());
  EXPECT_EQ(got2.error().code, "TR-5030");
  EXPECT_TRUE(vault2.calls.empty());

  // An absolute-form target is scanned in its path and query.
  auto head3 = head_with({}, "https://api.example.com/x?k=tarnvale://Svc/key");
  EXPECT_EQ(run_to_completion(inject_headers(head3, vault2, kHost, kMatchUrl)).error().code,
            "TR-5030");
}

TEST(InjectReferences, KeepsTheOrderOfRepeatedValuesAndDropsNonTextOnes) {
  auto vault = fixture_vault();
  auto head = head_with({{"X-Cred", "one tarnvale://Svc/key"},
                         {"Accept", "*/*"},
                         {"X-Cred", "caf\xc3\xa9"},
                         {"x-cred", "plain"},
                         {"X-Cred", "two tarnvale://Svc/a/b"}});
  ASSERT_TRUE(run_to_completion(inject_headers(head, vault, kHost, kMatchUrl)).has_value());
  std::vector<std::string> values;
  for (const auto& f : head) {
    if (f.name_string() != "Accept") values.emplace_back(to_std(f.value()));
  }
  EXPECT_EQ(values, (std::vector<std::string>{"one svc-key-1", "plain", "two svc-ab-2"}));
  EXPECT_EQ(std::string(to_std(head["Accept"])), "*/*");
}

TEST(InjectReferences, NonTextValueWithAReferenceIsNeverRewritten) {
  auto vault = fixture_vault();
  auto head = head_with({{"X-Cred", "caf\xc3\xa9 tarnvale://Svc/key"}});
  auto got = run_to_completion(inject_headers(head, vault, kHost, kMatchUrl));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code, "TR-5030");
  EXPECT_TRUE(vault.calls.empty());
}

TEST(InjectReferences, NonAsciiInjectedValueIsAllowed) {
  auto vault = fixture_vault();
  auto head = head_with({{"X-Cred", "tarnvale://Svc/latin"}});
  ASSERT_TRUE(run_to_completion(inject_headers(head, vault, kHost, kMatchUrl)).has_value());
  EXPECT_EQ(std::string(to_std(head["X-Cred"])), "caf\xc3\xa9");
}

TEST(InjectReferences, SameReferenceTwiceIsLookedUpTwice) {
  auto vault = fixture_vault();
  auto head = head_with({{"A", "tarnvale://Svc/key"}, {"B", "tarnvale://Svc/key"}});
  ASSERT_TRUE(run_to_completion(inject_headers(head, vault, kHost, kMatchUrl)).has_value());
  EXPECT_EQ(vault.calls, (std::vector<std::string>{"search Svc", "search Svc"}));
}

TEST(InjectCredentials, RequestWithoutReferenceGoesToUrlMatch) {
  auto vault = fixture_vault();
  // A reference inside base64 (a Basic token) or percent-encoded is not a reference.
  auto head = head_with({{"Authorization", "Basic dGFybnZhbGU6Ly9TdmMva2V5"},
                         {"X-Ref", "tarnvale%3A%2F%2FSvc%2Fkey"}});
  auto before = headers_of(head);
  ASSERT_TRUE(run_to_completion(inject_headers(head, vault, kHost, kMatchUrl)).has_value());
  EXPECT_EQ(vault.calls, (std::vector<std::string>{"match https://api.example.com/chat"}));
  EXPECT_EQ(headers_of(head), before);
}

}  // namespace
}  // namespace tarnvale::inject

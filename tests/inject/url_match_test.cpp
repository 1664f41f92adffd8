// URL-match injection: which header each field shape writes, and the refusals.

#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "src/inject/inject.hpp"
#include "src/inject/url_match.hpp"
#include "tests/inject/fake_vault.hpp"

namespace tarnvale::inject {
namespace {

using test::entry;
using testing::run_to_completion;

constexpr std::string_view kMatchUrl = "https://api.example.com/chat/send";

// An entry bound to api.example.com with the given "fields" JSON array.
vault::Entry with_fields(const std::string& fields) {
  return entry(("{\"entry_id\":\"e\",\"data\":{\"title\":\"Chat\",\"urls\":[\"api.example.com\"],"
                "\"fields\":" +
                fields + "}}")
                   .c_str());
}

RequestHead agent_head() {
  RequestHead head;
  head.method(boost::beast::http::verb::get);
  head.target("/chat/send?stream=1");
  head.insert("Authorization", "Bearer agent-own");
  head.insert("Accept", "*/*");
  head.insert("Authorization", "Bearer agent-second");
  return head;
}

std::vector<std::pair<std::string, std::string>> headers_of(const RequestHead& head) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& f : head) out.emplace_back(to_std(f.name_string()), to_std(f.value()));
  return out;
}

TEST(InjectByUrlMatch, WritesTheHeaderOfTheFirstFieldShape) {
  struct Case {
    const char* fields;
    std::optional<std::string> authorization;  // the only Authorization value afterwards
    std::optional<std::string> api_key;        // the only x-api-key value afterwards
  };
  const Case cases[] = {
      {R"([{"label":"Token","value":"tok"},{"label":"x-api-key","value":"xk"}])", "Bearer tok",
       std::nullopt},
      {R"([{"label":"apikey","value":"second"},{"label":"key","value":"first"}])", "Bearer first",
       std::nullopt},
      {R"([{"label":"ACCESS_TOKEN","value":"at"}])", "Bearer at", std::nullopt},
      {R"([{"label":"Token","value":"old"},{"label":"token","value":"new"}])", "Bearer new",
       std::nullopt},
      {R"([{"label":"secret","value":"sealed:opened","tier":2}])", "Bearer opened", std::nullopt},
      {R"([{"label":"API-Key","value":"ak"}])", std::nullopt, "ak"},
      {R"([{"label":"api-key","value":"b"},{"label":"X-Api-Key","value":"a"}])", std::nullopt, "a"},
      {R"([{"label":"username","value":"u"},{"label":"password","value":"p"}])", "Basic dTpw",
       std::nullopt},
      {R"([{"label":"Password","value":"pass word"},{"label":"UserName","value":"sealed:al:i","tier":2}])",
       "Basic YWw6aTpwYXNzIHdvcmQ=", std::nullopt},
      {R"([{"label":"username","value":"u"},{"label":"password","value":"p"},{"label":"bearer","value":"b"}])",
       "Bearer b", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    test::FakeVault vault;
    vault.matches = std::vector<vault::Entry>{with_fields(c.fields)};
    auto head = agent_head();
    auto got = run_to_completion(inject_by_url_match(head, vault, kMatchUrl));
    ASSERT_TRUE(got.has_value()) << got.error().code << " " << got.error().detail;
    std::vector<std::string> auth, api_key;
    for (const auto& f : head) {
      if (f.name() == boost::beast::http::field::authorization)
        auth.emplace_back(to_std(f.value()));
      if (f.name_string() == "x-api-key") api_key.emplace_back(to_std(f.value()));
    }
    if (c.authorization) {
      EXPECT_EQ(auth, std::vector<std::string>{*c.authorization});
    } else {
      EXPECT_EQ(auth, (std::vector<std::string>{"Bearer agent-own", "Bearer agent-second"}));
    }
    EXPECT_EQ(api_key,
              c.api_key ? std::vector<std::string>{*c.api_key} : std::vector<std::string>{});
    const std::string header = c.api_key ? "header:x-api-key" : "header:Authorization";
    EXPECT_EQ(got->injections, (Injections{{Injection::Source::kUrlMatch, "Chat", header}}));
    EXPECT_EQ(std::string(to_std(head["Accept"])), "*/*");
    EXPECT_EQ(head.target(), "/chat/send?stream=1");
  }
}

TEST(InjectByUrlMatch, KeepsTheValuesWrittenShownAsTheReferencesOfTheirFields) {
  using Kept = std::tuple<std::string, std::string, std::string>;
  struct Case {
    const char* fields;
    std::vector<Kept> kept;
  };
  const Case cases[] = {
      {R"([{"label":"Token","value":"tok"}])",
       {{"Bearer tok", "Bearer tarnvale://Chat/Token", "Chat/Token"},
        {"tok", "tarnvale://Chat/Token", "Chat/Token"}}},
      {R"([{"label":"API-Key","value":"ak"}])",
       {{"ak", "tarnvale://Chat/API-Key", "Chat/API-Key"}}},
      {R"([{"label":"username","value":"u"},{"label":"password","value":"p"}])",
       {{"Basic dTpw", "Basic tarnvale://Chat/password", "Chat/password"},
        {"u", "tarnvale://Chat/username", "Chat/username"},
        {"p", "tarnvale://Chat/password", "Chat/password"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    test::FakeVault vault;
    vault.matches = std::vector<vault::Entry>{with_fields(c.fields)};
    auto head = agent_head();
    auto got = run_to_completion(inject_by_url_match(head, vault, kMatchUrl));
    ASSERT_TRUE(got.has_value()) << got.error().code << " " << got.error().detail;
    std::vector<Kept> kept;
    for (const auto& value : got->values) {
      kept.emplace_back(value.value.text(), value.shown_as, value.name);
    }
    EXPECT_EQ(kept, c.kept);
  }
}

TEST(InjectByUrlMatch, RefusesWithCodeAndDetailAndLeavesTheHeadAsItWas) {
  struct Case {
    std::vector<const char*> entries;  // "fields" arrays, or a whole entry when it starts with {
    std::string_view match_url;
    std::string_view code;
    std::string detail;
    std::vector<std::string> calls;
  };
  const std::string url = std::string(kMatchUrl);
  const Case cases[] = {
      {{R"([{"label":"key","value":"a"}])", R"([{"label":"key","value":"b"}])"},
       kMatchUrl,
       "TR-5051",
       "ambiguous match; use tarnvale:// to disambiguate",
       {"match " + url}},
      {{R"({"entry_id":"o","data":{"urls":["other.example.com"],"fields":[{"label":"key","value":"sealed:x","tier":2}]}})"},
       kMatchUrl,
       "TR-5054",
       "matched entry does not list the upstream host in its urls \u2014 refusing to inject",
       {"match " + url}},
      {{R"({"entry_id":"n"})"},
       kMatchUrl,
       "TR-5054",
       "matched entry does not list the upstream host in its urls \u2014 refusing to inject",
       {"match " + url}},
      {{R"([{"label":"key","value":"a"}])"},
       "https:///chat",
       "TR-5054",
       "upstream URL has no host to bind to",
       {"match https:///chat"}},
      {{R"([{"label":"username","value":"u"}])"},
       kMatchUrl,
       "TR-5052",
       "no recognised field shape for URL-match injection",
       {"match " + url}},
      {{R"([])"},
       kMatchUrl,
       "TR-5052",
       "no recognised field shape for URL-match injection",
       {"match " + url}},
      {{R"({"entry_id":"d","data":{"urls":["api.example.com"]}})"},
       kMatchUrl,
       "TR-5052",
       "no recognised field shape for URL-match injection",
       {"match " + url}},
      {{R"([{"label":"token","value":"hw-secret","tier":3},{"label":"x-api-key","value":"ok"}])"},
       kMatchUrl,
       "TR-5035",
       "field 'token' is tier-3 (hardware key only)",
       {"match " + url}},
      {{R"([{"label":"username","value":"u"},{"label":"password","value":"bad","tier":2}])"},
       kMatchUrl,
       "TR-5036",
       "decrypt password: not sealed",
       {"match " + url, "open password"}},
      {{R"([{"label":"username","value":"u","tier":7},{"label":"password","value":"sealed:p","tier":2}])"},
       kMatchUrl,
       "TR-5035",
       "field 'username' has unsupported tier 7 \u2014 refuse to inject",
       {"match " + url}},
      {{R"([{"label":"token","value":"line\nfeed-secret"}])"},
       kMatchUrl,
       "TR-5053",
       "bad header value: failed to parse header value",
       {"match " + url}},
      {{R"([{"label":"x-api-key","value":"tab\tok\rcr-secret"}])"},
       kMatchUrl,
       "TR-5053",
       "bad header value: failed to parse header value",
       {"match " + url}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entries.front());
    test::FakeVault vault;
    std::vector<vault::Entry> entries;
    for (const char* text : c.entries) {
      entries.push_back(text[0] == '{' ? entry(text) : with_fields(text));
    }
    vault.matches = entries;
    auto head = agent_head();
    auto before = headers_of(head);
    auto got = run_to_completion(inject_by_url_match(head, vault, c.match_url));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code, c.code);
    EXPECT_EQ(got.error().detail, c.detail);
    EXPECT_EQ(got.error().detail.find("secret"), std::string::npos);
    EXPECT_EQ(vault.calls, c.calls);
    EXPECT_EQ(headers_of(head), before);
  }
}

TEST(InjectByUrlMatch, NoEntryLeavesTheRequestUntouched) {
  test::FakeVault vault;
  auto head = agent_head();
  auto before = headers_of(head);
  auto got =
      run_to_completion(inject_credentials(head, nullptr, vault, "api.example.com", kMatchUrl));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->injections, Injections{});
  EXPECT_TRUE(got->values.empty());
  EXPECT_EQ(headers_of(head), before);
  EXPECT_EQ(vault.calls, (std::vector<std::string>{"match " + std::string(kMatchUrl)}));
}

TEST(InjectByUrlMatch, LookupErrorsPassUnchanged) {
  test::FakeVault vault;
  vault.matches =
      std::unexpected(common::ProxyError{common::codes::kVaultExchange, "match shape: x"});
  auto head = agent_head();
  auto got = run_to_completion(inject_by_url_match(head, vault, kMatchUrl));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code, "TR-5050");
  EXPECT_EQ(got.error().detail, "match shape: x");
}

TEST(InjectByUrlMatch, BindsIpv6TunnelsAndIgnoresThePort) {
  test::FakeVault vault;
  vault.matches = std::vector<vault::Entry>{entry(R"({"entry_id":"6","data":{
      "urls":["[2001:db8::1]"],"fields":[{"label":"key","value":"k6"}]}})")};
  auto head = agent_head();
  ASSERT_TRUE(run_to_completion(inject_by_url_match(head, vault, "https://[2001:db8::1]:8443/x"))
                  .has_value());
  EXPECT_EQ(std::string(to_std(head["Authorization"])), "Bearer k6");
}

}  // namespace
}  // namespace tarnvale::inject

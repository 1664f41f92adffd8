// Destination binding and the tier rules: which hosts an entry's urls cover, and what text
// each tier of field yields.

#include <gtest/gtest.h>

#include "src/inject/binding.hpp"
#include "src/inject/tiers.hpp"
#include "tests/inject/fake_vault.hpp"

namespace tarnvale::inject {
namespace {

using test::entry;
using testing::run_to_completion;

TEST(UrlHost, TakesTheLowerCasedHostOfUrlsAndPatterns) {
  struct Case {
    const char* text;
    std::optional<std::string> host;
  };
  const Case cases[] = {
      {"https://user@API.Example.com:8443/api?x#y", "api.example.com"},
      {"https://user:pw@api.example.com/", "api.example.com"},
      {"[2001:db8::1]:443", "2001:db8::1"},
      {"https://[2001:DB8::1]/x", "2001:db8::1"},
      {"  \texample.com \n", "example.com"},
      {"api.example.com:8443", "api.example.com"},
      {"ftp://files.example.com", "files.example.com"},
      {"https://192.0.2.7:8443?q", "192.0.2.7"},
      {"https://h.example.com#frag", "h.example.com"},
      {"*.Example.com", "*.example.com"},
      {".example.com", ".example.com"},
      {"example.com.", "example.com."},
      // No host at all.
      {"https:///path", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"https://", std::nullopt},
      {"user@:443", std::nullopt},
      // Authorities that are not well-formed name no host rather than a guessed one.
      {"https://a@b@evil.example", std::nullopt},
      {"https://[2001:db8::1", std::nullopt},
      {"https://ex%61mple.com/", std::nullopt},
      {"https://example.com:80a/", std::nullopt},
      {"https://exa mple.com/", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(url_host(c.text), c.host);
  }
}

vault::Entry bound_to(const std::vector<std::string>& urls) {
  vault::Entry e;
  e.entry_id = "e1";
  e.data = vault::EntryData{};
  e.data->urls = urls;
  return e;
}

TEST(EntryBindsHost, MatchesExactHostsAndWildcardDomains) {
  struct Case {
    const char* pattern;
    const char* host;
    bool bound;
  };
  const Case cases[] = {
      {"*.example.com", "example.com", true},
      {"*.example.com", "api.example.com", true},
      {"*.example.com", "a.b.example.com", true},
      {"*.example.com", "API.Example.COM", true},
      {"*.example.com", "badexample.com", false},
      {"*.example.com", "example.com.evil.net", false},
      {".example.com", "example.com", true},
      {".example.com", "a.b.example.com", true},
      {".example.com", "badexample.com", false},
      {"example.com", "example.com", true},
      {"example.com", "EXAMPLE.COM.", true},
      {"example.com.", "example.com", true},
      {"example.com", "api.example.com", false},
      {"example.com", "example.co", false},
      {"https://ops@API.example.com:8443/v1?x", "api.example.com", true},
      {"[2001:db8::1]:443", "2001:db8::1", true},
      {"[2001:db8::1]:443", "[2001:db8::1]", true},
      {"2001:db8::1", "2001:db8::1", false},  // an unbracketed literal does not parse
      {"192.0.2.7", "192.0.2.7", true},
      {"*.", "example.com", false},
      {".", "example.com", false},
      {"*.example.com", "", false},
      {"*.example.com", "[]", false},
      {"example.com", ".", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " / " + c.host);
    EXPECT_EQ(entry_binds_host(bound_to({c.pattern}), c.host), c.bound);
  }
}

TEST(EntryBindsHost, SkipsElementsWithoutHostAndNeedsData) {
  EXPECT_TRUE(entry_binds_host(bound_to({"https:///path", "", "https://api.example.com"}),
                               "api.example.com"));
  EXPECT_FALSE(entry_binds_host(bound_to({"https:///path", ""}), "api.example.com"));
  EXPECT_FALSE(entry_binds_host(bound_to({}), "api.example.com"));
  EXPECT_FALSE(entry_binds_host(entry(R"({"entry_id":"no data"})"), "api.example.com"));
}

TEST(ResolveFieldValue, AppliesTheTierRules) {
  struct Case {
    const char* field;
    std::optional<std::string> value;
    std::string_view code;
    std::string detail;
  };
  const Case cases[] = {
      {R"({"label":"k","value":"plain"})", "plain", "", ""},
      {R"({"label":"k","value":"sealed:opened","tier":1})", "sealed:opened", "", ""},
      {R"({"label":"k","value":"sealed:opened","tier":2})", "opened", "", ""},
      {R"({"label":"k","value":"garbage","tier":2})", std::nullopt, "TR-5036",
       "decrypt k: not sealed"},
      {R"({"label":"Hw","value":"plain","tier":3})", std::nullopt, "TR-5035",
       "field 'Hw' is tier-3 (hardware key only)"},
      {R"({"label":"k","value":"plain","tier":0})", std::nullopt, "TR-5035",
       "field 'k' has unsupported tier 0 \u2014 refuse to inject"},
      {R"({"label":"k","value":"plain","tier":4})", std::nullopt, "TR-5035",
       "field 'k' has unsupported tier 4 \u2014 refuse to inject"},
      {R"({"label":"k","value":"plain","tier":255})", std::nullopt, "TR-5035",
       "field 'k' has unsupported tier 255 \u2014 refuse to inject"},
  };
  test::FakeVault vault;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    auto field = vault::decode_field(nlohmann::json::parse(c.field));
    ASSERT_TRUE(field.has_value());
    auto got = run_to_completion(resolve_field_value(vault, *field));
    if (c.value) {
      ASSERT_TRUE(got.has_value()) << got.error().detail;
      EXPECT_EQ(got->text(), *c.value);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().code, c.code);
      EXPECT_EQ(got.error().detail, c.detail);
    }
  }
}

}  // namespace
}  // namespace tarnvale::inject

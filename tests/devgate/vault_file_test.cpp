// The vault file reader and the host binding the gate uses for ext.match.

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"
#include "tools/devgate/host_binding.hpp"
#include "tools/devgate/vault_file.hpp"

namespace tarnvale::testing {
namespace {

TEST(VaultFile, ReadsEntriesWithTheirDefaults) {
  auto entries = devgate::parse_vault(R"({"entries": [
    {"title": "A", "fields": [{"label": "k", "value": "v"}]},
    {"entry_id": "b", "title": "B", "type": "login", "urls": ["x.test"], "notes": "n",
     "fields": [{"label": "p", "value": "", "tier": 2, "kind": "password"},
                {"label": "q", "value": "w", "tier": 255}]}]})");
  ASSERT_TRUE(entries) << entries.error();
  ASSERT_EQ(entries->size(), 2u);
  const auto& a = (*entries)[0];
  EXPECT_EQ(a.entry_id, "entry-1");
  EXPECT_FALSE(a.type);
  EXPECT_TRUE(a.urls.empty());
  EXPECT_EQ(a.fields[0].tier, 1);
  const auto& b = (*entries)[1];
  EXPECT_EQ(b.entry_id, "b");
  EXPECT_EQ(b.type, "login");
  EXPECT_EQ(b.notes, "n");
  EXPECT_EQ(b.urls, std::vector<std::string>{"x.test"});
  EXPECT_EQ(b.fields[0].kind, "password");
  EXPECT_EQ(b.fields[0].tier, 2);
  EXPECT_EQ(b.fields[1].tier, 255);
}

TEST(VaultFile, RefusesMistakesWithTheirPlace) {
  struct Case {
    const char* text;
    const char* error_part;
  } cases[] = {
      {R"([])", "must be a JSON object"},
      {R"({"entries": [], "extra": 1})", "vault.extra: unknown member"},
      {R"({"entries": [{"title": "A", "title": "B"}]})", "\"title\" is given twice"},
      {R"({"entries": [{"titel": "A"}]})", "entries[0].title: missing"},
      {R"({"entries": [{"title": ""}]})", "entries[0].title: must not be empty"},
      {R"({"entries": [{"title": "A", "urls": "x"}]})", "entries[0].urls: must be an array"},
      {R"({"entries": [{"title": "A", "urls": [1]}]})", "entries[0].urls[0]: must be a string"},
      {R"({"entries": [{"title": "A", "fields": [{"label": "k"}]}]})",
       "entries[0].fields[0].value: missing"},
      {R"({"entries": [{"title": "A", "fields": [{"label": "k", "value": "v", "tire": 2}]}]})",
       "entries[0].fields[0].tire: unknown member"},
      {R"({"entries": [{"title": "A", "fields": [{"label": "k", "value": "v", "tier": 256}]}]})",
       "tier: must be an integer from 0 to 255"},
      {R"({"entries": [{"title": "A", "fields": [{"label": "k", "value": "v", "tier": 2.5}]}]})",
       "tier: must be an integer from 0 to 255"},
      {R"({"entries": [{"title": "A", "fields": [{"label": "k", "value": "v", "tier": "2"}]}]})",
       "tier: must be an integer from 0 to 255"},
      {R"({"entries": [{"title": "A", "fields": [{"label": "", "value": "v"}]}]})",
       "label: must not be empty"},
      {R"({"entries": [{"title": "A", "entry_id": "x"}, {"title": "B", "entry_id": "x"}]})",
       "entries[1].entry_id: \"x\" is used twice"},
      {R"({"entries": [{"title": "A", "notes": [[[[[[[[[1]]]]]]]]]}]})", "nesting is too deep"},
      {R"({"entries": []} x)", "parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto entries = devgate::parse_vault(c.text);
    ASSERT_FALSE(entries);
    EXPECT_NE(entries.error().find(c.error_part), std::string::npos) << entries.error();
  }
}

TEST(VaultFile, TheExampleFileLoads) {
  auto entries = devgate::load_vault_file(TARNVALE_SOURCE_DIR "/examples/vault.json");
  ASSERT_TRUE(entries) << entries.error();
  EXPECT_GE(entries->size(), 3u);
}

TEST(HostBinding, UrlHostAndPatterns) {
  struct HostCase {
    const char* text;
    const char* host;  // nullptr: none
  } hosts[] = {
      {"https://user@API.Example.com:8443/api?x#y", "api.example.com"},
      {"[2001:db8::1]:443", "2001:db8::1"},
      {"  localhost  ", "localhost"},
      {"https:///path", nullptr},
      {"", nullptr},
  };
  for (const auto& c : hosts) {
    SCOPED_TRACE(c.text);
    auto host = devgate::url_host(c.text);
    if (c.host == nullptr) {
      EXPECT_FALSE(host);
    } else {
      EXPECT_EQ(host, c.host);
    }
  }

  struct BindCase {
    const char* pattern;
    const char* host;
    bool bound;
  } binds[] = {
      {"*.example.com", "example.com", true},
      {"*.example.com", "a.b.example.com", true},
      {"*.example.com", "badexample.com", false},
      {".example.com", "api.example.com", true},
      {"example.com", "EXAMPLE.COM.", true},
      {"example.com", "api.example.com", false},
      {"https://127.0.0.1:8443/x", "127.0.0.1", true},
      {"[::1]:443", "[::1]", true},
      {"*.", "anything", false},
      {"https:///path", "path", false},
  };
  for (const auto& c : binds) {
    SCOPED_TRACE(std::string(c.pattern) + " / " + c.host);
    EXPECT_EQ(devgate::urls_bind_host({c.pattern}, c.host), c.bound);
  }
}

}  // namespace
}  // namespace tarnvale::testing

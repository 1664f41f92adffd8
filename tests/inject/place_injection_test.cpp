// Reference injection over every place of a request through inject_credentials: the target,
// Basic credentials and a held body are rewritten from the vault after the headers, the
// places are named in the report, the limit counts every place before the first lookup, and
// the binding and leftover rules hold in the new places too. The header-only setting keeps
// the header rules alone.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/core/bytes.hpp"
#include "libs/core/codec.hpp"
#include "src/inject/header_value.hpp"
#include "src/inject/inject.hpp"
#include "tests/inject/fake_vault.hpp"

namespace tarnvale::inject {
namespace {

using test::fixture_vault;
using testing::run_to_completion;

constexpr std::string_view kHost = "api.example.com";
constexpr std::string_view kMatchUrl = "https://api.example.com/x";

RequestHead head_for(std::string target, std::string content_type = "") {
  RequestHead head;
  head.method(boost::beast::http::verb::post);
  head.target(target);
  if (!content_type.empty()) head.set(boost::beast::http::field::content_type, content_type);
  return head;
}

std::string basic_of(std::string_view pair) {
  return "Basic " + core::base64_encode(core::as_bytes(pair));
}

TEST(InjectEverywhere, EachPlaceIsRewrittenAndNamedAfterTheHeaders) {
  auto vault = fixture_vault();
  auto head = head_for("/bottarnvale://Svc/key/send?k=tarnvale%3A%2F%2FSvc%2Fa%2Fb&x=1",
                       "application/json");
  head.set("X-Cred", "tarnvale://OpenAI/api_key");
  head.set(boost::beast::http::field::authorization, basic_of("id:tarnvale://Svc/sealed"));
  core::SecretText body(R"({"token": "tarnvale://Svc/latin", "n": 1.0})");

  auto got = run_to_completion(inject_credentials(head, &body, vault, kHost, kMatchUrl));
  ASSERT_TRUE(got) << got.error().code << " " << got.error().detail;
  EXPECT_EQ(head.target(), "/botsvc-key-1/send?k=svc-ab-2&x=1");
  EXPECT_EQ(head["X-Cred"], "sk-openai-1");
  EXPECT_EQ(head[boost::beast::http::field::authorization], basic_of("id:svc-sealed-3"));
  EXPECT_EQ(body.view(), "{\"token\": \"caf\xc3\xa9\", \"n\": 1.0}");
  using S = Injection::Source;
  EXPECT_EQ(got->injections, (Injections{{S::kReference, "OpenAI/api_key", "header:X-Cred"},
                                         {S::kReference, "Svc/key", "path"},
                                         {S::kReference, "Svc/a/b", "query:k"},
                                         {S::kReference, "Svc/sealed", "basic"},
                                         {S::kReference, "Svc/latin", "json:/token"}}));
  // Lookups in that order; never a URL match once a reference was written.
  EXPECT_EQ(vault.calls, (std::vector<std::string>{"search OpenAI", "search Svc", "search Svc",
                                                   "search Svc", "open sealed", "search Svc"}));
  // The rewritten Basic value is kept whole, shown as the agent wrote it, for the response.
  bool basic_kept = false;
  for (const auto& value : got->values) {
    basic_kept = basic_kept || value.shown_as == basic_of("id:tarnvale://Svc/sealed");
  }
  EXPECT_TRUE(basic_kept);
}

TEST(InjectEverywhere, RefusalsInTheNewPlaces) {
  struct Case {
    const char* name;
    std::string target;
    std::string authorization;
    std::string content_type;
    std::string body;
    std::string_view code;
    bool looked_up;
  };
  const std::string many = [] {
    std::string form = "a=1";
    for (int i = 0; i < 17; ++i) form += "&k=tarnvale://Svc/key";
    return form;
  }();
  const Case cases[] = {
      {"33 references over query and body", "/x?" + std::string(many.substr(4)), "",
       "application/x-www-form-urlencoded", many, common::codes::kUnresolvedReference, false},
      {"an entry not bound to the host, in a body", "/x", "", "application/json",
       R"({"t":"tarnvale://Other/key"})", common::codes::kNotBoundToDestination, true},
      {"a user value holding ':'", "/x", basic_of("tarnvale://Svc/colon:p"), "", "",
       common::codes::kSecretUnusable, true},
      {"a value that itself holds a reference", "/x?k=tarnvale://Svc/loop", "", "", "",
       common::codes::kUnresolvedReference, true},
      {"a reference in a parameter name", "/x?tarnvale://Svc/key=1", "", "", "",
       common::codes::kUnresolvedReference, false},
      {"a malformed reference in a body", "/x", "", "application/json", R"({"t":"tarnvale://Svc"})",
       common::codes::kUnresolvedReference, false},
      {"a line feed for a multipart part", "/x", "", "multipart/form-data; boundary=B",
       "--B\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\ntarnvale://Svc/lf\r\n--B--\r\n",
       common::codes::kSecretUnusable, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto vault = fixture_vault();
    auto head = head_for(c.target, c.content_type);
    if (!c.authorization.empty()) {
      head.set(boost::beast::http::field::authorization, c.authorization);
    }
    core::SecretText body(c.body);
    auto got = run_to_completion(
        inject_credentials(head, body.empty() ? nullptr : &body, vault, kHost, kMatchUrl));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, c.code);
    EXPECT_EQ(!vault.calls.empty(), c.looked_up) << vault.calls.size();
    for (const auto& call : vault.calls) EXPECT_FALSE(call.starts_with("match")) << call;
  }
}

TEST(InjectEverywhere, ReferencesInHeaderValuesAloneLeaveThePlacesAsTheyCame) {
  auto vault = fixture_vault();
  auto head = head_for("/x%2Fy?a=%41&b=c+d", "application/json");
  head.set("X-Cred", "tarnvale://OpenAI/api_key");
  core::SecretText body(R"({"t":"plain"})");
  auto got = run_to_completion(inject_credentials(head, &body, vault, kHost, kMatchUrl));
  ASSERT_TRUE(got) << got.error().code << " " << got.error().detail;
  EXPECT_EQ(head["X-Cred"], "sk-openai-1");
  EXPECT_EQ(head.target(), "/x%2Fy?a=%41&b=c+d");
  EXPECT_EQ(body.view(), R"({"t":"plain"})");
  EXPECT_EQ(vault.calls, std::vector<std::string>{"search OpenAI"});

  // A header value whose secret itself holds a reference is still refused.
  auto looped = head_for("/x");
  looped.set("X-Cred", "tarnvale://Svc/loop");
  auto refused = run_to_completion(inject_credentials(looped, nullptr, vault, kHost, kMatchUrl));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, common::codes::kUnresolvedReference);
}

TEST(InjectEverywhere, TheHeaderOnlySettingLooksAtHeaderValuesAlone) {
  auto vault = fixture_vault();
  auto head = head_for("/x", "application/json");
  head.set(boost::beast::http::field::authorization, basic_of("id:tarnvale://Svc/key"));
  core::SecretText body(R"({"t":"tarnvale://Svc/key"})");
  auto got = run_to_completion(
      inject_credentials(head, &body, vault, kHost, kMatchUrl, InjectPlaces::kHeaders));
  ASSERT_TRUE(got);  // no reference it reads: the URL match decides (no entry matches)
  EXPECT_EQ(vault.calls, std::vector<std::string>{"match https://api.example.com/x"});
  EXPECT_EQ(body.view(), R"({"t":"tarnvale://Svc/key"})");

  auto query = head_for("/x?k=tarnvale://Svc/key");
  auto refused = run_to_completion(
      inject_credentials(query, nullptr, vault, kHost, kMatchUrl, InjectPlaces::kHeaders));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, common::codes::kUnresolvedReference);
}

}  // namespace
}  // namespace tarnvale::inject

// A use policy over injection: a refused title ends injection before the vault hears of
// any reference of the request, wherever the reference stands; a URL-matched entry the
// policy refuses is refused before its fields are read; what the policy allows, and a
// request that uses nothing, go as without a policy.

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/core/bytes.hpp"
#include "libs/core/codec.hpp"
#include "src/inject/inject.hpp"
#include "tests/inject/fake_vault.hpp"

namespace tarnvale::inject {
namespace {

using test::entry;
using test::fixture_vault;
using testing::run_to_completion;
namespace http = boost::beast::http;

constexpr std::string_view kHost = "api.example.com";
constexpr std::string_view kMatchUrl = "https://api.example.com/x";

// TitleSet: allows the titles it holds; a refusal names the title.
class TitleSet final : public UsePolicy {
 public:
  explicit TitleSet(std::set<std::string, std::less<>> titles) : titles_(std::move(titles)) {}
  std::expected<void, common::ProxyError> allows(std::string_view title) const override {
    asked.emplace_back(title);
    if (titles_.contains(title)) return {};
    return std::unexpected(
        common::ProxyError{common::codes::kAgentPolicyRefused, "refused " + std::string(title)});
  }
  mutable std::vector<std::string> asked;

 private:
  std::set<std::string, std::less<>> titles_;
};

std::string basic_of(std::string_view pair) {
  return "Basic " + core::base64_encode(core::as_bytes(pair));
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// Request: one request whose references stand in the places it names.
struct Request {
  std::string name;
  std::string target;
  Headers headers;
  std::string content_type;
  std::string body;
};

Request request(std::string name, std::string target, Headers headers = {},
                std::string content_type = "", std::string body = "") {
  return {std::move(name), std::move(target), std::move(headers), std::move(content_type),
          std::move(body)};
}

http::request_header<> head_of(const Request& request) {
  http::request_header<> head;
  head.method(http::verb::post);
  head.target(request.target);
  for (const auto& [name, value] : request.headers) head.insert(name, value);
  if (!request.content_type.empty()) head.set(http::field::content_type, request.content_type);
  return head;
}

TEST(UsePolicyTest, ARefusedTitleAnywhereEndsInjectionBeforeAnyLookup) {
  const Request requests[] = {
      request("header", "/x", {{"X-Key", "tarnvale://Svc/key"}}),
      request("second of two in one header", "/x",
              {{"X-Key", "tarnvale://OpenAI/api_key tarnvale://Svc/key"}}),
      request("allowed header, refused query", "/x?k=tarnvale://Svc/key",
              {{"X-Key", "tarnvale://OpenAI/api_key"}}),
      request("path", "/bottarnvale://Svc/key/send"),
      request("basic", "/x", {{"Authorization", basic_of("id:tarnvale://Svc/key")}}),
      request("form body", "/x", {}, "application/x-www-form-urlencoded",
              "a=tarnvale%3A%2F%2FSvc%2Fkey"),
      request("json body", "/x", {}, "application/json", R"({"t": "tarnvale://Svc/key"})"),
      request("multipart body", "/x", {}, "multipart/form-data; boundary=b",
              "--b\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\ntarnvale://Svc/key\r\n"
              "--b--\r\n"),
  };
  for (const auto& one : requests) {
    SCOPED_TRACE(one.name);
    auto vault = fixture_vault();
    const TitleSet policy({"OpenAI"});
    auto head = head_of(one);
    core::SecretText body(one.body);
    auto got = run_to_completion(
        inject_credentials(head, &body, vault, kHost, kMatchUrl, InjectPlaces::kAll, &policy));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, common::codes::kAgentPolicyRefused);
    EXPECT_EQ(got.error().detail, "refused Svc");
    EXPECT_TRUE(vault.calls.empty()) << vault.calls.front();
  }
}

TEST(UsePolicyTest, AllowedReferencesAreInjectedAsWithoutAPolicy) {
  auto vault = fixture_vault();
  const TitleSet policy({"OpenAI", "Svc"});
  http::request_header<> head;
  head.method(http::verb::get);
  head.target("/x?k=tarnvale://Svc/key");
  head.set("X-Key", "tarnvale://OpenAI/api_key");
  auto got = run_to_completion(
      inject_credentials(head, nullptr, vault, kHost, kMatchUrl, InjectPlaces::kAll, &policy));
  ASSERT_TRUE(got) << got.error().detail;
  EXPECT_EQ(head["X-Key"], "sk-openai-1");
  EXPECT_EQ(head.target(), "/x?k=svc-key-1");
  EXPECT_EQ(vault.calls, (std::vector<std::string>{"search OpenAI", "search Svc"}));
  // Each title was asked before the lookups, and again by the search itself.
  EXPECT_EQ(policy.asked, (std::vector<std::string>{"OpenAI", "Svc", "OpenAI", "Svc"}));
}

TEST(UsePolicyTest, HeaderOnlyInjectionChecksTheHeaders) {
  auto vault = fixture_vault();
  const TitleSet policy({});
  http::request_header<> head;
  head.method(http::verb::get);
  head.target("/x");
  head.set("X-Key", "tarnvale://OpenAI/api_key");
  auto got = run_to_completion(
      inject_credentials(head, nullptr, vault, kHost, kMatchUrl, InjectPlaces::kHeaders, &policy));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().detail, "refused OpenAI");
  EXPECT_TRUE(vault.calls.empty());
}

TEST(UsePolicyTest, AUrlMatchIsRefusedBeforeItsFieldsAreRead) {
  const auto matched = entry(R"({"entry_id":"m","title":"Matched","data":{
      "urls":["api.example.com"],"fields":[{"label":"token","value":"sealed:m-1","tier":2}]}})");
  {
    auto vault = fixture_vault();
    vault.matches = std::vector<vault::Entry>{matched};
    const TitleSet policy({});
    http::request_header<> head;
    head.target("/x");
    auto got = run_to_completion(
        inject_credentials(head, nullptr, vault, kHost, kMatchUrl, InjectPlaces::kAll, &policy));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().detail, "refused Matched");
    EXPECT_EQ(vault.calls, (std::vector<std::string>{"match https://api.example.com/x"}));
    EXPECT_EQ(head.count(http::field::authorization), 0u);
  }
  {
    auto vault = fixture_vault();
    vault.matches = std::vector<vault::Entry>{matched};
    const TitleSet policy({"Matched"});
    http::request_header<> head;
    head.target("/x");
    auto got = run_to_completion(
        inject_credentials(head, nullptr, vault, kHost, kMatchUrl, InjectPlaces::kAll, &policy));
    ASSERT_TRUE(got) << got.error().detail;
    EXPECT_EQ(head[http::field::authorization], "Bearer m-1");
  }
  {
    // No entry matches: the request goes untouched, whatever the policy.
    auto vault = fixture_vault();
    const TitleSet policy({});
    http::request_header<> head;
    head.target("/x");
    auto got = run_to_completion(
        inject_credentials(head, nullptr, vault, kHost, kMatchUrl, InjectPlaces::kAll, &policy));
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->injections.empty());
    EXPECT_TRUE(policy.asked.empty());
  }
}

}  // namespace
}  // namespace tarnvale::inject

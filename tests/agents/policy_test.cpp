// Policies of named agents: title globs, the decision over a title, a method and a path,
// and the strict reading of a rule.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/agents/policy.hpp"

namespace tarnvale::agents {
namespace {

// Reads a rule that the test expects to be valid. A function that returns a value cannot use
// ASSERT, so a bad text is reported as a failure and the test goes on with an empty Rule.
Rule rule(std::string_view text) {
  auto parsed = parse_rule(text);
  EXPECT_TRUE(parsed) << text << ": " << (parsed ? "" : parsed.error());
  return parsed ? *parsed : Rule{};
}

// A pattern must cover the whole title, case included, and a star may stand for nothing: `GitHub*`
// matches "GitHub". `a*a*a*b` over a run of a's has many ways to split the run, and still needs a
// final "b". "?" and "[ab]" are plain characters, so they do not match "x" or "a".
TEST(TitleGlobTest, StarStandsForAnyRunAndNothingElseIsSpecial) {
  const struct {
    std::string_view pattern, title;
    bool matches;
  } cases[] = {
      {"GitHub", "GitHub", true},
      {"GitHub", "github", false},
      {"GitHub", "GitHub2", false},
      {"GitHub*", "GitHub", true},
      {"GitHub*", "GitHub Admin", true},
      {"*Admin", "GitHub Admin", true},
      {"*Admin", "Admin users", false},
      {"Git*Read*", "GitHub Readonly", true},
      {"Git*Read*", "GitHub Write", false},
      {"*", "", true},
      {"*", "anything", true},
      {"a*a*a*b", "aaaaaaaaaaaaaaaa", false},
      {"a*a*a*b", "aaaaaaaaaaaaaab", true},
      {"?", "x", false},
      {"[ab]", "a", false},
      {"", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + std::string(c.title));
    EXPECT_EQ(title_matches(c.pattern, c.title), c.matches);
  }
}

// A rule without `methods` or `paths` sets no limit there, so Slack allows DELETE on any path.
// Permissions of different rules are not added up: for GET /hooks the first Deploy rule fails on
// the method and the second on the path, and although each would pass what the other refuses, the
// answer is kPath, from the rule that got further. Methods compare with case, and the prefix
// "/repos/" does not cover "/repos".
TEST(EvaluateTest, OneRuleMustNameTheTitleAndAllowTheMethodAndThePath) {
  const std::vector<Rule> rules = {
      rule(R"({"titles": ["GitHub*"], "methods": ["GET", "HEAD"], "paths": ["/repos/"]})"),
      rule(R"({"titles": ["Slack"]})"),
      rule(R"({"titles": ["Deploy"], "methods": ["POST"]})"),
      rule(R"({"titles": ["Deploy"], "paths": ["/status"]})"),
  };
  const struct {
    std::string_view title, method, path;
    Refusal expected;
  } cases[] = {
      {"GitHub", "GET", "/repos/acme/tool", Refusal::kNone},
      {"GitHub Readonly", "HEAD", "/repos/", Refusal::kNone},
      {"GitHub", "POST", "/repos/acme/tool", Refusal::kMethod},
      {"GitHub", "get", "/repos/acme/tool", Refusal::kMethod},
      {"GitHub", "GET", "/user/keys", Refusal::kPath},
      {"GitHub", "GET", "/repos", Refusal::kPath},
      {"GitHub", "GET", "", Refusal::kPath},
      {"Slack", "DELETE", "/anything", Refusal::kNone},
      {"slack", "GET", "/", Refusal::kTitle},
      {"AWS", "GET", "/", Refusal::kTitle},
      // Two rules name the title: either may allow it; a refusal is the most specific one.
      {"Deploy", "POST", "/hooks", Refusal::kNone},
      {"Deploy", "GET", "/status/now", Refusal::kNone},
      {"Deploy", "GET", "/hooks", Refusal::kPath},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.title) + " " + std::string(c.method) + " " + std::string(c.path));
    EXPECT_EQ(evaluate(rules, c.title, c.method, c.path), c.expected);
  }
}

// Access is granted only by a rule, so an empty list refuses every title, the empty one included,
// as a title that no rule names.
TEST(EvaluateTest, NoRulesAllowNothing) {
  EXPECT_EQ(evaluate({}, "GitHub", "GET", "/"), Refusal::kTitle);
  EXPECT_EQ(evaluate({}, "", "GET", "/"), Refusal::kTitle);
}

// Escapes are decoded before dot segments are resolved, the escaped slash included:
// "/repos%2F..%2Fuser%2Fkeys" becomes "/repos/../user/keys" and then "/user/keys". In the other
// order the text would still seem to lie under /repos. A ".." with nothing left to remove stays in
// the path, and double slashes are not merged. An empty result means that the path cannot be used:
// it holds a blank, a bad escape or no leading slash.
TEST(PolicyPathTest, DotSegmentsAndEscapedUnreservedCharactersAreResolvedFirst) {
  const struct {
    std::string_view path, normalised;
  } cases[] = {
      {"/repos/acme", "/repos/acme"},
      {"/repos/../user/keys", "/user/keys"},
      {"/repos/%2e%2e/user/keys", "/user/keys"},
      {"/repos/%2E%2E/user", "/user"},
      {"/repos/./x", "/repos/x"},
      {"/%72epos/x", "/repos/x"},
      {"/a%2fb", "/a/b"},
      {"/repos%2F..%2Fuser%2Fkeys", "/user/keys"},
      {"/repos/../../user", "/../user"},
      {"/bottarnvale://Bot/token/send", "/bottarnvale://Bot/token/send"},
      {"/a b", ""},
      {"/a%zz", ""},
      {"relative", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(policy_path(c.path), c.normalised);
  }
}

// Because lists are put in one order, rules that mean the same compare equal however they were
// written. The text form leaves out a list that is not set, here `paths`.
TEST(RuleTest, ListsAreSortedAndRepeatsDropped) {
  auto parsed = parse_rule(R"({"methods": ["HEAD", "GET", "HEAD"], "titles": ["b", "a", "b"]})");
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->titles, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(parsed->methods, (std::vector<std::string>{"GET", "HEAD"}));
  EXPECT_TRUE(parsed->paths.empty());
  EXPECT_EQ(*parsed, rule(R"({"titles": ["a", "b"], "methods": ["GET", "HEAD"]})"));
  EXPECT_EQ(rules_text(std::vector<Rule>{*parsed}),
            R"([{"titles":["a","b"],"methods":["GET","HEAD"]}])");
  // Prefixes are kept in the form request paths are compared in.
  auto paths = parse_rule(R"({"titles": ["a"], "paths": ["/x/./y/", "/%7euser/", "/x/y/"]})");
  ASSERT_TRUE(paths) << paths.error();
  // Three prefixes become two: "/x/./y/" turns into "/x/y/", which is already in the list, so
  // repeats are dropped after normalising and not before. "/%7euser/" is decoded to "/~user/" and
  // sorts last, since "~" comes after "x" in ASCII.
  EXPECT_EQ(paths->paths, (std::vector<std::string>{"/x/y/", "/~user/"}));
}

TEST(RuleTest, RefusesEverythingOutsideTheForm) {
  // One byte over the limit: 257 where 256 are allowed.
  const std::string long_title(kMaxTitleLength + 1, 'x');
  std::string many = R"({"titles": [)";
  // The `<=` makes one item more than allowed: "0" to "32", 33 in all. The numbers differ, so
  // dropping repeats could not bring the list back within the limit.
  for (std::size_t i = 0; i <= kMaxRuleItems; ++i)
    many += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  many += "]}";
  // Messages are compared whole, so a change of wording or of a limit has to be made here too. The
  // oversized text is all blanks and would not parse either; its message shows that the size is
  // checked first. In `[["a"]]` the inner array is the third level, after the object and the list.
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {R"(["GitHub"])", "a rule must be a JSON object"},
      {R"({})", "a rule must name `titles`"},
      {R"({"methods": ["GET"]})", "a rule must name `titles`"},
      {R"({"titles": []})", "`titles` must be a non-empty array of texts"},
      {R"({"titles": "GitHub"})", "`titles` must be a non-empty array of texts"},
      {R"({"titles": ["GitHub"], "method": ["GET"]})",
       "unknown member `method` in a rule; expected `titles`, `methods`, `paths`"},
      {R"({"titles": ["GitHub"], "titles": ["*"]})", "duplicate member `titles`"},
      {R"({"titles": ["GitHub"], "methods": []})", "`methods` must be a non-empty array of texts"},
      {R"({"titles": [""]})",
       "each item of `titles` must be a title or \"*\" glob of 1 to 256 bytes without control "
       "characters"},
      {R"({"titles": ["a\nb"]})",
       "each item of `titles` must be a title or \"*\" glob of 1 to 256 bytes without control "
       "characters"},
      {"{\"titles\": [\"" + long_title + "\"]}",
       "each item of `titles` must be a title or \"*\" glob of 1 to 256 bytes without control "
       "characters"},
      {many, "`titles` holds more than 32 items"},
      {R"({"titles": ["a"], "methods": ["GET /"]})",
       "each item of `methods` must be an HTTP method of at most 32 token characters"},
      {R"({"titles": ["a"], "methods": [1]})",
       "each item of `methods` must be an HTTP method of at most 32 token characters"},
      {R"({"titles": ["a"], "paths": ["repos/"]})",
       "each item of `paths` must be a path prefix of at most 1024 bytes starting with \"/\", "
       "printable ASCII without blanks, \"?\" or \"#\""},
      {R"({"titles": ["a"], "paths": ["/repos%zz"]})",
       "each item of `paths` must be a path prefix of at most 1024 bytes starting with \"/\", "
       "printable ASCII without blanks, \"?\" or \"#\""},
      {R"({"titles": ["a"], "paths": ["/repos?x"]})",
       "each item of `paths` must be a path prefix of at most 1024 bytes starting with \"/\", "
       "printable ASCII without blanks, \"?\" or \"#\""},
      {R"({"titles": [["a"]]})", "nesting deeper than 2 levels"},
      {std::string(kMaxRuleTextBytes + 1, ' '), "a rule is at most 16384 bytes"},
  };
  for (const auto& c : cases) {
    // Cut to 80 characters, as the longest case would otherwise print more than 16000 blanks into
    // the trace.
    SCOPED_TRACE(c.text.substr(0, 80));
    auto parsed = parse_rule(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), c.message);
  }
  // The closing brace is missing. Only the start of the message is checked, as the rest is the
  // parser's own wording.
  auto broken = parse_rule(R"({"titles": ["a"])");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("parse error")) << broken.error();
}

}  // namespace
}  // namespace tarnvale::agents

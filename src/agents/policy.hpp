#pragma once
// A named agent's policy: the rules that say which vault entries it may use, and for which
// requests. A rule names entry titles (exactly, or as "*" globs) and optionally the methods
// and the path prefixes it allows:
//
//   {"titles": ["GitHub*"], "methods": ["GET", "HEAD"], "paths": ["/repos/"]}
//
//   titles   required, 1 to kMaxRuleItems texts of 1 to kMaxTitleLength bytes (UTF-8, no
//            control character); "*" stands for any run of bytes, every other byte only
//            for itself, letter case included
//   methods  optional (absent: every method), 1 to kMaxRuleItems HTTP tokens of at most
//            kMaxMethodLength bytes, compared exactly (methods are case-sensitive)
//   paths    optional (absent: every path), 1 to kMaxRuleItems prefixes of at most
//            kMaxPathLength bytes, each a valid path starting with "/" (printable ASCII
//            without blanks, "?" or "#"); a request path matches when it starts with one
//            of them, both compared in the form policy_path gives
//
// A request may use an entry when one rule names its title and allows its method and its
// path. No rule, no use: a named agent without rules may use no credential at all. Each
// list is kept sorted and without repeats, so two rules that say the same are equal.

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnvale::agents {

inline constexpr std::size_t kMaxRulesPerAgent = 64;
inline constexpr std::size_t kMaxRuleItems = 32;
inline constexpr std::size_t kMaxTitleLength = 256;
inline constexpr std::size_t kMaxMethodLength = 32;
inline constexpr std::size_t kMaxPathLength = 1024;
// The longest rule text the command line may give.
inline constexpr std::size_t kMaxRuleTextBytes = 16 * 1024;

struct Rule {
  std::vector<std::string> titles;
  std::vector<std::string> methods;  // empty: every method
  std::vector<std::string> paths;    // empty: every path

  bool operator==(const Rule&) const = default;
};

// policy_path: a path as rules compare it (request paths and rule prefixes alike): dot
// segments removed and the percent-escapes of characters a path may hold as they are
// decoded (so that neither "/repos/../user" nor "/repos/%2e%2e/user" steps around the
// prefix "/repos/"), other escapes in upper case. Empty when `path` is not a valid path
// starting with "/"; no prefix matches that.
std::string policy_path(std::string_view path);

// title_matches: `title` equals `pattern`, where each "*" of the pattern stands for any run
// of bytes (none included). Linear in the lengths for patterns of literal runs, at most their
// product otherwise.
bool title_matches(std::string_view pattern, std::string_view title) noexcept;

// Refusal: what kept a use outside the rules; ordered from the least to the most specific.
enum class Refusal {
  kNone,    // a rule allows it
  kTitle,   // no rule names the title
  kMethod,  // rules name the title, none allows the method
  kPath,    // rules name the title and allow the method, none the path
};

// evaluate: kNone when one of `rules` names `title` and allows `method` and `path`; else the
// most specific refusal among the rules that name the title (kTitle when none does, also
// for no rules). `path` is the request's path as the caller normalised it; an empty path
// matches no prefix.
Refusal evaluate(std::span<const Rule> rules, std::string_view title, std::string_view method,
                 std::string_view path) noexcept;

// rule_from_json: the rule a JSON value describes, its lists sorted and without repeats.
// Fails with a message naming the member for another type, an unknown member, a missing or
// empty `titles`, an empty list, too many items or an item outside its form.
std::expected<Rule, std::string> rule_from_json(const nlohmann::json& value);

// parse_rule: rule_from_json of `text`, one JSON object read strictly (a repeated member
// refused) and at most kMaxRuleTextBytes long.
std::expected<Rule, std::string> parse_rule(std::string_view text);

// rule_json: the rule as the file holds it, members in the order titles, methods, paths
// (the optional ones left out when empty).
nlohmann::ordered_json rule_json(const Rule& rule);

// rules_text: `rules` as one compact JSON array.
std::string rules_text(std::span<const Rule> rules);

}  // namespace tarnvale::agents

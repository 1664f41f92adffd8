/*
 * Turns JSON rules into checked Rule values, decides with them whether a request may use an entry,
 * and renders them back to JSON. Both parsing entry points end in rule_from_json, which hands each
 * member to read_list with the ListRule that describes it. evaluate then tests title, method and
 * path against one rule at a time. Path prefixes are brought into policy_path's form while
 * parsing, so the caller of evaluate must pass the request path in that form too.
 */
#include "src/agents/policy.hpp"

#include <algorithm>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "libs/core/bytes.hpp"
#include "libs/core/json_record.hpp"
#include "libs/core/primitives.hpp"
#include "libs/core/text.hpp"

namespace tarnvale::agents {
namespace {

using nlohmann::json;

// A rule is one object of lists of texts: nothing deeper.
constexpr std::size_t kRuleNesting = 2;

// These are the characters of an HTTP token. The ranges are spelled out so that the result does
// not depend on the locale.
bool is_token_char(char c) {
  constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         kMarks.find(c) != std::string_view::npos;
}

bool is_title_pattern(std::string_view text) {
  if (text.empty() || text.size() > kMaxTitleLength) return false;
  if (!core::is_valid_utf8(core::as_bytes(text))) return false;
  return std::none_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, the bytes of a UTF-8 letter are negative and would fall below 0x20:
    // 0xC3 would read as -61 and be refused as a control character.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

bool is_method(std::string_view text) {
  return !text.empty() && text.size() <= kMaxMethodLength &&
         std::all_of(text.begin(), text.end(), is_token_char);
}

bool is_path_prefix(std::string_view text) {
  if (text.empty() || text.size() > kMaxPathLength || text.front() != '/') return false;
  const bool printable = std::all_of(text.begin(), text.end(), [](char c) {
    // Bytes from 0x80 up fail here whether char is signed or not: as negative values they miss the
    // lower bound, as positive ones the upper.
    return c > 0x20 && c < 0x7f && c != '?' && c != '#';
  });
  // The characters alone do not make a path: "/a%zz" passes the test above but has a broken
  // escape, for which policy_path returns an empty text.
  return printable && !policy_path(text).empty();
}

// ListRule: what one list member holds, how its items are checked and, for some, the form
// they are kept in.
struct ListRule {
  std::string_view name;
  bool (*valid)(std::string_view);
  std::string_view form;
  // Null means the items are kept as written.
  std::string (*normal)(std::string_view) = nullptr;
};

constexpr ListRule kTitles{"titles", is_title_pattern,
                           "a title or \"*\" glob of 1 to 256 bytes without control characters"};
constexpr ListRule kMethods{"methods", is_method, "an HTTP method of at most 32 token characters"};
constexpr ListRule kPaths{"paths", is_path_prefix,
                          "a path prefix of at most 1024 bytes starting with \"/\", printable "
                          "ASCII without blanks, \"?\" or \"#\"",
                          policy_path};

// read_list: the member's texts, sorted and without repeats.
std::expected<std::vector<std::string>, std::string> read_list(const json& value,
                                                               const ListRule& rule) {
  // An empty array is refused because an empty list in a Rule means no restriction; "methods": []
  // would otherwise allow every method.
  if (!value.is_array() || value.empty()) {
    return std::unexpected(core::concat("`", rule.name, "` must be a non-empty array of texts"));
  }
  // Repeats count towards the limit, since they are removed only further down.
  if (value.size() > kMaxRuleItems) {
    return std::unexpected(
        core::concat("`", rule.name, "` holds more than ", kMaxRuleItems, " items"));
  }
  std::vector<std::string> items;
  for (const auto& item : value) {
    if (!item.is_string() || !rule.valid(item.get_ref<const std::string&>())) {
      return std::unexpected(core::concat("each item of `", rule.name, "` must be ", rule.form));
    }
    const auto& text = item.get_ref<const std::string&>();
    items.push_back(rule.normal ? rule.normal(text) : text);
  }
  // Sorting follows the normalising, so different spellings of one path meet as neighbours and
  // unique drops one: "/a/../b/" and "/b/" leave a single "/b/".
  std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
  return items;
}

bool any_title(const Rule& rule, std::string_view title) {
  return std::any_of(rule.titles.begin(), rule.titles.end(),
                     [&](const std::string& pattern) { return title_matches(pattern, title); });
}

bool allows_method(const Rule& rule, std::string_view method) {
  return rule.methods.empty() ||
         std::find(rule.methods.begin(), rule.methods.end(), method) != rule.methods.end();
}

// The comparison is by bytes, not by segments: "/repos" also allows "/repository", while "/repos/"
// does not.
bool allows_path(const Rule& rule, std::string_view path) {
  return rule.paths.empty() ||
         std::any_of(rule.paths.begin(), rule.paths.end(),
                     [&](const std::string& prefix) { return path.starts_with(prefix); });
}

}  // namespace

std::string policy_path(std::string_view path) {
  if (!path.starts_with('/')) return {};
  auto parsed = boost::urls::parse_origin_form(path);
  if (!parsed || parsed->has_query()) return {};
  // The parsed view is read-only, so it is copied into a url that can be changed.
  // "/repos/%2e%2e/user" has its dots decoded and then resolved, giving "/user".
  boost::urls::url url(*parsed);
  url.normalize_path();
  return std::string(url.encoded_path());
}

bool title_matches(std::string_view pattern, std::string_view title) noexcept {
  // Greedy matching with one step back: on a mismatch, the last "*" takes one more byte.
  std::size_t p = 0, t = 0;
  // `star` is the place of the last "*" and `resume` the title position its run currently ends at.
  // For "a*c" and "abcac" the "*" first takes "b", then "bc" and "bca" after the first "c" proves
  // not to be the last byte, and the match succeeds.
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < title.size()) {
    // The "*" is tested before the literal comparison, or a "*" in the title would use it up as an
    // ordinary byte and pattern "*" would fail on "*x".
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == title[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Only trailing "*" may be left over: "ab*" matches "ab", "abc" does not.
  return p == pattern.size();
}

Refusal evaluate(std::span<const Rule> rules, std::string_view title, std::string_view method,
                 std::string_view path) noexcept {
  Refusal refusal = Refusal::kTitle;
  for (const auto& rule : rules) {
    // One rule has to pass all three tests; a title from one rule and a method from another do not
    // add up.
    if (!any_title(rule, title)) continue;
    if (!allows_method(rule, method)) {
      // max relies on the order of the enumerators and keeps an earlier kPath from being lowered.
      // With one rule refusing the path and the next the method, the answer stays kPath.
      refusal = std::max(refusal, Refusal::kMethod);
      continue;
    }
    if (!allows_path(rule, path)) {
      refusal = Refusal::kPath;
      continue;
    }
    return Refusal::kNone;
  }
  return refusal;
}

std::expected<Rule, std::string> rule_from_json(const json& value) {
  if (!value.is_object()) return std::unexpected(std::string("a rule must be a JSON object"));
  Rule rule;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const ListRule* list = nullptr;
    std::vector<std::string>* into = nullptr;
    if (it.key() == kTitles.name) {
      list = &kTitles;
      into = &rule.titles;
    } else if (it.key() == kMethods.name) {
      list = &kMethods;
      into = &rule.methods;
    } else if (it.key() == kPaths.name) {
      list = &kPaths;
      into = &rule.paths;
    } else {
      return std::unexpected(core::concat("unknown member `", it.key(),
                                          "` in a rule; expected `titles`, `methods`, `paths`"));
    }
    auto items = read_list(it.value(), *list);
    if (!items) return std::unexpected(std::move(items.error()));
    *into = std::move(*items);
  }
  // read_list refuses empty arrays, so empty titles here mean that the member was absent.
  if (rule.titles.empty()) return std::unexpected(std::string("a rule must name `titles`"));
  return rule;
}

std::expected<Rule, std::string> parse_rule(std::string_view text) {
  // The length is checked before any parsing. Rules from the agents file go straight to
  // rule_from_json and are not measured here.
  if (text.size() > kMaxRuleTextBytes) {
    return std::unexpected(core::concat("a rule is at most ", kMaxRuleTextBytes, " bytes"));
  }
  auto document = core::parse_json_document(core::as_bytes(text), kRuleNesting);
  if (!document) return std::unexpected(std::move(document.error()));
  return rule_from_json(*document);
}

// An empty list is left out because read_list would refuse it on the way back in. The ordered type
// keeps members as inserted, where plain json would sort them by name.
nlohmann::ordered_json rule_json(const Rule& rule) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["titles"] = rule.titles;
  if (!rule.methods.empty()) out["methods"] = rule.methods;
  if (!rule.paths.empty()) out["paths"] = rule.paths;
  return out;
}

std::string rules_text(std::span<const Rule> rules) {
  // Starting from an explicit array makes no rules come out as [] and not as null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& rule : rules) out.push_back(rule_json(rule));
  return out.dump();
}

}  // namespace tarnvale::agents

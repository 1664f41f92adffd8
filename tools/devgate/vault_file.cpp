/*
 * Turns the JSON text of a vault into VaultEntry values and refuses whatever it does not
 * recognise. load_vault_file reads the file and hands the text to parse_vault, which parses it
 * with parse_strict and then builds the entries through read_entry and read_field. Those take
 * members out of an object with a Reader, which remembers each name asked for so that finish can
 * reject the rest; a new member must therefore be read before finish is called. The first problem
 * ends the whole load, with a message that names the place, such as "entries[0].fields[1].label:
 * missing".
 */
#include "tools/devgate/vault_file.hpp"

#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "libs/core/text.hpp"
#include "tools/devgate/files.hpp"

namespace tarnvale::devgate {
namespace {

using nlohmann::json;

// ParseRefused: thrown from the parser callback to stop at a repeated member or at too
// deep nesting; caught in parse_vault.
struct ParseRefused {
  std::string message;
};

// parse_strict: parses one JSON value, refusing repeated members and deep nesting.
std::expected<json, std::string> parse_strict(std::string_view text) {
  // One set of names for each object still open, innermost last. The same name may occur in
  // different objects: {"a":{"b":1},"b":2} passes because the inner set is gone when the outer "b"
  // arrives, while {"b":1,"b":2} is refused. This has to happen during parsing, since the finished
  // object holds just one value per name.
  std::vector<std::set<std::string>> open_objects;
  auto check = [&](int depth, json::parse_event_t event, json& parsed) {
    if (depth > kVaultMaxDepth) throw ParseRefused{"nesting is too deep"};
    switch (event) {
      case json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case json::parse_event_t::object_end:
        open_objects.pop_back();
        break;
      case json::parse_event_t::key:
        if (!open_objects.back().insert(parsed.get<std::string>()).second) {
          throw ParseRefused{"member \"" + parsed.get<std::string>() + "\" is given twice"};
        }
        break;
      default:
        break;
    }
    // Returning false would silently drop the value from the result instead of reporting it.
    return true;
  };
  try {
    return json::parse(text.begin(), text.end(), check);
  } catch (const ParseRefused& e) {
    return std::unexpected(e.message);
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// Reader: takes typed members out of one object and reports the first problem with the
// path of the member.
class Reader {
 public:
  // Keeps a reference to the object, which must outlive the Reader.
  Reader(const json& object, std::string where) : object_(object), where_(std::move(where)) {}

  std::string error(std::string_view member, std::string_view what) const {
    return core::concat(where_, member.empty() ? "" : ".", member, ": ", what);
  }

  // text: a string member; absent -> nullopt (or an error when required).
  std::expected<std::optional<std::string>, std::string> text(const char* member, bool required) {
    seen_.insert(member);
    auto it = object_.find(member);
    if (it == object_.end()) {
      if (required) return std::unexpected(error(member, "missing"));
      return std::nullopt;
    }
    if (!it->is_string()) return std::unexpected(error(member, "must be a string"));
    return it->get<std::string>();
  }

  // array: an array member, or an empty array when absent.
  std::expected<const json*, std::string> array(const char* member) {
    seen_.insert(member);
    // Static, so that the pointer returned for an absent member stays valid after the call. In the
    // other case the pointer leads into the parsed document and lives as long as that does.
    static const json kEmpty = json::array();
    auto it = object_.find(member);
    if (it == object_.end()) return &kEmpty;
    if (!it->is_array()) return std::unexpected(error(member, "must be an array"));
    return &*it;
  }

  // An absent tier counts as 1. Negative numbers and fractions, even 1.0, fail the unsigned check.
  // The range is tested on the 64-bit value, because narrowing first would turn 256 into 0.
  std::expected<std::uint8_t, std::string> tier(const char* member) {
    seen_.insert(member);
    auto it = object_.find(member);
    if (it == object_.end()) return 1;
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > 255) {
      return std::unexpected(error(member, "must be an integer from 0 to 255"));
    }
    return static_cast<std::uint8_t>(it->get<std::uint64_t>());
  }

  // finish: fails on a member no call asked for.
  std::expected<void, std::string> finish() const {
    for (const auto& [key, value] : object_.items()) {
      if (!seen_.contains(key)) return std::unexpected(error(key, "unknown member"));
    }
    return {};
  }

 private:
  const json& object_;
  std::string where_;
  std::set<std::string> seen_;
};

// Declares var in the surrounding scope and returns the error from the enclosing function. It
// expands to two statements, so it cannot be the body of an if without braces. On success var is
// still the std::expected: a text member needs ** to reach the string, once for the expected and
// once for the optional.
#define DEVGATE_TRY(var, expr) \
  auto var = (expr);           \
  if (!var) return std::unexpected(std::move(var).error())

std::expected<VaultField, std::string> read_field(const json& value, const std::string& where) {
  if (!value.is_object()) return std::unexpected(where + ": must be an object");
  Reader r(value, where);
  VaultField field;
  DEVGATE_TRY(label, r.text("label", true));
  DEVGATE_TRY(text, r.text("value", true));
  DEVGATE_TRY(tier, r.tier("tier"));
  DEVGATE_TRY(kind, r.text("kind", false));
  if (auto done = r.finish(); !done) return std::unexpected(done.error());
  // A required text holds a string once its call has succeeded, so the optional needs no check of
  // its own.
  if ((*label)->empty()) return std::unexpected(r.error("label", "must not be empty"));
  field.label = std::move(**label);
  field.value = std::move(**text);
  field.tier = *tier;
  field.kind = std::move(*kind);
  return field;
}

std::expected<VaultEntry, std::string> read_entry(const json& value, std::size_t index) {
  std::string where = core::concat("entries[", index, "]");
  if (!value.is_object()) return std::unexpected(where + ": must be an object");
  Reader r(value, where);
  VaultEntry entry;
  DEVGATE_TRY(id, r.text("entry_id", false));
  DEVGATE_TRY(title, r.text("title", true));
  DEVGATE_TRY(type, r.text("type", false));
  DEVGATE_TRY(urls, r.array("urls"));
  DEVGATE_TRY(notes, r.text("notes", false));
  DEVGATE_TRY(fields, r.array("fields"));
  if (auto done = r.finish(); !done) return std::unexpected(done.error());
  if ((*title)->empty()) return std::unexpected(r.error("title", "must not be empty"));
  // Entries without an id are numbered from 1, so the one at index 0 becomes "entry-1". An id that
  // is given is kept as it stands, even when empty.
  entry.entry_id = id->value_or(core::concat("entry-", index + 1));
  entry.title = std::move(**title);
  entry.type = std::move(*type);
  entry.notes = std::move(*notes);
  for (std::size_t i = 0; i < (*urls)->size(); ++i) {
    const json& url = (**urls)[i];
    if (!url.is_string())
      return std::unexpected(r.error(core::concat("urls[", i, "]"), "must be a string"));
    entry.urls.push_back(url.get<std::string>());
  }
  for (std::size_t i = 0; i < (*fields)->size(); ++i) {
    // Passes the full path down, so a problem inside the field is reported from the entry onwards.
    auto field = read_field((**fields)[i], core::concat(where, ".fields[", i, "]"));
    if (!field) return std::unexpected(field.error());
    entry.fields.push_back(std::move(*field));
  }
  return entry;
}

}  // namespace

std::expected<std::vector<VaultEntry>, std::string> parse_vault(std::string_view text) {
  auto root = parse_strict(text);
  if (!root) return std::unexpected(root.error());
  if (!root->is_object()) return std::unexpected("the vault file must be a JSON object");
  Reader r(*root, "vault");
  auto list = r.array("entries");
  if (!list) return std::unexpected(list.error());
  // "entries" is the one member allowed at the top level. When it is absent the list is empty, and
  // the vault loads with no entries.
  if (auto done = r.finish(); !done) return std::unexpected(done.error());
  std::vector<VaultEntry> entries;
  std::set<std::string> ids;
  for (std::size_t i = 0; i < (*list)->size(); ++i) {
    auto entry = read_entry((**list)[i], i);
    if (!entry) return std::unexpected(entry.error());
    // Generated ids are compared too: if the first entry is called "entry-2" and the second has no
    // id, the second is refused. The set keeps its own copy, so the entry can be moved afterwards.
    if (!ids.insert(entry->entry_id).second) {
      return std::unexpected(
          core::concat("entries[", i, "].entry_id: \"", entry->entry_id, "\" is used twice"));
    }
    entries.push_back(std::move(*entry));
  }
  return entries;
}

std::expected<std::vector<VaultEntry>, std::string> load_vault_file(
    const std::filesystem::path& path) {
  auto text = read_file_capped(path, kVaultFileCap);
  if (!text) return std::unexpected(text.error());
  auto entries = parse_vault(*text);
  // Parse errors name only a place inside the JSON, so the file's path is put in front here.
  if (!entries) return std::unexpected(path.string() + ": " + entries.error());
  return entries;
}

}  // namespace tarnvale::devgate

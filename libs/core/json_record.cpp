#include "libs/core/json_record.hpp"

#include <cstdint>
#include <optional>
#include <algorithm>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "libs/core/secret.hpp"
#include "libs/core/text.hpp"

namespace tarnvale::core {
namespace {

using json = nlohmann::json;

// parser_message: nlohmann's exception text without its "[json.exception...] " prefix and
// without the "; last read: '...'" part, which would quote the input (possibly a key).
std::string parser_message(const nlohmann::detail::exception& ex) {
  std::string_view text = ex.what();
  if (auto end = text.find("] ");
      !text.empty() && text.front() == '[' && end != std::string_view::npos) {
    text.remove_prefix(end + 2);
  }
  if (auto cut = text.find("; last read: "); cut != std::string_view::npos) {
    text = text.substr(0, cut);
  }
  return std::string(text);
}

std::string quoted_names(std::span<const std::string_view> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += concat('`', names[i], '`');
  }
  return out;
}

// RecordHandler: the SAX events of one top-level object. Depth 0 is outside the root,
// depth 1 inside it; anything deeper belongs to an ignored member.
class RecordHandler {
 public:
  RecordHandler(std::span<const std::string_view> names, UnknownMembers unknown)
      : names_(names), unknown_(unknown), found_(names.size(), false) {
    record_.values.resize(names.size());
  }

  bool null() { return scalar(nullptr); }
  bool boolean(bool) { return scalar(nullptr); }
  bool number_integer(json::number_integer_t) { return scalar(nullptr); }
  bool number_unsigned(json::number_unsigned_t) { return scalar(nullptr); }
  bool number_float(json::number_float_t, const json::string_t&) { return scalar(nullptr); }
  bool string(json::string_t& value) { return scalar(&value); }
  bool binary(json::binary_t&) { return scalar(nullptr); }

  bool start_object(std::size_t) { return open_container(); }
  bool start_array(std::size_t) {
    if (depth_ == 0) return fail("invalid type: expected a JSON object");
    return open_container();
  }
  bool end_object() { return close_container(); }
  bool end_array() { return close_container(); }

  bool key(json::string_t& name) {
    if (depth_ != 1) return true;
    if (!seen_.insert(name).second) return fail(concat("duplicate member `", name, '`'));
    pending_ = std::nullopt;
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (names_[i] == name) pending_ = i;
    }
    if (!pending_ && unknown_ == UnknownMembers::Reject) {
      return fail(concat("unknown member `", name, "`, expected one of ", quoted_names(names_)));
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    return fail(parser_message(ex));
  }

  // finish: the record once the parser accepted the whole text.
  std::expected<StringRecord, std::string> finish() {
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (!found_[i]) return std::unexpected(concat("missing member `", names_[i], '`'));
    }
    return std::move(record_);
  }

  const std::string& error() const { return error_; }

 private:
  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  // A named member's value must be a string; other values are skipped.
  bool named_value_must_be_string(bool is_string) {
    if (depth_ != 1 || !pending_) return true;
    if (!is_string) {
      return fail(concat("invalid type for member `", names_[*pending_], "`: expected a string"));
    }
    return true;
  }

  bool scalar(json::string_t* value) {
    if (depth_ == 0) return fail("invalid type: expected a JSON object");
    if (!named_value_must_be_string(value != nullptr)) return false;
    if (depth_ == 1 && pending_) {
      record_.values[*pending_] = std::move(*value);
      found_[*pending_] = true;
      pending_ = std::nullopt;
    }
    return true;
  }

  bool open_container() {
    if (!named_value_must_be_string(false)) return false;
    if (++depth_ > kMaxJsonDepth)
      return fail(concat("nesting deeper than ", kMaxJsonDepth, " levels"));
    return true;
  }

  bool close_container() {
    --depth_;
    return true;
  }

  std::span<const std::string_view> names_;
  UnknownMembers unknown_;
  std::vector<bool> found_;
  StringRecord record_;
  std::set<std::string> seen_;
  std::optional<std::size_t> pending_;
  std::size_t depth_ = 0;
  std::string error_;
};

// DocumentBuilder: the SAX events of a whole document turned into its value, refusing a
// member given twice in any object (a reader that kept the first of them would see another
// value than one that kept the last) and nesting deeper than the limit.
class DocumentBuilder final : public nlohmann::json_sax<json> {
 public:
  explicit DocumentBuilder(std::size_t nesting_limit) : nesting_limit_(nesting_limit) {}

  json take() { return std::move(root_); }
  const std::string& error() const { return error_; }

  bool null() override { return put(json(nullptr)); }
  bool boolean(bool value) override { return put(json(value)); }
  bool number_integer(number_integer_t value) override { return put(json(value)); }
  bool number_unsigned(number_unsigned_t value) override { return put(json(value)); }
  bool number_float(number_float_t value, const string_t&) override { return put(json(value)); }
  bool string(string_t& value) override { return put(json(std::move(value))); }
  bool binary(binary_t&) override { return fail("binary value in JSON text"); }
  bool start_object(std::size_t) override { return open(json::object()); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    return fail(parser_message(ex));
  }

  bool key(string_t& name) override {
    json* object = stack_.back();
    if (object->contains(name)) return fail(concat("duplicate member `", name, '`'));
    slot_ = &(*object)[std::move(name)];
    return true;
  }

 private:
  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  // place: stores a finished or newly opened value where the parser is, and returns it.
  json* place(json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json* parent = stack_.back();
    if (parent->is_array()) {
      parent->push_back(std::move(value));
      return &parent->back();
    }
    *slot_ = std::move(value);
    return slot_;
  }

  bool put(json value) {
    place(std::move(value));
    return true;
  }

  bool open(json container) {
    if (stack_.size() >= nesting_limit_)
      return fail(concat("nesting deeper than ", nesting_limit_, " levels"));
    stack_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  std::size_t nesting_limit_;
  json root_;
  std::vector<json*> stack_;  // the open containers, outermost first
  json* slot_ = nullptr;
  std::string error_;
};

}  // namespace

StringRecord::~StringRecord() {
  for (auto& value : values) {
    wipe({reinterpret_cast<std::uint8_t*>(value.data()), value.size()});
  }
}

std::expected<StringRecord, std::string> parse_string_record(
    ByteView text, std::span<const std::string_view> names, UnknownMembers unknown) {
  RecordHandler handler(names, unknown);
  std::string_view chars = as_text(text);
  bool accepted = false;
  try {
    accepted = json::sax_parse(chars.begin(), chars.end(), &handler);
  } catch (const nlohmann::detail::exception& ex) {
    return std::unexpected(parser_message(ex));
  }
  if (!accepted) {
    if (handler.error().empty()) return std::unexpected(std::string("malformed JSON"));
    return std::unexpected(handler.error());
  }
  return handler.finish();
}

}  // namespace tarnvale::core

namespace tarnvale::core {

std::expected<nlohmann::json, std::string> parse_json_document(ByteView text,
                                                               std::size_t nesting_limit) {
  // The JSON reader takes a NUL byte for the end of its input and would ignore whatever
  // follows it; a raw NUL is never valid JSON, so it is refused here.
  if (std::ranges::find(text, std::uint8_t{0}) != text.end()) {
    return std::unexpected(std::string("NUL byte in JSON text"));
  }
  DocumentBuilder builder(nesting_limit);
  std::string_view chars = as_text(text);
  bool accepted = false;
  try {
    accepted =
        json::sax_parse(chars.begin(), chars.end(), &builder, json::input_format_t::json, true);
  } catch (const nlohmann::detail::exception& ex) {
    return std::unexpected(parser_message(ex));
  } catch (const std::exception& ex) {
    return std::unexpected(std::string(ex.what()));
  }
  if (!accepted) {
    if (builder.error().empty()) return std::unexpected(std::string("malformed JSON"));
    return std::unexpected(builder.error());
  }
  return builder.take();
}

}  // namespace tarnvale::core

#include "libs/core/wire.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <exception>
#include <vector>

#include "libs/core/json_record.hpp"
#include "libs/core/primitives.hpp"
#include "libs/core/token.hpp"

namespace tarnvale::core {
namespace {

using nlohmann::json;

// ---------------------------------------------------------------------------------------
// Writing. Every record is written twice: once into a SizeSink to learn its exact length,
// then into one wiping buffer of that length, so no partial copy of a credential or a
// result is left behind in reallocated memory.

class SizeSink {
 public:
  void put(char) noexcept { ++size_; }
  void put(std::string_view text) noexcept { size_ += text.size(); }
  std::size_t size() const noexcept { return size_; }

 private:
  std::size_t size_ = 0;
};

class BufferSink {
 public:
  explicit BufferSink(SecretBytes& buffer) noexcept
      : next_(reinterpret_cast<char*>(buffer.data())) {}
  void put(char c) noexcept { *next_++ = c; }
  void put(std::string_view text) noexcept {
    if (!text.empty()) std::memcpy(next_, text.data(), text.size());
    next_ += text.size();
  }

 private:
  char* next_;
};

template <class Sink>
bool write_string(Sink& out, std::string_view text) {
  if (!is_valid_utf8(as_bytes(text))) return false;
  static constexpr char kHex[] = "0123456789abcdef";
  out.put('"');
  for (char c : text) {
    switch (c) {
      case '"':
        out.put("\\\"");
        break;
      case '\\':
        out.put("\\\\");
        break;
      case '\b':
        out.put("\\b");
        break;
      case '\t':
        out.put("\\t");
        break;
      case '\n':
        out.put("\\n");
        break;
      case '\f':
        out.put("\\f");
        break;
      case '\r':
        out.put("\\r");
        break;
      default: {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20) {
          const char escape[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xf]};
          out.put(std::string_view(escape, sizeof escape));
        } else {
          out.put(c);
        }
      }
    }
  }
  out.put('"');
  return true;
}

template <class Sink, class Integer>
void write_integer(Sink& out, Integer value) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.put(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

// write_value: a generic value; `depth` counts the containers already open around it.
// Object members come out in key order because the value's objects keep them sorted by
// key bytes (std::map over std::string compares as unsigned bytes).
template <class Sink>
bool write_value(Sink& out, const json& value, std::size_t depth) {
  switch (value.type()) {
    case json::value_t::null:
      out.put("null");
      return true;
    case json::value_t::boolean:
      out.put(value.get<bool>() ? "true" : "false");
      return true;
    case json::value_t::number_integer:
      write_integer(out, value.get<json::number_integer_t>());
      return true;
    case json::value_t::number_unsigned:
      write_integer(out, value.get<json::number_unsigned_t>());
      return true;
    case json::value_t::number_float:
      out.put(value.dump());
      return true;
    case json::value_t::string:
      return write_string(out, value.get_ref<const std::string&>());
    case json::value_t::array: {
      if (depth >= kJsonNestingLimit) return false;
      out.put('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.put(',');
        first = false;
        if (!write_value(out, element, depth + 1)) return false;
      }
      out.put(']');
      return true;
    }
    case json::value_t::object: {
      if (depth >= kJsonNestingLimit) return false;
      out.put('{');
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out.put(',');
        first = false;
        if (!write_string(out, it.key())) return false;
        out.put(':');
        if (!write_value(out, it.value(), depth + 1)) return false;
      }
      out.put('}');
      return true;
    }
    case json::value_t::binary:
    case json::value_t::discarded:
      return false;
  }
  return false;
}

// serialise: runs `write(sink)` to measure, then to fill an exactly sized buffer.
template <class Write>
std::expected<SecretBytes, TarnvaleError> serialise(const Write& write) {
  SizeSink size;
  if (!write(size)) return std::unexpected(errors::kInternal);
  SecretBytes out(size.size());
  BufferSink sink(out);
  write(sink);
  return out;
}

// ---------------------------------------------------------------------------------------
// Reading. The document is built by parse_json_document (json_record.hpp), so that nesting
// and repeated members are caught while parsing, before a deep or hostile input is ever
// materialised. A key given twice is refused in every object, the records' own and any
// inside "result" or "content": a reader that kept the first or the last of them would see
// another value than a reader that kept the other one.

// read_payload: the framing checks and the JSON document of a payload.
std::expected<json, TarnvaleError> read_payload(ByteView payload) {
  if (payload.size() > kMaxPayloadLen) return std::unexpected(errors::kInvalidToken);
  if (payload.empty()) return std::unexpected(errors::kCiphertextTruncated);
  if (payload[0] != kPayloadFormat) return std::unexpected(errors::kInvalidToken);

  auto document = parse_json_document(payload.subspan(1), kJsonNestingLimit);
  if (!document) return std::unexpected(errors::kInvalidToken);
  return std::move(*document);
}

// members_of: the members of a record named `names`, from its object or positional form;
// null where a member is absent. Fails for another JSON type, an unknown member or an
// array longer than the record.
template <std::size_t N>
std::optional<std::array<json*, N>> members_of(json& record,
                                               const std::array<std::string_view, N>& names) {
  std::array<json*, N> members{};
  if (record.is_array()) {
    if (record.size() > N) return std::nullopt;
    for (std::size_t i = 0; i < record.size(); ++i) members[i] = &record[i];
    return members;
  }
  if (!record.is_object()) return std::nullopt;
  for (auto it = record.begin(); it != record.end(); ++it) {
    auto name = std::ranges::find(names, it.key());
    if (name == names.end()) return std::nullopt;
    members[static_cast<std::size_t>(name - names.begin())] = &it.value();
  }
  return members;
}

bool present(const json* member) { return member != nullptr && !member->is_null(); }

std::optional<ReplyError> reply_error_of(json& record) {
  static constexpr std::array<std::string_view, 2> kNames{"code", "message"};
  auto members = members_of(record, kNames);
  if (!members) return std::nullopt;
  auto [code, message] = *members;
  if (code == nullptr || !code->is_string() || message == nullptr || !message->is_string()) {
    return std::nullopt;
  }
  return ReplyError{code->get<std::string>(), message->get<std::string>()};
}

}  // namespace

bool is_known_action(std::string_view name) noexcept {
  return std::ranges::find(kActions, name) != kActions.end();
}

std::expected<SecretBytes, TarnvaleError> encode_request(std::string_view action,
                                                         std::optional<std::string_view> credential,
                                                         const std::optional<json>& content) {
  if (!is_known_action(action)) return std::unexpected(errors::kInvalidToken);
  if (credential && !credential->starts_with(kTokenPrefix)) {
    return std::unexpected(errors::kInvalidToken);
  }
  return serialise([&](auto& out) {
    out.put(static_cast<char>(kPayloadFormat));
    out.put("{\"action\":");
    if (!write_string(out, action)) return false;
    if (credential) {
      out.put(",\"cred\":");
      if (!write_string(out, *credential)) return false;
    }
    if (content) {
      out.put(",\"content\":");
      if (!write_value(out, *content, 1)) return false;
    }
    out.put('}');
    return true;
  });
}

std::expected<Reply, TarnvaleError> decode_reply(ByteView payload) {
  auto document = read_payload(payload);
  if (!document) return std::unexpected(document.error());
  static constexpr std::array<std::string_view, 3> kNames{"ok", "result", "error"};
  auto members = members_of(*document, kNames);
  if (!members) return std::unexpected(errors::kInvalidToken);
  auto [ok, result, error] = *members;
  if (ok == nullptr || !ok->is_boolean()) return std::unexpected(errors::kInvalidToken);

  Reply reply;
  reply.ok = ok->get<bool>();
  if (present(result)) reply.result = std::move(*result);
  if (present(error)) {
    reply.error = reply_error_of(*error);
    if (!reply.error) return std::unexpected(errors::kInvalidToken);
  }
  return reply;
}

std::expected<json, CliError> evaluate_reply(Reply reply) {
  if (reply.ok) return reply.result ? std::move(*reply.result) : json(nullptr);
  ReplyError error = reply.error.value_or(ReplyError{"UNKNOWN", "no detail"});
  std::string detail = "gate error ";
  detail += error.code;
  detail += ": ";
  detail += error.message;
  return std::unexpected(CliError{errors::kVaultError, std::move(detail)});
}

std::expected<GateRequest, TarnvaleError> decode_request(ByteView payload) {
  auto document = read_payload(payload);
  if (!document) return std::unexpected(document.error());
  static constexpr std::array<std::string_view, 3> kNames{"action", "cred", "content"};
  auto members = members_of(*document, kNames);
  if (!members) return std::unexpected(errors::kInvalidToken);
  auto [action, cred, content] = *members;
  if (action == nullptr || !action->is_string()) return std::unexpected(errors::kInvalidToken);
  if (present(cred) && !cred->is_string()) return std::unexpected(errors::kInvalidToken);

  GateRequest request;
  request.action = action->get<std::string>();
  if (present(cred)) {
    auto& text = cred->get_ref<std::string&>();
    request.cred = SecretBytes(as_bytes(text));
    wipe({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
  }
  if (present(content)) request.content = std::move(*content);
  return request;
}

std::expected<SecretBytes, TarnvaleError> encode_reply(const Reply& reply) {
  return serialise([&](auto& out) {
    out.put(static_cast<char>(kPayloadFormat));
    out.put(reply.ok ? "{\"ok\":true" : "{\"ok\":false");
    if (reply.result) {
      out.put(",\"result\":");
      if (!write_value(out, *reply.result, 1)) return false;
    }
    if (reply.error) {
      out.put(",\"error\":{\"code\":");
      if (!write_string(out, reply.error->code)) return false;
      out.put(",\"message\":");
      if (!write_string(out, reply.error->message)) return false;
      out.put('}');
    }
    out.put('}');
    return true;
  });
}

}  // namespace tarnvale::core

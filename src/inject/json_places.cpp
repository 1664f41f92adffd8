// walk_json: a strict JSON reader that only reports where its strings are. No value is
// built, so a body is rewritten without being re-serialised: numbers, member order,
// duplicate members and white space stay the sender's.
#include <string>
#include <vector>

#include "src/inject/place_text.hpp"

namespace tarnvale::inject::detail {
namespace {

bool is_json_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Frame: one open object or array; `key` is the raw name of the member being read.
struct Frame {
  bool object = false;
  std::size_t index = 0;
  std::size_t key_begin = 0;
  std::size_t key_end = 0;
};

// append_pointer_token: a member name as a JSON pointer token ("~" as "~0", "/" as "~1").
void append_pointer_token(std::string_view name, std::string& out) {
  for (char c : name) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
}

class Walker {
 public:
  Walker(std::string_view text, const OnJsonString& on_string)
      : text_(text), on_string_(on_string) {}

  bool walk() {
    bool need_value = true;
    for (;;) {
      skip_blanks();
      if (need_value) {
        if (!value()) return false;
        need_value = opened_;
        opened_ = false;
        continue;
      }
      if (stack_.empty()) return at_ == text_.size();
      if (at_ >= text_.size()) return false;
      Frame& frame = stack_.back();
      const char c = text_[at_];
      if (c == ',') {
        ++at_;
        if (frame.object) {
          if (!member_name()) return false;
        } else {
          ++frame.index;
        }
        need_value = true;
      } else if (c == (frame.object ? '}' : ']')) {
        ++at_;
        stack_.pop_back();
      } else {
        return false;
      }
    }
  }

 private:
  void skip_blanks() {
    while (at_ < text_.size() && is_json_blank(text_[at_])) ++at_;
  }

  // value: reads one value, or opens a container (`opened_`: its first value or member
  // follows; an empty one is closed at once).
  bool value() {
    if (at_ >= text_.size()) return false;
    const char c = text_[at_];
    if (c == '{' || c == '[') return open(c == '{');
    if (c == '"') {
      std::size_t begin = 0;
      std::size_t end = 0;
      if (!string(begin, end)) return false;
      return on_string_(begin, end, false, [this] { return pointer(); });
    }
    if (c == '-' || is_digit(c)) return number();
    return literal("true") || literal("false") || literal("null");
  }

  bool open(bool object) {
    if (stack_.size() >= kMaxJsonDepth) return false;
    ++at_;
    stack_.push_back(Frame{object, 0, 0, 0});
    skip_blanks();
    if (at_ < text_.size() && text_[at_] == (object ? '}' : ']')) {
      ++at_;
      stack_.pop_back();
      return true;
    }
    if (object && !member_name()) return false;
    opened_ = true;
    return true;
  }

  // member_name: a name and its ":"; the name is reported and kept for the pointer.
  bool member_name() {
    skip_blanks();
    if (at_ >= text_.size() || text_[at_] != '"') return false;
    Frame& frame = stack_.back();
    if (!string(frame.key_begin, frame.key_end)) return false;
    if (!on_string_(frame.key_begin, frame.key_end, true, [this] { return pointer(); })) {
      return false;
    }
    skip_blanks();
    if (at_ >= text_.size() || text_[at_] != ':') return false;
    ++at_;
    return true;
  }

  // string: the raw content of the string at the quote at_, checked well-formed.
  bool string(std::size_t& begin, std::size_t& end) {
    begin = ++at_;
    while (at_ < text_.size()) {
      const auto b = static_cast<unsigned char>(text_[at_]);
      if (b == '"') {
        end = at_++;
        return true;
      }
      if (b < 0x20) return false;
      if (b != '\\') {
        ++at_;
        continue;
      }
      if (at_ + 1 >= text_.size()) return false;
      const char letter = text_[at_ + 1];
      if (letter == 'u') {
        if (at_ + 6 > text_.size()) return false;
        for (std::size_t i = at_ + 2; i < at_ + 6; ++i) {
          if (!is_hex(text_[i])) return false;
        }
        at_ += 6;
      } else if (std::string_view("\"\\/bfnrt").find(letter) != std::string_view::npos) {
        at_ += 2;
      } else {
        return false;
      }
    }
    return false;
  }

  bool digits() {
    const std::size_t from = at_;
    while (at_ < text_.size() && is_digit(text_[at_])) ++at_;
    return at_ > from;
  }

  bool number() {
    if (text_[at_] == '-') ++at_;
    if (at_ < text_.size() && text_[at_] == '0') {
      ++at_;
    } else if (!digits()) {
      return false;
    }
    if (at_ < text_.size() && text_[at_] == '.') {
      ++at_;
      if (!digits()) return false;
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      if (!digits()) return false;
    }
    return true;
  }

  bool literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  // pointer: the JSON pointer of the value being read (or of the one a name names).
  std::string pointer() const {
    std::string out;
    for (const auto& frame : stack_) {
      out += '/';
      if (frame.object) {
        std::string_view raw = text_.substr(frame.key_begin, frame.key_end - frame.key_begin);
        append_pointer_token(decoded_text(raw, Escaping::kJson), out);
      } else {
        out += std::to_string(frame.index);
      }
      if (out.size() > kMaxPlaceNameSize) break;
    }
    return out;
  }

  std::string_view text_;
  const OnJsonString& on_string_;
  std::vector<Frame> stack_;
  std::size_t at_ = 0;
  bool opened_ = false;
};

}  // namespace

bool walk_json(std::string_view body, const OnJsonString& on_string) {
  Walker walker(body, on_string);
  return walker.walk();
}

}  // namespace tarnvale::inject::detail

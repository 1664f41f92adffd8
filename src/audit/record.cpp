/*
 * Turns the decision log's records into single-line JSON objects. Each encode overload drives one
 * JsonLine, which appends members to a string in call order, so the order of the calls is the
 * order in the output. Text values pass through append_json_string, which escapes them; numbers
 * and timestamps share append_digits. The injected credentials are built as a separate array and
 * spliced in already encoded. The code holds no shared mutable state; each call works on its own
 * line.
 */
#include "src/audit/record.hpp"

#include <ctime>

#include "libs/core/text.hpp"

namespace tarnvale::audit {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly four hex digits, so `cp` must be at most 0xFFFF or its upper bits are lost. The
// callers keep to that: they pass a control byte, 0xFFFD or a character accepted by hidden, whose
// highest is 0xFEFF. For 0x200B the shifts 12, 8, 4 and 0 give 2, 0, 0 and b.
void append_u_escape(std::string& out, char32_t cp) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
}

// hidden: a character a person reading the line would not see, or that would turn the
// text around it; it is written as an escape instead.
bool hidden(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0x061C || (cp >= 0x200B && cp <= 0x200F) ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) ||
         (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF;
}

// A negative duration becomes 0; cast directly to unsigned it would turn into a huge number.
std::uint64_t whole_ms(std::chrono::milliseconds duration) {
  return duration.count() < 0 ? 0 : static_cast<std::uint64_t>(duration.count());
}

// Gives "[]" for no credentials. A size above 1 means an object already follows the bracket, so a
// comma is due.
std::string injected_json(const std::vector<InjectedCredential>& injected) {
  std::string out = "[";
  for (const auto& credential : injected) {
    if (out.size() > 1) out += ',';
    JsonLine line;
    line.text(credential.by_reference ? "ref" : "match", credential.name);
    // A header keeps the member it has always been logged under, beside its place.
    constexpr std::string_view kHeaderPlace = "header:";
    // A place of "header:X-Key" yields both "header":"X-Key" and "place":"header:X-Key"; any other
    // place yields the second member alone.
    if (std::string_view place = credential.place; place.starts_with(kHeaderPlace)) {
      line.text("header", place.substr(kHeaderPlace.size()));
    }
    out += line.text("place", credential.place).finish();
  }
  out += ']';
  return out;
}

JsonLine& code_if_any(JsonLine& line, std::string_view code) {
  if (!code.empty()) line.text("code", code);
  return line;
}

JsonLine& agent_if_any(JsonLine& line, std::string_view agent) {
  if (!agent.empty()) line.text("agent", agent);
  return line;
}

// plain_run: how many bytes from `at` on are written as they are: printable ASCII other than
// the quote and the backslash. They go out in one append, not a byte at a time.
std::size_t plain_run(std::string_view text, std::size_t at) {
  // A result of 0 means the byte at `at` needs separate treatment, or the text has ended.
  std::size_t end = at;
  while (end < text.size()) {
    const auto byte = static_cast<unsigned char>(text[end]);
    if (byte < 0x20 || byte >= 0x7F || byte == '"' || byte == '\\') break;
    ++end;
  }
  return end - at;
}

// append_digits: `value` in decimal, zero-padded to at least `width` digits.
void append_digits(std::string& out, std::uint64_t value, std::size_t width) {
  // Twenty digits hold the largest 64-bit value, 18446744073709551615. They are filled from the
  // back, because the remainders come out lowest digit first.
  char digits[20];
  std::size_t n = 0;
  // The body runs at least once, so that 0 is written as "0". With value 7 and width 3, n ends at
  // 1, two zeros are added and the result is "007".
  do {
    digits[sizeof digits - 1 - n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  if (n < width) out.append(width - n, '0');
  out.append(digits + sizeof digits - n, n);
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    if (const auto run = plain_run(text, i); run > 0) {
      out.append(text.substr(i, run));
      i += run;
      continue;
    }
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += static_cast<char>(byte);
      ++i;
    } else if (byte < 0x20 || byte == 0x7F) {
      append_u_escape(out, byte);
      ++i;
    } else if (byte < 0x80) {
      out += static_cast<char>(byte);
      ++i;
    } else {
      char32_t cp = 0;
      std::size_t length = core::decode_utf8(text, i, cp);
      if (length == 0) {
        append_u_escape(out, 0xFFFD);
        ++i;
      } else {
        if (hidden(cp)) {
          append_u_escape(out, cp);
        } else {
          out.append(text.substr(i, length));
        }
        i += length;
      }
    }
  }
  out += '"';
}

std::string rfc3339_millis(WallClock::time_point time) {
  auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch());
  // floor rounds towards the past, which keeps millis within 0..999 before the epoch too: -1 ms
  // becomes second -1 and 999 ms, where truncation would give second 0 and -1 ms.
  auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  auto millis = static_cast<int>((since_epoch - seconds).count());
  std::time_t whole = static_cast<std::time_t>(seconds.count());
  std::tm utc{};
  // gmtime_r fills the local `utc`; plain gmtime may return a static buffer that threads would
  // share.
  gmtime_r(&whole, &utc);
  std::string text;
  text.reserve(24);
  // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
  append_digits(text, static_cast<unsigned>(utc.tm_year + 1900), 4);
  text += '-';
  append_digits(text, static_cast<unsigned>(utc.tm_mon + 1), 2);
  text += '-';
  append_digits(text, static_cast<unsigned>(utc.tm_mday), 2);
  text += 'T';
  append_digits(text, static_cast<unsigned>(utc.tm_hour), 2);
  text += ':';
  append_digits(text, static_cast<unsigned>(utc.tm_min), 2);
  text += ':';
  append_digits(text, static_cast<unsigned>(utc.tm_sec), 2);
  text += '.';
  append_digits(text, static_cast<unsigned>(millis), 3);
  text += 'Z';
  return text;
}

JsonLine::JsonLine() {
  out_.reserve(kLineRoom);
  out_ += '{';
}

// The constructor has already written the brace, so a length of 1 means no member yet and no
// comma.
void JsonLine::key(std::string_view name) {
  // Member names are the log's own, plain ASCII: they need no escaping.
  out_.append(out_.size() > 1 ? std::string_view(",\"") : std::string_view("\""));
  out_.append(name);
  out_.append("\":");
}

JsonLine& JsonLine::text(std::string_view key_name, std::string_view value) {
  key(key_name);
  append_json_string(out_, value);
  return *this;
}

JsonLine& JsonLine::number(std::string_view key_name, std::uint64_t value) {
  key(key_name);
  append_digits(out_, value, 1);
  return *this;
}

// `encoded` is appended unescaped, so it must be one complete JSON value or the whole line becomes
// invalid.
JsonLine& JsonLine::json(std::string_view key_name, std::string_view encoded) {
  key(key_name);
  out_ += encoded;
  return *this;
}

// Moves the buffer out, so the object must not be used for another line afterwards.
std::string JsonLine::finish() {
  out_ += '}';
  return std::move(out_);
}

std::string_view decision_text(Decision decision) {
  switch (decision) {
    case Decision::kForwarded:
      return "forwarded";
    case Decision::kRefused:
      return "refused";
    case Decision::kFailed:
      return "failed";
  }
  // Reached only by a value outside the enumerators.
  return "failed";
}

std::string encode(const RequestRecord& record, WallClock::time_point now) {
  JsonLine line;
  line.text("ts", rfc3339_millis(now)).text("event", "request").text("id", record.id);
  if (record.stream != 0) line.number("stream", record.stream);
  // The optional agent is wrapped around the client member so that it lands between client and
  // method; the helper returns the same line, and the chain goes on.
  agent_if_any(line.text("client", record.client), record.agent)
      .text("method", record.method)
      .text("host", record.host)
      .number("port", record.port)
      .text("path", record.path)
      .text("decision", decision_text(record.decision));
  code_if_any(line, record.code)
      .number("status", record.status)
      .json("injected", injected_json(record.injected));
  // Presence decides here, not the value: a count of 0 is still written as 0.
  if (record.scrubbed) line.number("scrubbed", *record.scrubbed);
  if (!record.upstream.empty()) line.text("upstream", record.upstream);
  line.number("vault_ms", whole_ms(record.vault));
  // The default of -1 drops the member, while a measured 0 ms is written as 0.
  if (record.ttfb.count() >= 0) line.number("ttfb_ms", whole_ms(record.ttfb));
  line.number("total_ms", whole_ms(record.total))
      .number("bytes_up", record.bytes_up)
      .number("bytes_down", record.bytes_down);
  return line.finish();
}

std::string encode(const ConnectRecord& record, WallClock::time_point now) {
  JsonLine line;
  line.text("ts", rfc3339_millis(now))
      .text("event", "connect")
      .text("id", record.id)
      .text("client", record.client);
  // `code` is written here even when empty, unlike in the request and tunnel records.
  return agent_if_any(line, record.agent)
      .text("method", "CONNECT")
      .text("host", record.host)
      .number("port", record.port)
      .text("decision", decision_text(Decision::kRefused))
      .text("code", record.code)
      .number("status", record.status)
      .finish();
}

std::string encode(const TunnelRecord& record, WallClock::time_point now) {
  JsonLine line;
  line.text("ts", rfc3339_millis(now))
      .text("event", "tunnel")
      .text("id", record.id)
      .text("client", record.client);
  agent_if_any(line, record.agent).text("host", record.host).number("port", record.port);
  if (!record.protocol.empty()) line.text("protocol", record.protocol);
  line.number("requests", record.requests).text("reason", record.reason);
  code_if_any(line, record.code);
  // `goaway` alone decides whether both members are written.
  if (!record.goaway.empty()) {
    line.text("goaway", record.goaway).text("goaway_reason", record.goaway_reason);
  }
  line.number("duration_ms", whole_ms(record.duration))
      .number("bytes_up", record.bytes_up)
      .number("bytes_down", record.bytes_down);
  return line.finish();
}

std::string encode(const WebSocketRecord& record, WallClock::time_point now) {
  JsonLine line;
  line.text("ts", rfc3339_millis(now))
      .text("event", "websocket")
      .text("id", record.id)
      .text("client", record.client);
  // finish returns the string by value, so nothing refers to the local `line` after the return.
  return agent_if_any(line, record.agent)
      .text("host", record.host)
      .number("port", record.port)
      .text("path", record.path)
      .text("reason", record.reason)
      .number("duration_ms", whole_ms(record.duration))
      .number("bytes_up", record.bytes_up)
      .number("bytes_down", record.bytes_down)
      .finish();
}

}  // namespace tarnvale::audit

// split_multipart: the parts of a multipart/form-data body and what each part's
// Content-Disposition says of it. Only the framing is read; the content of a part is never
// decoded (form fields are sent as they are).
#include <string>
#include <vector>

#include "libs/core/text.hpp"
#include "src/inject/place_text.hpp"

namespace tarnvale::inject::detail {
namespace {

constexpr std::string_view kCrlf = "\r\n";

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// parameter_value: a parameter's value, a quoted string unquoted ("\x" as x).
std::string parameter_value(std::string_view raw) {
  raw = trim_blanks(raw);
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return std::string(raw);
  std::string value;
  raw = raw.substr(1, raw.size() - 2);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
    value += raw[i];
  }
  return value;
}

// split_parameters: the ";"-separated parts of a header value, a ";" inside a quoted
// string kept.
std::vector<std::string_view> split_parameters(std::string_view value) {
  std::vector<std::string_view> pieces;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (quoted && value[i] == '\\') {
      ++i;
    } else if (value[i] == '"') {
      quoted = !quoted;
    } else if (value[i] == ';' && !quoted) {
      pieces.push_back(value.substr(start, i - start));
      start = i + 1;
    }
  }
  pieces.push_back(value.substr(start));
  return pieces;
}

void read_disposition(std::string_view value, MultipartPart& part) {
  auto pieces = split_parameters(value);
  part.form_data = core::ascii_iequals(trim_blanks(pieces.front()), "form-data");
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    auto equals = pieces[i].find('=');
    if (equals == std::string_view::npos) continue;
    auto name = trim_blanks(pieces[i].substr(0, equals));
    if (core::ascii_iequals(name, "name")) {
      part.name = parameter_value(pieces[i].substr(equals + 1));
    } else if (core::ascii_iequals(name, "filename") || core::ascii_iequals(name, "filename*")) {
      part.has_file_name = true;
    }
  }
}

// read_part_head: the header lines of a part from `at` (just past its delimiter line) to
// the blank line; `at` moves to the content.
bool read_part_head(std::string_view body, std::size_t& at, MultipartPart& part) {
  for (;;) {
    auto end = body.find(kCrlf, at);
    if (end == std::string_view::npos) return false;
    std::string_view line = body.substr(at, end - at);
    at = end + kCrlf.size();
    if (line.empty()) return true;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    if (core::ascii_iequals(trim_blanks(line.substr(0, colon)), "content-disposition")) {
      read_disposition(line.substr(colon + 1), part);
    }
  }
}

}  // namespace

std::optional<std::vector<MultipartPart>> split_multipart(std::string_view body,
                                                          std::string_view boundary) {
  const std::string delimiter = core::concat("\r\n--", boundary);
  // The first delimiter may open the body without the line break before it.
  std::size_t at;
  if (body.starts_with(std::string_view(delimiter).substr(2))) {
    at = delimiter.size() - 2;
  } else {
    auto first = body.find(delimiter);
    if (first == std::string_view::npos) return std::nullopt;
    at = first + delimiter.size();
  }
  std::vector<MultipartPart> parts;
  for (;;) {
    if (body.substr(at, 2) == "--") return parts;  // the close delimiter; the epilogue follows
    while (at < body.size() && (body[at] == ' ' || body[at] == '\t')) ++at;
    if (body.substr(at, 2) != kCrlf) return std::nullopt;
    at += kCrlf.size();
    MultipartPart part;
    if (!read_part_head(body, at, part)) return std::nullopt;
    auto end = body.find(delimiter, at);
    if (end == std::string_view::npos) return std::nullopt;
    part.begin = at;
    part.end = end;
    parts.push_back(std::move(part));
    at = end + delimiter.size();
  }
}

}  // namespace tarnvale::inject::detail

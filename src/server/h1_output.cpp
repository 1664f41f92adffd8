#include "src/server/h1_output.hpp"

#include <boost/beast/http/status.hpp>

namespace tarnvale::server {
namespace {

constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";
constexpr std::string_view kFieldSeparator = ": ";

// fields_size: the bytes the fields of `head` take as lines, with the empty line after them.
std::size_t fields_size(const http::fields& head) {
  std::size_t size = kCrlf.size();
  for (const auto& field : head) {
    size +=
        field.name_string().size() + kFieldSeparator.size() + field.value().size() + kCrlf.size();
  }
  return size;
}

void append_fields(std::string& out, const http::fields& head) {
  for (const auto& field : head) {
    out.append(field.name_string());
    out.append(kFieldSeparator);
    out.append(field.value());
    out.append(kCrlf);
  }
  out.append(kCrlf);
}

// append_version: "HTTP/1.1" and the like, for a version given as major * 10 + minor.
void append_version(std::string& out, unsigned version) {
  out.append("HTTP/");
  out.push_back(static_cast<char>('0' + version / 10 % 10));
  out.push_back('.');
  out.push_back(static_cast<char>('0' + version % 10));
}

}  // namespace

void H1Output::begin_message(bool chunked) {
  started_ = true;
  chunked_ = chunked;
  head_pending_ = true;
  head_.clear();
}

void H1Output::start(const http::request_header<>& head, bool chunked) {
  begin_message(chunked);
  const auto method = head.method_string();
  const auto target = head.target();
  head_.reserve(method.size() + target.size() + 11 + fields_size(head));
  head_.append(method);
  head_.push_back(' ');
  head_.append(target);
  head_.push_back(' ');
  append_version(head_, head.version());
  head_.append(kCrlf);
  append_fields(head_, head);
}

void H1Output::start(const http::response_header<>& head, bool chunked) {
  begin_message(chunked);
  const auto code = head.result_int();
  std::string_view reason = head.reason();
  if (reason.empty()) reason = http::obsolete_reason(static_cast<http::status>(code));
  head_.reserve(13 + reason.size() + kCrlf.size() + fields_size(head));
  append_version(head_, head.version());
  head_.push_back(' ');
  head_.push_back(static_cast<char>('0' + code / 100 % 10));
  head_.push_back(static_cast<char>('0' + code / 10 % 10));
  head_.push_back(static_cast<char>('0' + code % 10));
  head_.push_back(' ');
  head_.append(reason);
  head_.append(kCrlf);
  append_fields(head_, head);
}

void H1Output::add_head(Buffers& out) noexcept {
  if (!head_pending_) return;
  head_pending_ = false;
  out.add(asio::buffer(head_));
}

H1Output::Buffers H1Output::next(std::span<const char> piece, bool more) noexcept {
  Buffers out;
  add_head(out);
  if (!chunked_) {
    out.add(asio::buffer(piece.data(), piece.size()));
    return out;
  }
  if (!piece.empty()) {
    // The size in hexadecimal, written from the end of the line backwards.
    auto at = size_line_.size() - kCrlf.size();
    size_line_[at] = '\r';
    size_line_[at + 1] = '\n';
    for (auto n = piece.size(); n != 0; n >>= 4) size_line_[--at] = "0123456789abcdef"[n & 0xf];
    out.add(asio::buffer(size_line_.data() + at, size_line_.size() - at));
    out.add(asio::buffer(piece.data(), piece.size()));
    out.add(asio::buffer(kCrlf));
  }
  if (!more) out.add(asio::buffer(kLastChunk));
  return out;
}

H1Output::Buffers H1Output::end_with(std::string_view ending) noexcept {
  Buffers out;
  add_head(out);
  out.add(asio::buffer(ending));
  return out;
}

}  // namespace tarnvale::server

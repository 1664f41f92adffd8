#include "src/ca/pem.hpp"

#include <algorithm>
#include <cstring>

#include "libs/core/codec.hpp"
#include "libs/core/text.hpp"

namespace tarnvale::ca {
namespace {

constexpr std::string_view kBeginPrefix = "-----BEGIN ";
constexpr std::string_view kEndPrefix = "-----END ";
constexpr std::string_view kDashes = "-----";
constexpr std::string_view kCrLf = "\r\n";
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::size_t base64_size(std::size_t n) { return (n + 2) / 3 * 4; }

std::size_t encoded_size(std::string_view label, std::size_t contents_size) {
  std::size_t text = base64_size(contents_size);
  std::size_t lines = (text + kPemLineWidth - 1) / kPemLineWidth;
  std::size_t frame = kBeginPrefix.size() + kEndPrefix.size() + 2 * (label.size() + kDashes.size());
  return frame + 2 * kCrLf.size() + text + lines * kCrLf.size();
}

// Writer: appends to a fixed buffer sized in advance, so key text never reallocates.
class Writer {
 public:
  explicit Writer(std::span<std::uint8_t> out) : out_(out) {}
  void put(std::string_view text) {
    std::memcpy(out_.data() + used_, text.data(), text.size());
    used_ += text.size();
  }
  void put(char c) { out_[used_++] = static_cast<std::uint8_t>(c); }
  std::size_t used() const { return used_; }

 private:
  std::span<std::uint8_t> out_;
  std::size_t used_ = 0;
};

void put_base64_lines(Writer& w, core::ByteView contents) {
  std::size_t column = 0;
  auto put_symbol = [&](std::uint32_t six_bits) {
    w.put(kAlphabet[six_bits & 63]);
    if (++column == kPemLineWidth) {
      w.put(kCrLf);
      column = 0;
    }
  };
  std::size_t i = 0;
  for (; i + 3 <= contents.size(); i += 3) {
    std::uint32_t n = (std::uint32_t{contents[i]} << 16) | (std::uint32_t{contents[i + 1]} << 8) |
                      contents[i + 2];
    for (int shift : {18, 12, 6, 0}) put_symbol(n >> shift);
  }
  std::size_t rest = contents.size() - i;
  if (rest > 0) {
    std::uint32_t n = std::uint32_t{contents[i]} << 16;
    if (rest == 2) n |= std::uint32_t{contents[i + 1]} << 8;
    put_symbol(n >> 18);
    put_symbol(n >> 12);
    if (rest == 2) {
      put_symbol(n >> 6);
    } else {
      w.put('=');
      ++column;
    }
    w.put('=');
    ++column;
  }
  if (column != 0) w.put(kCrLf);
}

void encode_into(std::string_view label, core::ByteView contents, std::span<std::uint8_t> out) {
  Writer w(out);
  w.put(kBeginPrefix);
  w.put(label);
  w.put(kDashes);
  w.put(kCrLf);
  put_base64_lines(w, contents);
  w.put(kEndPrefix);
  w.put(label);
  w.put(kDashes);
  w.put(kCrLf);
}

// Lines: splits text at LF; each line is returned without its LF and without one CR
// directly before it.
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}
  bool done() const { return pos_ >= text_.size(); }
  std::size_t position() const { return pos_; }
  std::string_view next() {
    std::size_t end = text_.find('\n', pos_);
    std::size_t stop = end == std::string_view::npos ? text_.size() : end;
    std::string_view line = text_.substr(pos_, stop - pos_);
    pos_ = end == std::string_view::npos ? text_.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// framed_label: the label of a "-----<prefix><label>-----" line, or nothing.
bool framed_label(std::string_view line, std::string_view prefix, std::string_view& label) {
  if (!line.starts_with(prefix) || !line.ends_with(kDashes)) return false;
  if (line.size() < prefix.size() + kDashes.size()) return false;
  label = line.substr(prefix.size(), line.size() - prefix.size() - kDashes.size());
  return true;
}

}  // namespace

std::string pem_encode(std::string_view label, core::ByteView contents) {
  std::string out(encoded_size(label, contents.size()), '\0');
  encode_into(label, contents,
              std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
  return out;
}

core::SecretBytes pem_encode_secret(std::string_view label, core::ByteView contents) {
  core::SecretBytes out(encoded_size(label, contents.size()));
  encode_into(label, contents, out.span());
  return out;
}

std::expected<std::vector<PemBlock>, std::string> parse_pem_blocks(std::string_view text) {
  std::vector<PemBlock> blocks;
  Lines lines(text);
  while (!lines.done()) {
    std::string_view label;
    if (!framed_label(lines.next(), kBeginPrefix, label)) continue;
    std::size_t body_start = lines.position();
    bool closed = false;
    while (!lines.done()) {
      std::size_t line_start = lines.position();
      std::string_view end_label;
      if (!framed_label(lines.next(), kEndPrefix, end_label)) continue;
      if (end_label != label) {
        return std::unexpected(
            core::concat("END line \"", end_label, "\" does not close BEGIN \"", label, "\""));
      }
      blocks.push_back(PemBlock{label, text.substr(body_start, line_start - body_start)});
      closed = true;
      break;
    }
    if (!closed) return std::unexpected(core::concat("no END line for BEGIN \"", label, "\""));
  }
  return blocks;
}

std::expected<core::SecretBytes, std::string> pem_decode_body(std::string_view body) {
  core::SecretBytes joined(body.size());
  std::size_t used = 0;
  Lines lines(body);
  while (!lines.done()) {
    std::string_view line = lines.next();
    std::memcpy(joined.data() + used, line.data(), line.size());
    used += line.size();
  }
  auto decoded = core::base64_decode(joined.text().substr(0, used));
  if (!decoded) return std::unexpected(decoded.error());
  core::SecretBytes contents{core::ByteView(*decoded)};
  core::wipe(*decoded);
  return contents;
}

}  // namespace tarnvale::ca

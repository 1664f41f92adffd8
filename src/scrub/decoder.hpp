#pragma once
// Undoing a response body's content codings (gzip, deflate, br, zstd) while it streams, so
// the scrubber sees the bytes an upstream echoed, not their compressed form.

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvale::scrub {

// The most decoded bytes one call of ContentDecoder::next hands out.
inline constexpr std::size_t kDecodedPieceSize = 64 * 1024;

// The most codings one response may list, over all its Content-Encoding lines (identity
// not counted).
inline constexpr std::size_t kMaxContentCodings = 4;

// ContentDecoder: undoes a response body's content codings while it streams, in bounded
// pieces, so a small coded input that expands enormously never sits in memory whole.
// Windows are bounded too: zstd frames may ask for at most 8 MiB (window log 23, what HTTP's
// zstd coding allows), brotli streams may not use the large-window extension.
class ContentDecoder {
 public:
  // for_encoding: the decoder for a response's codings, a comma-separated list (all its
  // Content-Encoding lines joined): applied by the sender in the order listed, so undone
  // from the last; each trimmed of spaces/tabs and compared ignoring ASCII case: "gzip" /
  // "x-gzip" (several concatenated members allowed), "deflate" (zlib-wrapped; a raw deflate
  // stream is accepted too, as some servers send it), "br", "zstd"; "identity" and empty
  // list elements are skipped. Returns nullptr when nothing is to be undone (empty or only
  // identity). Unknown coding or more than kMaxContentCodings codings: the error text is the
  // offending coding (trimmed, otherwise raw: the caller sanitizes it).
  static std::expected<std::unique_ptr<ContentDecoder>, std::string> for_encoding(
      std::string_view content_encoding);
  ~ContentDecoder();
  ContentDecoder(const ContentDecoder&) = delete;
  ContentDecoder& operator=(const ContentDecoder&) = delete;

  // input: the next coded bytes; they must stay valid until next() returns an empty piece.
  void input(std::span<const char> coded);
  // next: the next decoded piece (1..kDecodedPieceSize bytes, valid until the next call), or
  // an empty piece once all input given so far is consumed; an error text for corrupt data
  // or bytes after the end of the coded stream. After an error every call repeats it.
  std::expected<std::string_view, std::string> next();
  // finish: the coded body ended (next() has returned an empty piece): an error text when
  // the coded stream is incomplete. A body of no bytes at all is accepted as empty: servers
  // label empty bodies with their usual coding.
  std::expected<void, std::string> finish();

  class Stage;  // one coding's decoder (decoder.cpp)

 private:
  explicit ContentDecoder(std::vector<std::unique_ptr<Stage>> stages);
  std::expected<std::string_view, std::string> pull(std::size_t stage);

  // In the order they are undone: stages_[0] takes the coded input, the last one hands out
  // the decoded body.
  std::vector<std::unique_ptr<Stage>> stages_;
};

}  // namespace tarnvale::scrub

#include "src/scrub/decoder.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <optional>

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include "libs/core/text.hpp"

namespace tarnvale::scrub {

// Stage: one coding's streaming decoder. input() lends it coded bytes; next() turns them
// into pieces of at most kDecodedPieceSize bytes; a codec only supplies step(), one call of
// its library over the bytes lent and a free output buffer, and complete().
class ContentDecoder::Stage {
 public:
  explicit Stage(std::string_view coding) : coding_(coding), out_(kDecodedPieceSize) {}
  virtual ~Stage() = default;
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;

  void input(std::span<const std::uint8_t> coded) {
    in_ = coded;
    total_in_ += coded.size();
  }

  std::expected<std::string_view, std::string> next() {
    if (failure_) return std::unexpected(*failure_);
    while (true) {
      // A full output buffer may have left decoded bytes inside the library.
      if (in_.empty() && !output_pending_) return std::string_view{};
      auto done = step(in_, out_);
      if (!done) return fail(done.error());
      in_ = in_.subspan(done->consumed);
      output_pending_ = done->produced == out_.size();
      if (done->produced > 0)
        return std::string_view(reinterpret_cast<const char*>(out_.data()), done->produced);
      if (done->consumed == 0 && !in_.empty()) return fail("the decoder made no progress");
    }
  }

  std::expected<void, std::string> finish() {
    if (failure_) return std::unexpected(*failure_);
    if (total_in_ == 0) return {};
    if (!in_.empty() || output_pending_ || !complete())
      return fail("the coded stream is incomplete");
    return {};
  }

 protected:
  struct Step {
    std::size_t consumed = 0;
    std::size_t produced = 0;
  };
  // step: decodes from the front of `in` into the front of `out`.
  virtual std::expected<Step, std::string> step(std::span<const std::uint8_t> in,
                                                std::span<std::uint8_t> out) = 0;
  // complete: the bytes consumed so far end exactly at the end of a coded stream.
  virtual bool complete() const = 0;

  std::string corrupt(std::string_view library_message) const {
    return core::concat("corrupt data (", library_message, ")");
  }

 private:
  std::unexpected<std::string> fail(std::string_view what) {
    failure_ = core::concat(coding_, ": ", what);
    return std::unexpected(*failure_);
  }

  std::string coding_;
  std::span<const std::uint8_t> in_;
  std::vector<std::uint8_t> out_;
  std::uint64_t total_in_ = 0;
  bool output_pending_ = false;
  std::optional<std::string> failure_;
};

namespace {

constexpr std::string_view kTrailingBytes = "bytes after the end of the coded stream";

// zlib counts in 32-bit units; larger spans are handed over in parts.
uInt zlib_size(std::size_t size) {
  return static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
}

// InflateStage: gzip (members may follow each other) or deflate (zlib-wrapped, or raw when
// its first two bytes are no zlib header).
class InflateStage final : public ContentDecoder::Stage {
 public:
  enum class Kind { kGzip, kDeflate };

  explicit InflateStage(Kind kind) : Stage(kind == Kind::kGzip ? "gzip" : "deflate"), kind_(kind) {
    if (kind_ == Kind::kGzip) start(16 + MAX_WBITS);
  }
  ~InflateStage() override {
    if (started_) inflateEnd(&z_);
  }

 protected:
  std::expected<Step, std::string> step(std::span<const std::uint8_t> in,
                                        std::span<std::uint8_t> out) override {
    Step total;
    if (!started_) {
      // A deflate stream's framing is known from its first two bytes.
      while (sniffed_ < 2 && total.consumed < in.size()) sniff_[sniffed_++] = in[total.consumed++];
      if (sniffed_ < 2) return total;
      start(looks_like_zlib_header() ? MAX_WBITS : -MAX_WBITS);
      auto first = inflate_some(sniff_, out);
      if (!first) return std::unexpected(first.error());
      if (first->consumed < sniff_.size()) return std::unexpected(std::string(kTrailingBytes));
      total.produced = first->produced;
    }
    auto rest = inflate_some(in.subspan(total.consumed), out.subspan(total.produced));
    if (!rest) return std::unexpected(rest.error());
    total.consumed += rest->consumed;
    total.produced += rest->produced;
    return total;
  }

  bool complete() const override { return ended_; }

 private:
  void start(int window_bits) {
    // inflateInit2 fails only without memory, which ends the process anyway (as new does).
    z_ = {};
    inflateInit2(&z_, window_bits);
    started_ = true;
  }

  bool looks_like_zlib_header() const {
    unsigned cmf = sniff_[0];
    unsigned flg = sniff_[1];
    return (cmf & 0x0f) == Z_DEFLATED && (cmf >> 4) <= 7 && (cmf * 256 + flg) % 31 == 0;
  }

  std::expected<Step, std::string> inflate_some(std::span<const std::uint8_t> in,
                                                std::span<std::uint8_t> out) {
    if (ended_) {
      if (in.empty()) return Step{};
      if (kind_ != Kind::kGzip) return std::unexpected(std::string(kTrailingBytes));
      inflateReset(&z_);  // the next gzip member
      ended_ = false;
    }
    const uInt in_size = zlib_size(in.size());
    const uInt out_size = zlib_size(out.size());
    z_.next_in = const_cast<Bytef*>(in.data());
    z_.avail_in = in_size;
    z_.next_out = out.data();
    z_.avail_out = out_size;
    int rc = inflate(&z_, Z_NO_FLUSH);
    Step step{in_size - z_.avail_in, out_size - z_.avail_out};
    z_.next_in = nullptr;
    z_.next_out = nullptr;
    if (rc == Z_STREAM_END) {
      ended_ = true;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return std::unexpected(corrupt(z_.msg != nullptr ? z_.msg : zError(rc)));
    }
    return step;
  }

  Kind kind_;
  z_stream z_{};
  bool started_ = false;
  bool ended_ = false;
  std::array<std::uint8_t, 2> sniff_{};
  std::size_t sniffed_ = 0;
};

class BrotliStage final : public ContentDecoder::Stage {
 public:
  // The large-window extension stays off (its parameter is never set): a stream may not ask
  // for more than the 16 MiB window of standard brotli.
  BrotliStage() : Stage("br"), state_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {}
  ~BrotliStage() override { BrotliDecoderDestroyInstance(state_); }

 protected:
  std::expected<Step, std::string> step(std::span<const std::uint8_t> in,
                                        std::span<std::uint8_t> out) override {
    if (ended_) {
      if (in.empty()) return Step{};
      return std::unexpected(std::string(kTrailingBytes));
    }
    std::size_t in_left = in.size();
    const std::uint8_t* next_in = in.data();
    std::size_t out_left = out.size();
    std::uint8_t* next_out = out.data();
    auto result =
        BrotliDecoderDecompressStream(state_, &in_left, &next_in, &out_left, &next_out, nullptr);
    if (result == BROTLI_DECODER_RESULT_ERROR)
      return std::unexpected(corrupt(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state_))));
    if (result == BROTLI_DECODER_RESULT_SUCCESS) ended_ = true;
    return Step{in.size() - in_left, out.size() - out_left};
  }

  bool complete() const override { return ended_; }

 private:
  BrotliDecoderState* state_;
  bool ended_ = false;
};

// ZstdStage: one or more zstd frames (the format lets frames follow each other).
class ZstdStage final : public ContentDecoder::Stage {
 public:
  static constexpr int kWindowLogMax = 23;  // 8 MiB

  ZstdStage() : Stage("zstd"), context_(ZSTD_createDCtx()) {
    ZSTD_DCtx_setParameter(context_, ZSTD_d_windowLogMax, kWindowLogMax);
  }
  ~ZstdStage() override { ZSTD_freeDCtx(context_); }

 protected:
  std::expected<Step, std::string> step(std::span<const std::uint8_t> in,
                                        std::span<std::uint8_t> out) override {
    // Called again after a frame ended (its last piece filled the buffer), the library would
    // begin waiting for the next frame's header.
    if (in.empty() && at_frame_end_) return Step{};
    ZSTD_inBuffer in_buffer{in.data(), in.size(), 0};
    ZSTD_outBuffer out_buffer{out.data(), out.size(), 0};
    std::size_t rc = ZSTD_decompressStream(context_, &out_buffer, &in_buffer);
    if (ZSTD_isError(rc)) return std::unexpected(corrupt(ZSTD_getErrorName(rc)));
    at_frame_end_ = rc == 0;
    return Step{in_buffer.pos, out_buffer.pos};
  }

  bool complete() const override { return at_frame_end_; }

 private:
  ZSTD_DCtx* context_;
  bool at_frame_end_ = false;
};

bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_spaces_and_tabs(std::string_view text) {
  while (!text.empty() && is_space_or_tab(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space_or_tab(text.back())) text.remove_suffix(1);
  return text;
}

std::unique_ptr<ContentDecoder::Stage> stage_for(std::string_view coding) {
  if (core::ascii_iequals(coding, "gzip") || core::ascii_iequals(coding, "x-gzip"))
    return std::make_unique<InflateStage>(InflateStage::Kind::kGzip);
  if (core::ascii_iequals(coding, "deflate"))
    return std::make_unique<InflateStage>(InflateStage::Kind::kDeflate);
  if (core::ascii_iequals(coding, "br")) return std::make_unique<BrotliStage>();
  if (core::ascii_iequals(coding, "zstd")) return std::make_unique<ZstdStage>();
  return nullptr;
}

}  // namespace

std::expected<std::unique_ptr<ContentDecoder>, std::string> ContentDecoder::for_encoding(
    std::string_view content_encoding) {
  std::vector<std::unique_ptr<Stage>> stages;
  while (true) {
    auto comma = content_encoding.find(',');
    auto coding = trim_spaces_and_tabs(content_encoding.substr(0, comma));
    if (!coding.empty() && !core::ascii_iequals(coding, "identity")) {
      auto stage = stage_for(coding);
      if (stage == nullptr || stages.size() == kMaxContentCodings)
        return std::unexpected(std::string(coding));
      stages.push_back(std::move(stage));
    }
    if (comma == std::string_view::npos) break;
    content_encoding.remove_prefix(comma + 1);
  }
  if (stages.empty()) return nullptr;
  std::reverse(stages.begin(), stages.end());  // the last coding applied is undone first
  return std::unique_ptr<ContentDecoder>(new ContentDecoder(std::move(stages)));
}

ContentDecoder::ContentDecoder(std::vector<std::unique_ptr<Stage>> stages)
    : stages_(std::move(stages)) {}

ContentDecoder::~ContentDecoder() = default;

void ContentDecoder::input(std::span<const char> coded) {
  stages_.front()->input({reinterpret_cast<const std::uint8_t*>(coded.data()), coded.size()});
}

std::expected<std::string_view, std::string> ContentDecoder::next() {
  return pull(stages_.size() - 1);
}

// pull: the next piece out of stages_[stage], refilling it from the stage before whenever
// it has used up what it was lent (a piece stays valid until its stage's next call, which
// comes only after the stage that borrowed it has consumed all of it).
std::expected<std::string_view, std::string> ContentDecoder::pull(std::size_t stage) {
  while (true) {
    auto piece = stages_[stage]->next();
    if (!piece || !piece->empty() || stage == 0) return piece;
    auto upstream = pull(stage - 1);
    if (!upstream || upstream->empty()) return upstream;
    stages_[stage]->input(
        {reinterpret_cast<const std::uint8_t*>(upstream->data()), upstream->size()});
  }
}

std::expected<void, std::string> ContentDecoder::finish() {
  for (auto& stage : stages_) {
    if (auto done = stage->finish(); !done) return done;
  }
  return {};
}

}  // namespace tarnvale::scrub

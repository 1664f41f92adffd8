#include "tests/support/codings.hpp"

#include <cstdint>

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include "libs/core/text.hpp"

namespace tarnvale::testing {
namespace {

// zlib_encode: an encoder that fails (it can only run out of memory) gives an empty string,
// which no test takes for its input.
std::string zlib_encode(std::string_view data, int window_bits) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const bool ended = deflate(&z, Z_FINISH) == Z_STREAM_END;
  out.resize(ended ? z.total_out : 0);
  deflateEnd(&z);
  return out;
}

}  // namespace

std::string gzip(std::string_view data) { return zlib_encode(data, 16 + MAX_WBITS); }
std::string zlib_wrapped(std::string_view data) { return zlib_encode(data, MAX_WBITS); }
std::string raw_deflate(std::string_view data) { return zlib_encode(data, -MAX_WBITS); }

std::string brotli(std::string_view data, bool large_window) {
  auto* encoder = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
  BrotliEncoderSetParameter(encoder, BROTLI_PARAM_QUALITY, 5);
  if (large_window) {
    BrotliEncoderSetParameter(encoder, BROTLI_PARAM_LARGE_WINDOW, 1);
    BrotliEncoderSetParameter(encoder, BROTLI_PARAM_LGWIN, 26);
  }
  std::string out;
  std::size_t in_left = data.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(data.data());
  std::uint8_t buffer[65536];
  do {
    std::size_t out_left = sizeof buffer;
    std::uint8_t* next_out = buffer;
    if (!BrotliEncoderCompressStream(encoder, BROTLI_OPERATION_FINISH, &in_left, &next_in,
                                     &out_left, &next_out, nullptr)) {
      out.clear();
      break;
    }
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - out_left);
  } while (!BrotliEncoderIsFinished(encoder));
  BrotliEncoderDestroyInstance(encoder);
  return out;
}

std::string zstd(std::string_view data, int window_log) {
  auto* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, window_log);
  std::string out(ZSTD_compressBound(data.size()) + 64, '\0');
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  ZSTD_outBuffer buffer{out.data(), out.size(), 0};
  const bool ended = !ZSTD_isError(ZSTD_compressStream2(context, &buffer, &in, ZSTD_e_continue)) &&
                     ZSTD_compressStream2(context, &buffer, &in, ZSTD_e_end) == 0;
  out.resize(ended ? buffer.pos : 0);
  ZSTD_freeCCtx(context);
  return out;
}

std::string encode_as(std::string_view coding, std::string_view data) {
  if (core::ascii_iequals(coding, "gzip") || core::ascii_iequals(coding, "x-gzip"))
    return gzip(data);
  if (core::ascii_iequals(coding, "deflate")) return zlib_wrapped(data);
  if (core::ascii_iequals(coding, "br")) return brotli(data);
  if (core::ascii_iequals(coding, "zstd")) return zstd(data);
  return std::string(data);
}

}  // namespace tarnvale::testing

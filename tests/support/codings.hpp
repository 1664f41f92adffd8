#pragma once
// Content codings for test inputs, made with the encoders of the libraries the decoder uses
// (zlib, brotli, zstd), so a decoded body is compared against what a real upstream sends.
// Free of the test framework, so the fuzz targets can code their bodies with them too.

#include <string>
#include <string_view>

namespace tarnvale::testing {

// gzip / zlib_wrapped / raw_deflate: `data` as one gzip member, a zlib-wrapped deflate
// stream and a raw deflate stream.
std::string gzip(std::string_view data);
std::string zlib_wrapped(std::string_view data);
std::string raw_deflate(std::string_view data);

// brotli: `data` as one brotli stream; `large_window` uses the large-window extension with
// a 64 MiB window, which HTTP's br coding does not allow.
std::string brotli(std::string_view data, bool large_window = false);

// zstd: `data` as one zstd frame whose header declares a window of 2^window_log bytes (the
// content size is left out, so the encoder cannot shrink the window to fit it).
std::string zstd(std::string_view data, int window_log = 20);

// encode_as: `data` coded with `coding` as a Content-Encoding names it ("gzip", "x-gzip",
// "deflate" (zlib-wrapped), "br", "zstd", in any letter case); any other coding, identity
// included, leaves it as it is.
std::string encode_as(std::string_view coding, std::string_view data);

}  // namespace tarnvale::testing

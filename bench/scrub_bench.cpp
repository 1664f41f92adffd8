// The response scrubber's cost per byte: StreamScrubber over 100 MiB of JSON-like text in
// 16 KiB pieces (the size of one TLS record) with 1, 3 and 6 secrets, against the floor of
// handing the same pieces on unchanged. The relay around it (TLS decrypt and encrypt) costs
// about 1-2 ns per byte, so the scrubber has to stay well below 0.3 ns per byte.

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <string_view>

#include "libs/core/bytes.hpp"
#include "src/scrub/stream_scrubber.hpp"

namespace tarnvale::scrub {
namespace {

constexpr std::size_t kBodySize = 100 * 1024 * 1024;
constexpr std::size_t kPieceSize = 16 * 1024;

constexpr std::string_view kSecrets[] = {
    "sk-live-4f9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c",
    "ghp_Zx81LmQ2vR7tKp0sWy4Nb6Hc9Df3Gj5A",
    "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhZ2VudCJ9.c2lnbmF0dXJlLXBhcnQtb2YtdGhlLXRva2Vu",
    "AKIAIOSFODNN7EXAMPLE",
    "xoxb-1234567890-0987654321-AbCdEfGhIjKl",
    "p@ss w0rd/with \"quotes\"",
};

// json_body: records of an API listing, with one of the secrets echoed about once per MiB.
const std::string& json_body() {
  static const std::string body = [] {
    static const char* const kWords[] = {"alpha", "build", "status",  "queued", "running", "done",
                                         "the",   "agent", "request", "model",  "token",   "user"};
    std::mt19937 random(1983);
    std::string text;
    text.reserve(kBodySize + 512);
    std::size_t next_echo = 1024 * 1024;
    while (text.size() < kBodySize) {
      text += "{\"id\": ";
      text += std::to_string(random() % 1000000);
      text += ", \"name\": \"";
      text += kWords[random() % std::size(kWords)];
      text += "-";
      text += kWords[random() % std::size(kWords)];
      text += "\", \"description\": \"";
      for (int w = 0; w < 12; ++w) {
        text += kWords[random() % std::size(kWords)];
        text += ' ';
      }
      text += "\", \"created_at\": \"2026-12-15T02:16:00Z\", \"tags\": [\"x\", \"y\"]},\n";
      if (text.size() >= next_echo) {
        text += kSecrets[random() % std::size(kSecrets)];
        next_echo += 1024 * 1024;
      }
    }
    text.resize(kBodySize);
    return text;
  }();
  return body;
}

void BM_RelayPiecesUnchanged(benchmark::State& state) {
  std::string_view body = json_body();
  std::string out;
  for (auto _ : state) {
    for (std::size_t at = 0; at < body.size(); at += kPieceSize) {
      out.clear();
      out.append(body.substr(at, kPieceSize));
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_RelayPiecesUnchanged)->Unit(benchmark::kMillisecond);

void BM_StreamScrubber(benchmark::State& state) {
  PatternSet patterns;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    patterns.add(core::as_bytes(kSecrets[i]), "tarnvale://Vault/field", "secret");
  }
  std::string_view body = json_body();
  std::string out;
  std::uint64_t matches = 0;
  for (auto _ : state) {
    StreamScrubber scrubber(patterns);
    for (std::size_t at = 0; at < body.size(); at += kPieceSize) {
      out.clear();
      scrubber.feed(body.substr(at, kPieceSize), out);
      benchmark::DoNotOptimize(out.data());
    }
    out.clear();
    scrubber.finish(out);
    matches = scrubber.matches().total;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["matches"] = static_cast<double>(matches);
}
BENCHMARK(BM_StreamScrubber)->Arg(1)->Arg(3)->Arg(6)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnvale::scrub

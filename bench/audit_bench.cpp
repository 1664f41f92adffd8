// What the decision log costs one request: encoding its line by hand, and the whole path
// to the file (queue, writer thread, batched writes), measured in wall time per line so
// that the writer thread's share is counted too.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "src/audit/record.hpp"
#include "src/audit/writer.hpp"

namespace tarnvale::audit {
namespace {

using namespace std::chrono_literals;

RequestRecord typical_request() {
  RequestRecord record;
  record.id = "1742.17";
  record.client = "127.0.0.1:50312";
  record.method = "POST";
  record.host = "api.example.com";
  record.port = 443;
  record.path = "/v1/chat/completions";
  record.status = 200;
  record.injected = {{true, "OpenAI/api_key", "Authorization"}};
  record.upstream = "203.0.113.7:443";
  record.vault = 2ms;
  record.ttfb = 340ms;
  record.total = 1250ms;
  record.bytes_up = 2317;
  record.bytes_down = 48211;
  return record;
}

void BM_EncodeRequestRecord(benchmark::State& state) {
  const auto record = typical_request();
  for (auto _ : state) benchmark::DoNotOptimize(encode(record));
}
BENCHMARK(BM_EncodeRequestRecord);

// Lines are submitted in batches of 1,000 and the batch ends when the writer has written
// them all, so the figure per line includes the writer thread's work.
void BM_EncodeSubmitAndWrite(benchmark::State& state) {
  constexpr int kBatch = 1000;
  const auto path = std::filesystem::temp_directory_path() /
                    ("tarnvale-audit-bench-" + std::to_string(::getpid()) + ".log");
  auto log = AuditLog::open_file(path);
  if (!log) std::abort();
  const auto record = typical_request();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) (*log)->submit(encode(record));
    (*log)->flush();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  log->reset();
  std::filesystem::remove(path);
}
BENCHMARK(BM_EncodeSubmitAndWrite)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tarnvale::audit

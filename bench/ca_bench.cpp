// The cost of a leaf: minting one (key generation and signature) against finding one in
// the cache, the path every connection after the first to a host takes.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "src/ca/authority.hpp"

namespace tarnvale::ca {
namespace {

// BenchCa: a CA in a fresh temporary directory, removed at exit.
class BenchCa {
 public:
  BenchCa() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarnvale-bench-XXXXXX");
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    auto ca = load_or_create_ca(dir_);
    if (!ca) std::abort();
    ca_ = *ca;
  }
  ~BenchCa() { std::filesystem::remove_all(dir_); }
  const CertificateAuthority& get() const { return *ca_; }

 private:
  std::filesystem::path dir_;
  std::shared_ptr<const CertificateAuthority> ca_;
};

const CertificateAuthority& shared_ca() {
  static BenchCa ca;
  return ca.get();
}

void BM_MintLeaf(benchmark::State& state) {
  const auto& ca = shared_ca();
  for (auto _ : state) {
    auto leaf = mint_leaf(ca, "api.example.com", std::chrono::system_clock::now());
    if (!leaf) state.SkipWithError("mint failed");
    benchmark::DoNotOptimize(leaf);
  }
}
BENCHMARK(BM_MintLeaf);

// A full cache of 1000 hosts, looked up through leaf_for_host as a connection does;
// with threads, the lookups share the reader lock.
void BM_CachedLeafLookup(benchmark::State& state) {
  const auto& ca = shared_ca();
  static const bool filled = [&] {
    for (int i = 0; i < static_cast<int>(kLeafCacheCapacity); ++i) {
      if (!leaf_for_host(ca, "host" + std::to_string(i) + ".example")) std::abort();
    }
    return true;
  }();
  benchmark::DoNotOptimize(filled);
  std::string host = "host" + std::to_string(state.thread_index() * 37 % 1000) + ".example";
  for (auto _ : state) {
    auto leaf = leaf_for_host(ca, host);
    benchmark::DoNotOptimize(leaf);
  }
}
BENCHMARK(BM_CachedLeafLookup)->Threads(1)->Threads(2);

}  // namespace
}  // namespace tarnvale::ca

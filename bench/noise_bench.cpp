// The cryptographic floor of one vault exchange: the Noise IK messages of both roles, and
// the X25519 operations they are made of. A DH on a key pair made once is the cost the
// handshake pays per token; turning raw private bytes into a key pair costs a scalar
// multiplication of its own, which is why the handshake does it once per key.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <utility>

#include "libs/core/bytes.hpp"
#include "libs/noise/handshake.hpp"
#include "libs/noise/responder.hpp"
#include "libs/noise/x25519.hpp"

namespace tarnvale::noise {
namespace {

template <typename T, typename E>
T must(std::expected<T, E> value) {
  if (!value) std::abort();
  return std::move(*value);
}

const core::Bytes& request_payload() {
  static const core::Bytes payload(300, 0x5a);  // about the size of a reference lookup
  return payload;
}

void BM_X25519KeyPairFromPrivate(benchmark::State& state) {
  auto key = must(random_private_key());
  for (auto _ : state) benchmark::DoNotOptimize(must(KeyPair::from_private(key)));
}
BENCHMARK(BM_X25519KeyPairFromPrivate);

void BM_X25519DhOnKeyPair(benchmark::State& state) {
  auto own = must(KeyPair::generate());
  auto peer = must(KeyPair::generate());
  for (auto _ : state) benchmark::DoNotOptimize(must(own.dh(peer.public_key())));
}
BENCHMARK(BM_X25519DhOnKeyPair);

// The initiator's whole part of an exchange: fresh keys, message 1, and opening message 2.
void BM_IkInitiator(benchmark::State& state) {
  auto gate = must(KeyPair::generate());
  auto keys = must(InitiatorKeys::draw());
  auto first = must(write_message_1(gate.public_key(), request_payload(), std::move(keys)));
  auto opened = must(read_message_1(gate, first.message));
  auto reply = must(write_message_2(std::move(opened.pending), request_payload()));
  // Message 2 answers one message 1 only, so each iteration writes a fresh message 1 and
  // opens a message 2 against the pending state of the first (it fails authentication
  // after the same work as a success: both DH and the tag check).
  for (auto _ : state) {
    auto fresh =
        must(write_message_1(gate.public_key(), request_payload(), must(InitiatorKeys::draw())));
    benchmark::DoNotOptimize(read_message_2(std::move(fresh.pending), reply));
  }
}
BENCHMARK(BM_IkInitiator);

// The responder's whole part: opening message 1 and writing message 2 on a fresh key.
void BM_IkResponder(benchmark::State& state) {
  auto gate = must(KeyPair::generate());
  auto first =
      must(write_message_1(gate.public_key(), request_payload(), must(InitiatorKeys::draw())));
  for (auto _ : state) {
    auto opened = must(read_message_1(gate, first.message));
    benchmark::DoNotOptimize(must(write_message_2(std::move(opened.pending), request_payload())));
  }
}
BENCHMARK(BM_IkResponder);

}  // namespace
}  // namespace tarnvale::noise

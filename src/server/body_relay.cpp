#include "src/server/body_relay.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "libs/core/secret.hpp"
#include "libs/core/text.hpp"
#include "src/server/net_io.hpp"

namespace tarnvale::server {
namespace {

RelayFailure transform_failure(std::string_view text) {
  return RelayFailure{true, false, core::concat("decode body: ", text), true};
}

// relay_transformed: hands `piece` to `transform` and writes everything it makes of it,
// one bounded piece after another.
asio::awaitable<std::expected<void, RelayFailure>> relay_transformed(std::span<const char> piece,
                                                                     BodySink& sink,
                                                                     BodyTransform& transform,
                                                                     std::string& out,
                                                                     DeadlineBody& deadline) {
  transform.receive(piece);
  for (;;) {
    out.clear();
    auto more = transform.next_piece(out);
    if (!more) co_return std::unexpected(transform_failure(more.error()));
    if (!*more) co_return std::expected<void, RelayFailure>{};
    if (out.empty()) continue;
    auto written = co_await sink.write(out, false, deadline);
    if (!written) co_return written;
  }
}

// end_body: hands `piece` (possibly empty) on and ends the body, with `trailers` when the
// sink carries them.
asio::awaitable<std::expected<void, RelayFailure>> end_body(BodySink& sink,
                                                            std::span<const char> piece,
                                                            const http::fields& trailers,
                                                            DeadlineBody& deadline) {
  if (!sink.carries_trailers() || trailers.begin() == trailers.end()) {
    co_return co_await sink.write(piece, true, deadline);
  }
  if (!piece.empty()) {
    auto written = co_await sink.write(piece, false, deadline);
    if (!written) co_return written;
  }
  co_return co_await sink.write_trailers(trailers, deadline);
}

// ends_with_piece: the piece just read is the body's last one and carries the body's end
// (no trailers follow it on this sink).
bool ends_with_piece(BodySource& source, const BodySink& sink) {
  return source.done() &&
         (source.trailers().begin() == source.trailers().end() || !sink.carries_trailers());
}

// PieceBuffers: the two buffers a body moves through: `chunk` and one of its size taken
// for the body's second piece, both replaced by kBulkPieceSize ones once kBulkAfter bytes
// came in full pieces (a large body). What passed through a buffer of its own is wiped
// when the buffer goes: a piece may carry secrets (a request body with injected values).
class PieceBuffers {
 public:
  explicit PieceBuffers(std::span<char> chunk) noexcept : spans_{chunk, {}} {}
  PieceBuffers(const PieceBuffers&) = delete;
  PieceBuffers& operator=(const PieceBuffers&) = delete;
  ~PieceBuffers() {
    let_go(0);
    let_go(1);
  }

  // for_read: buffer `i`, taken or enlarged first if the body calls for it.
  std::span<char> for_read(int i) {
    const std::size_t wanted =
        bulk_ ? std::max(kBulkPieceSize, spans_[0].size()) : spans_[0].size();
    if (spans_[i].size() < wanted) {
      let_go(i);
      owned_[i] = std::make_unique_for_overwrite<char[]>(wanted);
      spans_[i] = std::span<char>(owned_[i].get(), wanted);
    }
    return spans_[i];
  }
  std::span<char> at(int i) const noexcept { return spans_[i]; }
  // came: a read into buffer `i` gave `n` bytes.
  void came(int i, std::size_t n) noexcept {
    used_[i] = std::max(used_[i], n);
    if (n != spans_[i].size()) return;
    full_bytes_ += n;
    bulk_ = bulk_ || full_bytes_ >= kBulkAfter;
  }

 private:
  // let_go: wipes what buffer `i` held when it is one of its own.
  void let_go(int i) noexcept {
    if (owned_[i]) core::wipe({reinterpret_cast<std::uint8_t*>(owned_[i].get()), used_[i]});
    used_[i] = 0;
  }

  std::span<char> spans_[2];
  std::unique_ptr<char[]> owned_[2];
  std::size_t used_[2] = {0, 0};  // the most a read wrote into each buffer
  std::size_t full_bytes_ = 0;
  bool bulk_ = false;
};

// relay_untransformed: moves the body's pieces as they come, each written while the next
// is read into the other of two buffers, so neither side waits for the other. True once
// the sink has ended the body; false when the source ended first (its trailers are still
// to go).
asio::awaitable<std::expected<bool, RelayFailure>> relay_untransformed(BodySource& source,
                                                                       BodySink& sink,
                                                                       std::span<char> chunk,
                                                                       DeadlineBody& deadline) {
  using namespace asio::experimental::awaitable_operators;
  PieceBuffers buffers(chunk);
  int current = 0;
  auto read = co_await source.read(buffers.for_read(current), deadline);
  for (;;) {
    if (!read) co_return std::unexpected(std::move(read.error()));
    if (*read == 0) {
      if (source.done()) co_return false;
      read = co_await source.read(buffers.for_read(current), deadline);
      continue;
    }
    buffers.came(current, *read);
    const std::span<const char> piece(buffers.at(current).data(), *read);
    if (ends_with_piece(source, sink)) {
      auto written = co_await sink.write(piece, true, deadline);
      if (!written) co_return std::unexpected(std::move(written.error()));
      co_return true;
    }
    if (source.done()) {
      auto written = co_await sink.write(piece, false, deadline);
      if (!written) co_return std::unexpected(std::move(written.error()));
      co_return false;
    }
    auto write_this = sink.write(piece, false, deadline);
    auto read_next = source.read(buffers.for_read(1 - current), deadline);
    auto both = std::move(write_this) && std::move(read_next);
    auto [written, next] = co_await std::move(both);
    if (!written) co_return std::unexpected(std::move(written.error()));
    read = std::move(next);
    current = 1 - current;
  }
}

}  // namespace

asio::awaitable<std::expected<void, RelayFailure>> relay_body(BodySource& source, BodySink& sink,
                                                              std::span<char> chunk,
                                                              DeadlineBody& deadline,
                                                              BodyTransform* transform) {
  std::string out;
  if (!transform) {
    if (source.done()) co_return co_await end_body(sink, {}, source.trailers(), deadline);
    auto relayed = co_await relay_untransformed(source, sink, chunk, deadline);
    if (!relayed) co_return std::unexpected(std::move(relayed.error()));
    if (*relayed) co_return std::expected<void, RelayFailure>{};
    co_return co_await end_body(sink, {}, source.trailers(), deadline);
  }
  while (!source.done()) {
    auto read = co_await source.read(chunk, deadline);
    if (!read) co_return std::unexpected(std::move(read.error()));
    if (*read == 0) continue;
    const std::span<const char> piece(chunk.data(), *read);
    auto relayed = co_await relay_transformed(piece, sink, *transform, out, deadline);
    if (!relayed) co_return relayed;
  }
  out.clear();
  auto& trailers = source.trailers();
  if (auto ended = transform->finish(out); !ended) {
    co_return std::unexpected(transform_failure(ended.error()));
  }
  if (sink.carries_trailers() && trailers.begin() != trailers.end()) {
    if (auto cleaned = transform->clean_trailers(trailers); !cleaned) {
      co_return std::unexpected(RelayFailure{true, false, std::move(cleaned.error())});
    }
  }
  co_return co_await end_body(sink, out, trailers, deadline);
}

}  // namespace tarnvale::server

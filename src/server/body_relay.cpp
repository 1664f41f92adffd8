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

// fill: appends what `transform` makes of its input to `out` until `out` holds `cap`
// bytes or more (true: input may be left) or the input is used up (false).
std::expected<bool, std::string> fill(BodyTransform& transform, std::string& out, std::size_t cap) {
  while (out.size() < cap) {
    auto more = transform.next_piece(out);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return false;
  }
  return true;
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

// relay_through: moves the body through `transform` and ends it. What the transform makes
// of each piece goes out in writes of up to kBulkPieceSize; the last of them is written
// while the next piece is read, so the two sides overlap as in the untransformed relay.
asio::awaitable<std::expected<void, RelayFailure>> relay_through(BodySource& source, BodySink& sink,
                                                                 std::span<char> chunk,
                                                                 DeadlineBody& deadline,
                                                                 BodyTransform& transform) {
  using namespace asio::experimental::awaitable_operators;
  PieceBuffers buffers(chunk);
  std::string out;  // empty at the top of every round
  int current = 0;
  std::expected<std::size_t, RelayFailure> read = std::size_t{0};
  if (!source.done()) read = co_await source.read(buffers.for_read(current), deadline);
  for (;;) {
    if (!read) co_return std::unexpected(std::move(read.error()));
    if (*read > 0) {
      buffers.came(current, *read);
      transform.receive(std::span<const char>(buffers.at(current).data(), *read));
      for (;;) {
        auto filled = fill(transform, out, kBulkPieceSize);
        if (!filled) co_return std::unexpected(transform_failure(filled.error()));
        if (!*filled) break;
        auto written = co_await sink.write(out, false, deadline);
        if (!written) co_return written;
        out.clear();
      }
    }
    if (source.done()) break;
    // The transform is done with this piece: the next one may be read while `out` goes.
    current = 1 - current;
    if (out.empty()) {
      read = co_await source.read(buffers.for_read(current), deadline);
      continue;
    }
    auto write_this = sink.write(out, false, deadline);
    auto read_next = source.read(buffers.for_read(current), deadline);
    auto both = std::move(write_this) && std::move(read_next);
    auto [written, next] = co_await std::move(both);
    if (!written) co_return std::unexpected(std::move(written.error()));
    read = std::move(next);
    out.clear();
  }
  // `out` holds the rest of the last piece; the transform's own end follows it.
  auto& trailers = source.trailers();
  if (auto ended = transform.finish(out); !ended) {
    co_return std::unexpected(transform_failure(ended.error()));
  }
  if (sink.carries_trailers() && trailers.begin() != trailers.end()) {
    if (auto cleaned = transform.clean_trailers(trailers); !cleaned) {
      co_return std::unexpected(RelayFailure{true, false, std::move(cleaned.error())});
    }
  }
  co_return co_await end_body(sink, out, trailers, deadline);
}

}  // namespace

asio::awaitable<std::expected<void, RelayFailure>> relay_body(BodySource& source, BodySink& sink,
                                                              std::span<char> chunk,
                                                              DeadlineBody& deadline,
                                                              BodyTransform* transform) {
  if (transform) co_return co_await relay_through(source, sink, chunk, deadline, *transform);
  if (source.done()) co_return co_await end_body(sink, {}, source.trailers(), deadline);
  auto relayed = co_await relay_untransformed(source, sink, chunk, deadline);
  if (!relayed) co_return std::unexpected(std::move(relayed.error()));
  if (*relayed) co_return std::expected<void, RelayFailure>{};
  co_return co_await end_body(sink, {}, source.trailers(), deadline);
}

}  // namespace tarnvale::server

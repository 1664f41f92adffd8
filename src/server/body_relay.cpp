#include "src/server/body_relay.hpp"

#include <utility>

#include "libs/core/text.hpp"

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

}  // namespace

asio::awaitable<std::expected<void, RelayFailure>> relay_body(BodySource& source, BodySink& sink,
                                                              std::span<char> chunk,
                                                              DeadlineBody& deadline,
                                                              BodyTransform* transform) {
  std::string out;
  while (!source.done()) {
    auto read = co_await source.read(chunk, deadline);
    if (!read) co_return std::unexpected(std::move(read.error()));
    if (*read == 0) continue;
    const std::span<const char> piece(chunk.data(), *read);
    if (transform) {
      auto relayed = co_await relay_transformed(piece, sink, *transform, out, deadline);
      if (!relayed) co_return relayed;
      continue;
    }
    // The piece that ends a body without trailers goes out with the body's end.
    const bool last = source.done() && (source.trailers().begin() == source.trailers().end() ||
                                        !sink.carries_trailers());
    auto written = co_await sink.write(piece, last, deadline);
    if (!written || last) co_return written;
  }
  out.clear();
  auto& trailers = source.trailers();
  if (transform) {
    if (auto ended = transform->finish(out); !ended) {
      co_return std::unexpected(transform_failure(ended.error()));
    }
    if (sink.carries_trailers() && trailers.begin() != trailers.end()) {
      if (auto cleaned = transform->clean_trailers(trailers); !cleaned) {
        co_return std::unexpected(RelayFailure{true, false, std::move(cleaned.error())});
      }
    }
  }
  co_return co_await end_body(sink, out, trailers, deadline);
}

}  // namespace tarnvale::server

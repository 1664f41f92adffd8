#pragma once
// Bodies in memory for the body pump's tests: a source that hands a text out in pieces of
// chosen sizes, and a sink that keeps every write.

#include <gtest/gtest.h>

#include <algorithm>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>

#include "src/server/body_relay.hpp"

namespace tarnvale::testing {

// ChunkedSource: hands out `text` in pieces of the given sizes (taken in turn), zero-sized
// reads among them.
class ChunkedSource final : public server::BodySource {
 public:
  ChunkedSource(std::string text, std::vector<std::size_t> sizes)
      : text_(std::move(text)), sizes_(std::move(sizes)) {}
  bool done() const override { return at_ == text_.size(); }
  boost::asio::awaitable<std::expected<std::size_t, server::RelayFailure>> read(
      std::span<char> into, server::DeadlineBody&) override {
    const auto size = std::min({sizes_[turn_++ % sizes_.size()], into.size(), text_.size() - at_});
    text_.copy(into.data(), size, at_);
    at_ += size;
    co_return size;
  }
  boost::beast::http::fields& trailers() override { return trailers_; }

 private:
  std::string text_;
  std::vector<std::size_t> sizes_;
  std::size_t at_ = 0, turn_ = 0;
  boost::beast::http::fields trailers_;
};

// Collected: every write, with whether it was the last.
class Collected final : public server::BodySink {
 public:
  std::vector<std::string> pieces;
  bool ended = false;
  bool carries_trailers() const override { return false; }
  boost::asio::awaitable<std::expected<void, server::RelayFailure>> write(
      std::span<const char> piece, bool last, server::DeadlineBody&) override {
    EXPECT_FALSE(ended) << "a write after the body's end";
    pieces.emplace_back(piece.data(), piece.size());
    ended = last;
    co_return std::expected<void, server::RelayFailure>{};
  }
  boost::asio::awaitable<std::expected<void, server::RelayFailure>> write_trailers(
      const boost::beast::http::fields&, server::DeadlineBody&) override {
    ADD_FAILURE() << "trailers for a sink that carries none";
    co_return std::expected<void, server::RelayFailure>{};
  }
  // joined: every piece written, in order.
  std::string joined() const {
    std::string all;
    for (const auto& piece : pieces) all += piece;
    return all;
  }
};

}  // namespace tarnvale::testing

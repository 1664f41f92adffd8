#include "src/server/h2_agent.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "libs/core/text.hpp"
#include "src/server/h2_session.hpp"
#include "src/server/http_date.hpp"
#include "src/server/net_io.hpp"

namespace tarnvale::server {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kStreamGone = "stream reset";

nghttp2_nv field(std::string_view name, std::string_view value) {
  // nghttp2 copies names and values when a frame is submitted.
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

// ResponseFields: a response head as HTTP/2 fields: ":status" first, names in lower case,
// none of the fields that describe an HTTP/1.1 connection. The texts live as long as it.
class ResponseFields {
 public:
  ResponseFields(const http::response_header<>& head, bool keep_length) {
    auto [end, ec] = std::to_chars(status_, status_ + sizeof status_, head.result_int());
    status_length_ = static_cast<std::size_t>(end - status_);
    names_.reserve(static_cast<std::size_t>(std::distance(head.begin(), head.end())));
    fields_.push_back(field(":status", {status_, status_length_}));
    for (const auto& line : head) {
      std::string_view name = line.name_string();
      if (is_connection_specific(name) || core::ascii_iequals(name, "te") ||
          core::ascii_iequals(name, "proxy-authenticate") ||
          core::ascii_iequals(name, "trailers") ||
          (!keep_length && core::ascii_iequals(name, "content-length"))) {
        continue;
      }
      names_.push_back(core::ascii_lowercase(name));
      fields_.push_back(field(names_.back(), line.value()));
    }
  }
  void add(std::string_view name, std::string_view value) { fields_.push_back(field(name, value)); }
  const std::vector<nghttp2_nv>& fields() const noexcept { return fields_; }

 private:
  char status_[8];
  std::size_t status_length_ = 0;
  std::vector<std::string> names_;  // reserved whole: the fields point into it
  std::vector<nghttp2_nv> fields_;
};

RelayFailure gone(bool at_source) {
  return RelayFailure{at_source, false,
                      core::concat(at_source ? "read body: " : "write body: ", kStreamGone)};
}

}  // namespace

asio::awaitable<void> StreamSignal::wait_until(Clock::time_point deadline) {
  timer_.expires_at(deadline);
  co_await timer_.async_wait(kUseTuple);
}

void H2AgentStream::queue(std::span<const std::uint8_t> data) {
  queued.emplace_back(reinterpret_cast<const char*>(data.data()), data.size());
  queued_bytes += data.size();
  incoming.notify();
}

void H2AgentStream::end(bool connection) {
  if (connection) {
    connection_ended = true;
  } else {
    closed = true;
  }
  if (queued_bytes > 0 || !end_stream) body_cut = true;
  release_queued();
  incoming.notify();
  outgoing.notify();
}

void H2AgentStream::release_queued() {
  if (queued_bytes > 0) {
    nghttp2_session_consume(session, id, queued_bytes);
    writer.notify();
  }
  queued.clear();
  queued_bytes = 0;
}

// ---------------------------------------------------------------------------------------
// The request body

bool H2AgentBody::done() const {
  return stream_.end_stream && stream_.queued_bytes == 0 && !stream_.body_cut;
}

http::fields& H2AgentBody::trailers() { return stream_.trailers.fields(); }

BodyFraming H2AgentBody::framing() const {
  BodyFraming framing;
  if (auto it = stream_.head.find(http::field::content_length); it != stream_.head.end()) {
    std::uint64_t length = 0;
    auto value = it->value();
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (ec == std::errc() && end == value.data() + value.size()) {
      framing.length = length;
      return framing;
    }
  }
  framing.chunked = stream_.body_follows;
  return framing;
}

asio::awaitable<std::expected<std::size_t, RelayFailure>> H2AgentBody::read(
    std::span<char> into, DeadlineBody& deadline) {
  if (!stream_.window_opened) {
    stream_.window_opened = true;
    // The exchange takes the body now: the rest may come at the stream's full window.
    if (stream_.open() && !stream_.end_stream) {
      nghttp2_session_set_local_window_size(stream_.session, NGHTTP2_FLAG_NONE, stream_.id,
                                            kStreamWindow);
      stream_.writer.notify();
    }
  }
  for (;;) {
    if (stream_.body_cut) co_return std::unexpected(gone(true));
    if (stream_.queued_bytes > 0) {
      std::size_t taken = 0;
      while (taken < into.size() && !stream_.queued.empty()) {
        auto& front = stream_.queued.front();
        const auto n = std::min(front.size(), into.size() - taken);
        std::memcpy(into.data() + taken, front.data(), n);
        taken += n;
        if (n == front.size()) {
          stream_.queued.pop_front();
        } else {
          front.erase(0, n);
        }
      }
      stream_.queued_bytes -= taken;
      // The window comes back only now that the exchange holds the bytes.
      nghttp2_session_consume(stream_.session, stream_.id, taken);
      stream_.writer.notify();
      deadline.progress();
      co_return taken;
    }
    if (stream_.end_stream) {
      deadline.progress();
      co_return std::size_t{0};
    }
    if (!stream_.open()) co_return std::unexpected(gone(true));
    if (Clock::now() >= deadline.expiry()) {
      co_return std::unexpected(
          RelayFailure{true, true, common::display(deadline.timeout_error())});
    }
    co_await stream_.incoming.wait_until(deadline.expiry());
  }
}

asio::awaitable<void> H2AgentBody::send_continue(DeadlineBody&) {
  if (!stream_.open() || stream_.reply.answered()) co_return;
  const nghttp2_nv interim[] = {field(":status", "100")};
  nghttp2_submit_headers(stream_.session, NGHTTP2_FLAG_NONE, stream_.id, nullptr, interim, 1,
                         nullptr);
  stream_.writer.notify();
}

asio::awaitable<std::expected<HeldRoom, RelayFailure>> H2AgentBody::hold_room(
    std::size_t bytes, DeadlineBody& deadline) {
  // However the wait ends, this stream's place in the queue goes with it.
  struct Leave {
    HeldBudget& budget;
    const void* waiter;
    ~Leave() { budget.leave(waiter); }
  } leave{stream_.held, this};
  for (;;) {
    if (stream_.body_cut || !stream_.open()) co_return std::unexpected(gone(true));
    auto room = stream_.held.try_take(this, bytes, [this] { stream_.incoming.notify(); });
    if (room) co_return std::move(*room);
    if (Clock::now() >= deadline.expiry()) {
      co_return std::unexpected(
          RelayFailure{true, true, common::display(deadline.timeout_error())});
    }
    co_await stream_.incoming.wait_until(deadline.expiry());
  }
}

asio::awaitable<bool> H2AgentBody::watch_departure() {
  watching_ = true;
  while (watching_ && stream_.open()) {
    co_await stream_.incoming.wait_until(Clock::time_point::max());
  }
  const bool departed = !stream_.open();
  watching_ = false;
  co_return departed;
}

void H2AgentBody::stop_watching() {
  if (!watching_) return;
  watching_ = false;
  stream_.incoming.notify();
}

// ---------------------------------------------------------------------------------------
// The response

bool H2AgentReply::submit(const std::vector<nghttp2_nv>& fields, bool with_body) {
  nghttp2_data_provider provider;
  provider.source.ptr = &stream_;
  provider.read_callback = h2_data_source_read;
  int rv = nghttp2_submit_response(stream_.session, stream_.id, fields.data(), fields.size(),
                                   with_body ? &provider : nullptr);
  if (rv != 0) return false;
  answered_ = true;
  if (!with_body) ended_ = true;
  stream_.writer.notify();
  return true;
}

asio::awaitable<std::expected<void, common::ProxyError>> H2AgentReply::write_head(
    http::response_header<>&& head, const ResponseFraming& framing, bool, DeadlineBody&) {
  auto failed = [] {
    return std::unexpected(tunnel_error(core::concat("write response: ", kStreamGone)));
  };
  if (!stream_.open() || answered_) co_return failed();
  // A body relayed byte for byte keeps its length; one the proxy rewrites has none, and a
  // response without a body keeps the head as it came (HEAD, 204, 304).
  const bool with_body = framing.has_body && !framing.ends_with_head;
  const bool keep_length = !with_body || framing.length.has_value();
  ResponseFields fields(head, keep_length);
  std::string date;
  if (head.find(http::field::date) == head.end()) {
    date = http_date();
    fields.add("date", date);
  }
  if (!submit(fields.fields(), with_body)) co_return failed();
  ended_with_head_ = !with_body;
  co_return std::expected<void, common::ProxyError>{};
}

asio::awaitable<std::expected<void, common::ProxyError>> H2AgentReply::local_reply(
    http::response<http::string_body>&& response, bool, DeadlineBody& deadline) {
  // A stream the agent reset, or a connection that has gone, has no one left to answer.
  if (!stream_.open() || answered_) co_return std::expected<void, common::ProxyError>{};
  local_body_ = std::move(response.body());
  ResponseFields fields(response.base(), false);
  const auto length = std::to_string(local_body_.size());
  const auto date = http_date();
  fields.add("content-length", length);
  fields.add("date", date);
  const bool with_body = !stream_.head_request && !local_body_.empty();
  if (!submit(fields.fields(), with_body)) co_return std::expected<void, common::ProxyError>{};
  if (!with_body) co_return std::expected<void, common::ProxyError>{};
  pending_ = local_body_;
  last_ = true;
  auto handed = co_await hand_over(deadline);
  if (!handed) {
    co_return std::unexpected(tunnel_error(core::concat("write response: ", handed.error().text)));
  }
  co_return std::expected<void, common::ProxyError>{};
}

WireBytes H2AgentReply::bytes() const { return stream_.frames; }

asio::awaitable<std::expected<void, RelayFailure>> H2AgentReply::write(std::span<const char> piece,
                                                                       bool last,
                                                                       DeadlineBody& deadline) {
  // The end of a body that ended with the head has been written with it.
  if (ended_with_head_ && piece.empty() && last) co_return std::expected<void, RelayFailure>{};
  if (!stream_.open() || ended_) co_return std::unexpected(gone(false));
  pending_ = piece;
  last_ = last;
  co_return co_await hand_over(deadline);
}

asio::awaitable<std::expected<void, RelayFailure>> H2AgentReply::write_trailers(
    const http::fields& trailers, DeadlineBody& deadline) {
  if (!stream_.open() || ended_) co_return std::unexpected(gone(false));
  trailer_text_.clear();
  trailer_fields_.clear();
  trailer_text_.reserve(static_cast<std::size_t>(std::distance(trailers.begin(), trailers.end())));
  for (const auto& line : trailers) {
    std::string_view name = line.name_string();
    if (never_a_trailer(name) || is_connection_specific(name)) continue;
    trailer_text_.push_back(core::ascii_lowercase(name));
    trailer_fields_.push_back(field(trailer_text_.back(), line.value()));
  }
  pending_ = {};
  last_ = true;
  co_return co_await hand_over(deadline);
}

// hand_over: wakes the data provider for what is pending and waits until nghttp2 has
// taken it (and, for the last piece, the end of the body).
asio::awaitable<std::expected<void, RelayFailure>> H2AgentReply::hand_over(DeadlineBody& deadline) {
  nghttp2_session_resume_data(stream_.session, stream_.id);
  stream_.writer.notify();
  while (!pending_.empty() || (last_ && !ended_)) {
    if (!stream_.open()) {
      pending_ = {};
      co_return std::unexpected(gone(false));
    }
    if (Clock::now() >= deadline.expiry()) {
      pending_ = {};
      // The agent stopped taking the body: the stream is cut off, the connection stays.
      nghttp2_submit_rst_stream(stream_.session, NGHTTP2_FLAG_NONE, stream_.id, NGHTTP2_CANCEL);
      stream_.writer.notify();
      co_return std::unexpected(
          RelayFailure{false, true, common::display(deadline.timeout_error())});
    }
    co_await stream_.outgoing.wait_until(deadline.expiry());
  }
  deadline.progress();
  co_return std::expected<void, RelayFailure>{};
}

ssize_t H2AgentReply::take(std::uint8_t* buf, std::size_t length, std::uint32_t* flags) {
  const auto n = std::min(length, pending_.size());
  if (n > 0) {
    std::memcpy(buf, pending_.data(), n);
    pending_ = pending_.subspan(n);
  }
  if (pending_.empty() && last_ && !ended_) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    if (!trailer_fields_.empty()) {
      *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
      nghttp2_submit_trailer(stream_.session, stream_.id, trailer_fields_.data(),
                             trailer_fields_.size());
    }
    ended_ = true;
  }
  if (pending_.empty()) stream_.outgoing.notify();
  if (n == 0 && !ended_) return NGHTTP2_ERR_DEFERRED;
  return static_cast<ssize_t>(n);
}

ssize_t h2_data_source_read(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                            std::uint32_t* flags, nghttp2_data_source* source, void*) {
  return static_cast<H2AgentStream*>(source->ptr)->reply.take(buf, length, flags);
}

}  // namespace tarnvale::server

#include "src/server/h2_session.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <utility>

#include <nghttp2/nghttp2.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "libs/core/text.hpp"
#include "src/common/log.hpp"
#include "src/common/sanitize.hpp"
#include "src/common/semaphore.hpp"
#include "src/server/exchange.hpp"
#include "src/server/h2_agent.hpp"
#include "src/server/http_date.hpp"
#include "src/server/net_io.hpp"
#include "src/server/preamble.hpp"

namespace tarnvale::server {
namespace {

using Clock = std::chrono::steady_clock;
using common::ProxyError;

constexpr std::size_t kFrameHeader = 9;
// The largest response head nghttp2 may encode: the head limit and room for HPACK's own.
constexpr std::size_t kMaxSendHeaderBlock = kHeadLimit + 64 * 1024;

// After a GOAWAY for a violation: how long and how much of what the agent still sends is
// read and dropped before the connection closes.
constexpr std::chrono::seconds kLingerTime{2};
constexpr std::size_t kLingerBytes = 1 << 20;
// The highest stream id an agent may open (31 bits).
constexpr std::int32_t kLastStreamId = 0x7fffffff;

// RateBudget: a token bucket: `burst` frames at once, `per_second` more each second.
class RateBudget {
 public:
  RateBudget(double burst, double per_second) noexcept
      : burst_(burst), rate_(per_second), tokens_(burst) {}
  // spend: takes one token at `now`; false once the bucket is empty.
  bool spend(Clock::time_point now) noexcept {
    if (last_ != Clock::time_point{}) {
      const std::chrono::duration<double> passed = now - last_;
      tokens_ = std::min(burst_, tokens_ + passed.count() * rate_);
    }
    last_ = now;
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }

 private:
  double burst_, rate_, tokens_;
  Clock::time_point last_{};
};

struct SessionFree {
  void operator()(nghttp2_session* session) const noexcept { nghttp2_session_del(session); }
};
struct CallbacksFree {
  void operator()(nghttp2_session_callbacks* callbacks) const noexcept {
    nghttp2_session_callbacks_del(callbacks);
  }
};
struct OptionFree {
  void operator()(nghttp2_option* option) const noexcept { nghttp2_option_del(option); }
};

nghttp2_nv literal(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

class H2Session {
 public:
  H2Session(TunnelStream& tls, const TunnelTarget& target, const TunnelContext& context,
            H2SessionEnd& end, asio::any_io_executor executor)
      : tls_(tls),
        target_(target),
        context_(context),
        target_host_(parse_connect_target(target.authority).host),
        end_(end),
        executor_(std::move(executor)),
        writer_wake_(executor_),
        state_changed_(executor_),
        idle_wake_(executor_),
        vault_permits_(common::AsyncSemaphore::create(kVaultExchangesPerConnection)),
        inner_inject_(context.inject) {
    // Every injection of this connection passes the connection's own permits.
    context_.inject = [this](http::request_header<>& head, core::SecretText* body,
                             inject::InjectPlaces places, std::string_view host,
                             std::string_view match_url, const inject::UsePolicy* policy) {
      return inject_limited(head, body, places, host, match_url, policy);
    };
  }

  asio::awaitable<std::expected<void, ProxyError>> run() {
    if (auto started = start(); !started) co_return std::unexpected(std::move(started.error()));
    idle_since_ = Clock::now();
    tunnel_tcp(tls_).expires_never();
    writer_running_ = true;
    asio::co_spawn(executor_, write_loop(), [this](std::exception_ptr failure) {
      writer_running_ = false;
      if (failure) note_failure("HTTP/2 writer failed");
      state_changed_.notify();
    });
    idle_running_ = true;
    asio::co_spawn(executor_, idle_watch(), [this](std::exception_ptr) {
      idle_running_ = false;
      state_changed_.notify();
    });
    co_await read_loop();
    co_await wind_down();
    if (violation_) {
      end_.reason = audit::tunnel_end::kRefused;
      co_return std::unexpected(
          tunnel_error(core::concat("HTTP/2 GOAWAY ", end_.goaway, ": ", end_.goaway_reason)));
    }
    if (failure_) {
      end_.reason = audit::tunnel_end::kError;
      co_return std::unexpected(std::move(*failure_));
    }
    if (end_.reason != audit::tunnel_end::kIdle) end_.reason = audit::tunnel_end::kClosed;
    co_return std::expected<void, ProxyError>{};
  }

 private:
  // ---- set-up

  std::expected<void, ProxyError> start() {
    nghttp2_session_callbacks* raw_callbacks = nullptr;
    nghttp2_option* raw_option = nullptr;
    if (nghttp2_session_callbacks_new(&raw_callbacks) != 0 ||
        nghttp2_option_new(&raw_option) != 0) {
      return std::unexpected(tunnel_error("HTTP/2 session: out of memory"));
    }
    std::unique_ptr<nghttp2_session_callbacks, CallbacksFree> callbacks(raw_callbacks);
    std::unique_ptr<nghttp2_option, OptionFree> option(raw_option);
    nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks.get(), on_begin_frame);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks.get(), on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks.get(), on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks.get(), on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks.get(), on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks.get(), on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks.get(), on_frame_send);
    // Windows are given back by the exchanges (nghttp2_session_consume), not on arrival.
    nghttp2_option_set_no_auto_window_update(option.get(), 1);
    nghttp2_option_set_no_closed_streams(option.get(), 1);
    nghttp2_option_set_max_send_header_block_length(option.get(), kMaxSendHeaderBlock);
    nghttp2_session* raw_session = nullptr;
    if (nghttp2_session_server_new2(&raw_session, callbacks.get(), this, option.get()) != 0) {
      return std::unexpected(tunnel_error("HTTP/2 session: out of memory"));
    }
    session_.reset(raw_session);
    // No SETTINGS_ENABLE_CONNECT_PROTOCOL: extended CONNECT (WebSocket over HTTP/2) is never
    // offered, so a WebSocket stays with HTTP/1.1.
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kInitialStreamWindow)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(kHeadLimit)},
        {NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES, 1},
    };
    if (nghttp2_submit_settings(session(), NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0 ||
        nghttp2_session_set_local_window_size(session(), NGHTTP2_FLAG_NONE, 0, kConnectionWindow) !=
            0) {
      return std::unexpected(tunnel_error("HTTP/2 session: settings refused"));
    }
    return {};
  }

  nghttp2_session* session() const noexcept { return session_.get(); }
  TimedStream& tcp() noexcept { return tunnel_tcp(tls_); }

  // ---- the connection's bytes

  asio::awaitable<void> read_loop() {
    for (;;) {
      if (stop_reading_ || !nghttp2_session_want_read(session())) break;
      reading_ = true;
      // No deadline on the read itself: while streams are open their exchanges bound
      // them, and the idle watch bounds a connection without any.
      tcp().expires_never();
      auto [ec, n] = co_await tls_.async_read_some(asio::buffer(input_), kUseTuple);
      reading_ = false;
      if (ec) {
        if (stop_reading_) break;
        if (!peer_closed(ec)) note_failure(io_text(ec));
        break;
      }
      const auto used = nghttp2_session_mem_recv(
          session(), reinterpret_cast<const std::uint8_t*>(input_.data()), n);
      if (used < 0) library_failure(static_cast<int>(used));
      writer_wake_.notify();
      if (violation_) break;
    }
    stop_reading_ = true;
  }

  asio::awaitable<void> write_loop() {
    for (;;) {
      output_.clear();
      // Frames go out in batches of up to four records: one TLS write each.
      while (output_.size() < kRelayPieceSize) {
        const std::uint8_t* data = nullptr;
        const auto n = nghttp2_session_mem_send(session(), &data);
        if (n < 0) {
          library_failure(static_cast<int>(n));
          break;
        }
        if (n == 0) break;
        output_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      if (!output_.empty()) {
        tcp().expires_after(ended_ ? context_.durations.close_notify
                                   : context_.durations.forward.body.idle);
        auto [ec, n] = co_await asio::async_write(tls_, asio::buffer(output_), kUseTuple);
        if (ec) {
          if (!peer_closed(ec) && !ended_) note_failure(core::concat("write: ", io_text(ec)));
          stop_reading_ = true;
          if (reading_) tcp().cancel();
          co_return;
        }
        continue;
      }
      // Everything is out: a session that reads no more (GOAWAY sent or received with no
      // stream left, a violation, the idle limit) ends its read here.
      if (!nghttp2_session_want_read(session())) stop_reading_ = true;
      if (stop_reading_ && reading_) tcp().cancel();
      if (ended_ && exchanges_ == 0) co_return;
      // A quiet connection holds no batch a burst grew.
      if (output_.capacity() > kTlsRecordSize) std::string().swap(output_);
      co_await writer_wake_.wait_until(Clock::time_point::max());
    }
  }

  // idle_watch: GOAWAY (NO_ERROR) once no exchange has run for the header-read limit,
  // or at once when the agent has spent the last stream id: such a connection can carry
  // no further request, and would only hold its tunnel slot.
  asio::awaitable<void> idle_watch() {
    while (!ended_ && !stop_reading_) {
      if (!idle()) {
        co_await idle_wake_.wait_until(Clock::time_point::max());
        continue;
      }
      if (nghttp2_session_get_last_proc_stream_id(session()) == kLastStreamId) {
        end_.goaway = h2_error_name(NGHTTP2_NO_ERROR);
        end_.goaway_reason = "stream ids exhausted";
        stop_reading_ = true;
        nghttp2_session_terminate_session(session(), NGHTTP2_NO_ERROR);
        writer_wake_.notify();
        co_return;
      }
      const auto limit = idle_since_ + context_.durations.header_read;
      if (Clock::now() >= limit) {
        end_.reason = audit::tunnel_end::kIdle;
        stop_reading_ = true;
        nghttp2_session_terminate_session(session(), NGHTTP2_NO_ERROR);
        writer_wake_.notify();
        co_return;
      }
      co_await idle_wake_.wait_until(limit);
    }
  }

  // idle: no exchange is running. A stream without one (its header block still arriving,
  // or its answer written) holds nothing the idle limit must wait for, so an agent that
  // leaves a header block unfinished is bounded by it like one that sends no head at all.
  bool idle() const noexcept { return exchanges_ == 0; }

  void note_activity() {
    if (idle()) idle_since_ = Clock::now();
    idle_wake_.notify();
  }

  // wind_down: the connection has stopped reading: every stream learns that it has gone,
  // their exchanges end, the writer hands on the last frames, and the agent gets its
  // close_notify.
  asio::awaitable<void> wind_down() {
    ended_ = true;
    for (auto& [id, stream] : streams_) stream->end(true);
    while (exchanges_ > 0) co_await state_changed_.wait_until(Clock::time_point::max());
    while (writer_running_ || idle_running_) {
      writer_wake_.notify();
      idle_wake_.notify();
      co_await state_changed_.wait_until(Clock::time_point::max());
    }
    for (auto& [id, stream] : streams_) stream->release_queued();
    streams_.clear();
    if (!tcp().socket().is_open()) co_return;
    co_await send_close_notify(tls_, tcp(), context_.durations.close_notify);
    if (violation_) co_await linger();
  }

  // linger: after a GOAWAY for a violation, the agent is most likely still sending. Closing
  // with its bytes unread would reset the connection and could destroy the GOAWAY before
  // the agent reads it; so the sending side is shut and what arrives is read and dropped,
  // a bounded amount for a bounded time, before the connection closes.
  asio::awaitable<void> linger() {
    boost::system::error_code ignored;
    tcp().socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    std::size_t dropped = 0;
    tcp().expires_after(kLingerTime);
    while (dropped < kLingerBytes) {
      auto [ec, n] = co_await tcp().async_read_some(asio::buffer(input_), kUseTuple);
      if (ec) break;
      dropped += n;
    }
  }

  void note_failure(std::string_view text) {
    if (!failure_) failure_ = tunnel_error(text);
  }

  // violation: GOAWAY with `code` and `reason` for what the agent did; the connection
  // reads no more and ends once the frame is out.
  void violation(std::uint32_t code, std::string_view reason) {
    if (violation_) return;
    violation_ = true;
    stop_reading_ = true;
    end_.goaway = h2_error_name(code);
    end_.goaway_reason = std::string(reason);
    nghttp2_submit_goaway(session(), NGHTTP2_FLAG_NONE,
                          nghttp2_session_get_last_proc_stream_id(session()), code,
                          reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    writer_wake_.notify();
  }

  // library_failure: nghttp2 gave up on the session: the flood and CONTINUATION limits,
  // a bad preface, or a failure of its own.
  void library_failure(int code) {
    switch (code) {
      case NGHTTP2_ERR_FLOODED:
        return violation(NGHTTP2_ENHANCE_YOUR_CALM,
                         "flood of frames whose acknowledgements the agent does not read");
      case NGHTTP2_ERR_TOO_MANY_CONTINUATIONS:
        return violation(NGHTTP2_ENHANCE_YOUR_CALM, "CONTINUATION flood");
      case NGHTTP2_ERR_BAD_CLIENT_MAGIC:
        return violation(NGHTTP2_PROTOCOL_ERROR, "bad connection preface");
      case NGHTTP2_ERR_CALLBACK_FAILURE:
        return;  // a violation of our own, already recorded
      default:
        return violation(NGHTTP2_INTERNAL_ERROR, nghttp2_strerror(code));
    }
  }

  // ---- streams

  H2AgentStream* stream_of(std::int32_t id) const {
    return static_cast<H2AgentStream*>(nghttp2_session_get_stream_user_data(session(), id));
  }

  const H2AgentStream* stream_of(const http::request_header<>& head) const {
    for (const auto& [id, stream] : streams_) {
      if (&stream->head == &head) return stream.get();
    }
    return nullptr;
  }

  void reset(H2AgentStream& stream, std::uint32_t code) {
    nghttp2_submit_rst_stream(session(), NGHTTP2_FLAG_NONE, stream.id, code);
    writer_wake_.notify();
  }

  // answer_status: a response of the proxy's own with `status` and no body.
  void answer_status(H2AgentStream& stream, unsigned status) {
    const auto code = std::to_string(status);
    const auto date = http_date();
    const nghttp2_nv fields[] = {literal(":status", code), literal("content-length", "0"),
                                 literal("date", date)};
    nghttp2_submit_response(session(), stream.id, fields, std::size(fields), nullptr);
    writer_wake_.notify();
  }

  // head_complete: the request head has arrived whole: refused, or served by an exchange.
  void head_complete(H2AgentStream& stream, bool end_stream) {
    stream.end_stream = end_stream;
    stream.body_follows = !end_stream;
    auto mapped = stream.builder.finish();
    if (!mapped) {
      const auto& refusal = mapped.error();
      common::log_line(core::concat(common::codes::kConnection, ": serve tunnel: HTTP/2 stream ",
                                    stream.id, " refused: ", refusal.reason));
      if (refusal.status == 0) return reset(stream, NGHTTP2_PROTOCOL_ERROR);
      answer_status(stream, refusal.status);
      if (refusal.bomb) violation(NGHTTP2_ENHANCE_YOUR_CALM, "request head over the limit");
      return;
    }
    stream.head = std::move(*mapped);
    stream.head_request = stream.head.method() == http::verb::head;
    // A stream the agent reset keeps its place until its exchange has ended.
    if (exchanges_ >= kMaxConcurrentStreams) return reset(stream, NGHTTP2_REFUSED_STREAM);
    stream.exchange_running = true;
    ++exchanges_;
    asio::co_spawn(executor_, serve_stream(stream), [this, &stream](std::exception_ptr failure) {
      exchange_ended(stream, failure);
    });
  }

  asio::awaitable<void> serve_stream(H2AgentStream& stream) {
    // Reset before it started (the reset came in the same read as the head).
    if (!stream.open()) co_return;
    stream.number = ++requests_;
    end_.requests = requests_;
    const ExchangeScope scope{target_, target_host_, stream.number,
                              static_cast<std::uint32_t>(stream.id)};
    auto result = co_await serve_exchange(stream.head, stream.body, stream.reply, context_, scope);
    if (!stream.open()) co_return;
    if (result.failure) {
      common::log_line(
          core::concat(common::display(*result.failure), " (HTTP/2 stream ", stream.id, ")"));
    }
    // An answer cut short (or none at all) ends the stream; a request still arriving after
    // a whole answer is told to stop once the answer's last frame is out (on_frame_send).
    if (!stream.reply.ended()) {
      reset(stream, result.agent_left ? NGHTTP2_CANCEL : NGHTTP2_INTERNAL_ERROR);
    }
  }

  void exchange_ended(H2AgentStream& stream, std::exception_ptr failure) {
    if (failure) {
      common::log_line(core::concat(common::codes::kConnection, ": HTTP/2 stream ", stream.id,
                                    " failed unexpectedly"));
      if (stream.open()) reset(stream, NGHTTP2_INTERNAL_ERROR);
    }
    stream.exchange_running = false;
    --exchanges_;
    // What arrived after the exchange stopped reading is nobody's: its window goes back.
    stream.release_queued();
    if (stream.closed) streams_.erase(stream.id);
    note_activity();
    state_changed_.notify();
    writer_wake_.notify();
  }

  asio::awaitable<std::expected<inject::Injected, ProxyError>> inject_limited(
      http::request_header<>& head, core::SecretText* body, inject::InjectPlaces places,
      std::string_view target_host, std::string_view match_url, const inject::UsePolicy* policy) {
    auto permit = co_await vault_permits_->acquire();
    const H2AgentStream* stream = stream_of(head);
    if (!permit || stream == nullptr || !stream->open()) {
      co_return std::unexpected(
          ProxyError::connection("the agent reset the stream before injection"));
    }
    auto injected = inner_inject_(head, body, places, target_host, match_url, policy);
    co_return co_await std::move(injected);
  }

  // ---- nghttp2's callbacks (the session as `user`)

  static H2Session& of(void* user) { return *static_cast<H2Session*>(user); }

  static int on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user) {
    return of(user).begin_frame(*hd);
  }

  int begin_frame(const nghttp2_frame_hd& hd) {
    const auto size = hd.length + kFrameHeader;
    if (hd.stream_id != 0) {
      if (auto* stream = stream_of(hd.stream_id)) {
        stream->frames.in += size;
      } else {
        pending_frame_bytes_ = size;  // a HEADERS frame opening a stream
      }
    }
    const auto now = Clock::now();
    const bool ack = (hd.flags & NGHTTP2_FLAG_ACK) != 0;
    std::string_view flood;
    if (hd.type == NGHTTP2_SETTINGS && !ack && !settings_.spend(now)) flood = "SETTINGS flood";
    if (hd.type == NGHTTP2_PING && !ack && !pings_.spend(now)) flood = "PING flood";
    if (hd.type == NGHTTP2_PRIORITY && !priorities_.spend(now)) flood = "PRIORITY flood";
    if (hd.type == NGHTTP2_RST_STREAM && !resets_.spend(now)) flood = "rapid reset";
    if (hd.type == NGHTTP2_DATA && hd.length == 0 && (hd.flags & NGHTTP2_FLAG_END_STREAM) == 0 &&
        !empty_data_.spend(now)) {
      flood = "empty DATA flood";
    }
    if (flood.empty()) return 0;
    violation(NGHTTP2_ENHANCE_YOUR_CALM, flood);
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    return of(user).begin_headers(*frame);
  }

  int begin_headers(const nghttp2_frame& frame) {
    const auto id = frame.hd.stream_id;
    if (frame.headers.cat != NGHTTP2_HCAT_REQUEST) {
      if (auto* stream = stream_of(id)) stream->trailing = true;
      return 0;
    }
    auto stream = std::make_unique<H2AgentStream>(session(), id, executor_, writer_wake_, held_);
    stream->frames.in += pending_frame_bytes_;
    pending_frame_bytes_ = 0;
    nghttp2_session_set_stream_user_data(session(), id, stream.get());
    streams_[id] = std::move(stream);
    note_activity();
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t name_length, const std::uint8_t* value, std::size_t value_length,
                       std::uint8_t, void* user) {
    auto* stream = of(user).stream_of(frame->hd.stream_id);
    if (stream == nullptr) return 0;
    const auto field_name = as_text(name, name_length);
    const auto field_value = as_text(value, value_length);
    if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      stream->builder.add(field_name, field_value);
    } else {
      stream->trailers.add(field_name, field_value);
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    of(user).frame_received(*frame);
    return 0;
  }

  void frame_received(const nghttp2_frame& frame) {
    auto* stream = frame.hd.stream_id != 0 ? stream_of(frame.hd.stream_id) : nullptr;
    if (stream == nullptr) return;
    const bool end_stream = (frame.hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (frame.hd.type == NGHTTP2_HEADERS) {
      if (frame.headers.cat == NGHTTP2_HCAT_REQUEST) return head_complete(*stream, end_stream);
      // Trailers: nghttp2 has made sure they end the stream.
      if (auto kept = stream->trailers.result(); !kept) {
        return reset(*stream, NGHTTP2_PROTOCOL_ERROR);
      }
    }
    if ((frame.hd.type == NGHTTP2_HEADERS || frame.hd.type == NGHTTP2_DATA) && end_stream) {
      stream->end_stream = true;
      stream->incoming.notify();
    }
  }

  static int on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t id,
                           const std::uint8_t* data, std::size_t length, void* user) {
    auto* stream = of(user).stream_of(id);
    if (stream == nullptr || !stream->exchange_running || !stream->open()) {
      // Nobody reads it: the window goes back at once.
      nghttp2_session_consume(session, id, length);
      return 0;
    }
    stream->queue({data, length});
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    of(user).stream_closed(id);
    return 0;
  }

  void stream_closed(std::int32_t id) {
    auto* stream = stream_of(id);
    if (stream == nullptr) return;
    stream->end(false);
    if (!stream->exchange_running) streams_.erase(id);
    note_activity();
  }

  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    of(user).frame_sent(*frame);
    return 0;
  }

  void frame_sent(const nghttp2_frame& frame) {
    if (frame.hd.type == NGHTTP2_GOAWAY && frame.goaway.error_code != NGHTTP2_NO_ERROR &&
        !violation_) {
      // A GOAWAY nghttp2 sent on its own for a violation it detected.
      violation_ = true;
      stop_reading_ = true;
      end_.goaway = h2_error_name(frame.goaway.error_code);
      end_.goaway_reason = frame.goaway.opaque_data_len > 0
                               ? common::sanitize_for_log(as_text(frame.goaway.opaque_data,
                                                                  frame.goaway.opaque_data_len))
                               : std::string("protocol violation");
      return;
    }
    if (frame.hd.stream_id == 0) return;
    auto* stream = stream_of(frame.hd.stream_id);
    if (stream == nullptr) return;
    stream->frames.out += frame.hd.length + kFrameHeader;
    const bool end_stream = (frame.hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    // A whole answer while the request still arrives: the agent may stop sending
    // (RFC 9113 section 8.1).
    if (end_stream && !stream->end_stream && !stream->closed) reset(*stream, NGHTTP2_NO_ERROR);
  }

  TunnelStream& tls_;
  const TunnelTarget& target_;
  TunnelContext context_;  // the tunnel's, with injection limited per connection
  const std::string target_host_;
  H2SessionEnd& end_;
  asio::any_io_executor executor_;
  std::unique_ptr<nghttp2_session, SessionFree> session_;
  HeldBudget held_{kHeldBytesPerConnection};  // outlives the streams that wait on it
  std::map<std::int32_t, std::unique_ptr<H2AgentStream>> streams_;
  StreamSignal writer_wake_;
  StreamSignal state_changed_;
  StreamSignal idle_wake_;
  std::shared_ptr<common::AsyncSemaphore> vault_permits_;
  Injector inner_inject_;
  std::array<char, kTlsRecordSize> input_{};
  std::string output_;
  std::size_t pending_frame_bytes_ = 0;
  std::size_t exchanges_ = 0;
  std::uint64_t requests_ = 0;
  Clock::time_point idle_since_{};
  bool reading_ = false;
  bool stop_reading_ = false;
  bool ended_ = false;
  bool violation_ = false;
  bool writer_running_ = false;
  bool idle_running_ = false;
  std::optional<ProxyError> failure_;
  // Frames an agent has no need to send often; each bucket's burst is far above what a
  // client sends in normal use.
  RateBudget settings_{50, 5};
  RateBudget pings_{100, 10};
  RateBudget priorities_{500, 100};
  RateBudget resets_{100, 20};
  RateBudget empty_data_{100, 10};
};

}  // namespace

std::string_view h2_error_name(std::uint32_t code) noexcept { return nghttp2_http2_strerror(code); }

asio::awaitable<std::expected<void, ProxyError>> serve_h2_session(TunnelStream& tls,
                                                                  const TunnelTarget& target,
                                                                  const TunnelContext& context,
                                                                  H2SessionEnd& end) {
  auto executor = co_await asio::this_coro::executor;
  H2Session session(tls, target, context, end, executor);
  co_return co_await session.run();
}

}  // namespace tarnvale::server

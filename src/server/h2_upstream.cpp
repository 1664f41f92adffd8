#include "src/server/h2_upstream.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include <nghttp2/nghttp2.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "libs/core/secret.hpp"
#include "libs/core/text.hpp"
#include "src/server/decision_record.hpp"
#include "src/server/headers.hpp"
#include "src/server/message_parser.hpp"
#include "src/server/net_io.hpp"

namespace tarnvale::server {
namespace {

using Clock = std::chrono::steady_clock;

template <auto Free>
struct NgFree {
  template <class T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};
using SessionPtr = std::unique_ptr<nghttp2_session, NgFree<nghttp2_session_del>>;
using CallbacksPtr =
    std::unique_ptr<nghttp2_session_callbacks, NgFree<nghttp2_session_callbacks_del>>;
using OptionPtr = std::unique_ptr<nghttp2_option, NgFree<nghttp2_option_del>>;

// The SETTINGS_HEADER_TABLE_SIZE we announce: the most the destination's encoder may make
// our decoder hold.
constexpr std::uint32_t kDecoderTableSize = 4096;
// The request head we may send: kHeadLimit of fields and HPACK's worst case around them.
constexpr std::size_t kMaxSentHeaderBlock = 2 * kHeadLimit;
// Destinations whose protocol choice is remembered; past it the memory starts afresh.
constexpr std::size_t kRememberedDestinations = 4096;

// StreamError: why a body step on the strand failed; `timed_out` when its deadline passed.
struct StreamError {
  std::string text;
  bool timed_out = false;
};

// BodyPiece: what one read of the response body gave.
struct BodyPiece {
  std::size_t size = 0;
  bool ended = false;
  http::fields trailers;
};

// ReceivedHead: the final response head, handed from the strand to the exchange.
struct ReceivedHead {
  http::response_header<> head;
  std::optional<std::uint64_t> length;
  // The stream ended with the head: there is no body, and no trailers follow.
  bool ended = false;
};

std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// parse_status: a three-digit status of at least 100, or 0.
unsigned parse_status(std::string_view text) {
  if (text.size() != 3) return 0;
  unsigned status = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    status = status * 10 + static_cast<unsigned>(c - '0');
  }
  return status >= 100 ? status : 0;
}

std::optional<std::uint64_t> parse_length(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t length = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    length = length * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return length;
}

std::vector<nghttp2_nv> to_nv(const std::vector<H2Field>& fields) {
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (const auto& field : fields) {
    nghttp2_nv nv{};
    // nghttp2 copies names and values on submission; it only reads them here.
    nv.name = reinterpret_cast<std::uint8_t*>(const_cast<char*>(field.name.data()));
    nv.namelen = field.name.size();
    nv.value = reinterpret_cast<std::uint8_t*>(const_cast<char*>(field.value.data()));
    nv.valuelen = field.value.size();
    nv.flags = field.never_index ? NGHTTP2_NV_FLAG_NO_INDEX : NGHTTP2_NV_FLAG_NONE;
    nva.push_back(nv);
  }
  return nva;
}

// ControlBudget: the frames a destination may send that move no data: a burst that
// refills with time, and with each DATA frame sent.
class ControlBudget {
 public:
  bool draw(Clock::time_point now = Clock::now()) {
    const std::chrono::duration<double> elapsed = now - last_;
    last_ = now;
    tokens_ = std::min(kControlFrameBurst, tokens_ + elapsed.count() * kControlFrameRate);
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }
  void earn(double tokens) { tokens_ = std::min(kControlFrameBurst, tokens_ + tokens); }

 private:
  double tokens_ = kControlFrameBurst;
  Clock::time_point last_ = Clock::now();
};

}  // namespace

// H2StreamState: one stream as the strand sees it. Touched on the connection's strand only.
struct H2StreamState {
  explicit H2StreamState(const asio::any_io_executor& strand) : signal(strand) {}

  // HeadBudget: the limits of one header section as its fields arrive.
  class HeadBudget {
   public:
    // admit: an empty view when a field of these sizes fits, else why not.
    std::string_view admit(std::size_t name, std::size_t value) {
      if (name > kMaxFieldSize || value > kMaxFieldSize) return "response header field too large";
      if (++lines_ > kMaxHeaderLines) return "response header section has more than 100 fields";
      bytes_ += name + value + 4;
      if (bytes_ > kHeadLimit) return "response header section too large";
      return {};
    }
    void reset() noexcept { lines_ = bytes_ = 0; }

   private:
    std::size_t lines_ = 0;
    std::size_t bytes_ = 0;
  };

  void wake() { signal.cancel(); }
  bool finished() const noexcept { return closed || failure.has_value(); }
  std::size_t unread() const noexcept { return received.size() - received_at; }

  std::int32_t id = 0;
  bool slot_held = true;
  bool abandoned = false;
  // The response.
  http::response_header<> head;
  std::optional<std::uint64_t> length;
  HeadBudget budget;
  bool head_ready = false;
  unsigned interim = 0;
  http::fields trailers;
  std::string received;
  std::size_t received_at = 0;
  bool ended = false;   // the destination ended its side; the message is whole
  bool closed = false;  // nghttp2 closed the stream
  std::optional<H2Failure> failure;
  std::string malformed;  // why nghttp2 or a limit refused what the destination sent
  bool reset_by_peer = false;
  // The request body: the piece nghttp2 is taking, which may carry injected values.
  core::SecretText upload;
  std::size_t upload_at = 0;
  bool upload_last = false;
  std::optional<std::vector<H2Field>> upload_trailers;
  bool upload_ended = false;  // nghttp2 has taken the body's end
  // Wakes the one operation of the exchange that waits on this stream.
  asio::steady_timer signal;
};

class H2Connection : public std::enable_shared_from_this<H2Connection> {
 public:
  enum class Phase { kConnecting, kH2, kH1, kFailed, kEnded };

  // Ready: what a route learns once the connection is made.
  struct Ready {
    Phase phase = Phase::kConnecting;
    std::unique_ptr<UpstreamConnection> h1;
    ConnectFailure failure;
  };

  H2Connection(asio::any_io_executor strand, std::string key, H2Settings settings,
               std::weak_ptr<H2Pool> pool)
      : strand_(std::move(strand)),
        key_(std::move(key)),
        settings_(settings),
        pool_(std::move(pool)),
        slot_limit_(settings.max_streams),
        wake_writer_(strand_),
        write_watch_(strand_),
        idle_timer_(strand_) {}

  const asio::any_io_executor& strand() const noexcept { return strand_; }
  const std::string& peer() const noexcept { return peer_; }

  // Stream slots, from any thread.
  bool try_reserve() {
    std::lock_guard lock(slots_mutex_);
    if (closing_ || active_ >= slot_limit_) return false;
    ++active_;
    return true;
  }
  bool closing() const {
    std::lock_guard lock(slots_mutex_);
    return closing_;
  }

  // establish: connects offering "h2" and becomes an HTTP/2 session, or hands the
  // HTTP/1.1 connection the destination chose to the first route that asks.
  static asio::awaitable<void> establish(std::shared_ptr<H2Connection> self,
                                         UpstreamConnector connector, std::string host,
                                         std::uint16_t port, Clock::time_point deadline) {
    auto connected = co_await connector.connect(host, port, self->key_, deadline, true);
    if (!connected) {
      self->failure_ = std::move(connected.error());
      self->settle(Phase::kFailed);
      co_return;
    }
    if (auto pool = self->pool_.lock()) pool->remember(self->key_, (*connected)->h2);
    if (!(*connected)->h2) {
      self->fallback_ = std::move(*connected);
      self->settle(Phase::kH1);
      co_return;
    }
    self->tls_ = std::move(*connected);
    self->peer_ = peer_text(self->tls_->tcp().socket());
    if (auto started = self->start_session(); !started.empty()) {
      self->failure_ = ConnectFailure{core::concat("HTTP/2 session: ", started), false};
      self->tls_.reset();
      self->settle(Phase::kFailed);
      co_return;
    }
    self->settle(Phase::kH2);
    auto reader = read_loop(self);
    asio::co_spawn(self->strand_, std::move(reader), asio::detached);
    auto writer = write_loop(self);
    asio::co_spawn(self->strand_, std::move(writer), asio::detached);
    // The pool may have closed meanwhile, and the routes that waited may all have given up.
    if (self->closing()) {
      self->shut_down();
    } else if (self->unused()) {
      self->arm_idle(self->settings_.idle);
    }
  }

  // await_ready: waits until the connection is made (or not) or `deadline` passes. The
  // caller's slot stays reserved only when the outcome is kH2.
  static asio::awaitable<Ready> await_ready(std::shared_ptr<H2Connection> self,
                                            Clock::time_point deadline) {
    asio::steady_timer waiter(self->strand_, deadline);
    while (self->phase_ == Phase::kConnecting) {
      self->ready_waiters_.push_back(&waiter);
      auto [ec] = co_await waiter.async_wait(kUseTuple);
      std::erase(self->ready_waiters_, &waiter);
      if (!ec && self->phase_ == Phase::kConnecting) {
        self->give_back_slot();
        co_return Ready{Phase::kFailed, nullptr, ConnectFailure{"connect: timed out", true}};
      }
    }
    Ready ready{self->phase_, nullptr, self->failure_};
    if (ready.phase == Phase::kH1) ready.h1 = std::move(self->fallback_);
    if (ready.phase == Phase::kEnded) {
      ready.phase = Phase::kFailed;
      ready.failure = ConnectFailure{"HTTP/2 connection ended", false};
    }
    if (ready.phase != Phase::kH2) self->give_back_slot();
    co_return ready;
  }

  // open: submits the request of `state`.
  static asio::awaitable<std::expected<void, H2Failure>> open(std::shared_ptr<H2Connection> self,
                                                              std::shared_ptr<H2StreamState> state,
                                                              std::vector<H2Field> fields,
                                                              bool has_body) {
    if (self->phase_ != Phase::kH2 || self->closing()) {
      self->release(*state);
      co_return std::unexpected(H2Failure{"HTTP/2 connection takes no new stream", false, true});
    }
    auto nva = to_nv(fields);
    nghttp2_data_provider body{};
    body.source.ptr = state.get();
    body.read_callback = &H2Connection::read_request_body;
    const std::int32_t id =
        nghttp2_submit_request(self->session_.get(), nullptr, nva.data(), nva.size(),
                               has_body ? &body : nullptr, state.get());
    if (id < 0) {
      self->release(*state);
      if (id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE) self->stop_taking();
      co_return std::unexpected(H2Failure{core::concat("submit request: ", nghttp2_strerror(id)),
                                          false, id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE});
    }
    state->id = id;
    self->streams_.emplace(id, state);
    self->kick();
    co_return std::expected<void, H2Failure>{};
  }

  // write: hands one piece of the request body to the stream and waits until nghttp2 has
  // taken it (and, with `last`, the body's end), the stream ends or `expiry` passes.
  static asio::awaitable<std::expected<void, StreamError>> write(
      std::shared_ptr<H2Connection> self, std::shared_ptr<H2StreamState> state,
      std::span<const char> piece, bool last, Clock::time_point expiry) {
    if (auto ended = self->upload_refusal(*state)) co_return *ended;
    state->upload.assign({piece.data(), piece.size()});
    state->upload_at = 0;
    state->upload_last = last;
    auto taken = [&] {
      return state->upload_at == state->upload.size() && (!last || state->upload_ended);
    };
    co_return co_await self->await_upload(state, expiry, taken);
  }

  // write_trailers: ends the request body with `trailers` and waits until nghttp2 has
  // taken them.
  static asio::awaitable<std::expected<void, StreamError>> write_trailers(
      std::shared_ptr<H2Connection> self, std::shared_ptr<H2StreamState> state,
      std::vector<H2Field> trailers, Clock::time_point expiry) {
    if (auto ended = self->upload_refusal(*state)) co_return *ended;
    state->upload.clear();
    state->upload_at = 0;
    state->upload_trailers = std::move(trailers);
    auto taken = [&] { return state->upload_ended; };
    co_return co_await self->await_upload(state, expiry, taken);
  }

  // await_head: waits for the final response head of `state` until `deadline`.
  static asio::awaitable<std::expected<ReceivedHead, H2Failure>> await_head(
      std::shared_ptr<H2Connection> self, std::shared_ptr<H2StreamState> state,
      Clock::time_point deadline) {
    for (;;) {
      // What nghttp2 decided about the frames that came with the head (a reset for a
      // Content-Length its DATA disagrees with, say) takes effect as it sends its reply.
      if (state->head_ready && !state->closed) self->collect_pending();
      if (state->failure) co_return std::unexpected(*state->failure);
      if (state->head_ready) {
        const bool ended = state->ended && state->unread() == 0 &&
                           state->trailers.begin() == state->trailers.end();
        co_return ReceivedHead{std::move(state->head), state->length, ended};
      }
      if (state->closed) co_return std::unexpected(H2Failure{"stream closed without a response"});
      state->signal.expires_at(deadline);
      auto [ec] = co_await state->signal.async_wait(kUseTuple);
      if (!ec && !state->head_ready && !state->finished()) {
        co_return std::unexpected(H2Failure{"response header timeout", true});
      }
    }
  }

  // read: the next bytes of the response body of `state`, waiting for them until `expiry`.
  static asio::awaitable<std::expected<BodyPiece, StreamError>> read(
      std::shared_ptr<H2Connection> self, std::shared_ptr<H2StreamState> state,
      std::span<char> into, Clock::time_point expiry) {
    for (;;) {
      if (state->unread() > 0) {
        const auto size = std::min(into.size(), state->unread());
        std::memcpy(into.data(), state->received.data() + state->received_at, size);
        state->received_at += size;
        self->compact(*state);
        self->give_back_window(*state, size);
        co_return self->piece_of(*state, size);
      }
      if (state->ended) co_return self->piece_of(*state, 0);
      if (state->failure) co_return std::unexpected(StreamError{state->failure->text});
      if (state->closed) co_return std::unexpected(StreamError{"stream closed before its end"});
      state->signal.expires_at(expiry);
      auto [ec] = co_await state->signal.async_wait(kUseTuple);
      if (!ec && state->unread() == 0 && !state->ended && !state->finished()) {
        co_return std::unexpected(StreamError{"timed out", true});
      }
    }
  }

  // reset: ends `state`'s stream with CANCEL; its waiting operation fails with `why`.
  void reset(H2StreamState& state, std::string why) {
    if (!state.failure && !(state.ended && state.closed)) state.failure = H2Failure{std::move(why)};
    if (state.id > 0 && !state.closed) {
      nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, state.id, NGHTTP2_CANCEL);
      kick();
    }
    state.wake();
  }

  // abandon: the exchange has let go of `state`: an unfinished stream is reset, and what
  // it received but nobody read is given back to the connection's window.
  void abandon(H2StreamState& state) {
    state.abandoned = true;
    if (state.id > 0 && !state.closed && phase_ == Phase::kH2) {
      nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, state.id, NGHTTP2_CANCEL);
    }
    if (phase_ == Phase::kH2 && state.unread() > 0) {
      nghttp2_session_consume(session_.get(), state.id, state.unread());
    }
    state.received.clear();
    state.received_at = 0;
    if (state.id == 0) release(state);
    kick();
  }

  // shut_down: says GOAWAY; the connection closes once its streams have ended.
  void shut_down() {
    stop_taking();
    if (phase_ != Phase::kH2) return;
    nghttp2_session_terminate_session(session_.get(), NGHTTP2_NO_ERROR);
    kick();
  }

 private:
  // settle: the connection's outcome is known; every route waiting for it learns it.
  void settle(Phase phase) {
    phase_ = phase;
    if (phase != Phase::kH2) leave_pool();
    for (auto* waiter : ready_waiters_) waiter->cancel();
  }

  bool unused() {
    std::lock_guard lock(slots_mutex_);
    if (active_ == 0) idle_since_ = Clock::now();
    return active_ == 0;
  }

  void stop_taking() {
    std::lock_guard lock(slots_mutex_);
    closing_ = true;
  }

  void leave_pool() {
    stop_taking();
    if (auto pool = pool_.lock()) pool->forget(key_, this);
  }

  // give_back_slot: one stream fewer; the last one starts the idle clock.
  void give_back_slot() {
    bool idle = false;
    {
      std::lock_guard lock(slots_mutex_);
      if (active_ > 0) --active_;
      idle = active_ == 0;
      if (idle) idle_since_ = Clock::now();
    }
    if (idle && phase_ == Phase::kH2) arm_idle(settings_.idle);
  }

  // release: `state` no longer holds its slot.
  void release(H2StreamState& state) {
    if (!state.slot_held) return;
    state.slot_held = false;
    give_back_slot();
  }

  void arm_idle(Clock::duration after) {
    idle_timer_.expires_after(after);
    idle_timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->close_if_idle();
    });
  }

  void close_if_idle() {
    Clock::duration left{};
    {
      std::lock_guard lock(slots_mutex_);
      if (active_ > 0 || closing_) return;
      left = idle_since_ + settings_.idle - Clock::now();
      if (left <= Clock::duration::zero()) closing_ = true;
    }
    if (left > Clock::duration::zero()) {
      arm_idle(left);
      return;
    }
    leave_pool();
    shut_down();
  }

  void set_slot_limit(std::uint32_t limit) {
    std::lock_guard lock(slots_mutex_);
    slot_limit_ = std::min(limit, settings_.max_streams);
  }

  // start_session: the client session with our SETTINGS and connection window queued; an
  // empty view, or nghttp2's reason.
  std::string_view start_session() {
    nghttp2_session_callbacks* raw_callbacks = nullptr;
    if (int rv = nghttp2_session_callbacks_new(&raw_callbacks); rv != 0) {
      return nghttp2_strerror(rv);
    }
    CallbacksPtr callbacks(raw_callbacks);
    auto* cb = callbacks.get();
    nghttp2_session_callbacks_set_on_begin_frame_callback(cb, &H2Connection::on_begin_frame);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &H2Connection::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cb, &H2Connection::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &H2Connection::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &H2Connection::on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &H2Connection::on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(cb, &H2Connection::on_frame_send);
    nghttp2_session_callbacks_set_on_frame_not_send_callback(cb, &H2Connection::on_frame_not_send);
    nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(cb, &H2Connection::on_invalid);
    nghttp2_option* raw_option = nullptr;
    if (int rv = nghttp2_option_new(&raw_option); rv != 0) return nghttp2_strerror(rv);
    OptionPtr option(raw_option);
    nghttp2_option_set_no_auto_window_update(option.get(), 1);
    nghttp2_option_set_no_closed_streams(option.get(), 1);
    nghttp2_option_set_max_outbound_ack(option.get(), kMaxOutboundAck);
    nghttp2_option_set_max_continuations(option.get(), kMaxContinuations);
    nghttp2_option_set_max_send_header_block_length(option.get(), kMaxSentHeaderBlock);
    nghttp2_option_set_peer_max_concurrent_streams(option.get(), settings_.max_streams);
    nghttp2_session* raw_session = nullptr;
    if (int rv = nghttp2_session_client_new2(&raw_session, cb, this, option.get()); rv != 0) {
      return nghttp2_strerror(rv);
    }
    session_.reset(raw_session);
    const std::array<nghttp2_settings_entry, 4> entries{{
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, kDecoderTableSize},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, settings_.stream_window},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(kHeadLimit)},
    }};
    if (int rv = nghttp2_submit_settings(session_.get(), NGHTTP2_FLAG_NONE, entries.data(),
                                         entries.size());
        rv != 0) {
      return nghttp2_strerror(rv);
    }
    if (int rv = nghttp2_session_set_local_window_size(
            session_.get(), NGHTTP2_FLAG_NONE, 0,
            static_cast<std::int32_t>(settings_.connection_window));
        rv != 0) {
      return nghttp2_strerror(rv);
    }
    return {};
  }

  void kick() { wake_writer_.cancel(); }

  static asio::awaitable<void> read_loop(std::shared_ptr<H2Connection> self) {
    std::array<std::uint8_t, kTlsRecordSize> buffer;
    while (self->phase_ == Phase::kH2) {
      auto [ec, n] = co_await self->tls_->stream.async_read_some(asio::buffer(buffer), kUseTuple);
      if (self->phase_ != Phase::kH2) break;
      if (ec) {
        self->end(core::concat("read: ", io_text(ec)));
        break;
      }
      const auto taken = nghttp2_session_mem_recv(self->session_.get(), buffer.data(), n);
      if (taken < 0) {
        self->end(core::concat("HTTP/2 session: ", nghttp2_strerror(static_cast<int>(taken))));
        break;
      }
      if (self->flooded_) {
        nghttp2_session_terminate_session(self->session_.get(), NGHTTP2_ENHANCE_YOUR_CALM);
        self->stop_taking();
      }
      self->kick();
    }
  }

  static asio::awaitable<void> write_loop(std::shared_ptr<H2Connection> self) {
    std::string batch;
    while (self->phase_ == Phase::kH2) {
      batch.clear();
      batch.swap(self->pending_);
      if (auto failed = self->collect(batch); !failed.empty()) {
        self->end(core::concat("HTTP/2 session: ", failed));
        break;
      }
      if (batch.empty()) {
        if (!nghttp2_session_want_read(self->session_.get()) &&
            !nghttp2_session_want_write(self->session_.get())) {
          self->end("HTTP/2 session ended");
          break;
        }
        self->wake_writer_.expires_at(Clock::time_point::max());
        co_await self->wake_writer_.async_wait(kUseTuple);
        continue;
      }
      self->watch_write();
      auto [ec, n] = co_await asio::async_write(self->tls_->stream, asio::buffer(batch), kUseTuple);
      self->write_watch_.cancel();
      if (ec) {
        if (self->phase_ == Phase::kH2) self->end(core::concat("write: ", io_text(ec)));
        break;
      }
    }
  }

  // collect: what nghttp2 has to send, up to one batch; an empty view or its error.
  std::string_view collect(std::string& batch) {
    while (batch.size() < kH2WriteBatch) {
      const std::uint8_t* data = nullptr;
      const auto n = nghttp2_session_mem_send(session_.get(), &data);
      if (n < 0) return nghttp2_strerror(static_cast<int>(n));
      if (n == 0) break;
      batch.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    return {};
  }

  // collect_pending: lets nghttp2 act on what it has queued now rather than when the writer
  // next runs; the output waits in pending_, which the writer sends before anything else.
  void collect_pending() {
    if (phase_ != Phase::kH2 || pending_.size() >= kH2WriteBatch) return;
    if (auto failed = collect(pending_); !failed.empty()) {
      end(core::concat("HTTP/2 session: ", failed));
      return;
    }
    kick();
  }

  // watch_write: a write that makes no progress for the stall limit ends the connection.
  void watch_write() {
    write_watch_.expires_after(settings_.write_stall);
    write_watch_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec && self->phase_ == Phase::kH2) self->end("write: timed out");
    });
  }

  // end: the connection is over: every open stream fails with `why`, the socket closes.
  void end(std::string why) {
    if (phase_ == Phase::kEnded) return;
    phase_ = Phase::kEnded;
    leave_pool();
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto& [id, state] : streams) {
      if (!state->ended && !state->failure) {
        state->failure = H2Failure{core::concat("connection lost: ", why)};
      }
      state->closed = true;
      release(*state);
      state->wake();
    }
    boost::system::error_code ignored;
    if (tls_) tls_->tcp().socket().close(ignored);
    wake_writer_.cancel();
    write_watch_.cancel();
    idle_timer_.cancel();
  }

  // upload_refusal: why the request body can go no further, or nothing. A stream whose
  // response has ended takes no more of it: the remaining pieces are dropped.
  std::optional<std::unexpected<StreamError>> upload_refusal(const H2StreamState& state) const {
    if (state.ended) return std::nullopt;
    if (state.failure) return std::unexpected(StreamError{state.failure->text});
    if (state.closed || phase_ != Phase::kH2) {
      return std::unexpected(StreamError{"stream closed before its request was sent"});
    }
    return std::nullopt;
  }

  template <class Taken>
  asio::awaitable<std::expected<void, StreamError>> await_upload(
      const std::shared_ptr<H2StreamState>& state, Clock::time_point expiry, Taken taken) {
    if (state->ended) co_return std::expected<void, StreamError>{};
    nghttp2_session_resume_data(session_.get(), state->id);
    kick();
    while (!taken()) {
      if (state->ended) break;
      if (auto ended = upload_refusal(*state)) co_return *ended;
      state->signal.expires_at(expiry);
      auto [ec] = co_await state->signal.async_wait(kUseTuple);
      if (!ec && !taken() && !state->ended && !state->finished()) {
        co_return std::unexpected(StreamError{"timed out", true});
      }
    }
    co_return std::expected<void, StreamError>{};
  }

  // compact: drops the bytes read, once they are most of the buffer.
  static void compact(H2StreamState& state) {
    if (state.received_at == state.received.size()) {
      state.received.clear();
      state.received_at = 0;
    } else if (state.received_at > state.received.size() / 2) {
      state.received.erase(0, state.received_at);
      state.received_at = 0;
    }
  }

  void give_back_window(const H2StreamState& state, std::size_t size) {
    if (phase_ != Phase::kH2) return;
    nghttp2_session_consume(session_.get(), state.id, size);
    kick();
  }

  BodyPiece piece_of(H2StreamState& state, std::size_t size) {
    BodyPiece piece{size, state.ended && state.unread() == 0, {}};
    if (piece.ended) piece.trailers = std::move(state.trailers);
    return piece;
  }

  H2StreamState* stream_of(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  // refuse: the stream is reset for what the destination sent; `why` is kept for the log.
  int refuse(H2StreamState& state, std::string_view why) {
    if (state.malformed.empty()) state.malformed = why;
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }

  // nghttp2's callbacks, on the strand inside mem_recv and mem_send.

  static H2Connection& of(void* user) { return *static_cast<H2Connection*>(user); }

  static int on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user) {
    const bool moves_data = (hd->type == NGHTTP2_DATA || hd->type == NGHTTP2_HEADERS) &&
                            (hd->length > 0 || (hd->flags & NGHTTP2_FLAG_END_STREAM) != 0);
    auto& self = of(user);
    if (!moves_data && !(hd->type == NGHTTP2_CONTINUATION && hd->length > 0) &&
        !self.control_.draw()) {
      self.flooded_ = true;
    }
    return 0;
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* state = of(user).stream_of(frame->hd.stream_id);
    if (!state) return 0;
    state->budget.reset();
    if (!state->head_ready) {
      state->head = {};
      state->length.reset();
    }
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                       std::uint8_t, void* user) {
    auto& self = of(user);
    auto* state = self.stream_of(frame->hd.stream_id);
    if (!state || frame->hd.type != NGHTTP2_HEADERS) return 0;
    const auto field_name = as_text(name, namelen);
    const auto field_value = as_text(value, valuelen);
    if (!field_name.empty() && field_name.front() == ':') {
      if (state->head_ready || field_name != ":status") return 0;
      const unsigned status = parse_status(field_value);
      if (status == 0) return self.refuse(*state, "malformed response: invalid :status");
      state->head.result(status);
      return 0;
    }
    if (auto over = state->budget.admit(namelen, valuelen); !over.empty()) {
      return self.refuse(*state, over);
    }
    try {
      if (state->head_ready) {
        state->trailers.insert(field_name, field_value);
        return 0;
      }
      if (field_name == "content-length") state->length = parse_length(field_value);
      state->head.insert(field_name, field_value);
    } catch (const std::exception&) {
      // Nothing may be thrown through nghttp2's C frames; the stream is refused instead.
      return self.refuse(*state, "response header field refused by the field store");
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto& self = of(user);
    switch (frame->hd.type) {
      case NGHTTP2_SETTINGS:
        if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
          self.set_slot_limit(nghttp2_session_get_remote_settings(
              session, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS));
        }
        return 0;
      case NGHTTP2_GOAWAY:
        // Streams above its last stream id are closed as refused by nghttp2 itself.
        self.leave_pool();
        return 0;
      case NGHTTP2_HEADERS:
      case NGHTTP2_DATA:
      case NGHTTP2_RST_STREAM:
        break;
      default:
        return 0;
    }
    auto* state = self.stream_of(frame->hd.stream_id);
    if (!state) return 0;
    if (frame->hd.type == NGHTTP2_RST_STREAM) {
      state->reset_by_peer = true;
      return 0;
    }
    if (frame->hd.type == NGHTTP2_HEADERS && !state->head_ready) {
      if (state->head.result_int() / 100 == 1) {
        if (++state->interim > kMaxInterimHeads) {
          self.reset(*state, "more interim responses than allowed");
        }
        return 0;
      }
      state->head.version(11);
      state->head_ready = true;
    }
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) state->ended = true;
    state->wake();
    return 0;
  }

  static int on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t stream_id,
                           const std::uint8_t* data, std::size_t len, void* user) {
    auto* state = of(user).stream_of(stream_id);
    if (!state || state->abandoned) {
      nghttp2_session_consume(session, stream_id, len);
      return 0;
    }
    state->received.append(reinterpret_cast<const char*>(data), len);
    state->wake();
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code,
                             void* user) {
    auto& self = of(user);
    auto it = self.streams_.find(stream_id);
    if (it == self.streams_.end()) return 0;
    auto state = std::move(it->second);
    self.streams_.erase(it);
    state->closed = true;
    if (!state->ended && !state->failure) {
      state->failure = self.closing_failure(*state, error_code);
    }
    self.release(*state);
    state->wake();
    return 0;
  }

  // closing_failure: why a stream closed before its response ended.
  H2Failure closing_failure(const H2StreamState& state, std::uint32_t error_code) const {
    if (!state.malformed.empty()) return H2Failure{state.malformed};
    if (error_code == NGHTTP2_REFUSED_STREAM) {
      return H2Failure{"stream refused by the upstream", false, !state.head_ready};
    }
    const auto code = nghttp2_http2_strerror(error_code);
    if (state.reset_by_peer)
      return H2Failure{core::concat("stream reset by the upstream (", code, ')')};
    // Our own reset, for what the destination sent (nghttp2's HTTP messaging checks).
    return H2Failure{core::concat("malformed response (stream reset with ", code, ')')};
  }

  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    // The WINDOW_UPDATEs a DATA frame earns are the destination's due, not a flood.
    if (frame->hd.type == NGHTTP2_DATA) of(user).control_.earn(2);
    return 0;
  }

  static int on_frame_not_send(nghttp2_session*, const nghttp2_frame* frame, int lib_error_code,
                               void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto& self = of(user);
    auto it = self.streams_.find(frame->hd.stream_id);
    if (it == self.streams_.end()) return 0;
    // A request whose HEADERS never left reached no one: it may go again. nghttp2 may never
    // have opened its stream, so no close follows: the stream ends here.
    auto state = std::move(it->second);
    self.streams_.erase(it);
    if (!state->failure) {
      state->failure =
          H2Failure{core::concat("request not sent: ", nghttp2_strerror(lib_error_code)), false,
                    !state->head_ready};
    }
    state->closed = true;
    self.release(*state);
    state->wake();
    return 0;
  }

  static int on_invalid(nghttp2_session*, const nghttp2_frame* frame, int lib_error_code,
                        void* user) {
    auto* state = of(user).stream_of(frame->hd.stream_id);
    if (state && state->malformed.empty()) {
      state->malformed = core::concat("malformed response: ", nghttp2_strerror(lib_error_code));
    }
    return 0;
  }

  static ssize_t read_request_body(nghttp2_session* session, std::int32_t stream_id,
                                   std::uint8_t* buffer, std::size_t length,
                                   std::uint32_t* data_flags, nghttp2_data_source* source, void*) {
    auto& state = *static_cast<H2StreamState*>(source->ptr);
    const auto size = std::min(length, state.upload.size() - state.upload_at);
    std::memcpy(buffer, state.upload.data() + state.upload_at, size);
    state.upload_at += size;
    const bool drained = state.upload_at == state.upload.size();
    if (drained && state.upload_last) {
      *data_flags |= NGHTTP2_DATA_FLAG_EOF;
      state.upload_ended = true;
    } else if (drained && state.upload_trailers) {
      auto nva = to_nv(*state.upload_trailers);
      *data_flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
      if (nghttp2_submit_trailer(session, stream_id, nva.data(), nva.size()) != 0) {
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      }
      state.upload_ended = true;
    } else if (size == 0) {
      return NGHTTP2_ERR_DEFERRED;
    }
    if (drained) state.wake();
    return static_cast<ssize_t>(size);
  }

  asio::any_io_executor strand_;
  std::string key_;
  H2Settings settings_;
  std::weak_ptr<H2Pool> pool_;

  mutable std::mutex slots_mutex_;
  std::uint32_t active_ = 1;  // the stream of the route that made the connection
  std::uint32_t slot_limit_;
  bool closing_ = false;
  Clock::time_point idle_since_{};

  // The rest is the strand's.
  Phase phase_ = Phase::kConnecting;
  std::vector<asio::steady_timer*> ready_waiters_;
  ConnectFailure failure_;
  std::unique_ptr<UpstreamConnection> fallback_;
  std::unique_ptr<UpstreamConnection> tls_;
  std::string peer_;
  SessionPtr session_;
  std::unordered_map<std::int32_t, std::shared_ptr<H2StreamState>> streams_;
  ControlBudget control_;
  bool flooded_ = false;
  std::string pending_;  // output collected outside the writer, sent first
  asio::steady_timer wake_writer_;
  asio::steady_timer write_watch_;
  asio::steady_timer idle_timer_;
};

namespace {

// on_strand: runs `operation` on `connection`'s strand and resumes the caller on its own
// executor with the result.
template <class T>
asio::awaitable<T> on_strand(const std::shared_ptr<H2Connection>& connection,
                             asio::awaitable<T> operation) {
  co_return co_await asio::co_spawn(connection->strand(), std::move(operation),
                                    asio::use_awaitable);
}

RelayFailure body_failure(bool at_source, const StreamError& error, const DeadlineBody& deadline) {
  if (error.timed_out) return relay_failure(at_source, beast::error::timeout, deadline);
  return RelayFailure{at_source, false,
                      core::concat(at_source ? "read body: " : "write body: ", error.text)};
}

}  // namespace

// ---------------------------------------------------------------------------------------
// H2Stream

H2Stream::H2Stream(std::shared_ptr<H2Connection> connection)
    : connection_(std::move(connection)),
      state_(std::make_shared<H2StreamState>(connection_->strand())) {}

H2Stream::~H2Stream() {
  auto let_go = [connection = connection_, state = state_] { connection->abandon(*state); };
  asio::post(connection_->strand(), std::move(let_go));
}

const std::string& H2Stream::peer() const noexcept { return connection_->peer(); }

asio::awaitable<std::expected<void, H2Failure>> H2Stream::open(std::vector<H2Field> fields,
                                                               bool has_body) {
  auto operation = H2Connection::open(connection_, state_, std::move(fields), has_body);
  co_return co_await on_strand(connection_, std::move(operation));
}

asio::awaitable<std::expected<void, RelayFailure>> H2Stream::write(std::span<const char> piece,
                                                                   bool last,
                                                                   DeadlineBody& deadline) {
  wrote_body_ = true;
  auto operation = H2Connection::write(connection_, state_, piece, last, deadline.expiry());
  auto written = co_await on_strand(connection_, std::move(operation));
  if (!written) co_return std::unexpected(body_failure(false, written.error(), deadline));
  deadline.progress();
  co_return std::expected<void, RelayFailure>{};
}

asio::awaitable<std::expected<void, RelayFailure>> H2Stream::write_trailers(
    std::vector<H2Field> trailers, DeadlineBody& deadline) {
  wrote_body_ = true;
  auto operation =
      H2Connection::write_trailers(connection_, state_, std::move(trailers), deadline.expiry());
  auto written = co_await on_strand(connection_, std::move(operation));
  if (!written) co_return std::unexpected(body_failure(false, written.error(), deadline));
  deadline.progress();
  co_return std::expected<void, RelayFailure>{};
}

asio::awaitable<std::expected<void, H2Failure>> H2Stream::await_head(
    std::chrono::steady_clock::time_point deadline) {
  auto operation = H2Connection::await_head(connection_, state_, deadline);
  auto received = co_await on_strand(connection_, std::move(operation));
  if (!received) co_return std::unexpected(std::move(received.error()));
  head_ = std::move(received->head);
  length_ = received->length;
  done_ = received->ended;
  co_return std::expected<void, H2Failure>{};
}

void H2Stream::cancel() {
  auto reset = [connection = connection_, state = state_] {
    connection->reset(*state, "cancelled");
  };
  asio::post(connection_->strand(), std::move(reset));
}

asio::awaitable<std::expected<std::size_t, RelayFailure>> H2Stream::read(std::span<char> into,
                                                                         DeadlineBody& deadline) {
  auto operation = H2Connection::read(connection_, state_, into, deadline.expiry());
  auto piece = co_await on_strand(connection_, std::move(operation));
  if (!piece) co_return std::unexpected(body_failure(true, piece.error(), deadline));
  if (piece->size > 0 || piece->ended) deadline.progress();
  if (piece->ended) {
    done_ = true;
    trailers_ = std::move(piece->trailers);
  }
  co_return piece->size;
}

// ---------------------------------------------------------------------------------------
// H2Pool

H2Pool::H2Pool(asio::any_io_executor executor, UpstreamConnector connector, H2Settings settings)
    : executor_(std::move(executor)), connector_(std::move(connector)), settings_(settings) {}

H2Pool::Claim H2Pool::claim(const std::string& key) {
  std::lock_guard lock(mutex_);
  if (closed_) return {};
  auto& list = pooled_[key];
  for (const auto& connection : list) {
    if (connection->try_reserve()) return Claim{connection, false};
  }
  auto connection = std::make_shared<H2Connection>(asio::make_strand(executor_), key, settings_,
                                                   weak_from_this());
  list.push_back(connection);
  return Claim{std::move(connection), true};
}

asio::awaitable<H2Route> H2Pool::route(std::string_view host, std::uint16_t port,
                                       std::chrono::steady_clock::time_point deadline) {
  const auto key = UpstreamClient::pool_key(host, port);
  if (chose_h2(key) == false) co_return H2Route{};
  auto claimed = claim(key);
  if (!claimed.connection) co_return H2Route{};
  if (claimed.fresh) {
    auto establish =
        H2Connection::establish(claimed.connection, connector_, std::string(host), port, deadline);
    asio::co_spawn(claimed.connection->strand(), std::move(establish), asio::detached);
  }
  auto waiting = H2Connection::await_ready(claimed.connection, deadline);
  auto ready = co_await on_strand(claimed.connection, std::move(waiting));
  switch (ready.phase) {
    case H2Connection::Phase::kH2:
      co_return H2Route{std::move(claimed.connection), nullptr, std::nullopt};
    case H2Connection::Phase::kH1:
      co_return H2Route{nullptr, std::move(ready.h1), std::nullopt};
    default:
      co_return H2Route{nullptr, nullptr, std::move(ready.failure)};
  }
}

std::size_t H2Pool::connections() const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& [key, list] : pooled_) count += list.size();
  return count;
}

void H2Pool::close_all() {
  std::vector<std::shared_ptr<H2Connection>> all;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (auto& [key, list] : pooled_) all.insert(all.end(), list.begin(), list.end());
    pooled_.clear();
  }
  for (auto& connection : all) {
    auto stop = [connection] { connection->shut_down(); };
    asio::post(connection->strand(), std::move(stop));
  }
}

void H2Pool::remember(const std::string& key, bool h2) {
  std::lock_guard lock(mutex_);
  if (chose_h2_.size() >= kRememberedDestinations && !chose_h2_.contains(key)) chose_h2_.clear();
  chose_h2_[key] = h2;
}

std::optional<bool> H2Pool::chose_h2(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = chose_h2_.find(key);
  if (it == chose_h2_.end()) return std::nullopt;
  return it->second;
}

void H2Pool::forget(const std::string& key, const H2Connection* connection) {
  std::lock_guard lock(mutex_);
  auto it = pooled_.find(key);
  if (it == pooled_.end()) return;
  std::erase_if(it->second, [&](const auto& pooled) { return pooled.get() == connection; });
  if (it->second.empty()) pooled_.erase(it);
}

}  // namespace tarnvale::server

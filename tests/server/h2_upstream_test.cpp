// The upstream side of HTTP/2: serve_exchange driven for requests that arrived on an
// HTTP/2 stream, through an AgentBody and an AgentReply of the test's own, against an
// in-process HTTP/2 server (and an HTTP/1.1-only one): multiplexing on one pooled
// connection, bodies and trailers both ways, the fallback to HTTP/1.1, back-pressure from a
// slow agent, and what a hostile destination gets.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include "src/netguard/resolver.hpp"
#include "src/server/exchange.hpp"
#include "src/server/h2_upstream.hpp"
#include "src/server/net_io.hpp"
#include "src/server/tls.hpp"
#include "tests/server/tunnel_fixture.hpp"
#include "tests/support/async.hpp"
#include "tests/support/h2_server.hpp"

namespace tarnvale::testing {
namespace {

using common::ProxyError;
using server::DeadlineBody;
using server::RelayFailure;
using Piece = std::expected<std::size_t, RelayFailure>;
using Written = std::expected<void, RelayFailure>;

// AgentRequest: the body the agent sends, piece by piece, and its trailers (a chunked body
// when it has trailers, else one of known length); the agent leaves while its response is
// awaited when `leaves` is set.
class AgentRequest final : public server::AgentBody {
 public:
  // The defaults describe a plain GET: no body, no trailers, and an agent that stays.
  explicit AgentRequest(std::vector<std::string> pieces = {}, http::fields trailers = {},
                        bool leaves = false)
      : pieces_(std::move(pieces)), trailers_(std::move(trailers)), leaves_(leaves) {}

  // With no pieces this is true from the start, so a request without a body is not read at all.
  bool done() const override { return next_ == pieces_.size(); }
  // One call hands over one whole piece and returns its full size, so a piece must fit into the
  // buffer. It must not be called once done() is true, because next_ would then be past the last
  // piece.
  asio::awaitable<Piece> read(std::span<char> into, DeadlineBody&) override {
    const auto& piece = pieces_[next_++];
    piece.copy(into.data(), std::min(into.size(), piece.size()));
    co_return piece.size();
  }
  http::fields& trailers() override { return trailers_; }
  // Trailers need chunked framing, since HTTP/1.1 has no place for them after a body of known
  // length. The single piece "abc" gives a length of 3, while "hello " and "world" with a trailer
  // give chunked and no length.
  server::BodyFraming framing() const override {
    if (pieces_.empty()) return {};
    if (trailers_.begin() != trailers_.end()) return {true, std::nullopt};
    std::uint64_t length = 0;
    for (const auto& piece : pieces_) length += piece.size();
    return {false, length};
  }
  asio::awaitable<void> send_continue(DeadlineBody&) override { co_return; }
  // An agent that stays is a timer of one hour that stop_watching cancels. The tuple form of the
  // wait returns the cancellation as a value instead of throwing, so the coroutine goes on to
  // clear staying_ and report false.
  asio::awaitable<bool> watch_departure() override {
    if (leaves_) co_return true;
    asio::steady_timer stay(co_await asio::this_coro::executor, std::chrono::hours(1));
    // The timer lives in the coroutine's frame, so this pointer is valid only while the wait lasts
    // and is cleared right after it.
    staying_ = &stay;
    co_await stay.async_wait(server::kUseTuple);
    staying_ = nullptr;
    co_return false;
  }
  void stop_watching() override {
    if (staying_) staying_->cancel();
  }

 private:
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
  http::fields trailers_;
  bool leaves_;
  asio::steady_timer* staying_ = nullptr;
};

// AgentAnswer: what the agent was answered. With `pause`, the agent stops reading for that
// long after the first piece of the body and then calls `resumed`.
class AgentAnswer final : public server::AgentReply {
 public:
  // Zero means that no answer was given, which is what the case of the departing agent expects.
  unsigned status = 0;
  http::fields head;
  std::string body;
  http::fields trailers;
  std::chrono::milliseconds pause{0};
  std::function<void()> resumed;

  asio::awaitable<std::expected<void, ProxyError>> write_head(http::response_header<>&& answer,
                                                              const server::ResponseFraming&, bool,
                                                              DeadlineBody&) override {
    // The status is read before the move. Only the fields are kept from the moved head, so it
    // could not be had from there later.
    status = answer.result_int();
    head = std::move(answer);
    co_return std::expected<void, ProxyError>{};
  }
  // An answer that the proxy makes itself, such as a 502, arrives here in one call instead of
  // through write_head and write.
  asio::awaitable<std::expected<void, ProxyError>> local_reply(
      http::response<http::string_body>&& response, bool, DeadlineBody&) override {
    status = response.result_int();
    body = response.body();
    co_return std::expected<void, ProxyError>{};
  }
  server::WireBytes bytes() const override { return {}; }
  bool carries_trailers() const override { return true; }
  asio::awaitable<Written> write(std::span<const char> piece, bool, DeadlineBody&) override {
    body.append(piece.data(), piece.size());
    // The pause sits inside write, so the sender gets no completion and has to wait, as it would
    // for an agent that stops reading. Setting it to zero before resumed is called limits the
    // pause to the first piece.
    if (pause.count() > 0) {
      asio::steady_timer wait(co_await asio::this_coro::executor, pause);
      co_await wait.async_wait(server::kUseTuple);
      pause = {};
      if (resumed) resumed();
    }
    co_return Written{};
  }
  asio::awaitable<Written> write_trailers(const http::fields& sent, DeadlineBody&) override {
    // insert keeps fields of the same name side by side, where set would leave just the last.
    for (const auto& field : sent) trailers.insert(field.name_string(), field.value());
    co_return Written{};
  }
};

// Exchange: one request's pieces, alive until its exchange has ended.
struct Exchange {
  // The Host header is taken from the tunnel's authority, because an exchange whose Host differs
  // from its tunnel is refused. The version is 11 although the request stands for one from an
  // HTTP/2 stream: heads are passed inside the proxy in HTTP/1.1 form.
  Exchange(std::uint16_t port, http::verb method, std::string target, AgentRequest request)
      : body(std::move(request)), tunnel(server::make_tunnel_target("localhost", port)) {
    head.method(method);
    head.target(target);
    head.version(11);
    head.set(http::field::host, tunnel.authority);
  }

  http::request_header<> head;
  AgentRequest body;
  AgentAnswer reply;
  server::TunnelTarget tunnel;
  // A promise can be fulfilled once, so each Exchange serves a single start().
  std::promise<server::ExchangeResult> finished;
};

class H2UpstreamTest : public UpstreamTrustSuite {
 protected:
  static TestCa::LeafParams localhost() { return {{"localhost"}, {"127.0.0.1", "::1"}}; }

  H2UpstreamTest() {
    // Two threads run the context, so exchanges really do run in parallel. The work guard keeps
    // run() from returning while there is nothing to do between them.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    use_client({});
  }
  ~H2UpstreamTest() override {
    // The client is released while the threads still run the context. They are then stopped and
    // joined before any member is destroyed, since destroying a std::thread that can still be
    // joined ends the process.
    context_.upstream.reset();
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }

  // A new client starts with empty pools and knows nothing of any destination. Each call also puts
  // the response-head limit back to 2 seconds, so a test that wants another limit must set it
  // afterwards.
  void use_client(server::UpstreamSettings settings) {
    auto client_tls = server::make_upstream_tls_context(server::trust_sources_from_environment());
    ASSERT_TRUE(client_tls);
    context_.upstream = std::make_shared<server::UpstreamClient>(
        io_.get_executor(), netguard::GuardedResolver(blocking_, true), *client_tls, settings);
    context_.inject = [](http::request_header<>&, core::SecretText*, inject::InjectPlaces,
                         std::string_view, std::string_view, const inject::UsePolicy*)
        -> asio::awaitable<std::expected<inject::Injected, ProxyError>> {
      co_return inject::Injected{};
    };
    context_.durations.forward.response_head = std::chrono::seconds(2);
  }

  // start: serves `exchange` as a request that arrived on HTTP/2 stream `stream`.
  std::future<server::ExchangeResult> start(Exchange& exchange, std::uint32_t stream = 1) {
    // The completion handler shares ownership of the scope, which keeps the reference given to
    // serve_exchange valid after start() has returned.
    auto scope = std::make_shared<server::ExchangeScope>(
        server::ExchangeScope{exchange.tunnel, "localhost", 1, stream});
    auto done = [&exchange, scope](std::exception_ptr, server::ExchangeResult result) {
      exchange.finished.set_value(std::move(result));
    };
    asio::co_spawn(
        asio::make_strand(io_),
        server::serve_exchange(exchange.head, exchange.body, exchange.reply, context_, *scope),
        std::move(done));
    return exchange.finished.get_future();
  }

  server::ExchangeResult run(Exchange& exchange, std::uint32_t stream = 1) {
    auto future = start(exchange, stream);
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the exchange did not end";
      // Returning would let the caller destroy the Exchange while the coroutine still uses its
      // members, so a stuck exchange ends the whole process instead.
      std::abort();
    }
    return future.get();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  asio::thread_pool blocking_{1};
  server::TunnelContext context_;
  std::vector<std::thread> threads_;
};

// The names are compared exactly, so the caller gives them in lower case. A field that is absent
// and one that is empty both give an empty string.
std::string body_of(const std::vector<std::pair<std::string, std::string>>& fields,
                    std::string_view name) {
  for (const auto& [key, value] : fields) {
    if (key == name) return value;
  }
  return "";
}

TEST_F(H2UpstreamTest, ConcurrentRequestsShareOnePooledConnectionThatClosesWhenIdle) {
  TestH2Server upstream(*upstream_ca_, localhost(), [](const H2Received& request) {
    H2Answer answer;
    answer.body = *request.header(":path");
    // The delay holds each stream open for 150 ms, so that the later requests overlap on the
    // connection.
    answer.delay = std::chrono::milliseconds(150);
    return answer;
  });
  use_client(server::UpstreamSettings{.pool_idle = std::chrono::milliseconds(300)});
  // The first request teaches the pool that the destination speaks HTTP/2; the rest go to
  // its connection at once.
  std::vector<std::unique_ptr<Exchange>> exchanges;
  // Each Exchange is held by pointer, so its address stays the same while the vector grows; the
  // running coroutines refer to its members.
  for (int i = 0; i < 6; ++i) {
    exchanges.push_back(std::make_unique<Exchange>(upstream.port(), http::verb::get,
                                                   "/item/" + std::to_string(i), AgentRequest{}));
  }
  auto first = run(*exchanges[0]);
  EXPECT_EQ(exchanges[0]->reply.status, 200u);
  std::vector<std::future<server::ExchangeResult>> pending;
  for (std::size_t i = 1; i < exchanges.size(); ++i) pending.push_back(start(*exchanges[i]));
  for (std::size_t i = 1; i < exchanges.size(); ++i) {
    ASSERT_EQ(pending[i - 1].wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto result = pending[i - 1].get();
    EXPECT_EQ(result.decided.decision, audit::Decision::kForwarded);
    EXPECT_EQ(exchanges[i]->reply.status, 200u);
    EXPECT_EQ(exchanges[i]->reply.body, "/item/" + std::to_string(i));
  }
  EXPECT_EQ(upstream.accepted(), 1);
  // Five requests start together, but how many overlap depends on timing, so the test asks for 3
  // and not 5.
  EXPECT_GE(upstream.most_concurrent(), 3);
  EXPECT_EQ(context_.upstream->h2().connections(), 1u);
  // With no streams left, the connection has to leave the pool after the 300 ms idle time set
  // above.
  EXPECT_TRUE(wait_until([&] { return context_.upstream->h2().connections() == 0; }));
}

TEST_F(H2UpstreamTest, PostBodyAndTrailersCrossBothWays) {
  TestH2Server upstream(*upstream_ca_, localhost(), [](const H2Received& request) {
    H2Answer answer;
    answer.head = {{":status", "200"}, {"content-type", "application/grpc"}};
    answer.body = "reply to " + request.body;
    answer.trailers = {{"grpc-status", "0"}, {"grpc-message", "fine"}};
    return answer;
  });
  http::fields trailers;
  trailers.set("X-Checksum", "c0ffee");
  // The trailers make the framing chunked, which HTTP/2 has no use for; the body and its end must
  // go over as DATA, with the trailers in a header block after it.
  Exchange exchange(upstream.port(), http::verb::post, "/svc.Echo/Call?q=1",
                    AgentRequest({"hello ", "world"}, trailers));
  // "trailers" is the one value of TE that HTTP/2 permits, so this field must survive while
  // Connection is dropped.
  exchange.head.set(http::field::te, "trailers");
  exchange.head.set(http::field::connection, "keep-alive");
  exchange.head.set("X-Request-Tag", "Tag-1");
  auto result = run(exchange);

  EXPECT_EQ(result.decided.decision, audit::Decision::kForwarded);
  EXPECT_EQ(exchange.reply.status, 200u);
  EXPECT_EQ(exchange.reply.body, "reply to hello world");
  EXPECT_EQ(exchange.reply.trailers["grpc-status"], "0");
  EXPECT_EQ(exchange.reply.trailers["grpc-message"], "fine");
  EXPECT_EQ(exchange.reply.head["content-type"], "application/grpc");

  auto requests = upstream.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& received = requests[0];
  // The comparison covers the order too. :authority comes from the Host header, which must not go
  // up a second time as a field, as the loop below checks.
  EXPECT_EQ(received.pseudo, (H2Fields{{":method", "POST"},
                                       {":scheme", "https"},
                                       {":authority", exchange.tunnel.authority},
                                       {":path", "/svc.Echo/Call?q=1"}}));
  EXPECT_EQ(received.body, "hello world");
  // The agent's X-Checksum arrives in lower case, as HTTP/2 requires of field names.
  EXPECT_EQ(body_of(received.trailers, "x-checksum"), "c0ffee");
  EXPECT_EQ(received.header("te"), "trailers");
  EXPECT_EQ(received.header("x-request-tag"), "Tag-1");
  for (auto name : {"host", "connection", "transfer-encoding", "keep-alive"}) {
    EXPECT_FALSE(received.header(name)) << name;
  }
}

TEST_F(H2UpstreamTest, Http11OnlyDestinationIsReachedWithH2OfferedAndRemembered) {
  EchoUpstream upstream(*upstream_ca_, localhost());
  // The first round offers h2, is given HTTP/1.1 and must still deliver its body. The second shows
  // whether that outcome was remembered.
  for (int i = 0; i < 2; ++i) {
    Exchange exchange(upstream.port(), http::verb::post, "/upload", AgentRequest({"abc"}));
    run(exchange);
    EXPECT_EQ(exchange.reply.status, 200u);
    EXPECT_TRUE(exchange.reply.body.starts_with("POST /upload\n")) << exchange.reply.body;
    EXPECT_TRUE(exchange.reply.body.ends_with("\nabc")) << exchange.reply.body;
  }
  // The second request went straight to the HTTP/1.1 pool, on the first one's connection.
  EXPECT_EQ(upstream.accepted(), 1);
  EXPECT_EQ(context_.upstream->h2().connections(), 0u);
}

TEST_F(H2UpstreamTest, ASlowAgentHoldsTheDownloadBackToTheStreamWindow) {
  std::string large(8 << 20, '\0');
  // The letters repeat every 23 bytes, and 23 divides no power of two. A lost or swapped block of
  // 16,384 bytes would shift the pattern by 8 letters and fail the comparison below, which a body
  // of one repeated letter would not.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 23);
  TestH2Server upstream(*upstream_ca_, localhost(), [&](const H2Received&) {
    H2Answer answer;
    answer.head = {{":status", "200"}, {"content-length", std::to_string(large.size())}};
    answer.body = large;
    return answer;
  });
  Exchange exchange(upstream.port(), http::verb::get, "/large", AgentRequest{});
  std::size_t sent_while_paused = 0;
  exchange.reply.pause = std::chrono::milliseconds(400);
  // The count is taken at the moment the agent starts to read again, before more window can be
  // given back.
  exchange.reply.resumed = [&] { sent_while_paused = upstream.body_bytes_sent(); };
  run(exchange);

  EXPECT_EQ(exchange.reply.status, 200u);
  // Comparing inside EXPECT_TRUE keeps 8 MiB of text out of a failure message; the size is printed
  // instead.
  EXPECT_TRUE(exchange.reply.body == large) << exchange.reply.body.size();
  // While the agent read nothing, the destination could send one stream window and the
  // piece the agent had taken.
  EXPECT_LE(sent_while_paused, server::kH2StreamWindow + server::kTlsRecordSize);
  // Without this check, a destination that had sent nothing at all would also meet the upper
  // bound.
  EXPECT_GT(sent_while_paused, 0u);
}

TEST_F(H2UpstreamTest, AHostileOrFailingDestinationGetsItsExchangeFailed) {
  auto head = [](H2Fields fields) {
    H2Answer answer;
    answer.head = std::move(fields);
    // The body is 5 bytes long, which is what makes the case with a content-length of 10 disagree
    // with its DATA.
    answer.body = "short";
    return answer;
  };
  auto stall = [](const H2Received&) {
    H2Answer answer;
    answer.action = H2Answer::Action::kStall;
    return answer;
  };
  H2Fields many = {{":status", "200"}};
  for (int i = 0; i < 101; ++i) many.emplace_back("x-field-" + std::to_string(i), "v");
  struct Case {
    std::string name;
    std::function<H2Answer(const H2Received&)> answer;
    unsigned status;
    std::string_view code;
    std::string logged;  // part of the standard-error line
    bool leaves = false;
    // How many connections the upstream must have accepted: 1 means that the request was not tried
    // again, 2 that it was.
    int connections = 1;
  };
  const std::vector<Case> cases = {
      {"oversized header field",
       [&](const H2Received&) {
         // The name and the value come to 65,539 bytes together, just over 64 KiB.
         return head({{":status", "200"}, {"x-big", std::string(65'534, 'b')}});
       },
       502, common::codes::kUpstream, "response header field too large"},
      {"more than 100 fields", [&](const H2Received&) { return head(many); }, 502,
       common::codes::kUpstream, "more than 100 fields"},
      {"status not a number",
       [&](const H2Received&) {
         return head({{":status", "2x0"}});
       },
       502, common::codes::kUpstream, "malformed response"},
      {"no status",
       [&](const H2Received&) {
         return head({{"x-only", "1"}});
       },
       502, common::codes::kUpstream, "malformed response"},
      {"connection-specific field",
       [&](const H2Received&) {
         // HTTP/2 forbids connection-specific fields, so a response that has one counts as
         // malformed even though its status is 200.
         return head({{":status", "200"}, {"connection", "close"}});
       },
       502, common::codes::kUpstream, "malformed response"},
      {"content-length disagrees with DATA",
       [&](const H2Received&) {
         return head({{":status", "200"}, {"content-length", "10"}});
       },
       502, common::codes::kUpstream, "malformed response"},
      {"GOAWAY naming the stream processed, then gone",
       [](const H2Received& request) {
         H2Answer answer;
         answer.action = H2Answer::Action::kGoAway;
         // Naming the request's own stream says that it may have been processed. Sending it again
         // could then carry it out twice, so it fails with a 502 on the one connection.
         answer.last_stream = request.stream;
         return answer;
       },
       502, common::codes::kUpstream, "connection lost"},
      {"GOAWAY refusing the stream unprocessed: it goes again on a new connection",
       [&](const H2Received& request) {
         // The first connection refuses the stream and the second answers it. A request that the
         // destination says it did not process can be sent again without being carried out twice.
         if (request.connection > 1) return head({{":status", "200"}});
         H2Answer answer;
         answer.action = H2Answer::Action::kGoAway;
         return answer;
       },
       200, "", "", false, 2},
      {"a flood of frames that move no data",
       [](const H2Received&) {
         H2Answer answer;
         answer.action = H2Answer::Action::kFlood;
         answer.flood = 3000;
         return answer;
       },
       502, common::codes::kUpstream, "connection lost"},
      {"no head within the limit", stall, 504, common::codes::kUpstream, "response header timeout"},
      {"agent leaves while the head is awaited", stall, 0, common::codes::kConnection,
       "agent closed its connection", true},
  };
  context_.durations.forward.response_head = std::chrono::milliseconds(500);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own upstream and its own client, so no pooled connection or remembered
    // protocol passes from one to the next.
    TestH2Server upstream(*upstream_ca_, localhost(), c.answer);
    use_client({});
    // This has to follow use_client, which sets the limit to 2 seconds. The case without a head
    // waits for this limit to run out.
    context_.durations.forward.response_head = std::chrono::milliseconds(500);
    Exchange exchange(upstream.port(), http::verb::get, "/", AgentRequest({}, {}, c.leaves));
    ::testing::internal::CaptureStderr();
    auto result = run(exchange);
    const auto logged = ::testing::internal::GetCapturedStderr();
    // The status is what the agent saw, while the code and the log line are what the operator
    // sees. They are checked apart because the agent that left has a code but no status.
    EXPECT_EQ(exchange.reply.status, c.status);
    EXPECT_EQ(result.decided.code, c.code);
    EXPECT_EQ(result.agent_left, c.leaves);
    EXPECT_TRUE(logged.contains(c.logged)) << logged;
    EXPECT_EQ(upstream.accepted(), c.connections);
  }
}

}  // namespace
}  // namespace tarnvale::testing

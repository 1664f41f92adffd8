// One exchange without an agent connection: serve_exchange driven through an AgentBody and
// an AgentReply of the test's own, against a local HTTPS upstream, for every pairing of
// what injection says and what the upstream does: the status the agent gets, the decision
// and its code. And the body pump with a transform that splits and joins pieces.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include "src/agents/agents_file.hpp"
#include "src/agents/registry.hpp"
#include "src/netguard/resolver.hpp"
#include "src/server/body_relay.hpp"
#include "src/server/exchange.hpp"
#include "src/server/net_io.hpp"
#include "src/server/tls.hpp"
#include "tests/server/body_fixture.hpp"
#include "tests/server/tunnel_fixture.hpp"
#include "tests/support/async.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnvale::testing {
namespace {

using common::ProxyError;
using server::DeadlineBody;
using server::RelayFailure;
using Piece = std::expected<std::size_t, RelayFailure>;
using Written = std::expected<void, RelayFailure>;

// FakeBody: a request without a body; the agent leaves while its response is awaited
// when `leaves` is set, else it stays until the watch is stopped.
class FakeBody final : public server::AgentBody {
 public:
  // With `leaves` false, watch_departure stays pending until stop_watching is called, as for an
  // agent that keeps its connection open.
  explicit FakeBody(bool leaves) : leaves_(leaves) {}
  bool done() const override { return true; }
  asio::awaitable<Piece> read(std::span<char>, DeadlineBody&) override { co_return 0; }
  http::fields& trailers() override { return trailers_; }
  server::BodyFraming framing() const override { return {}; }
  asio::awaitable<void> send_continue(DeadlineBody&) override { co_return; }
  // The timer lives in this coroutine's frame and staying_ points at it only while the wait is
  // pending. Clearing the pointer before returning keeps a later stop_watching from touching a
  // timer that is gone. The hour is just longer than any test runs; the wait is meant to end by
  // cancellation.
  asio::awaitable<bool> watch_departure() override {
    if (leaves_) co_return true;
    asio::steady_timer stay(co_await asio::this_coro::executor, std::chrono::hours(1));
    staying_ = &stay;
    co_await stay.async_wait(server::kUseTuple);
    staying_ = nullptr;
    co_return false;
  }
  // Cancelling ends the pending wait, after which watch_departure returns false. With no wait
  // pending the pointer is null and the call does nothing.
  void stop_watching() override {
    if (staying_) staying_->cancel();
  }

 private:
  bool leaves_;
  http::fields trailers_;
  asio::steady_timer* staying_ = nullptr;
};

// FakeReply: what the agent was answered: the status (0: nothing) and the body.
class FakeReply final : public server::AgentReply {
 public:
  unsigned status = 0;
  std::string body;

  // Keeps the status alone; the body of a forwarded response arrives afterwards through write.
  asio::awaitable<std::expected<void, ProxyError>> write_head(http::response_header<>&& head,
                                                              const server::ResponseFraming&, bool,
                                                              DeadlineBody&) override {
    status = head.result_int();
    co_return std::expected<void, ProxyError>{};
  }
  // A reply made by the proxy itself comes whole, so it sets the body, where write appends to it.
  asio::awaitable<std::expected<void, ProxyError>> local_reply(
      http::response<http::string_body>&& response, bool, DeadlineBody&) override {
    status = response.result_int();
    body = response.body();
    co_return std::expected<void, ProxyError>{};
  }
  server::WireBytes bytes() const override { return {}; }
  bool carries_trailers() const override { return false; }
  asio::awaitable<Written> write(std::span<const char> piece, bool, DeadlineBody&) override {
    body.append(piece.data(), piece.size());
    co_return Written{};
  }
  asio::awaitable<Written> write_trailers(const http::fields&, DeadlineBody&) override {
    co_return Written{};
  }
};

enum class Injection { kNothing, kSecret, kRefused, kVaultDown, kGitHubIfAllowed };

// The returned lambda is itself a coroutine and reads `kind` from its closure, so the function
// object must outlive each call. In run it is held by the context, a local that stays alive until
// the io_context has finished.
server::Injector injector(Injection kind) {
  return [kind](http::request_header<>& head, core::SecretText*, inject::InjectPlaces,
                std::string_view, std::string_view, const inject::UsePolicy* policy)
             -> asio::awaitable<std::expected<inject::Injected, ProxyError>> {
    switch (kind) {
      case Injection::kGitHubIfAllowed:
        // As injection asks for an entry titled "GitHub": only what the policy allows.
        if (policy) {
          // A refusal by the policy is passed on as it is, so its code and detail decide the reply
          // the agent gets.
          if (auto allowed = policy->allows("GitHub"); !allowed)
            co_return std::unexpected(std::move(allowed.error()));
        }
        // Tells the upstream whether a policy was handed in; the agent rules test reads this
        // header back from the received request. A null policy means the use is not restricted.
        head.set("X-Used", policy ? "by policy" : "no policy");
        co_return inject::Injected{};
      case Injection::kRefused:
        co_return std::unexpected(ProxyError{common::codes::kNotBoundToDestination, "not bound"});
      case Injection::kVaultDown:
        co_return std::unexpected(ProxyError{common::codes::kVaultExchange, "gate down"});
      case Injection::kSecret: {
        // The secret is put in two places on purpose: the X-Key header makes the upstream of the
        // outcome test choose its undecodable answer, and the target lets the logging test check
        // that a rewritten path stays out of the log.
        head.set("X-Key", "exchange-test-secret");
        head.target("/in/exchange-test-secret");  // as injection writes a path
        // The injection entry names the reference and the header without the value, while `values`
        // carries the secret itself along with its names.
        inject::Injected injected;
        injected.injections.push_back(
            {inject::Injection::Source::kReference, "Svc/key", "header:X-Key"});
        injected.values.push_back(
            {core::SecretBytes(core::as_bytes(std::string_view("exchange-test-secret"))),
             "tarnvale://Svc/key", "Svc/key"});
        co_return injected;
      }
      case Injection::kNothing:
        break;
    }
    co_return inject::Injected{};
  };
}

// Agent: whose tunnel the request comes through, and how the proxy knows the agents.
struct TunnelAgent {
  // The defaults describe the seed's agent with no registry and a GET request, which is what run
  // uses when no agent is given.
  std::string name = std::string(agents::kSeedAgentName);
  std::shared_ptr<agents::AgentRegistry> agents;
  http::verb method = http::verb::get;
};

// Holds the event loop and the one-thread pool that the resolver and the agent registry share.
// Both outlive the single requests, so a test can call run several times.
class ExchangeTest : public UpstreamTrustSuite {
 protected:
  static TestCa::LeafParams localhost() { return {{"localhost"}, {"127.0.0.1", "::1"}}; }

  // run: one request for / with Host `host` through a tunnel to `port`.
  server::ExchangeResult run(Injection injection, std::uint16_t port, FakeBody& body,
                             FakeReply& reply, std::string host = "", TunnelAgent agent = {}) {
    auto client_tls = server::make_upstream_tls_context(server::trust_sources_from_environment());
    if (!client_tls) throw std::runtime_error("TLS context");
    server::TunnelContext context;
    context.upstream = std::make_shared<server::UpstreamClient>(
        io_.get_executor(), netguard::GuardedResolver(blocking_, true), *client_tls,
        server::UpstreamSettings{});
    context.inject = injector(injection);
    // A short limit, so that an upstream which never answers ends in a 504 after half a second.
    context.durations.forward.response_head = std::chrono::milliseconds(500);
    context.agents = agent.agents;
    auto target = server::make_tunnel_target("localhost", port);
    // The name comes from the tunnel and not from the request head, so it is set on the target
    // before the scope is made.
    target.agent = agent.name;
    const server::ExchangeScope scope{target, "localhost", 1};
    http::request_header<> head;
    head.method(agent.method);
    head.target("/");
    head.version(11);
    // By default the Host header agrees with the tunnel's authority; a given host that differs,
    // such as "elsewhere.example", gets the request refused.
    head.set(http::field::host, host.empty() ? target.authority : host);
    std::optional<server::ExchangeResult> result;
    // The exchange runs as a coroutine on io_, and its completion handler stores the result and
    // stops the loop, so run returns even if other work is still queued. Head, body, reply,
    // context and scope are used by reference or held here and must live until then.
    asio::co_spawn(io_, server::serve_exchange(head, body, reply, context, scope),
                   [&](std::exception_ptr, server::ExchangeResult done) {
                     result = std::move(done);
                     io_.stop();
                   });
    // The previous call left the loop stopped, and run on a stopped io_context returns at once;
    // without restart the second request of a test would never be served.
    io_.restart();
    io_.run();
    return std::move(*result);
  }

  asio::io_context io_;
  asio::thread_pool blocking_{1};
};

// Each row sends one request and checks what the agent received as well as what was decided.
// Several rows share status 502, so the decision and the code are what tell them apart: a refusal
// is a choice of the proxy, such as "not bound", while a failure is something that went wrong,
// such as an unreachable vault.
TEST_F(ExchangeTest, EachInjectionAndUpstreamOutcomeGivesItsStatusDecisionAndCode) {
  // One upstream serves both kinds of row: it answers plainly unless the injected X-Key header has
  // arrived.
  EchoUpstream upstream(*upstream_ca_, localhost(), [](const Received& request) {
    if (request.header("X-Key")) {
      // Echoes the secret in a coding the proxy cannot undo.
      return Reply{
          raw_response("200 OK", "exchange-test-secret", "Content-Encoding: x-custom\r\n")};
    }
    return Reply{raw_response("200 OK", "fine")};
  });
  // Accepts the request and then sends nothing, for the rows where the wait for a response head
  // must end by timeout or by the agent's departure.
  EchoUpstream stalled(*upstream_ca_, localhost(), [](const Received&) {
    return Reply{"", Reply::After::kStall};
  });
  // Binding to port 0 lets the system pick a free port; once the acceptor is closed nothing
  // listens there, so connecting to it fails.
  asio::io_context scratch;
  asio::ip::tcp::acceptor closed(scratch, {asio::ip::make_address("127.0.0.1"), 0});
  const auto unreachable = closed.local_endpoint().port();
  closed.close();

  using audit::Decision;
  struct Case {
    std::string name;
    Injection injection;
    std::uint16_t port;
    std::string host;  // empty: the tunnel's own
    bool agent_leaves;
    unsigned status;
    Decision decision;
    std::string_view code;
  };
  // The "agent left" row needs the stalled upstream, since the departure has to be noticed while
  // the response head is awaited. Its status 0 says that nothing was written to the agent. The
  // "upstream unreachable" row injects a secret to cover a failure after injection has already
  // succeeded.
  const std::vector<Case> cases = {
      {"forwarded", Injection::kNothing, upstream.port(), "", false, 200, Decision::kForwarded, ""},
      {"host names another", Injection::kNothing, upstream.port(), "elsewhere.example", false, 502,
       Decision::kRefused, common::codes::kUpstream},
      {"injection refused", Injection::kRefused, upstream.port(), "", false, 502,
       Decision::kRefused, common::codes::kNotBoundToDestination},
      {"vault unreachable", Injection::kVaultDown, upstream.port(), "", false, 502,
       Decision::kFailed, common::codes::kVaultExchange},
      {"upstream unreachable", Injection::kSecret, unreachable, "", false, 502, Decision::kFailed,
       common::codes::kUpstream},
      {"no response head in time", Injection::kNothing, stalled.port(), "", false, 504,
       Decision::kFailed, common::codes::kUpstream},
      {"response cannot be scanned", Injection::kSecret, upstream.port(), "", false, 502,
       Decision::kFailed, common::codes::kResponseUnscannable},
      {"agent left", Injection::kSecret, stalled.port(), "", true, 0, Decision::kFailed,
       common::codes::kConnection},
  };
  ::testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Body and reply are made anew for each row, so a status left by one row cannot satisfy the
    // next.
    FakeBody body(c.agent_leaves);
    FakeReply reply;
    auto result = run(c.injection, c.port, body, reply, c.host);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(result.decided.decision, c.decision);
    EXPECT_EQ(result.decided.code, c.code);
    EXPECT_EQ(result.agent_left, c.agent_leaves);
    // Holds for every row, above all for the one whose upstream echoes the secret in a coding that
    // cannot be scanned.
    EXPECT_FALSE(reply.body.contains("exchange-test-secret"));
  }
  ::testing::internal::GetCapturedStderr();
}

// The injector rewrites "/" to a target that contains the secret. The upstream must receive the
// rewritten target, while the result's path and the log keep to "/".
TEST_F(ExchangeTest, TheTargetGoesUpAsInjectedAndIsLoggedAsTheAgentWroteIt) {
  EchoUpstream upstream(*upstream_ca_, localhost());
  FakeBody body(false);
  FakeReply reply;
  ::testing::internal::CaptureStderr();
  auto result = run(Injection::kSecret, upstream.port(), body, reply);
  auto log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(reply.status, 200);
  // An assertion and not an expectation, because front() on an empty list would be undefined.
  ASSERT_EQ(upstream.requests().size(), 1u);
  EXPECT_EQ(upstream.requests().front().target, "/in/exchange-test-secret");
  EXPECT_EQ(result.path, "/");
  EXPECT_FALSE(log.contains("exchange-test-secret")) << log;
}

// The registry is loaded once and the file is rewritten between requests, so the later steps pass
// only if each request is judged by the file's current content.
TEST_F(ExchangeTest, ANamedAgentUsesOnlyWhatItsRulesAllowAsTheFileSaysAtEachRequest) {
  EchoUpstream upstream(*upstream_ca_, localhost());
  TempDir dir;
  const auto file = dir / std::string(agents::kAgentsFileName);
  // Replaces the whole file with ci-bot and the given rules. The assertion returns from this
  // lambda alone, not from the test that calls it.
  auto write_rules = [&](std::vector<std::string> rules) {
    agents::AgentList list;
    list.push_back({"ci-bot", core::SecretBytes(core::as_bytes(std::string(64, 'c'))), {}});
    for (const auto& rule : rules) list.back().rules.push_back(*agents::parse_rule(rule));
    ASSERT_TRUE(agents::write_agents_file(file, list));
  };
  write_rules({R"({"titles": ["Git*"], "methods": ["GET"]})"});
  auto registry = agents::AgentRegistry::load(file, blocking_);
  ASSERT_TRUE(registry);
  const TunnelAgent ci_get{"ci-bot", *registry, http::verb::get};
  const TunnelAgent ci_post{"ci-bot", *registry, http::verb::post};

  // `before` changes the agents file, if at all, just ahead of the step's request; `body` is
  // compared for refusals only.
  struct Step {
    std::string name;
    std::function<void()> before;
    TunnelAgent agent;
    unsigned status;
    std::string body;
  };
  // The reply is the error code, the policy's detail and a line feed, so the agent reads the same
  // reason that AgentUse gives.
  const std::string refused_post =
      "TR-5039: agent 'ci-bot' may not use 'GitHub' for a POST request\n";
  // Order matters, since each step starts from the file the previous one left. POST is refused
  // while the rule lists GET alone, then passes once the new rule names no methods; with the agent
  // removed, even the GET that was allowed first is refused.
  const std::vector<Step> steps = {
      {"allowed", [] {}, ci_get, 200, ""},
      {"method outside the rules", [] {}, ci_post, 403, refused_post},
      {"the seed's agent", [] {}, TunnelAgent{}, 200, ""},
      {"rules changed", [&] { write_rules({R"({"titles": ["GitHub"]})"}); }, ci_post, 200, ""},
      {"agent removed", [&] { ASSERT_TRUE(agents::write_agents_file(file, {})); }, ci_get, 403,
       "TR-5039: agent 'ci-bot' may not use 'GitHub': no rule of the agent names this title\n"},
  };
  ::testing::internal::CaptureStderr();
  // Counts the requests that should have reached the upstream. Over the five steps it goes 1, 1,
  // 2, 3, 3, staying put at each refusal.
  std::size_t forwarded = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.before();
    FakeBody body(false);
    FakeReply reply;
    auto result = run(Injection::kGitHubIfAllowed, upstream.port(), body, reply, "", step.agent);
    EXPECT_EQ(reply.status, step.status);
    if (step.status == 403) {
      EXPECT_EQ(reply.body, step.body);
      EXPECT_EQ(result.decided.decision, audit::Decision::kRefused);
      EXPECT_EQ(result.decided.code, common::codes::kAgentPolicyRefused);
      EXPECT_EQ(upstream.requests().size(), forwarded);  // nothing went upstream
    } else {
      ++forwarded;
      ASSERT_EQ(upstream.requests().size(), forwarded);
      // The seed's agent is not bound by rules, so its injector gets no policy, while ci-bot's
      // requests carry one even when everything is allowed.
      EXPECT_EQ(upstream.requests().back().header("X-Used"),
                step.agent.name == agents::kSeedAgentName ? "no policy" : "by policy");
    }
  }
  ::testing::internal::GetCapturedStderr();
}

// Rejoin: holds back the bytes after the last space of what it has seen and hands out
// whole words only, upper-cased, at most `limit` bytes a piece; a '!' is corrupt input.
class Rejoin final : public server::BodyTransform {
 public:
  // A small limit cuts inside words: with limit 4 the held "brown " goes out as "BROW" and then "N
  // ".
  explicit Rejoin(std::size_t limit) : limit_(limit) {}
  void receive(std::span<const char> received) override {
    held_.append(received.data(), received.size());
  }
  // Returns true after adding a piece to `out`, and false when more input is needed. It may have
  // to be called several times for one receive: "the quick" with limit 4 gives "THE " first, then
  // false, as "quick" has no space after it yet.
  std::expected<bool, std::string> next_piece(std::string& out) override {
    // Looked for in everything held and before any output, so words that stand ahead of the '!'
    // are not handed out either.
    if (held_.find('!') != std::string::npos) return std::unexpected(std::string("corrupt"));
    auto end = held_.rfind(' ');
    if (end == std::string::npos) return false;
    auto size = std::min(end + 1, limit_);
    for (char c : held_.substr(0, size)) out += static_cast<char>(std::toupper(c));
    held_.erase(0, size);
    return true;
  }
  // Adds what next_piece held back for want of a space. For a text that ends in "lazy dog" this is
  // "DOG", which would be lost if the relay did not call finish.
  std::expected<void, std::string> finish(std::string& out) override {
    for (char c : held_) out += static_cast<char>(std::toupper(c));
    return {};
  }
  std::expected<void, std::string> clean_trailers(http::fields&) override { return {}; }

 private:
  std::size_t limit_;
  std::string held_;
};

TEST(BodyRelay, PiecesPassAsTheyComeAndATransformSplitsAndJoinsThem) {
  const std::string text = "the quick brown fox jumps over the lazy dog";
  // Each run gets its own chunk and deadline, so the cases share no state. The 16-byte chunk is
  // larger than the sizes used in the untransformed case, which therefore shape the pieces by
  // themselves.
  auto relay = [](server::BodySource& source, server::BodySink& sink,
                  server::BodyTransform* transform) {
    std::vector<char> chunk(16);
    DeadlineBody deadline(server::BodyLimits{});
    return run_to_completion(server::relay_body(source, sink, chunk, deadline, transform));
  };

  {  // Untransformed: each piece as it came, the last one carrying the end.
    // The text has 43 bytes. The reads give 5, 0, 11, 5, 0, 11, 5, 0 and 6, the last one cut to
    // what is left, and the zero-sized ones must not show up as writes.
    ChunkedSource source(text, {5, 0, 11});
    Collected sink;
    ASSERT_TRUE(relay(source, sink, nullptr));
    EXPECT_EQ(sink.joined(), text);
    std::vector<std::size_t> sizes;
    for (const auto& piece : sink.pieces) sizes.push_back(piece.size());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{5, 11, 5, 11, 5, 6}));  // empty reads skipped
    EXPECT_TRUE(sink.ended);
  }
  // Transformed: what the transform makes of the pieces goes out whole and in order, the
  // held rest at the end; writes are never empty (but the last) and never larger than a bulk
  // piece and one transform piece, however large the body.
  const std::string words = [] {
    // Made of 15-byte groups up to at least three bulk pieces, so the output cannot fit in one
    // write. It ends in a space, so Rejoin can hand out everything before finish and has nothing
    // left to add there.
    std::string many;
    while (many.size() < 3 * server::kBulkPieceSize) many += "lazy dogs jump ";
    return many;
  }();
  // The short text has a limit of 4, which splits words over many small pieces; the long one has a
  // limit of 1000, which tests the bound on the size of a write.
  const struct {
    const std::string* text;
    std::vector<std::size_t> sizes;
    std::size_t limit;
  } transformed[] = {{&text, {3, 7, 0, 16}, 4}, {&words, {server::kRelayPieceSize}, 1000}};
  for (const auto& c : transformed) {
    ChunkedSource source(*c.text, c.sizes);
    Collected sink;
    Rejoin transform(c.limit);
    ASSERT_TRUE(relay(source, sink, &transform));
    std::string upper;
    for (char ch : *c.text) upper += static_cast<char>(std::toupper(ch));
    EXPECT_EQ(sink.joined(), upper);
    EXPECT_TRUE(sink.ended);
    for (std::size_t i = 0; i < sink.pieces.size(); ++i) {
      EXPECT_LE(sink.pieces[i].size(), server::kBulkPieceSize + c.limit);
      // The last write is exempt because it may carry just the end of the body.
      if (i + 1 < sink.pieces.size()) {
        EXPECT_FALSE(sink.pieces[i].empty());
      }
    }
  }
  {  // A transform's error fails the relay at the source.
    // The first read, "fine", holds no space and yields nothing; the second, "! th", brings the
    // '!' and with it the error. Nothing has been written by then, and the sink must not be told
    // that the body ended.
    ChunkedSource source("fine! then", {4});
    Collected sink;
    Rejoin transform(4);
    auto relayed = relay(source, sink, &transform);
    ASSERT_FALSE(relayed);
    EXPECT_TRUE(relayed.error().at_source);
    // The relay puts "decode body: " before the transform's own text.
    EXPECT_EQ(relayed.error().text, "decode body: corrupt");
    EXPECT_FALSE(sink.ended);
  }
}

// WaitingSink: its first write waits (a bounded while) until the source has begun the read
// of the next piece, and tells whether it saw that.
class WaitingSink final : public server::BodySink {
 public:
  // Keeps a reference to the source's counter, so the source must outlive the sink.
  explicit WaitingSink(const std::size_t& reads) : reads_(reads) {}
  bool saw_next_read = false;
  std::string bytes;
  bool carries_trailers() const override { return false; }
  asio::awaitable<Written> write(std::span<const char> piece, bool, DeadlineBody&) override {
    // No bytes yet marks the first write; later ones do not wait.
    if (bytes.empty()) {
      asio::steady_timer pause(co_await asio::this_coro::executor);
      // Waits at most 200 times 5 milliseconds, about one second. The first read produced the
      // piece being written, so a count of 2 means that the next read has begun. The bound lets a
      // relay that reads and writes strictly in turn fail the test instead of hanging it.
      for (int i = 0; i < 200 && reads_ < 2; ++i) {
        pause.expires_after(std::chrono::milliseconds(5));
        co_await pause.async_wait(server::kUseTuple);
      }
      saw_next_read = reads_ >= 2;
    }
    bytes.append(piece.data(), piece.size());
    co_return Written{};
  }
  asio::awaitable<Written> write_trailers(const http::fields&, DeadlineBody&) override {
    co_return Written{};
  }

 private:
  const std::size_t& reads_;
};

// CountingSource: ChunkedSource's pieces, counting the reads begun.
class CountingSource final : public server::BodySource {
 public:
  // Pieces of 4 bytes split the 13-byte test text into four, so there is a next piece to read
  // during the first write.
  explicit CountingSource(std::string text) : inner_(std::move(text), {4}) {}
  std::size_t reads = 0;
  bool done() const override { return inner_.done(); }
  // Counts before awaiting the inner read, so the sink sees a read as soon as it begins and not
  // when it completes.
  asio::awaitable<Piece> read(std::span<char> into, DeadlineBody& deadline) override {
    ++reads;
    co_return co_await inner_.read(into, deadline);
  }
  http::fields& trailers() override { return inner_.trailers(); }

 private:
  ChunkedSource inner_;
};

// Reading and writing must overlap: the sink holds up its first write until it sees the second
// read. The bytes are compared too, since the piece being written must not be overwritten by the
// read that runs beside it.
TEST(BodyRelay, APieceIsWrittenWhileTheNextIsRead) {
  CountingSource source("one two three");
  WaitingSink sink(source.reads);
  std::vector<char> chunk(16);
  DeadlineBody deadline(server::BodyLimits{});
  ASSERT_TRUE(run_to_completion(server::relay_body(source, sink, chunk, deadline)));
  EXPECT_TRUE(sink.saw_next_read);
  EXPECT_EQ(sink.bytes, "one two three");
}

}  // namespace
}  // namespace tarnvale::testing

// Connection admission in-process: a real ServerState (the local CA in a temporary
// directory, small semaphores, short waits) behind the proxy's own listener
// (serve_connections: an admission permit before each accept, a strand per connection,
// a stop signal); real TCP clients and a TLS agent on the other side, and an HTTPS echo
// upstream behind the tunnels.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <nlohmann/json.hpp>

#include "libs/core/codec.hpp"
#include "src/agents/agents_file.hpp"
#include "src/agents/registry.hpp"
#include "src/audit/writer.hpp"
#include "src/ca/authority.hpp"
#include "src/netguard/guard.hpp"
#include "src/netguard/resolver.hpp"
#include "src/server/admission.hpp"
#include "src/server/listener.hpp"
#include "src/server/preamble.hpp"
#include "src/server/tls.hpp"
#include "tests/server/tunnel_fixture.hpp"
#include "tests/support/async.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnvale::testing {
namespace {

using tcp = asio::ip::tcp;

// AdmissionProxy: the proxy's connection admission on 127.0.0.1 with its own runtime.
class AdmissionProxy {
 public:
  struct Options {
    std::size_t tunnel_slots = 1;
    std::size_t admission = 4;
    server::AdmissionDurations durations;
    bool allow_private = true;                      // the CONNECT-time guard of ServerState
    std::shared_ptr<agents::AgentRegistry> agents;  // none: the seed's agent only
    std::shared_ptr<audit::AuditLog> audit;         // none: no decision log
  };

  AdmissionProxy(std::string_view token, Options options)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    listen_socket_ = acceptor_.native_handle();
    auto ca = ca::load_or_create_ca(dir_.path());
    if (!ca) throw std::runtime_error(common::display(ca.error()));
    auto server_tls = server::make_tunnel_tls_context();
    auto client_tls = server::make_upstream_tls_context(server::trust_sources_from_environment());
    if (!server_tls || !client_tls) throw std::runtime_error("TLS contexts");
    auto tunnel = std::make_shared<server::TunnelContext>();
    tunnel->server_tls = *server_tls;
    tunnel->agents = options.agents;
    tunnel->audit = options.audit;
    // The echo upstream lives on loopback: names resolve unguarded, so that only the
    // CONNECT-time guard of the state decides.
    tunnel->upstream = std::make_shared<server::UpstreamClient>(
        io_.get_executor(), netguard::GuardedResolver(blocking_, true), *client_tls,
        server::UpstreamSettings{});
    tunnel->inject = [](http::request_header<>&, core::SecretText*, inject::InjectPlaces,
                        std::string_view, std::string_view, const inject::UsePolicy*)
        -> asio::awaitable<std::expected<inject::Injected, common::ProxyError>> {
      co_return inject::Injected{};
    };

    auto state = std::make_shared<server::ServerState>();
    state->expected_credential = server::expected_proxy_credential(core::as_bytes(token));
    state->allow_private = options.allow_private;
    state->ca = *ca;
    state->tunnel = tunnel;
    state->tunnel_slots = common::AsyncSemaphore::create(options.tunnel_slots);
    state->admission = common::AsyncSemaphore::create(options.admission);
    state->blocking = &blocking_;
    state->durations = options.durations;
    state_ = state;

    asio::co_spawn(io_, server::serve_connections(acceptor_, stop_signals_, state_),
                   [this](std::exception_ptr) { stopped_ = true; });
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  ~AdmissionProxy() {
    io_.stop();
    for (auto& thread : threads_) thread.join();
    blocking_.stop();
    blocking_.join();
  }

  std::uint16_t port() const { return port_; }
  X509* ca_certificate() const { return state_->ca->certificate(); }
  common::AsyncSemaphore& tunnel_slots() const { return *state_->tunnel_slots; }
  common::AsyncSemaphore& admission() const { return *state_->admission; }

  // accept_queue: connections the kernel has completed that the listener has not accepted
  // yet (for a listening socket, TCP_INFO's unacked count is its accept queue).
  std::uint32_t accept_queue() const {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(listen_socket_, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return 0;
    return info.tcpi_unacked;
  }

  // stopped: the listener's loop has ended (after its stop signal).
  bool stopped() const { return stopped_; }
  // The signal that stops this proxy's listener, as SIGINT and SIGTERM stop serve's.
  static constexpr int kStopSignal = SIGUSR2;

  // idle: every tunnel slot free and every admission permit back, except the one the
  // listener holds while it waits in accept.
  bool idle() const {
    return tunnel_slots().available() == tunnel_slots().capacity() &&
           admission().available() == admission().capacity() - 1;
  }

 private:
  TempDir dir_;
  asio::io_context io_;
  asio::thread_pool blocking_{2};
  tcp::acceptor acceptor_;
  asio::signal_set stop_signals_{io_, kStopSignal};
  std::atomic<bool> stopped_{false};
  std::shared_ptr<const server::ServerState> state_;
  std::uint16_t port_ = 0;
  int listen_socket_ = -1;
  std::vector<std::thread> threads_;
};

// RawClient: a plain TCP client of the proxy; every read has a deadline.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }

  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }
  void close() { socket_.close(); }

  // read_exactly: `n` bytes, or nullopt when the connection ended or `limit` passed first.
  std::optional<std::string> read_exactly(std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::string received;
    auto [ec, done] = run(limit, [&](auto handler) {
      asio::async_read(socket_, asio::dynamic_buffer(received), asio::transfer_exactly(n),
                       std::move(handler));
    });
    if (!done || ec) return std::nullopt;
    return received;
  }

  // read_to_end: everything until the proxy closes the connection, or nullopt when it has
  // not closed within `limit`.
  std::optional<std::string> read_to_end(std::chrono::milliseconds limit = 10s) {
    std::string received;
    auto [ec, done] = run(limit, [&](auto handler) {
      asio::async_read(socket_, asio::dynamic_buffer(received), std::move(handler));
    });
    if (!done) return std::nullopt;
    return received;  // end of stream or a reset: either way the proxy has closed
  }

 private:
  template <class Start>
  std::pair<boost::system::error_code, bool> run(std::chrono::milliseconds limit, Start start) {
    boost::system::error_code result;
    bool done = false;
    start([&](boost::system::error_code ec, std::size_t) {
      result = ec;
      done = true;
    });
    io_.restart();
    io_.run_for(limit);
    if (!done) {
      socket_.cancel();
      io_.restart();
      io_.run();
    }
    return {result, done};
  }

  asio::io_context io_;
  tcp::socket socket_{io_};
};

std::string connect_head(std::string_view target, std::string_view credential) {
  std::string head =
      "CONNECT " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(target) + "\r\n";
  if (!credential.empty()) head += "Proxy-Authorization: " + std::string(credential) + "\r\n";
  return head + "\r\n";
}

int count_lines_with(const std::string& log, std::string_view needle) {
  int count = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(needle) != std::string::npos) ++count;
  }
  return count;
}

class AdmissionTest : public UpstreamTrustSuite {
 protected:
  static constexpr std::string_view kToken = "admission-test-token";
  static std::string credential() {
    auto expected = server::expected_proxy_credential(core::as_bytes(kToken));
    return std::string(expected.text());
  }
  std::string upstream_target() const { return "localhost:" + std::to_string(upstream_.port()); }

  // open_tunnel: an agent with the right credential whose tunnel is up and has carried one
  // request to the echo upstream.
  std::unique_ptr<Agent> open_tunnel(const AdmissionProxy& proxy, std::string_view path) {
    Agent::Options options;
    options.proxy_authorization = credential();
    auto agent =
        std::make_unique<Agent>(proxy.port(), upstream_target(), proxy.ca_certificate(), options);
    auto handshake = agent->handshake();
    EXPECT_EQ(handshake, "ok");
    if (handshake != "ok") return nullptr;
    agent->send(get_request(path, upstream_target()));
    auto response = agent->read_response();
    EXPECT_TRUE(response) << agent->error;
    if (!response) return nullptr;
    EXPECT_EQ(response->result_int(), 200);
    EXPECT_NE(response->body().find("GET " + std::string(path) + "\n"), std::string::npos);
    return agent;
  }

  EchoUpstream upstream_{*upstream_ca_, {{"localhost"}, {"127.0.0.1", "::1"}}};
};

TEST_F(AdmissionTest, WithEverySlotHeldTheNextClientGets503AfterTheWaitAndTheHostIsLogged) {
  AdmissionProxy::Options options;
  options.tunnel_slots = 1;
  options.durations.slot_wait = 300ms;
  AdmissionProxy proxy(kToken, options);

  auto holder = open_tunnel(proxy, "/holding");
  ASSERT_TRUE(holder);
  EXPECT_EQ(proxy.tunnel_slots().available(), 0u);

  ::testing::internal::CaptureStderr();
  RawClient refused(proxy.port());
  refused.send(connect_head("busy.example:8443", credential()));
  auto reply = refused.read_to_end();
  auto log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(reply) << "no reply and no close";
  EXPECT_EQ(*reply, server::kReply503);
  EXPECT_EQ(log, "TR-5074: all 1 tunnel slots busy; refusing CONNECT to busy.example\n");

  // The refusal changed nothing for the tunnel that holds the slot.
  holder->send(get_request("/still-open", upstream_target()));
  auto response = holder->read_response();
  ASSERT_TRUE(response) << holder->error;
  EXPECT_EQ(response->result_int(), 200);
  holder.reset();
  EXPECT_TRUE(wait_until([&] { return proxy.idle(); }));
}

TEST_F(AdmissionTest, AWaitingClientHoldsItsAdmissionPermitAndGetsTheSlotWhenTheTunnelEnds) {
  AdmissionProxy::Options options;
  options.tunnel_slots = 1;
  options.admission = 3;
  AdmissionProxy proxy(kToken, options);  // the slot wait stays at its 10 seconds

  auto holder = open_tunnel(proxy, "/holding");
  ASSERT_TRUE(holder);
  ::testing::internal::CaptureStderr();
  RawClient waiting(proxy.port());
  waiting.send(connect_head(upstream_target(), credential()));
  // Listener and waiting client each hold an admission permit; the client gets no reply.
  EXPECT_TRUE(wait_until([&] { return proxy.admission().available() == 1; }));
  EXPECT_EQ(waiting.read_exactly(1, 200ms), std::nullopt);

  holder.reset();
  EXPECT_EQ(waiting.read_exactly(server::kReply200.size()), server::kReply200);
  EXPECT_EQ(proxy.tunnel_slots().available(), 0u);
  EXPECT_EQ(proxy.admission().available(), 2u);  // given back once the slot was taken
  waiting.close();
  EXPECT_TRUE(wait_until([&] { return proxy.idle(); }));
  auto log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(count_lines_with(log, "TR-5074"), 0) << log;
  EXPECT_EQ(count_lines_with(log, "CONNECT " + upstream_target()), 1) << log;
}

TEST_F(AdmissionTest, FailingTheCredentialNeverTakesASlot) {
  AdmissionProxy::Options options;
  options.tunnel_slots = 1;  // held below; the slot wait stays at its 10 seconds
  AdmissionProxy proxy(kToken, options);
  auto holder = open_tunnel(proxy, "/holding");
  ASSERT_TRUE(holder);

  const std::vector<std::string> credentials = {
      "",  // none
      "Basic " + credential().substr(6, 8),
      credential() + "x",
      "Bearer " + std::string(kToken),
      std::string(server::expected_proxy_credential(core::as_bytes("other-token")).text()),
  };
  ::testing::internal::CaptureStderr();
  for (const auto& presented : credentials) {
    SCOPED_TRACE(presented);
    RawClient client(proxy.port());
    client.send(connect_head(upstream_target(), presented));
    // A client that queued for the slot would hear nothing until the 10-second wait ended.
    auto reply = client.read_to_end(5s);
    ASSERT_TRUE(reply) << "no 407 before the slot wait ended";
    EXPECT_EQ(*reply, server::kReply407);
    EXPECT_EQ(proxy.tunnel_slots().available(), 0u);
  }
  auto log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(count_lines_with(log, server::kRefusal407Line), static_cast<int>(credentials.size()));
  EXPECT_EQ(count_lines_with(log, "TR-5074"), 0);

  holder.reset();
  EXPECT_TRUE(wait_until([&] { return proxy.idle(); }));
  // With the slot free, a refused credential leaves it free.
  RawClient client(proxy.port());
  client.send(connect_head(upstream_target(), "Basic d3Jvbmc6d3Jvbmc="));
  EXPECT_EQ(client.read_to_end(), server::kReply407);
  EXPECT_EQ(proxy.tunnel_slots().available(), 1u);
}

// basic: the Proxy-Authorization value of `user`:`password`.
std::string basic(std::string_view user, std::string_view password) {
  return "Basic " +
         core::base64_encode(core::as_bytes(std::string(user) + ":" + std::string(password)));
}

TEST_F(AdmissionTest, NamedAgentsConnectWithTheirOwnTokensAndEveryWrongOneGetsTheSame407) {
  TempDir dir;
  const auto file = dir / std::string(agents::kAgentsFileName);
  const std::string ci_token(64, 'c'), other_token(64, 'd'), late_token(64, 'e');
  auto agent = [](std::string name, const std::string& token) {
    return agents::Agent{std::move(name), core::SecretBytes(core::as_bytes(token)), {}};
  };
  agents::AgentList list;
  list.push_back(agent("ci-bot", ci_token));
  list.push_back(agent("other", other_token));
  ASSERT_TRUE(agents::write_agents_file(file, list));
  asio::thread_pool pool(1);
  auto registry = agents::AgentRegistry::load(file, pool);
  ASSERT_TRUE(registry);
  auto log = audit::AuditLog::open_file(dir / "audit.log");
  ASSERT_TRUE(log);
  std::shared_ptr<audit::AuditLog> audit_log = std::move(*log);
  AdmissionProxy::Options options;
  options.tunnel_slots = 4;
  options.agents = *registry;
  options.audit = audit_log;
  AdmissionProxy proxy(kToken, options);

  ::testing::internal::CaptureStderr();
  auto tunnel_as = [&](const std::string& credential) {
    Agent::Options agent_options;
    agent_options.proxy_authorization = credential;
    Agent through(proxy.port(), upstream_target(), proxy.ca_certificate(), agent_options);
    EXPECT_EQ(through.handshake(), "ok");
    through.send(get_request("/as-agent", upstream_target()));
    auto response = through.read_response();
    ASSERT_TRUE(response) << through.error;
    EXPECT_EQ(response->result_int(), 200);
  };
  tunnel_as(basic("ci-bot", ci_token));
  tunnel_as(basic("tarnvale", kToken));
  tunnel_as(credential());

  const std::vector<std::pair<std::string, std::string>> refused = {
      {basic("ci-bot", other_token), "ci-bot"},  // a known name, another agent's token
      {basic("ci-bot", ci_token + "0"), "ci-bot"},
      {basic("ci-bot", ""), "ci-bot"},
      {basic("nobody", ci_token), ""},  // a name no agent has: never kept
      {basic(ci_token, ci_token), ""},
      {basic("tarnvale", ci_token), "tarnvale"},
      {basic("late", late_token), ""},
      {"Basic " + core::base64_encode(core::as_bytes("ci-bot")), ""},
      {"Basic !!", ""},
      {"", ""},
  };
  for (const auto& [presented, named] : refused) {
    SCOPED_TRACE(presented);
    RawClient client(proxy.port());
    client.send(connect_head(upstream_target(), presented));
    auto reply = client.read_to_end(5s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, server::kReply407);  // the same bytes, whichever part was wrong
  }

  // A new agent is let in at the next CONNECT, without a restart.
  list.push_back(agent("late", late_token));
  ASSERT_TRUE(agents::write_agents_file(file, list));
  tunnel_as(basic("late", late_token));
  EXPECT_TRUE(wait_until([&] { return proxy.idle(); }));
  ::testing::internal::GetCapturedStderr();

  audit_log->flush();
  std::map<std::string, std::vector<std::string>> agents_of;  // by event
  std::istringstream lines(read_file(dir / "audit.log"));
  for (std::string line; std::getline(lines, line);) {
    auto record = nlohmann::json::parse(line);
    agents_of[record["event"]].push_back(record.value("agent", ""));
    EXPECT_FALSE(line.contains(ci_token)) << line;
  }
  std::vector<std::string> expected_named;
  for (const auto& [presented, named] : refused) expected_named.push_back(named);
  EXPECT_EQ(agents_of["connect"], expected_named);
  const std::vector<std::string> tunnels = {"ci-bot", "late", "tarnvale", "tarnvale"};
  for (const char* event : {"request", "tunnel"}) {
    SCOPED_TRACE(event);
    std::sort(agents_of[event].begin(), agents_of[event].end());
    EXPECT_EQ(agents_of[event], tunnels);
  }
}

TEST_F(AdmissionTest, TargetsThatAreNeitherNamesNorLiteralsGet400AndNoTunnel) {
  AdmissionProxy::Options options;
  options.allow_private = false;  // the guard is on: none of these may slip past it
  AdmissionProxy proxy(kToken, options);
  const auto port = std::to_string(upstream_.port());
  const std::string not_a_host = "CONNECT target is not a host name or IP literal: ";
  const std::string userinfo = std::string(server::kTargetUserinfo) + ": ";
  struct Case {
    std::string target;
    std::string logged;  // the refusal and the host as the log line shows them
  };
  const std::vector<Case> cases = {
      {"127.0.0.1/:" + port, not_a_host + "127.0.0.1/"},
      {"0.0.0.0/:" + port, not_a_host + "0.0.0.0/"},
      {"attacker.example/.api.example.com:443", not_a_host + "attacker.example/.api.example.com"},
      {std::string("localhost\0.example:", 19) + port, not_a_host + "localhost\\x00.example"},
      {"127.0.0.1.:443", not_a_host + "127.0.0.1."},
      {":443", not_a_host},
      {"attacker.example@api.example.com:443", userinfo + "api.example.com"},
      {"tarnvale:" + std::string(kToken) + "@127.0.0.1:" + port, userinfo + "127.0.0.1"},
      {"a\xe2\x80\xa8"
       "127.0.0.1:" +
           port,
       std::string(server::kTargetUnicodeSpace) + ": a"},
  };
  ::testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    RawClient client(proxy.port());
    client.send(connect_head(c.target, credential()));
    EXPECT_EQ(client.read_to_end(), server::kReply400);
  }
  auto log = ::testing::internal::GetCapturedStderr();
  std::string expected;
  for (const auto& c : cases) expected += "TR-5071: " + c.logged + "\n";
  EXPECT_EQ(log, expected);
  EXPECT_EQ(log.find(kToken), std::string::npos) << "the proxy token in a log line";
  EXPECT_EQ(upstream_.accepted(), 0);
  EXPECT_TRUE(wait_until([&] { return proxy.idle(); }));
}

TEST_F(AdmissionTest, TheListenerAcceptsOnlyWithAPermitAndStopsOnItsSignal) {
  AdmissionProxy::Options options;
  options.admission = 1;  // the listener takes it, then the connection it accepts holds it
  AdmissionProxy proxy(kToken, options);
  RawClient silent(proxy.port());  // accepted with the only permit; sends nothing yet
  ASSERT_TRUE(wait_until([&] { return proxy.admission().available() == 0; }));

  // The next client reaches the kernel's backlog but is not accepted, so even a refusal
  // that needs no slot waits for the permit.
  RawClient queued(proxy.port());
  queued.send(connect_head(upstream_target(), "Basic d3Jvbmc6d3Jvbmc="));
  EXPECT_EQ(queued.read_exactly(1, 300ms), std::nullopt);
  EXPECT_EQ(proxy.accept_queue(), 1u);  // still the kernel's: no accept without a permit
  silent.close();  // its preamble fails; the permit comes back and the queued client is taken
  EXPECT_EQ(queued.read_to_end(), server::kReply407);

  ASSERT_FALSE(proxy.stopped());
  ::raise(AdmissionProxy::kStopSignal);
  EXPECT_TRUE(wait_until([&] { return proxy.stopped(); }));
  // A stopped listener accepts no one: a client that connects now hears nothing.
  RawClient late(proxy.port());
  late.send(connect_head(upstream_target(), "Basic d3Jvbmc6d3Jvbmc="));
  EXPECT_EQ(late.read_exactly(1, 300ms), std::nullopt);
}

TEST_F(AdmissionTest, PermitsComeBackAfterEveryKindOfFailure) {
  AdmissionProxy::Options options;
  options.tunnel_slots = 2;
  options.admission = 3;
  options.durations.slot_wait = 300ms;  // a lost slot would turn the final CONNECT into 503
  options.allow_private = false;
  AdmissionProxy proxy(kToken, options);

  enum Kind { kBadPreamble, kWrongCredential, kClosedAtOnce, kBlocked, kTlsGarbage, kKinds };
  const std::string target = upstream_target();
  // one: a failing connection of `kind`; empty when the client saw what it should.
  auto one = [&](int kind) -> std::string {
    RawClient client(proxy.port());
    switch (kind) {
      case kBadPreamble: {
        client.send("GET / HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
        auto reply = client.read_to_end();
        return reply == "" ? "" : "bad preamble answered";
      }
      case kWrongCredential: {
        client.send(connect_head(target, "Basic dGFybnZhbGU6d3Jvbmc="));
        return client.read_to_end() == server::kReply407 ? "" : "no 407";
      }
      case kClosedAtOnce:
        client.close();
        return "";
      case kBlocked: {
        client.send(connect_head("169.254.169.254:443", credential()));
        return client.read_to_end() == server::kReply403 ? "" : "no 403";
      }
      case kTlsGarbage: {
        client.send(connect_head(target, credential()));
        if (client.read_exactly(server::kReply200.size()) != server::kReply200) return "no 200";
        client.send(std::string(300, '\x16'));
        return client.read_to_end() ? "" : "garbage handshake not closed";
      }
    }
    return "unknown kind";
  };

  constexpr int kClients = 4;
  constexpr int kPerClient = 75;  // 300 failing connections, 60 of each kind
  std::mutex mutex;
  std::map<std::string, int> failures;
  ::testing::internal::CaptureStderr();
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < kPerClient; ++i) {
        auto kind = (c * kPerClient + i) % kKinds;
        auto failure = one(kind);
        if (!failure.empty()) {
          std::lock_guard lock(mutex);
          ++failures[failure];
        }
      }
    });
  }
  for (auto& client : clients) client.join();
  bool idle = wait_until([&] { return proxy.idle(); });
  auto log = ::testing::internal::GetCapturedStderr();

  for (const auto& [failure, count] : failures) ADD_FAILURE() << failure << " x" << count;
  // The final agent's CONNECT read has no deadline: a lost admission permit would hang it.
  ASSERT_TRUE(idle) << "tunnel slots free " << proxy.tunnel_slots().available()
                    << ", admission permits free " << proxy.admission().available();
  Agent::Options agent_options;
  agent_options.proxy_authorization = credential();
  Agent agent(proxy.port(), target, proxy.ca_certificate(), agent_options);
  ASSERT_EQ(agent.handshake(), "ok");
  agent.send(get_request("/after-the-storm", target));
  auto response = agent.read_response();
  ASSERT_TRUE(response) << agent.error;
  EXPECT_EQ(response->result_int(), 200);
  EXPECT_NE(response->body().find("GET /after-the-storm\n"), std::string::npos);

  // The refusals log before they reply, so their lines are all there.
  const int per_kind = kClients * kPerClient / kKinds;
  EXPECT_EQ(count_lines_with(log, server::kRefusal407Line), per_kind);
  EXPECT_EQ(count_lines_with(log, server::refusal_403_line("169.254.169.254")), per_kind);
  EXPECT_EQ(count_lines_with(log, "TR-5074"), 0);
  // Every other line is one the failures above explain.
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    bool known = line == server::kRefusal407Line ||
                 line == server::refusal_403_line("169.254.169.254") ||
                 line == "CONNECT 169.254.169.254:443" || line == "CONNECT " + target ||
                 line == "TR-5071: only CONNECT is supported" ||
                 line == "TR-5071: client closed before CONNECT" ||
                 line.starts_with("TR-5071: MITM handshake: ");
    EXPECT_TRUE(known) << line;
  }
}

}  // namespace
}  // namespace tarnvale::testing

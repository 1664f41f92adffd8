#include "src/server/admission.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "libs/core/text.hpp"
#include "src/common/log.hpp"
#include "src/common/runtime.hpp"
#include "src/common/sanitize.hpp"
#include "src/netguard/guard.hpp"
#include "src/server/agent_identity.hpp"
#include "src/server/decision_record.hpp"
#include "src/server/preamble.hpp"

namespace tarnvale::server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using common::ProxyError;
using Outcome = std::expected<void, ProxyError>;

void log_slots_busy(std::size_t slots, std::string_view host) {
  common::log_line(core::concat("TR-5074: all ", slots, " tunnel slots busy; refusing CONNECT to ",
                                common::sanitize_for_log(host)));
}

// obtain_leaf: the cached leaf, looked up right here (a shared lock and a hash lookup),
// else one minted on the blocking pool.
asio::awaitable<std::expected<std::shared_ptr<const ca::CertifiedKey>, ProxyError>> obtain_leaf(
    const ServerState& state, const std::string& host) {
  if (auto cached = state.ca->cache().find(host, ca::LeafCache::Clock::now())) co_return cached;
  auto ca = state.ca;
  // The job is a named local: g++ 12 mishandles lambda temporaries in co_await expressions.
  auto job = [ca, host] { return ca::leaf_for_host(*ca, host); };
  auto minted = co_await common::run_blocking(*state.blocking, std::move(job));
  if (!minted)
    co_return std::unexpected(ProxyError::connection("leaf mint join: " + minted.error().what));
  co_return std::move(*minted);
}

// Peer: the connection as the decision log names it.
struct Peer {
  std::uint64_t number;
  std::string address;
};

audit::AuditLog* decision_log(const ServerState& state) {
  return state.tunnel ? state.tunnel->audit.get() : nullptr;
}

void log_refused_connect(const ServerState& state, const Peer& peer, const ConnectRequest& request,
                         std::string_view agent, std::string_view code, unsigned status) {
  if (auto* log = decision_log(state)) {
    log->submit(audit::encode(audit::ConnectRecord{std::to_string(peer.number), peer.address,
                                                   std::string(agent), request.host, request.port,
                                                   code, status}));
  }
}

// authenticate: what the CONNECT's credential proves, against the agents as the agents
// file says now (a cheap stat here; a changed file is read on the blocking pool).
asio::awaitable<ProxyIdentity> authenticate(const ServerState& state,
                                            const std::optional<core::SecretBytes>& presented) {
  static const auto no_agents = std::make_shared<const agents::AgentTable>();
  std::shared_ptr<const agents::AgentTable> table = no_agents;
  if (state.tunnel && state.tunnel->agents) table = co_await state.tunnel->agents->current();
  co_return authenticate_proxy_credential(presented, state.expected_credential, *table);
}

// target_refusal: why the CONNECT target names no tunnel, or an empty view.
std::string_view target_refusal(const ConnectRequest& request) {
  if (!request.target_refusal.empty()) return request.target_refusal;
  if (!is_connect_host(request.host)) return "CONNECT target is not a host name or IP literal";
  return {};
}

}  // namespace

asio::awaitable<Outcome> run_connection(tcp::socket socket, common::Permit admission,
                                        std::shared_ptr<const ServerState> state) {
  const Peer peer{state->connections.fetch_add(1, std::memory_order_relaxed) + 1,
                  decision_log(*state) ? peer_text(socket) : std::string()};
  auto request = co_await read_connect_preamble(socket, state->durations.preamble);
  if (!request) co_return std::unexpected(std::move(request.error()));

  const auto identity = co_await authenticate(*state, request->proxy_authorization);
  request->proxy_authorization.reset();  // wipes the presented credential
  const std::string& agent = identity.agent;
  if (agent.empty()) {
    log_refused_connect(*state, peer, *request, identity.named,
                        common::codes::kProxyCredentialRefused, 407);
    co_await reply_407(socket, state->durations.reply_write);
    co_return Outcome{};
  }

  if (auto refusal = target_refusal(*request); !refusal.empty()) {
    common::log_line(core::concat(common::codes::kConnection, ": ", refusal, ": ",
                                  common::sanitize_for_log(request->host)));
    log_refused_connect(*state, peer, *request, agent, common::codes::kConnection, 400);
    co_await write_fixed_reply(socket, kReply400, state->durations.reply_write);
    co_return Outcome{};
  }

  auto slot = co_await state->tunnel_slots->acquire(state->durations.slot_wait);
  if (!slot) {
    log_slots_busy(state->tunnel_slots->capacity(), request->host);
    log_refused_connect(*state, peer, *request, agent, common::codes::kSlotsBusy, 503);
    co_await write_fixed_reply(socket, kReply503, state->durations.reply_write);
    co_return Outcome{};
  }
  admission.release();

  common::log_line(
      core::concat("CONNECT ", common::sanitize_for_log(request->host), ":", int{request->port}));

  if (netguard::guard_connect_target(request->host, state->allow_private) ==
      netguard::GuardVerdict::kRefused) {
    log_refused_connect(*state, peer, *request, agent, common::codes::kUpstream, 403);
    co_await reply_403(socket, request->host, state->durations.reply_write);
    co_return Outcome{};
  }

  if (auto written = co_await write_fixed_reply(socket, kReply200, state->durations.reply_write);
      !written) {
    co_return std::unexpected(ProxyError::connection("write 200: " + written.error()));
  }

  auto leaf = co_await obtain_leaf(*state, request->host);
  if (!leaf) co_return std::unexpected(std::move(leaf.error()));

  auto target = make_tunnel_target(std::move(request->host), request->port);
  target.connection = peer.number;
  target.client = peer.address;
  target.agent = agent;
  co_return co_await serve_tunnel(std::move(socket), std::move(request->early_bytes),
                                  std::move(target), std::move(*leaf), state->tunnel);
}

void spawn_connection(tcp::socket socket, common::Permit admission,
                      std::shared_ptr<const ServerState> state) {
  auto executor = socket.get_executor();
  asio::co_spawn(
      executor,
      [socket = std::move(socket), admission = std::move(admission),
       state = std::move(state)]() mutable -> asio::awaitable<void> {
        try {
          auto outcome =
              co_await run_connection(std::move(socket), std::move(admission), std::move(state));
          if (!outcome) common::log_error(outcome.error());
        } catch (const std::exception& e) {
          common::log_error(ProxyError::connection(std::string("connection task: ") + e.what()));
        }
      },
      asio::detached);
}

}  // namespace tarnvale::server

/*
 * Turns the argument list into one of the gate's verbs and returns the process exit status.
 * run_devgate checks the argument count and hands over to one function per verb. Each of these
 * loads or creates the state directory first, then does its work, and reports a failure through
 * fail. Text meant for another program to read goes through write_stdout, while progress and
 * errors go through log_line. serve alone starts a Runtime, on which the coroutine serve_main
 * waits for a signal.
 */
#include "tools/devgate/cli.hpp"

#include <charconv>
#include <filesystem>
#include <memory>
#include <optional>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/core/codec.hpp"
#include "libs/core/text.hpp"
#include "src/common/log.hpp"
#include "src/common/runtime.hpp"
#include "src/common/sanitize.hpp"
#include "tools/devgate/enroll.hpp"
#include "tools/devgate/gate_state.hpp"
#include "tools/devgate/server.hpp"
#include "tools/devgate/vault_file.hpp"

namespace tarnvale::devgate {

const char* const kUsage =
    "usage:\n"
    "  tarnvale-devgate init <state-dir>\n"
    "      create the gate's keys, TLS certificate and CA in <state-dir> (or reuse them)\n"
    "      and print TARNVALE_PROXY_GATE_PUBKEY=... and SSL_CERT_FILE=... for the proxy\n"
    "  tarnvale-devgate enroll <state-dir> <gate-host>\n"
    "      enroll a new agent and print its enrollment blob and key on two lines,\n"
    "      for a gate reached at https://<gate-host> (e.g. 127.0.0.1:8443)\n"
    "  tarnvale-devgate serve <state-dir> <vault-file> [<address> [<port>]]\n"
    "      answer POST /gate over HTTPS on a loopback address (default 127.0.0.1 8443;\n"
    "      port 0 picks a free port) and print \"listening on <gate-host>\"\n";

namespace {

namespace fs = std::filesystem;

int usage_error(std::string_view what) {
  std::fputs(kUsage, stderr);
  // A string_view need not end in a null byte, so the length is passed as the precision. An empty
  // `what` prints the usage text alone.
  if (!what.empty()) std::fprintf(stderr, "%.*s\n", static_cast<int>(what.size()), what.data());
  return 1;
}

// Error texts can carry paths and other outside input, so they are sanitized here, once for all
// the commands.
int fail(std::string_view what) {
  common::log_line("tarnvale-devgate: " + common::sanitize_for_log(what));
  return 1;
}

int init_command(const fs::path& dir) {
  auto outcome = init_state(dir);
  if (!outcome) return fail(outcome.error());
  const GateState& state = outcome->state;
  std::error_code ec;
  // The proxy may run in another working directory, so the CA path is made absolute. If that
  // fails, `ec` is set and the path is printed as the state gives it.
  fs::path ca = fs::absolute(state.file(kCaCertFile), ec);
  common::log_line(
      core::concat(outcome->created ? "created gate state in " : "gate state already present in ",
                   common::sanitize_for_log(state.dir.string())));
  // Printed both for a new state and for one that was already there, so running init again shows
  // the same settings.
  common::write_stdout(
      core::concat("TARNVALE_PROXY_GATE_PUBKEY=", core::hex_encode(state.static_public()),
                   "\nSSL_CERT_FILE=", (ec ? state.file(kCaCertFile) : ca).string(), "\n"));
  return 0;
}

int enroll_command(const fs::path& dir, std::string_view host) {
  auto state = load_state(dir);
  if (!state) return fail(state.error());
  // The agent is already recorded when this returns, so the blob and key printed below belong to
  // an entry the gate can find.
  auto enrollment = enroll_agent(*state, host);
  if (!enrollment) return fail(enrollment.error());
  // Only the agent id and host are logged; the key text goes to standard output alone.
  common::log_line(core::concat("enrolled agent ", core::hex_encode(enrollment->agent_id),
                                " for https://", host));
  // Blob first, key second: the order in which the proxy's init reads them.
  core::SecretBytes out(enrollment->blob.size() + enrollment->key_text.size() + 2);
  auto* at = std::copy(enrollment->blob.begin(), enrollment->blob.end(), out.data());
  *at++ = '\n';
  at = std::copy(enrollment->key_text.view().begin(), enrollment->key_text.view().end(), at);
  *at = '\n';
  common::write_stdout(out.text());
  return 0;
}

// The whole text must be a decimal number: "8443" gives 8443, "80x" stops before the end and is
// refused, and "65536" parses but is out of range. Empty text, "-1" and "+1" fail in from_chars. 0
// is accepted and asks for a free port.
std::optional<unsigned short> parse_port(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<unsigned short>(value);
}

// `data` and `options` are taken by value, so the coroutine frame holds its own copies across the
// wait. `runtime` is a reference and must outlive the coroutine.
asio::awaitable<int> serve_main(common::Runtime& runtime, std::shared_ptr<const GateData> data,
                                ServeOptions options) {
  // Signals are caught before the address is announced, so a caller may stop the gate as
  // soon as it has read that line.
  asio::signal_set signals(runtime.io(), SIGINT, SIGTERM);
  auto server =
      GateServer::start(runtime.io(), runtime.blocking(), data, options, &runtime.workers());
  if (!server) co_return fail(server.error());
  common::log_line(core::concat("serving ", data->vault.size(), " vault entries"));
  // The address comes from the started server, not from `options`, since a requested port of 0
  // does not tell a caller where to connect.
  common::write_stdout(core::concat("listening on ", (*server)->gate_host(), "\n"));
  co_await signals.async_wait(asio::use_awaitable);
  (*server)->stop();
  co_return 0;
}

int serve_command(const fs::path& dir, const fs::path& vault_file, ServeOptions options) {
  auto state = load_state(dir);
  if (!state) return fail(state.error());
  // State and vault are both read before a Runtime exists, so a bad file ends the command before
  // anything listens.
  auto vault = load_vault_file(vault_file);
  if (!vault) return fail(vault.error());
  auto data = std::make_shared<const GateData>(GateData{std::move(*state), std::move(*vault)});
  std::fflush(stdout);
  common::Runtime runtime;
  // `data` and `runtime` are captured by reference, which holds because run returns the exit
  // status before they leave scope.
  return runtime.run([&]() { return serve_main(runtime, data, options); });
}

}  // namespace

int run_devgate(const std::vector<std::string>& args) {
  if (args.empty()) return usage_error("");
  const std::string& verb = args[0];
  if (verb == "help" || verb == "--help" || verb == "-h") {
    common::write_stdout(kUsage);
    return 0;
  }
  if (verb == "init") {
    // The counts include the verb itself, so one argument means a size of 2.
    if (args.size() != 2) return usage_error("init takes exactly one argument");
    return init_command(args[1]);
  }
  if (verb == "enroll") {
    if (args.size() != 3) return usage_error("enroll takes exactly two arguments");
    return enroll_command(args[1], args[2]);
  }
  if (verb == "serve") {
    if (args.size() < 3 || args.size() > 5) return usage_error("serve takes two to four arguments");
    // Arguments left out keep the defaults of ServeOptions.
    ServeOptions options;
    if (args.size() >= 4) options.address = args[3];
    if (args.size() == 5) {
      auto port = parse_port(args[4]);
      if (!port) return usage_error("the port must be a number from 0 to 65535");
      options.port = *port;
    }
    return serve_command(args[1], args[2], options);
  }
  // usage_error prints its text as it gets it, so the verb typed by the user is sanitized here.
  return usage_error("unknown command: " + common::sanitize_for_log(verb));
}

}  // namespace tarnvale::devgate

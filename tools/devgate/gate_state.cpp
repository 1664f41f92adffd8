/*
 * Creates, loads and extends the directory that holds the gate's keys and agents. init_state
 * either loads an existing state or has write_state_files fill a temporary sibling directory,
 * renames it into place and loads the result. Both ways end in load_state, so a new state passes
 * the same checks as an old one. The agents file is kept apart from GateState: load_agents parses
 * it on demand, and add_agent rewrites it with one more line.
 */
#include "tools/devgate/gate_state.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "libs/core/codec.hpp"
#include "libs/core/primitives.hpp"
#include "libs/core/text.hpp"
#include "libs/noise/x25519.hpp"
#include "tools/devgate/files.hpp"
#include "tools/devgate/tls_identity.hpp"

namespace tarnvale::devgate {
namespace {

namespace fs = std::filesystem;

// A key file needs 64 hex digits and a line feed, 65 bytes; the rest leaves room for surrounding
// blanks.
constexpr std::size_t kKeyFileCap = 256;

std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n";
  auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

// read_hex_secret: a file holding `length` bytes as hex digits (surrounding blanks allowed).
std::expected<core::SecretBytes, std::string> read_hex_secret(const fs::path& path,
                                                              std::size_t length) {
  auto content = read_secret_file(path, kKeyFileCap);
  if (!content) return std::unexpected(content.error());
  auto bytes = core::hex_decode_secret(trim(content->text()));
  // The length is checked after decoding, so valid hex of the wrong size is refused too. The
  // message gives the expected digit count and not the content, which may be a key.
  if (!bytes || bytes->size() != length) {
    return std::unexpected(core::concat(path.string(), ": want ", length * 2, " hex digits"));
  }
  return std::move(*bytes);
}

std::string hex_line(core::ByteView bytes) { return core::hex_encode(bytes) + "\n"; }

// write_state_files: every file of a fresh state into the (empty) directory `dir`.
std::expected<void, std::string> write_state_files(const fs::path& dir) {
  // All keys and certificates are made before the first file is written, so a failure in
  // generation leaves the directory empty.
  core::SecretBytes gate_key(32);
  core::Bytes vault_id(kVaultIdLen);
  if (auto ok = core::random_fill(gate_key.span()); !ok)
    return std::unexpected("random source: " + ok.error());
  if (auto ok = core::random_fill(vault_id); !ok)
    return std::unexpected("random source: " + ok.error());
  auto gate_public = noise::public_key_of(gate_key);
  if (!gate_public)
    return std::unexpected("gate key: " + std::string(gate_public.error().tech_msg));
  auto tls = make_tls_identity();
  if (!tls) return std::unexpected(tls.error());

  // 32 bytes give 64 hex digits plus the line feed, 65 in all. The plain string is wiped right
  // after the copy.
  core::SecretBytes gate_key_hex(gate_key.size() * 2 + 1);
  {
    std::string hex = hex_line(gate_key);
    std::copy(hex.begin(), hex.end(), gate_key_hex.data());
    core::wipe({reinterpret_cast<std::uint8_t*>(hex.data()), hex.size()});
  }
  struct File {
    const char* name;
    core::ByteView content;
    mode_t mode;
  };
  std::string pubkey = hex_line(*gate_public);
  std::string vault = hex_line(vault_id);
  // The entries are views into the strings and buffers above, which must stay alive until the loop
  // ends. The agents file starts empty but has to exist, because load_state insists on it.
  const File files[] = {
      {kCaCertFile, core::as_bytes(tls->ca_cert_pem), 0644},
      {kTlsCertFile, core::as_bytes(tls->cert_pem), 0644},
      {kTlsKeyFile, tls->key_pem.view(), 0600},
      {kVaultIdFile, core::as_bytes(vault), 0644},
      {kGatePubkeyFile, core::as_bytes(pubkey), 0644},
      {kAgentsFile, {}, 0600},
      {kGateKeyFile, gate_key_hex.view(), 0600},
  };
  for (const auto& f : files) {
    // Stops at the first failure and leaves the earlier files; the caller removes the whole
    // directory.
    if (auto ok = write_new_file(dir / f.name, f.content, f.mode); !ok) return ok;
  }
  return {};
}

// make_sibling_temp_dir: a fresh owner-only directory beside `dir`, so that renaming it
// onto `dir` never crosses a file system.
std::expected<fs::path, std::string> make_sibling_temp_dir(const fs::path& dir) {
  fs::path parent = dir.parent_path();
  // A bare name such as "gate" has no parent path, so the current directory is used. "data/gate"
  // gives the pattern "data/.gate.init-XXXXXX".
  if (parent.empty()) parent = ".";
  std::string pattern = (parent / ("." + dir.filename().string() + ".init-XXXXXX")).string();
  // mkdtemp replaces the X characters in place, so the pattern must be a writable string, and it
  // holds the final name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(
        core::concat("cannot create a directory in ", parent.string(), ": ", std::strerror(errno)));
  }
  return fs::path(pattern);
}

}  // namespace

std::expected<InitOutcome, std::string> init_state(const fs::path& dir_in) {
  fs::path dir = dir_in.lexically_normal();
  // "gate/" has an empty file name after normalizing. Dropping the trailing slash makes the
  // temporary directory a sibling of "gate" and not a child of it.
  if (dir.has_filename() == false) dir = dir.parent_path();
  std::error_code ec;
  // The private key file marks an existing state, which is loaded and not overwritten. If the test
  // itself fails, it counts as absent, and the rename below still refuses a directory with
  // content.
  if (fs::exists(dir / kGateKeyFile, ec)) {
    auto state = load_state(dir);
    if (!state) return std::unexpected(state.error());
    return InitOutcome{std::move(*state), false};
  }
  auto temp = make_sibling_temp_dir(dir);
  if (!temp) return std::unexpected(temp.error());
  auto written = write_state_files(*temp);
  // rename can replace an empty directory but not a filled one, so existing files in `dir`
  // survive. It is skipped when writing failed.
  if (written && ::rename(temp->c_str(), dir.c_str()) != 0) {
    int err = errno;
    written = std::unexpected(
        err == ENOTEMPTY || err == EEXIST
            ? core::concat(dir.string(), " is not empty and holds no gate state")
            : core::concat("cannot create ", dir.string(), ": ", std::strerror(err)));
  }
  if (!written) {
    // Errors from this cleanup are ignored, so the caller sees the one that caused it.
    fs::remove_all(*temp, ec);
    return std::unexpected(written.error());
  }
  auto state = load_state(dir);
  if (!state) return std::unexpected(state.error());
  return InitOutcome{std::move(*state), true};
}

std::expected<GateState, std::string> load_state(const fs::path& dir) {
  auto key = read_hex_secret(dir / kGateKeyFile, 32);
  if (!key) return std::unexpected(key.error());
  // The vault id is not secret but has the same hex format, so it shares the reader and is copied
  // into plain Bytes at the end.
  auto vault_id = read_hex_secret(dir / kVaultIdFile, kVaultIdLen);
  if (!vault_id) return std::unexpected(vault_id.error());
  auto pair = noise::KeyPair::from_private(*key);
  if (!pair) return std::unexpected("gate key: " + std::string(pair.error().tech_msg));
  // These files are only tested for presence; their content is not parsed here.
  for (const char* name : {kCaCertFile, kTlsCertFile, kTlsKeyFile, kAgentsFile}) {
    std::error_code ec;
    if (!fs::is_regular_file(dir / name, ec)) {
      return std::unexpected(core::concat((dir / name).string(), " is missing"));
    }
  }
  return GateState{dir, std::move(*pair),
                   core::Bytes(vault_id->view().begin(), vault_id->view().end())};
}

std::expected<std::vector<Agent>, std::string> load_agents(const fs::path& dir) {
  auto content = read_secret_file(dir / kAgentsFile, kAgentsFileCap);
  if (!content) return std::unexpected(content.error());
  std::vector<Agent> agents;
  // `rest` and `line` are views into `content`, which therefore has to outlive the loop.
  std::string_view rest = content->text();
  for (std::size_t line_no = 1; !rest.empty(); ++line_no) {
    auto end = rest.find('\n');
    std::string_view line = trim(rest.substr(0, end));
    // A last line without a line feed is still parsed; after it `rest` is empty and the loop ends.
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    // Blank lines are skipped but still counted, so the number in an error matches the line in the
    // file.
    if (line.empty()) continue;
    auto blank = line.find(' ');
    auto id = core::hex_decode(line.substr(0, blank));
    // Starts out as an error, so a line without a blank between its fields is refused by the check
    // below.
    std::expected<core::SecretBytes, std::string> l2 = std::unexpected(std::string());
    if (blank != std::string_view::npos) l2 = core::hex_decode_secret(line.substr(blank + 1));
    if (!id || id->size() != kAgentIdLen || !l2 || l2->size() != kL2Len) {
      return std::unexpected(core::concat((dir / kAgentsFile).string(), " line ", line_no,
                                          ": want agent id and L2 key in hex"));
    }
    agents.push_back(Agent{std::move(*id), std::move(*l2)});
  }
  return agents;
}

std::expected<void, std::string> add_agent(const fs::path& dir, const Agent& agent) {
  auto old = read_secret_file(dir / kAgentsFile, kAgentsFileCap);
  if (!old) return std::unexpected(old.error());
  std::string id = core::hex_encode(agent.agent_id);
  std::string l2 = core::hex_encode(agent.l2);
  // Sized for the old content plus one record: 32 + 1 + 32 + 1 = 66 bytes with the usual lengths.
  core::SecretBytes next(old->size() + id.size() + 1 + l2.size() + 1);
  auto out = std::copy(old->view().begin(), old->view().end(), next.data());
  out = std::copy(id.begin(), id.end(), out);
  *out++ = ' ';
  out = std::copy(l2.begin(), l2.end(), out);
  *out = '\n';
  core::wipe({reinterpret_cast<std::uint8_t*>(l2.data()), l2.size()});
  // The old content is carried over byte for byte, so enrollment order is kept and existing lines
  // are not parsed.
  return replace_file(dir / kAgentsFile, next.view(), 0600);
}

// Searches in file order, so the first of two equal ids wins. The comparison covers length as well
// as bytes, so a shortened id does not match. The pointer refers into `agents` and is valid only
// while that vector lives unchanged.
const Agent* find_agent(const std::vector<Agent>& agents, core::ByteView agent_id) {
  for (const auto& agent : agents) {
    if (std::ranges::equal(agent.agent_id, agent_id)) return &agent;
  }
  return nullptr;
}

}  // namespace tarnvale::devgate

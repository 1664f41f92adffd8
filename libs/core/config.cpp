/*
 * Saves an agent's configuration as a sealed file and loads it back. Saving builds JSON text,
 * seals it, puts a magic and a keyed tag in front, writes a temporary file and renames it over the
 * target. Loading runs the other way: a size-limited read, magic and tag checks, decryption, a
 * strict parse, then hex and length checks on the members. Helpers return plain error text or
 * inner errors, which become a CliError on the way out: one code for failed saves, one for a file
 * that cannot be read, and one for content that is refused.
 */
#include "libs/core/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "libs/core/codec.hpp"
#include "libs/core/json_record.hpp"
#include "libs/core/primitives.hpp"
#include "libs/core/text.hpp"

namespace tarnvale::core {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMagic = "TRN1";
constexpr std::size_t kMagicLen = 4;
constexpr std::size_t kFileTagLen = 16;
// The container is magic (bytes 0 to 3), tag (4 to 19), then the sealed body to the end.
constexpr std::size_t kBodyOffset = kMagicLen + kFileTagLen;  // 20

// The members of the JSON text, in the order they are written.
constexpr std::array<std::string_view, 5> kMemberNames = {"vault_url", "vault_id", "agent_id", "l2",
                                                          "device_id"};
// Indexes both kMemberNames and the values of a parsed record, so the order here must match the
// array's.
enum Member : std::size_t { kVaultUrl, kVaultId, kAgentId, kL2, kDeviceId };

std::string system_error_text(int error) { return std::generic_category().message(error); }

CliError write_error(std::string detail) {
  return CliError{errors::kConfigWrite, std::move(detail)};
}

CliError corrupt(std::string detail) { return CliError{errors::kConfigCorrupt, std::move(detail)}; }

// A short file, a wrong magic and a failed tag share one code and differ only in this detail text.
CliError decrypt_failed(const TarnvaleError& inner) {
  return corrupt(concat("config decrypt failed: ", display(inner)));
}

// Overwrites the characters in place and leaves the length alone, so call it while the string
// still holds its content.
void wipe_text(std::string& text) {
  wipe({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
}

// file_tag: the first 16 bytes of HMAC-SHA256 of the sealed body under sidecar_hmac_key.
std::expected<std::array<std::uint8_t, kFileTagLen>, TarnvaleError> file_tag(ByteView body) {
  auto mac = hmac_sha256(sidecar_hmac_key(), body);
  if (!mac) return std::unexpected(mac.error());
  std::array<std::uint8_t, kFileTagLen> tag{};
  // The MAC is 32 bytes long and its second half is dropped; unpack_config compares the same
  // shortened form.
  std::copy_n(mac->begin(), kFileTagLen, tag.begin());
  return tag;
}

// config_json: the compact JSON text of `config`, members in declaration order.
std::expected<SecretBytes, std::string> config_json(const Config& config) {
  try {
    // ordered_json keeps insertion order; the default json type would sort the members by name.
    nlohmann::ordered_json object;
    object[std::string(kMemberNames[kVaultUrl])] = config.vault_url;
    object[std::string(kMemberNames[kVaultId])] = config.vault_id;
    object[std::string(kMemberNames[kAgentId])] = config.agent_id;
    object[std::string(kMemberNames[kL2])] = config.l2;
    object[std::string(kMemberNames[kDeviceId])] = config.device_id;
    std::string text = object.dump();
    SecretBytes out(as_bytes(text));
    // The dumped text and the object's own l2 string are further copies of the secret, wiped once
    // `out` has been built.
    wipe_text(text);
    // get_ref reaches the string inside the object; wiping a copy would leave the original in
    // memory.
    wipe_text(object[std::string(kMemberNames[kL2])].get_ref<std::string&>());
    return out;
  } catch (const nlohmann::json::exception& ex) {
    // The library starts its messages with a bracketed identifier, "[json.exception...] ", which
    // is cut off here. dump throws when a string is not valid UTF-8, for example.
    std::string_view what = ex.what();
    if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    return std::unexpected(std::string(what));
  }
}

// write_private_file: creates `path` afresh (an old file of that name is removed first,
// so its owner and mode cannot carry over), owner read/write only from the start, and
// writes `bytes` to disk. A file that could not be written whole is removed again.
std::expected<void, std::string> write_private_file(const fs::path& path, ByteView bytes) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(system_error_text(errno));
  // O_EXCL makes this fail if the name was taken again after the unlink, instead of writing into
  // someone else's file. Passing the mode at creation leaves no moment with wider access.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(system_error_text(errno));
  int error = 0;
  std::size_t done = 0;
  while (done < bytes.size() && error == 0) {
    // A write may take fewer bytes than asked, so the next round goes on from `done`.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A result of 0 sets no errno; EIO stands in, so the loop ends instead of spinning.
      error = n < 0 ? errno : EIO;
    } else {
      done += static_cast<std::size_t>(n);
    }
  }
  // The data must reach the disk before save_config renames the file into place, or a crash could
  // leave a damaged file under the final name.
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  // close can report a late write error; an earlier error takes precedence.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    ::unlink(path.c_str());
    // Uses the saved code, because the unlink may have changed errno.
    return std::unexpected(system_error_text(error));
  }
  return {};
}

// read_limited: the whole content of `path`, not following a final symbolic link, at
// most kConfigMaxLen bytes.
std::expected<Bytes, std::string> read_limited(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_error_text(errno));
  // The extra byte tells a file of exactly kConfigMaxLen bytes, which is accepted, from a longer
  // one.
  Bytes content(kConfigMaxLen + 1);
  std::size_t done = 0;
  int error = 0;
  while (done < content.size()) {
    ssize_t n = ::read(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (error != 0) return std::unexpected(system_error_text(error));
  if (done > kConfigMaxLen) {
    return std::unexpected(concat("file is larger than ", kConfigMaxLen, " bytes"));
  }
  content.resize(done);
  return content;
}

// symlink_status looks at the entry itself, where status would follow the link. An entry that
// cannot be examined counts as no link.
bool is_symlink_entry(const fs::path& path) {
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  return !ec && fs::is_symlink(status);
}

// has_no_parent: the empty path and a bare root have no directory to hold a file.
bool has_no_parent(const fs::path& path) {
  // A bare file name passes: its parent is empty, but it belongs to the current directory.
  return path.empty() || (path.has_root_path() && path == path.root_path());
}

// The temporary file sits beside the target because rename cannot cross file systems. "dir/agent"
// gives "dir/agent.tmp", and a path ending in a slash gives "config.tmp" inside it.
fs::path temp_path_for(const fs::path& path) {
  fs::path name = path.has_filename() ? path.filename() : fs::path("config");
  name += ".tmp";
  return path.parent_path() / name;
}

// decode_member: hex member `name` of `expected` bytes into Out (Bytes or SecretBytes).
template <class Out, class Decode>
std::expected<Out, CliError> decode_member(std::string_view name, const std::string& hex,
                                           std::size_t expected, Decode decode) {
  auto bytes = decode(hex);
  // The decoder's own message can quote a character of the value, so only the member's name is
  // reported.
  if (!bytes) return std::unexpected(corrupt(concat(name, " is not valid hex")));
  if (bytes->size() != expected) {
    return std::unexpected(
        corrupt(concat(name, " expected ", expected, " bytes, got ", bytes->size())));
  }
  return std::move(*bytes);
}

// Members are checked in a fixed order and the first bad one is reported. The sizes count decoded
// bytes, so vault_id needs 64 hex digits; vault_url is taken as it stands.
std::expected<LoadedConfig, CliError> decode_config(const StringRecord& record) {
  const auto& v = record.values;
  auto vault_id = decode_member<Bytes>("vault_id", v[kVaultId], 32, hex_decode);
  if (!vault_id) return std::unexpected(vault_id.error());
  auto l2 = decode_member<SecretBytes>("l2", v[kL2], 16, hex_decode_secret);
  if (!l2) return std::unexpected(l2.error());
  auto agent_id = decode_member<Bytes>("agent_id", v[kAgentId], 16, hex_decode);
  if (!agent_id) return std::unexpected(agent_id.error());
  auto device_id = decode_member<Bytes>("device_id", v[kDeviceId], 16, hex_decode);
  if (!device_id) return std::unexpected(device_id.error());
  // l1 is the first 8 bytes of l2. It must be built before l2 is moved below, and the length check
  // above keeps first(8) in range.
  SecretBytes l1(l2->view().first(8));
  return LoadedConfig{v[kVaultUrl],         std::move(*vault_id),  std::move(*l2),
                      std::move(*agent_id), std::move(*device_id), std::move(l1)};
}

}  // namespace

std::expected<Bytes, CliError> pack_config(ByteView json) {
  auto sealed = aead_seal(sidecar_aead_key(), json);
  if (!sealed) return std::unexpected(write_error("TRN1 pack failed"));
  // The tag covers the sealed bytes, not the JSON, so it can be checked without decrypting.
  auto tag = file_tag(*sealed);
  if (!tag) return std::unexpected(write_error("TRN1 pack failed"));
  Bytes out;
  out.reserve(kBodyOffset + sealed->size());
  out.insert(out.end(), kMagic.begin(), kMagic.end());
  out.insert(out.end(), tag->begin(), tag->end());
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

std::expected<SecretBytes, CliError> unpack_config(ByteView container) {
  // kConfigMinLen must be at least kBodyOffset, since the slices below rely on this check.
  if (container.size() < kConfigMinLen) {
    return std::unexpected(decrypt_failed(errors::kConfigTruncated));
  }
  if (as_text(container.first(kMagicLen)) != kMagic) {
    return std::unexpected(decrypt_failed(errors::kConfigBadMagic));
  }
  auto stored_tag = container.subspan(kMagicLen).first<kFileTagLen>();
  ByteView body = container.subspan(kBodyOffset);
  auto tag = file_tag(body);
  if (!tag) return std::unexpected(decrypt_failed(tag.error()));
  // Checked before aead_open, so a body with the wrong tag is never decrypted.
  if (!tags_equal(*tag, stored_tag)) return std::unexpected(decrypt_failed(errors::kDecryptFailed));
  auto plaintext = aead_open(sidecar_aead_key(), body);
  if (!plaintext) return std::unexpected(decrypt_failed(plaintext.error()));
  return std::move(*plaintext);
}

std::expected<void, CliError> save_config(const fs::path& path, const Config& config) {
  fs::path parent = path.parent_path();
  // An empty parent means the current directory, so there is nothing to create.
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) {
      return std::unexpected(
          write_error(concat("creating ", parent.string(), " failed: ", ec.message())));
    }
    // create_directories also succeeds when the parent is already a link to a directory, hence
    // this separate check.
    if (is_symlink_entry(parent)) {
      return std::unexpected(write_error(concat(
          "config parent ", parent.string(), " is a symlink \u2014 refuse to write through it")));
    }
  }
  auto json = config_json(config);
  if (!json) return std::unexpected(write_error(concat("encoding config JSON: ", json.error())));
  auto container = pack_config(*json);
  if (!container) return std::unexpected(container.error());
  if (has_no_parent(path)) return std::unexpected(write_error("config path has no parent"));

  // The target is replaced only by the final rename, so a failure before it leaves the old config
  // as it was.
  fs::path temp = temp_path_for(path);
  if (auto written = write_private_file(temp, *container); !written) {
    return std::unexpected(write_error(concat("writing temp config: ", written.error())));
  }
  // A temporary file left by a failed rename is complete and owner-only; it is kept so
  // that the operator can see what happened.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    return std::unexpected(write_error(
        concat("renaming temp config to ", path.string(), ": ", system_error_text(errno))));
  }
  return {};
}

std::expected<LoadedConfig, CliError> load_config(const fs::path& path) {
  auto content = read_limited(path);
  if (!content) {
    // Any read failure gets this code, including denied access or a file over the size limit; the
    // detail text tells them apart.
    return std::unexpected(
        CliError{errors::kConfigMissing, concat("reading ", path.string(), ": ", content.error())});
  }
  auto json = unpack_config(*content);
  if (!json) return std::unexpected(json.error());
  // Passing kMemberNames here is what lets decode_config pick values by Member index.
  auto record = parse_string_record(*json, kMemberNames, UnknownMembers::Reject);
  if (!record) return std::unexpected(corrupt(concat("config JSON parse: ", record.error())));
  return decode_config(*record);
}

}  // namespace tarnvale::core

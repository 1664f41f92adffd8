// The sealed configuration file: round trip, every way a file can be damaged, and the
// write procedure (owner-only file, no temporary left, refusals before anything is written).

#include "libs/core/config.hpp"

#include <gtest/gtest.h>

#include <string>

#include "libs/core/codec.hpp"
#include "libs/core/primitives.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnvale::core {
namespace {

namespace fs = std::filesystem;
using testing::file_mode;
using testing::list_dir;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Follows a configuration from hex strings to JSON, into a sealed container, onto disk and back to
// decoded bytes. Whole-path tests use save_config and load_config; others call pack_config and
// unpack_config directly to damage the container in memory. The helpers below seal arbitrary JSON,
// so that faults save_config would not produce still reach load_config behind a valid tag.
// Failures are mostly compared by code and full detail text, so rewording a message in the library
// breaks these tests.
const Config kConfig{
    "https://vault.example.test",
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff",
    "0102030405060708090a0b0c0d0e0f10",
    "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
    "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
};

std::string as_string(ByteView bytes) { return std::string(as_text(bytes)); }

// sealed_file: a TRN1 file at `path` holding `json` exactly as given.
void sealed_file(const fs::path& path, std::string_view json) {
  // pack_config does not look at the text it seals, which is what lets malformed or empty JSON get
  // past the container checks and reach the parser.
  auto container = pack_config(as_bytes(json));
  ASSERT_TRUE(container.has_value());
  write_file(path, as_string(*container), 0600);
}

// Joins the pieces without JSON escaping, so arguments must not contain quotes, backslashes or
// control characters. The members come out in the order save_config writes them.
std::string config_json(std::string_view vault_id, std::string_view agent_id, std::string_view l2,
                        std::string_view device_id) {
  return std::string(R"({"vault_url":"https://v.test","vault_id":")") + std::string(vault_id) +
         R"(","agent_id":")" + std::string(agent_id) + R"(","l2":")" + std::string(l2) +
         R"(","device_id":")" + std::string(device_id) + R"("})";
}

// The template parameter accepts std::expected results of different value types, such as those of
// load, save and unpack.
void expect_error(const auto& result, const TarnvaleError& entry, const std::string& detail) {
  // Has to be fatal: calling error() on a result that holds a value is undefined behaviour.
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().err.code, entry.code);
  EXPECT_EQ(result.error().detail, detail);
}

TEST(ConfigFile, SaveThenLoadGivesTheSameValues) {
  TempDir dir;
  fs::path path = dir / "tarnvale.conf";
  ASSERT_TRUE(save_config(path, kConfig).has_value());

  EXPECT_EQ(file_mode(path), 0600u);
  // The full listing also proves that no temporary file was left beside the target.
  EXPECT_EQ(list_dir(dir.path()), "tarnvale.conf\n");
  std::string json = R"({"vault_url":"https://vault.example.test","vault_id":")" +
                     kConfig.vault_id + R"(","agent_id":")" + kConfig.agent_id + R"(","l2":")" +
                     kConfig.l2 + R"(","device_id":")" + kConfig.device_id + R"("})";
  std::string file = read_file(path);
  // Sealing adds a fixed number of bytes, so the container of an empty text, kConfigMinLen, is
  // also the overhead for any other text.
  ASSERT_EQ(file.size(), json.size() + kConfigMinLen);
  auto opened = unpack_config(as_bytes(file));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->text(), json);  // compact, members in declaration order

  auto loaded = load_config(path);
  ASSERT_TRUE(loaded.has_value()) << display(loaded.error());
  EXPECT_EQ(loaded->vault_url, kConfig.vault_url);
  EXPECT_EQ(hex_encode(loaded->vault_id), kConfig.vault_id);
  EXPECT_EQ(hex_encode(loaded->agent_id), kConfig.agent_id);
  EXPECT_EQ(hex_encode(loaded->l2.view()), kConfig.l2);
  EXPECT_EQ(hex_encode(loaded->device_id), kConfig.device_id);
  // l1 is not stored in the file. It equals the first 16 hex digits of l2, that is its first 8
  // bytes, a0 to a7 here.
  EXPECT_EQ(hex_encode(loaded->l1.view()), kConfig.l2.substr(0, 16));
}

TEST(ConfigFile, EachSaveUsesAFreshNonce) {
  TempDir dir;
  ASSERT_TRUE(save_config(dir / "a.conf", kConfig).has_value());
  ASSERT_TRUE(save_config(dir / "b.conf", kConfig).has_value());
  // The same values are sealed twice, so a difference can only come from what is chosen anew for
  // each save. Both files must still load to the same l2.
  EXPECT_NE(read_file(dir / "a.conf"), read_file(dir / "b.conf"));
  auto a = load_config(dir / "a.conf");
  auto b = load_config(dir / "b.conf");
  ASSERT_TRUE(a && b);
  // Without this check, two empty views would also compare equal below.
  EXPECT_EQ(a->l2.view().size(), 16u);
  EXPECT_TRUE(std::equal(a->l2.view().begin(), a->l2.view().end(), b->l2.view().begin()));
}

TEST(ConfigFile, EmptyTextPacksToTheSmallestContainer) {
  auto container = pack_config({});
  ASSERT_TRUE(container.has_value());
  EXPECT_EQ(container->size(), kConfigMinLen);
  // A container of exactly the minimum length must open; the length check refuses only what is
  // shorter.
  auto opened = unpack_config(*container);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->empty());
}

// The detail embeds the display form of the lower-level error, TR-0008 here, while the result
// itself carries the code of kConfigCorrupt, TR-2004.
const std::string kTruncated =
    "config decrypt failed: TR-0008: Config file is corrupt or truncated.";
const std::string kBadMagic =
    "config decrypt failed: TR-0009: Config file is not in Tarnvale format.";
// A failed tag cannot tell damage from a wrong key, so the message names both.
const std::string kBadTag =
    "config decrypt failed: TR-0003: Could not decrypt. The data may be corrupt or the wrong "
    "key was used.";

TEST(ConfigFile, ShortOrForeignFilesAreRejectedBeforeTheirTag) {
  auto valid = pack_config(as_bytes("{}"));
  ASSERT_TRUE(valid.has_value());
  // 47 bytes: too short, whatever the magic says.
  expect_error(unpack_config(ByteView(*valid).first(47)), errors::kConfigCorrupt, kTruncated);
  // Both the magic and the length are wrong here, and the length is reported.
  expect_error(unpack_config(as_bytes(std::string(47, 'x'))), errors::kConfigCorrupt, kTruncated);
  // One byte more passes the length check, so the magic is now the first fault.
  expect_error(unpack_config(as_bytes(std::string(48, 'x'))), errors::kConfigCorrupt, kBadMagic);
  Bytes lower = *valid;
  // Turns TRN1 into TRN2 in an otherwise intact container, which shows that the fourth byte is
  // compared too.
  lower[3] = '2';
  expect_error(unpack_config(lower), errors::kConfigCorrupt, kBadMagic);
}

TEST(ConfigFile, AnyChangedByteAfterTheMagicFailsTheFileTag) {
  auto valid = pack_config(
      as_bytes(config_json(kConfig.vault_id, kConfig.agent_id, kConfig.l2, kConfig.device_id)));
  ASSERT_TRUE(valid.has_value());
  // Starts after the four magic bytes, since a change there would give kBadMagic instead. From
  // here to the last byte the message is the same, whichever part was hit.
  for (std::size_t offset = 4; offset < valid->size(); ++offset) {
    for (int flip : {0x01, 0x80}) {
      SCOPED_TRACE(offset);
      // A fresh copy for each flip keeps the damage to a single bit.
      Bytes damaged = *valid;
      damaged[offset] = static_cast<std::uint8_t>(damaged[offset] ^ flip);
      expect_error(unpack_config(damaged), errors::kConfigCorrupt, kBadTag);
    }
  }
}

TEST(ConfigFile, LoadReportsTheFirstBadMemberOrJsonFault) {
  // Two digits make a byte: 64 digits are a valid 32-byte vault_id and 32 digits a valid 16-byte
  // id.
  const std::string vid(64, 'a'), id(32, 'b');
  struct Case {
    const char* name;
    std::string json;
    std::string detail;  // empty: loads
  };
  // Members are checked as vault_id, then l2, then agent_id, whatever their order in the text;
  // rows with two faults prove it. Within a member, hex comes before length: 31 digits give "not
  // valid hex", while 30 digits decode and give "got 15".
  const Case cases[] = {
      {"upper-case hex",
       config_json(std::string(64, 'A'), "0102030405060708090A0B0C0D0E0F10", id, id), ""},
      {"members in another order, blanks around",
       " {\"device_id\":\"" + id + "\", \"l2\":\"" + id + "\",\"agent_id\":\"" + id +
           "\",\"vault_id\":\"" + vid + "\",\"vault_url\":\"x\"}\n",
       ""},
      {"vault_id of 62 digits", config_json(std::string(62, 'a'), id, id, id),
       "vault_id expected 32 bytes, got 31"},
      {"vault_id checked before l2", config_json(std::string(66, 'a'), id, "zz", id),
       "vault_id expected 32 bytes, got 33"},
      {"l2 not hex", config_json(vid, id, std::string(31, 'b') + "g", id), "l2 is not valid hex"},
      {"l2 odd digits", config_json(vid, id, std::string(31, 'b'), id), "l2 is not valid hex"},
      {"l2 before agent_id", config_json(vid, "x", std::string(30, 'b'), id),
       "l2 expected 16 bytes, got 15"},
      {"agent_id with a blank", config_json(vid, " " + std::string(31, 'b'), id, id),
       "agent_id is not valid hex"},
      {"device_id of 17 bytes", config_json(vid, id, id, std::string(34, 'b')),
       "device_id expected 16 bytes, got 17"},
      {"empty device_id", config_json(vid, id, id, ""), "device_id expected 16 bytes, got 0"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sealed_file(dir / "tarnvale.conf", c.json);
    auto loaded = load_config(dir / "tarnvale.conf");
    if (c.detail.empty()) {
      EXPECT_TRUE(loaded.has_value()) << display(loaded.error());
    } else {
      expect_error(loaded, errors::kConfigCorrupt, c.detail);
    }
  }
}

TEST(ConfigFile, JsonThatIsNotExactlyTheFiveStringsIsRejected) {
  const std::string id(32, 'b');
  // A document that would load, so each row derived from it fails for its one change.
  const std::string good = config_json(std::string(64, 'a'), id, id, id);
  struct Case {
    const char* name;
    std::string json;
    std::string message;  // the text after "config JSON parse: "; "*" = any parser message
  };
  // Dropping the last character removes the closing brace, which lets a row append another member.
  // The first 40 characters end right after the name "vault_id", before its colon. In the
  // missing-member row the ids are also too short, yet the missing name is reported, so the set of
  // members is settled before any value is decoded.
  const Case cases[] = {
      {"empty text", "", "*"},
      {"extra member note", good.substr(0, good.size() - 1) + R"(,"note":"hi"})",
       "unknown member `note`, expected one of `vault_url`, `vault_id`, `agent_id`, `l2`, "
       "`device_id`"},
      {"member twice", good.substr(0, good.size() - 1) + R"(,"l2":")" + id + R"("})",
       "duplicate member `l2`"},
      {"missing member", R"({"vault_url":"x","vault_id":"aa","agent_id":"aa","l2":"aa"})",
       "missing member `device_id`"},
      {"member not a string", R"({"vault_url":1})",
       "invalid type for member `vault_url`: expected a string"},
      {"null member", R"({"l2":null})", "invalid type for member `l2`: expected a string"},
      {"array", "[]", "invalid type: expected a JSON object"},
      {"trailing data", good + "x", "*"},
      {"two objects", good + good, "*"},
      {"unterminated", good.substr(0, 40), "*"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sealed_file(dir / "tarnvale.conf", c.json);
    auto loaded = load_config(dir / "tarnvale.conf");
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().err.code, "TR-2004");
    const std::string& detail = loaded.error().detail;
    // Syntax errors carry the JSON parser's own wording, so only the prefix and the presence of
    // some text after it are checked.
    if (c.message == "*") {
      EXPECT_TRUE(detail.starts_with("config JSON parse: ")) << detail;
      EXPECT_GT(detail.size(), std::string_view("config JSON parse: ").size());
    } else {
      EXPECT_EQ(detail, "config JSON parse: " + c.message);
    }
  }
}

TEST(ConfigFile, ParserMessagesNeverQuoteTheInput) {
  // A damaged key value must not come back in the error detail.
  TempDir dir;
  // A raw control byte is illegal inside a JSON string, so parsing fails after the value's digits
  // have been read. It needs its own ordinary literal because a raw string would keep the
  // backslash as text.
  sealed_file(dir / "tarnvale.conf", R"({"l2":"a0a1a2a3a4a5)"
                                     "\x01"
                                     R"("})");
  auto loaded = load_config(dir / "tarnvale.conf");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(loaded.error().detail.starts_with("config JSON parse: ")) << loaded.error().detail;
  EXPECT_EQ(loaded.error().detail.find("a0a1"), std::string::npos) << loaded.error().detail;
}

// Missing, linked and oversized files share one code, so the detail is what tells them apart.
TEST(ConfigFile, UnreadableFilesAreTr2003) {
  TempDir dir;
  fs::path missing = dir / "tarnvale.conf";
  expect_error(load_config(missing), errors::kConfigMissing,
               "reading " + missing.string() + ": No such file or directory");

  // The final component is never followed, even to a valid file.
  ASSERT_TRUE(save_config(dir / "real.conf", kConfig).has_value());
  // The link's target is a valid file, which leaves the link itself as the only reason to refuse.
  fs::create_symlink(dir / "real.conf", dir / "link.conf");
  expect_error(load_config(dir / "link.conf"), errors::kConfigMissing,
               "reading " + (dir / "link.conf").string() + ": Too many levels of symbolic links");

  // One byte over the limit. The content is not a container either, but the size is reported, as a
  // read failure and not as corruption.
  write_file(dir / "big.conf", std::string(kConfigMaxLen + 1, 'x'), 0600);
  expect_error(load_config(dir / "big.conf"), errors::kConfigMissing,
               "reading " + (dir / "big.conf").string() + ": file is larger than 1048576 bytes");
}

TEST(ConfigFile, SaveCreatesMissingParentsAndReplacesAStaleTemporary) {
  TempDir dir;
  fs::path path = dir / "a" / "b" / "tarnvale.conf";
  // Made by hand so that a stale temporary can be planted there; the last save in this test has to
  // create its two parent levels itself.
  fs::create_directories(path.parent_path());
  // A stale temporary of another mode must not lend its mode to the new file.
  write_file(path.parent_path() / "tarnvale.conf.tmp", "stale", 0644);
  ASSERT_TRUE(save_config(path, kConfig).has_value());
  EXPECT_EQ(file_mode(path), 0600u);
  // The temporary has the target's name plus .tmp and sits in the same directory, so the rename
  // stays within one file system and the stale file is gone afterwards.
  EXPECT_EQ(list_dir(path.parent_path()), "tarnvale.conf\n");
  ASSERT_TRUE(save_config(dir / "c" / "d" / "tarnvale.conf", kConfig).has_value());
  EXPECT_TRUE(load_config(dir / "c" / "d" / "tarnvale.conf").has_value());
}

TEST(ConfigFile, SaveRefusalsAndFailuresNameTheirStep) {
  TempDir dir;
  fs::create_directory(dir / "real");
  fs::create_symlink(dir / "real", dir / "linked");
  expect_error(save_config(dir / "linked" / "tarnvale.conf", kConfig), errors::kConfigWrite,
               "config parent " + (dir / "linked").string() +
                   " is a symlink \u2014 refuse to write through it");
  // The refusal comes before any write: nothing has appeared in the directory behind the link.
  EXPECT_EQ(list_dir(dir / "real"), "");

  write_file(dir / "file", "x");
  // A regular file stands where a directory is needed. Only the start of the detail is compared,
  // as the rest is the system's reason.
  auto blocked = save_config(dir / "file" / "sub" / "tarnvale.conf", kConfig);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().detail.starts_with("creating " + (dir / "file" / "sub").string() +
                                                 " failed: "))
      << blocked.error().detail;

  // The target is a non-empty directory: the rename fails and the complete temporary stays.
  fs::create_directories(dir / "out" / "tarnvale.conf" / "inside");
  expect_error(
      save_config(dir / "out" / "tarnvale.conf", kConfig), errors::kConfigWrite,
      "renaming temp config to " + (dir / "out" / "tarnvale.conf").string() + ": Is a directory");
  // The temporary that stays behind holds the sealed configuration, so it must have the owner-only
  // mode as well.
  EXPECT_EQ(file_mode(dir / "out" / "tarnvale.conf.tmp"), 0600u);

  // The directory in the temporary's place is not empty, so it cannot simply be removed like a
  // stale file. The save must stop there and leave no target.
  fs::create_directories(dir / "t" / "tarnvale.conf.tmp" / "inside");
  auto temp_blocked = save_config(dir / "t" / "tarnvale.conf", kConfig);
  ASSERT_FALSE(temp_blocked.has_value());
  EXPECT_TRUE(temp_blocked.error().detail.starts_with("writing temp config: "))
      << temp_blocked.error().detail;
  EXPECT_FALSE(fs::exists(dir / "t" / "tarnvale.conf"));

  // parent_path() of "/" is "/" again, not an empty path, so the root needs a case of its own.
  expect_error(save_config("/", kConfig), errors::kConfigWrite, "config path has no parent");
}

}  // namespace
}  // namespace tarnvale::core

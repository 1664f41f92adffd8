// The sealed configuration. The first byte modulo 8 picks the mode:
//   0-3: the rest is a tarnvale.conf container, opened by unpack_config as read from disk;
//   4-6: the rest is the configuration JSON, sealed with pack_config (which must open again
//        to the same text) and read as the configuration's strict JSON record;
//   7:   as 4-6, then loaded from a file through load_config, so the member checks run too.
//        It is kept rare: load_config reads into a fresh 1 MiB buffer, which costs a few
//        milliseconds under ASan, against microseconds for the other modes.

#include <unistd.h>
#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "libs/core/config.hpp"
#include "libs/core/json_record.hpp"

using namespace tarnvale;

namespace {

// The members of the configuration JSON, in the order the product reads them.
constexpr std::array<std::string_view, 5> kMemberNames = {"vault_url", "vault_id", "agent_id", "l2",
                                                          "device_id"};

std::filesystem::path scratch_dir() {
  return std::filesystem::temp_directory_path() /
         ("tarnvale-config-fuzz-" + std::to_string(::getpid()));
}

void remove_scratch_dir() {
  std::error_code ignored;
  std::filesystem::remove_all(scratch_dir(), ignored);
}

// scratch_file: a private file that load_config reads; its folder goes when the run ends.
std::filesystem::path scratch_file() {
  static const std::filesystem::path path = [] {
    std::filesystem::create_directories(scratch_dir());
    std::atexit(remove_scratch_dir);
    return scratch_dir() / "tarnvale.conf";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto rest = fuzz::bytes_of(data + 1, size - 1);
  int mode = data[0] % 8;
  if (mode < 4) {
    (void)core::unpack_config(rest);
    return 0;
  }
  auto container = core::pack_config(rest);
  fuzz::check(container.has_value());
  auto opened = core::unpack_config(*container);
  fuzz::check(opened && std::ranges::equal(opened->view(), rest));
  if (mode < 7) {
    (void)core::parse_string_record(rest, kMemberNames, core::UnknownMembers::Reject);
    return 0;
  }

  auto path = scratch_file();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(container->data()),
              static_cast<std::streamsize>(container->size()));
  }
  if (auto loaded = core::load_config(path)) {
    fuzz::check(loaded->vault_id.size() == 32 && loaded->l2.size() == 16 &&
                loaded->agent_id.size() == 16 && loaded->device_id.size() == 16 &&
                loaded->l1.size() == 8);
  }
  return 0;
}

// Destination binding. The input is "<url or pattern>\n<host>\n<more urls...>": url_host
// reads the first line; an entry listing every line as its urls is asked whether it binds
// the second. A pattern that url_host reads as a plain host (no wildcard) binds that host.

#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "src/inject/binding.hpp"

using namespace tarnvale;

namespace {

bool is_plain_host(std::string_view host) {
  if (host.starts_with('.') || host.starts_with("*.")) return false;
  if (host.ends_with('.')) host.remove_suffix(1);
  return !host.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz::text_of(data, size);
  auto [first, after] = fuzz::split_at_newline(text);
  auto [host, more] = fuzz::split_at_newline(after);

  auto parsed = inject::url_host(first);
  if (parsed) {
    fuzz::check(!parsed->empty());
    for (char c : *parsed) fuzz::check(!(c >= 'A' && c <= 'Z'));
    if (is_plain_host(*parsed)) {
      vault::Entry single;
      single.data.emplace().urls.emplace_back(first);
      fuzz::check(inject::entry_binds_host(single, *parsed));
    }
  }

  vault::Entry entry;
  auto& urls = entry.data.emplace().urls;
  urls.emplace_back(first);
  for (auto rest = more; !rest.empty();) {
    auto [line, tail] = fuzz::split_at_newline(rest);
    urls.emplace_back(line);
    rest = tail;
  }
  (void)inject::entry_binds_host(entry, host);
  return 0;
}

#pragma once
// Injection: what credential injection wrote into a request, by name only: the reference
// ("Title/field") or the URL-matched entry's title, and the header it went into. It never
// holds a value, so it may be logged.

#include <string>
#include <vector>

namespace tarnvale::inject {

struct Injection {
  enum class Source { kReference, kUrlMatch };
  Source source = Source::kReference;
  std::string name;
  std::string header;

  bool operator==(const Injection&) const = default;
};

using Injections = std::vector<Injection>;

}  // namespace tarnvale::inject

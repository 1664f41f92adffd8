#pragma once
// Injection: what credential injection wrote into a request. `Injection` names it only: the
// reference ("Title/field") or the URL-matched entry's title, and the place it went into
// ("header:<name>", "query:<param>", "path", "basic", "form:<field>", "json:<pointer>",
// "multipart:<part>"); it never holds a value, so it may be logged. `InjectedValue` keeps a value
// itself, with the request, so that the response can be cleaned of it; it is never logged.

#include <string>
#include <vector>

#include "libs/core/secret.hpp"

namespace tarnvale::inject {

struct Injection {
  enum class Source { kReference, kUrlMatch };
  Source source = Source::kReference;
  std::string name;
  std::string place;

  bool operator==(const Injection&) const = default;
};

using Injections = std::vector<Injection>;

// InjectedValue: bytes written into a request (a field's value, or a whole header value
// built around it), the text the agent is shown in their place (the reference it wrote, or
// the header value as it wrote it), and the "Title/field" name its matches are counted
// under.
struct InjectedValue {
  core::SecretBytes value;
  std::string shown_as;
  std::string name;
};

// Injected: what one request received: by name, and the values themselves (a whole header
// value first, then the field values inside it).
struct Injected {
  Injections injections;
  std::vector<InjectedValue> values;
};

}  // namespace tarnvale::inject

/*
 * Replaces the credential references written in the target, the Basic credentials and the body
 * with values from the vault. One rewrite, rewrite_places, runs with different resolvers: a
 * Collector first records the references and hands out empty text, then, once the vault has been
 * asked, a Replay hands out the values in the recorded order. The rewriters can thus stay
 * synchronous while the lookups between the passes are awaited. Because values are matched by
 * position, head and body must not change between those two passes; apply writes the result only
 * after the replay has succeeded.
 */
#include "src/inject/place_injection.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "libs/core/bytes.hpp"
#include "libs/core/text.hpp"
#include "src/inject/references.hpp"

namespace tarnvale::inject {
namespace {

using common::ProxyError;

// Rewritten: what the rewriters made of the places outside header values.
struct Rewritten {
  // Unset means the target did not change and the one in the head stays.
  std::optional<std::string> target;
  // Every Authorization value, in order, when one of them was rewritten.
  std::optional<std::vector<std::string>> authorization;
  std::optional<core::SecretText> body;

  // Unset members are skipped, so this also works on a half-filled result, such as one whose
  // target was rewritten before the credentials failed.
  void scrub_all() noexcept {
    if (target) scrub(*target);
    if (authorization) {
      for (auto& value : *authorization) scrub(value);
    }
    if (body) body->release();
  }
};

// rewrite_target: the target with its path and query rewritten, or nothing when neither
// changed.
std::expected<std::optional<std::string>, ProxyError> rewrite_target(std::string_view target,
                                                                     PlaceResolver& resolver) {
  auto parts = target_parts(target);
  if (parts.path.empty() && !parts.has_query) return std::nullopt;
  auto path = rewrite_path(parts.path, resolver);
  if (!path) return std::unexpected(std::move(path.error()));
  core::SecretText query;
  if (parts.has_query) {
    auto rewritten = rewrite_query(parts.query, resolver);
    if (!rewritten) return std::unexpected(std::move(rewritten.error()));
    query = std::move(*rewritten);
  }
  // Reporting an unchanged target as nothing lets apply leave the head's own text alone.
  if (*path == parts.path && query == parts.query) return std::nullopt;
  // The "?" depends on has_query and not on the query's text, so a query rewritten to empty still
  // keeps it.
  return parts.has_query ? core::concat(path->view(), "?", query.view())
                         : std::string(path->view());
}

// Returns one value per Authorization header, in header order, with untouched ones copied as they
// are. With two headers of which only the second is rewritten, both come back; apply relies on
// this to pair old and new values by index.
std::expected<std::optional<std::vector<std::string>>, ProxyError> rewrite_authorization(
    const RequestHead& head, PlaceResolver& resolver) {
  std::vector<std::string> values;
  bool changed = false;
  auto [first, last] = head.equal_range(boost::beast::http::field::authorization);
  for (auto it = first; it != last; ++it) {
    auto value = to_std(it->value());
    auto rewritten = rewrite_basic(value, resolver);
    if (!rewritten) {
      // The values kept so far may already hold credentials and are not yet in a Rewritten, so the
      // caller's scrub_all would not reach them.
      for (auto& kept : values) scrub(kept);
      return std::unexpected(std::move(rewritten.error()));
    }
    changed = changed || rewritten->has_value();
    values.push_back(rewritten->has_value() ? std::move(**rewritten) : std::string(value));
  }
  if (!changed) return std::nullopt;
  return values;
}

// rewrite_places: every place outside header values, through `resolver`.
std::expected<Rewritten, ProxyError> rewrite_places(const RequestHead& head,
                                                    const core::SecretText* body,
                                                    PlaceResolver& resolver) {
  // Target, then credentials, then body is the order in which a resolver meets the references.
  // Both the collecting and the replaying pass depend on it staying fixed.
  Rewritten out;
  auto target = rewrite_target(to_std(head.target()), resolver);
  if (!target) return std::unexpected(std::move(target.error()));
  out.target = std::move(*target);
  auto authorization = rewrite_authorization(head, resolver);
  if (!authorization) {
    out.scrub_all();
    return std::unexpected(std::move(authorization.error()));
  }
  out.authorization = std::move(*authorization);
  const auto type = request_body_type(head);
  if (body && body_carries_reference(*body, type)) {
    auto rewritten = rewrite_body(*body, type, resolver);
    if (!rewritten) {
      out.scrub_all();
      return std::unexpected(std::move(rewritten.error()));
    }
    out.body = std::move(*rewritten);
  }
  return out;
}

// Found: one reference a rewriter met, with its place.
struct Found {
  CredentialRef ref;
  std::string place;
};

// Collector: learns the references without writing any value.
class Collector final : public PlaceResolver {
 public:
  // Kept in the order met, repeats included: a reference written twice takes two entries and is
  // later resolved twice.
  std::vector<Found> found;
  std::expected<std::string_view, ProxyError> value_for(const CredentialRef& ref,
                                                        std::string_view place) override {
    found.push_back(Found{ref, std::string(place)});
    // The empty text makes the pass's output unfit for sending; callers use `found` and scrub the
    // rest.
    return std::string_view{};
  }
};

// Replay: hands out the resolved values in the order the collector met their references.
class Replay final : public PlaceResolver {
 public:
  explicit Replay(const std::vector<core::SecretBytes>& values, const std::vector<Found>& found)
      : values_(values), found_(found) {}
  std::expected<std::string_view, ProxyError> value_for(const CredentialRef& ref,
                                                        std::string_view) override {
    // The same rewrite over the same text meets the same references in the same order.
    if (next_ >= values_.size() || found_[next_].ref.text != ref.text) {
      return std::unexpected(reference_left());
    }
    // The view points into `values_`, which must outlive the rewrite that copies from it.
    return values_[next_++].text();
  }

 private:
  const std::vector<core::SecretBytes>& values_;
  const std::vector<Found>& found_;
  std::size_t next_ = 0;
};

// Adds each name and place once. "T/f" met twice in the path gives one entry, while "T/f" in the
// path and in Basic credentials gives two, since the place is part of the comparison.
void note_found(const std::vector<Found>& found, Injections& injections) {
  for (const auto& one : found) {
    Injection injection{Injection::Source::kReference,
                        core::concat(one.ref.title, "/", one.ref.field), one.place};
    if (std::find(injections.begin(), injections.end(), injection) == injections.end()) {
      injections.push_back(std::move(injection));
    }
  }
}

// basic_names: the "Title/field" of each reference found in a Basic value, joined by ", ".
std::string basic_names(const std::vector<Found>& found) {
  // References to T/user and T/password give "T/user, T/password". Names are gathered over all
  // Authorization values of the request, not for one of them.
  std::string names;
  for (const auto& one : found) {
    if (one.place != "basic") continue;
    names += core::concat(names.empty() ? "" : ", ", one.ref.title, "/", one.ref.field);
  }
  return names;
}

// apply: writes the rewritten places into the request; the rewritten Basic values are kept
// with what the agent wrote for them, for cleaning the response.
void apply(Rewritten& rewritten, const std::vector<Found>& found, RequestHead& head,
           core::SecretText* body, Injected& injected) {
  if (rewritten.target) head.target(*rewritten.target);
  if (rewritten.authorization) {
    std::vector<std::string> sent;
    auto [first, last] = head.equal_range(boost::beast::http::field::authorization);
    // The old values are copied because the views into the head end with the erase below.
    for (auto it = first; it != last; ++it) sent.emplace_back(to_std(it->value()));
    head.erase(boost::beast::http::field::authorization);
    for (std::size_t i = 0; i < rewritten.authorization->size(); ++i) {
      const auto& value = (*rewritten.authorization)[i];
      head.insert(boost::beast::http::field::authorization, value);
      // Values that did not change are put back but not recorded, as they carry nothing that was
      // injected.
      if (i < sent.size() && value != sent[i]) {
        injected.values.push_back(
            InjectedValue{core::SecretBytes(core::as_bytes(value)), sent[i], basic_names(found)});
      }
    }
  }
  // The rewritten body's block moves into the held one, whose old block is wiped as it goes.
  if (rewritten.body && body) *body = std::move(*rewritten.body);
  // The head now has its own copies, so the texts left here are overwritten before they go.
  rewritten.scrub_all();
}

void scrub_values(std::vector<core::SecretBytes>& values) noexcept {
  for (auto& value : values) value.clear();
}

}  // namespace

BodyType request_body_type(const RequestHead& head) {
  auto [first, last] = head.equal_range(boost::beast::http::field::content_type);
  // A missing or repeated Content-Type gives the default BodyType, so no single header is picked
  // out of several.
  if (first == last || std::next(first) != last) return {};
  return body_type(to_std(first->value()));
}

bool places_carry_reference(const RequestHead& head, const core::SecretText* body) {
  auto parts = target_parts(to_std(head.target()));
  if (path_carries_reference(parts.path) || query_carries_reference(parts.query)) return true;
  auto [first, last] = head.equal_range(boost::beast::http::field::authorization);
  for (auto it = first; it != last; ++it) {
    if (basic_carries_reference(to_std(it->value()))) return true;
  }
  return body && body_carries_reference(*body, request_body_type(head));
}

std::vector<CredentialRef> place_reference_list(const RequestHead& head,
                                                const core::SecretText* body) {
  Collector collector;
  // Only the references are wanted, so the rewritten text is scrubbed at once. If the rewrite
  // fails, the references met before the failure are still returned.
  if (auto learned = rewrite_places(head, body, collector)) learned->scrub_all();
  std::vector<CredentialRef> refs;
  refs.reserve(collector.found.size());
  for (auto& found : collector.found) refs.push_back(std::move(found.ref));
  return refs;
}

boost::asio::awaitable<std::expected<Injected, ProxyError>> inject_references_everywhere(
    RequestHead& head, core::SecretText* body, const vault::VaultLookup& vault,
    std::string_view target_host) {
  // Where no place but the header values carries a reference, the passes over the places
  // (a count, a collection, a replay: three decodings of the target, the credentials and
  // the body) would find nothing; they are left out.
  {
    // Counting comes before the first vault lookup, so a request over the limit costs none.
    // Headers and other places share one limit: 3 references in headers and 2 in the query count
    // as 5. The block also ends the counting Collector before the coroutine first suspends.
    std::size_t place_references = 0;
    if (places_carry_reference(head, body)) {
      Collector counting;
      auto counted = rewrite_places(head, body, counting);
      if (counted) counted->scrub_all();
      place_references = counting.found.size();
    }
    if (header_references(head) + place_references > kMaxRefsPerRequest) {
      co_return std::unexpected(too_many_references());
    }
  }
  Injected injected;
  // This step may change the head, Authorization included, so the places are examined and
  // collected afresh afterwards instead of reusing the earlier count.
  auto headers = co_await rewrite_headers(head, vault, target_host, injected);
  if (!headers) co_return std::unexpected(std::move(headers.error()));
  if (!places_carry_reference(head, body)) {
    // With no other place to rewrite, a reference still standing in the head can no longer be
    // resolved, and the request is refused.
    if (request_carries_reference(head)) co_return std::unexpected(reference_left());
    co_return injected;
  }

  Collector collector;
  auto learned = rewrite_places(head, body, collector);
  if (!learned) co_return std::unexpected(std::move(learned.error()));
  learned->scrub_all();
  std::vector<core::SecretBytes> values;
  values.reserve(collector.found.size());
  for (const auto& found : collector.found) {
    // Lookups run one after another, and values[i] always belongs to collector.found[i]. The first
    // failure clears the values gathered so far and ends injection with the request's other places
    // still unwritten.
    auto value = co_await resolve_reference(found.ref, vault, target_host);
    if (!value) {
      scrub_values(values);
      co_return std::unexpected(std::move(value.error()));
    }
    values.push_back(std::move(*value));
  }
  Replay replay(values, collector.found);
  auto rewritten = rewrite_places(head, body, replay);
  if (!rewritten) {
    scrub_values(values);
    co_return std::unexpected(std::move(rewritten.error()));
  }
  // Runs before the field values are added below, so that whole Authorization values stand ahead
  // of the field values inside them, the order Injected asks for.
  apply(*rewritten, collector.found, head, body, injected);
  note_found(collector.found, injected.injections);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto& ref = collector.found[i].ref;
    // Moving the values out has to wait until the replay is over, since it reads from the same
    // vector.
    injected.values.push_back(
        InjectedValue{std::move(values[i]), ref.text, core::concat(ref.title, "/", ref.field)});
  }
  // The finished request is searched once more, so a reference that was not replaced, or a value
  // that itself reads as one, ends in an error. Head and body are already rewritten by then.
  if (request_carries_reference(head) || places_carry_reference(head, body)) {
    co_return std::unexpected(reference_left());
  }
  co_return injected;
}

}  // namespace tarnvale::inject

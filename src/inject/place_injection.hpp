#pragma once
// Reference injection over every place of a request: header values as inject_references
// does, then the request target's path and query, the pair of each `Authorization: Basic`
// value, and a body held whole. The rewriters of the other places are run once to learn
// which references they hold (no value written), the vault is asked for each in order, and
// they are run again with the values.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "src/common/proxy_error.hpp"
#include "src/inject/header_value.hpp"
#include "src/inject/injection.hpp"
#include "src/inject/places.hpp"
#include "src/inject/references.hpp"
#include "src/vault/lookup.hpp"

namespace tarnvale::inject {

// request_body_type: the body type of `head`'s one Content-Type (kOther for none or more).
BodyType request_body_type(const RequestHead& head);

// places_carry_reference: the scheme in the target's decoded path or query, in the pair of
// an Authorization Basic value, or in `body` (when given) as its type reads it.
bool places_carry_reference(const RequestHead& head, const core::SecretText* body);

// place_reference_list: the references the places outside header values hold (the target's
// path and query, Basic pairs, `body` when given), in the order they would be resolved;
// those before a place that cannot be rewritten when one cannot.
std::vector<CredentialRef> place_reference_list(const RequestHead& head,
                                                const core::SecretText* body);

// inject_references_everywhere: inject_references for header values and the other places.
// TR-5030 before any lookup when the request holds more than kMaxRefsPerRequest references
// to resolve, all places counted; the place rewriters' refusals (TR-5036) and lookup errors
// pass unchanged; TR-5030 when a reference is left anywhere afterwards, in raw or decoded
// form. A rewritten target is written in origin form. `body` (may be null) is the body held
// whole and is rewritten in place. Returns each distinct reference with its place and the
// values written (each shown as its reference; a rewritten Basic value whole, shown as the
// agent wrote it). On failure the head and body may be partly rewritten and must be
// discarded.
boost::asio::awaitable<std::expected<Injected, common::ProxyError>> inject_references_everywhere(
    RequestHead& head, core::SecretText* body, const vault::VaultLookup& vault,
    std::string_view target_host);

}  // namespace tarnvale::inject

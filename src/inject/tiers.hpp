#pragma once
// The tier rules: how a field's stored value becomes the text that is injected.

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "libs/core/secret.hpp"
#include "src/common/proxy_error.hpp"
#include "src/vault/entry.hpp"
#include "src/vault/lookup.hpp"

namespace tarnvale::inject {

// resolve_field_value: tier 1 yields the stored value, tier 2 the value opened by
// `vault.open_field` (its TR-5036 passes unchanged); tier 3 fails with TR-5035
// "field '<label>' is tier-3 (hardware key only)" and any other tier with TR-5035
// "field '<label>' has unsupported tier <n> — refuse to inject". `vault` and `field` must
// stay alive until the returned awaitable completes.
boost::asio::awaitable<std::expected<core::SecretBytes, common::ProxyError>> resolve_field_value(
    const vault::VaultLookup& vault, const vault::Field& field);

}  // namespace tarnvale::inject

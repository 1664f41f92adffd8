#include "src/inject/tiers.hpp"

#include "libs/core/bytes.hpp"
#include "libs/core/text.hpp"

namespace tarnvale::inject {

boost::asio::awaitable<std::expected<core::SecretBytes, common::ProxyError>> resolve_field_value(
    const vault::VaultLookup& vault, const vault::Field& field) {
  switch (field.tier) {
    case 1:
      co_return core::SecretBytes(core::as_bytes(field.value));
    case 2: {
      // Named, not a temporary inside co_await: g++ 12 may destroy the copied texts twice.
      auto opening = vault.open_field(field.label, field.value);
      co_return co_await std::move(opening);
    }
    case 3:
      co_return std::unexpected(common::ProxyError{
          common::codes::kFieldTierRefused,
          core::concat("field '", field.label, "' is tier-3 (hardware key only)")});
    default:
      co_return std::unexpected(common::ProxyError{
          common::codes::kFieldTierRefused,
          core::concat("field '", field.label, "' has unsupported tier ",
                       static_cast<unsigned>(field.tier), " \u2014 refuse to inject")});
  }
}

}  // namespace tarnvale::inject

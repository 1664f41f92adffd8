// The program's injection step, in a file of its own so that only a program that uses it
// links the injection and vault libraries.
#include "src/inject/inject.hpp"
#include "src/server/tunnel.hpp"
#include "src/vault/lookup.hpp"

namespace tarnvale::server {

Injector vault_injector(std::shared_ptr<const vault::VaultLookup> vault) {
  return [vault = std::move(vault)](http::request_header<>& head, core::SecretText* body,
                                    inject::InjectPlaces places, std::string_view target_host,
                                    std::string_view match_url, const inject::UsePolicy* policy) {
    return inject::inject_credentials(head, body, *vault, target_host, match_url, places, policy);
  };
}

}  // namespace tarnvale::server
